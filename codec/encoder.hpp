// Mask encoder: a whole 2-D mask of 8-bit pixels to a complete tarnelis image.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "rle_line.hpp"

namespace tarnelis {

using RowList = std::vector<std::unique_ptr<BaseRLELine>>;

// Largest mask dimensions the format holds: each dimension is a 32-bit header
// field, and run lengths and counts are written as signed 32-bit values, so a
// row is shorter than 2^31 pixels.
inline constexpr std::uint64_t max_mask_height = 0xFFFFFFFFull;
inline constexpr std::uint64_t max_mask_width = 0x7FFFFFFFull;

// Returns the encoded image (20-byte header, then the payload zero-filled to
// whole 8-byte words) of the mask whose pixel (i, j) is data[i * W + j], with
// shape = {H, W}. A mask with no rows or columns is the header alone.
// Throws std::invalid_argument "Mask must be 2D" when shape has other than two
// entries, and std::invalid_argument when a dimension is negative or beyond
// the format's limits; std::bad_alloc passes through. Reads exactly
// data[0 .. H * W); the caller guarantees those bytes exist.
std::vector<std::uint8_t> encode_mask(const std::uint8_t* data, const std::vector<std::int64_t>& shape);

// Returns 0 for 0, else the number of bits up to the highest set bit.
int get_bit_width(std::uint32_t value) noexcept;

// Returns every pixel-value symbol of the row list, without repeats, ascending.
std::vector<std::uint32_t> get_unique_symbols(const RowList& rows);

// Returns 0 for a single symbol, else get_bit_width(size - 1).
int estimate_symbol_bit_width(const std::vector<std::uint32_t>& unique_symbols) noexcept;

// Returns the width of the longest run of any row, unchanged runs included.
int estimate_count_bit_width(const RowList& rows) noexcept;

// Returns the width of the largest number of runs in one row, unchanged runs
// included.
int estimate_line_count_bit_width(const RowList& rows) noexcept;

}  // namespace tarnelis
