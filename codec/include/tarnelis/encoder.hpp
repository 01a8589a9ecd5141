// Mask encoder: a whole 2-D mask of 8-bit pixels to a complete tarnelis image.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "tarnelis/format.hpp"

namespace tarnelis {

// Largest mask dimensions the format holds: each dimension is a 32-bit header
// field, and run lengths and counts are written as signed 32-bit values, so a
// row is shorter than 2^31 pixels.
inline constexpr std::uint64_t max_mask_height = 0xFFFFFFFFull;
inline constexpr std::uint64_t max_mask_width = 0x7FFFFFFFull;

// Returns normally when `shape` is a mask the format holds: two entries, not
// negative, within max_mask_height x max_mask_width. Throws CodecError
// (errors.hpp: mask_not_2d, negative_dimensions, mask_too_large) otherwise.
// Every encoder and every binding checks shapes with it.
void check_mask_shape(const std::vector<std::int64_t>& shape);

// Returns the encoded image (20-byte header, then the payload zero-filled to
// whole 8-byte words) of the mask whose pixel (i, j) is data[i * W + j], with
// shape = {H, W}. A mask with no rows or columns is the header alone.
// Throws std::invalid_argument "Mask must be 2D" when shape has other than two
// entries, and std::invalid_argument when a dimension is negative or beyond
// the format's limits; std::bad_alloc passes through. Reads exactly
// data[0 .. H * W); the caller guarantees those bytes exist.
// Same as plan_mask_encoding, then encode_mask_into a new vector.
std::vector<std::uint8_t> encode_mask(const std::uint8_t* data, const std::vector<std::int64_t>& shape);

class EncodingPlan;

// Returns the plan for the mask of data[0 .. H * W) with shape = {H, W}: one
// pass over the pixels. Throws what encode_mask throws for the shape, before
// reading any pixel; std::bad_alloc passes through. Reads exactly
// data[0 .. H * W); allocates at most the plan's run lengths (see
// run_record_allowance).
EncodingPlan plan_mask_encoding(const std::uint8_t* data, const std::vector<std::int64_t>& shape);

// Writes the image that `plan` describes into out[0 .. out_size), which must
// be exactly plan.encoded_size() bytes; `data` must hold the pixels the plan
// was made from, unchanged. Throws std::invalid_argument when out_size is
// wrong. When the plan kept its run records (keeps_run_lengths()), the image
// is made from them alone and shows the mask as the plan read it, whatever
// `data` holds by now. Otherwise the pixels are scanned again, and pixels
// changed since the plan was made (another thread wrote into them) give
// std::invalid_argument "The mask changed while it was being encoded." when
// the runs no longer fit the planned size, widths or symbol table, and
// otherwise a valid image whose rows show the mask as it was when each row
// was read: every field written fits its width. In every case nothing is
// written outside out[0 .. out_size). Reads data[0 .. H * W) at most;
// allocates nothing; touches no other memory.
void encode_mask_into(const std::uint8_t* data, const EncodingPlan& plan, std::uint8_t* out, std::uint64_t out_size);

// What the first pass over a mask learns: the header, the exact size of the
// image, the symbol table and, when they fit the memory budget, the runs of
// every row (length, kind and value), so that the writing pass need not read
// the pixels again. Only plan_mask_encoding makes one, so the writing pass
// can trust its runs to cover each row exactly and to fit the widths.
class EncodingPlan {
public:
    const Header& header() const noexcept { return header_; }
    // Bytes of the whole image: 20 + a multiple of 8.
    std::uint64_t encoded_size() const noexcept { return encoded_size_; }
    // Whether the run lengths were kept (else the writing pass scans again),
    // and the bytes they take.
    bool keeps_run_lengths() const noexcept { return runs_kept_; }
    std::size_t run_length_bytes() const noexcept { return run_length_bytes_; }

private:
    friend EncodingPlan plan_mask_encoding(const std::uint8_t*, const std::vector<std::int64_t>&);
    friend void encode_mask_into(const std::uint8_t*, const EncodingPlan&, std::uint8_t*, std::uint64_t);

    Header header_{};
    std::uint64_t encoded_size_ = 0;
    std::uint64_t payload_bits_ = 0;           // bits of the stream before the zero fill
    std::array<std::uint8_t, 256> symbols_{};  // the symbol table: [0 .. unique_symbols_count), ascending
    // Every run, row after row, as the file spells it out: row 0's runs,
    // then each later row's changed runs with the unchanged pixels before
    // each, in records of LEB128 numbers and 4-byte words (encoder.cpp);
    // empty when they outgrew the budget.
    std::unique_ptr<std::uint8_t[]> run_lengths_;
    std::size_t run_length_bytes_ = 0;
    bool runs_kept_ = false;
};

// Run lengths are kept only while they take at most this many bytes more
// than the payload written so far would take at least, so a plan never holds
// more than the image's size plus this.
inline constexpr std::uint64_t run_record_allowance = 768u * 1024u;

}  // namespace tarnelis
