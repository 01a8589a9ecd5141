// Mask decoder: a tarnelis payload and its header back to the mask's pixels.
#pragma once

#include <cstdint>

#include "tarnelis/format.hpp"

namespace tarnelis {

// Returns normally when a payload of `payload_size` bytes can hold what
// `header` calls for before any pixel is decoded: whole 8-byte words, widths
// of at most 64 bits, the symbol table (for every mask, empty ones included:
// `info` reads it byte by byte), a run count for every row (which
// needs a run-count width of at least one bit when the mask has pixels), and
// enough runs in row 0 to cover mask_width (which needs a run-length width of
// at least one bit, and as many runs as the run count and the bits left over
// allow). Throws std::invalid_argument otherwise. Call it before allocating
// the output area or reading a payload: it bounds the height and row 0 by
// the payload's size. Constant time; touches no memory.
void validate_payload_size(const Header& header, std::uint64_t payload_size);

// Returns normally when validate_payload_size passes and row 0's record is
// whole and covers exactly mask_width pixels with valid symbol indices, so a
// header whose width was raised or corrupted is refused before a
// height x width output area is allocated. Throws std::invalid_argument
// otherwise. Reads only payload[0 .. payload_size); row 0's run count is
// bounded by the payload's bits before its runs are walked, so the cost grows
// with the payload's length at most, never with the mask's size. Touches no
// shared state; safe to run without the interpreter lock.
void validate_before_decoding(const std::uint8_t* payload, std::uint64_t payload_size, const Header& header);

// Decodes the payload (`payload_size` bytes, a multiple of 8, starting right
// after the header) into `output`, which holds mask_height * mask_width bytes
// in row-major order. A header with no rows or no columns writes nothing and
// reads nothing. Throws std::invalid_argument, with the output partly written,
// for data that breaks the format: a payload too short for its fields, a
// width above 64, a symbol index not below unique_symbols_count, row 0's runs
// not adding up to mask_width, a changed run ending past mask_width, a run
// count above mask_width. Reads only payload[0 .. payload_size), writes only
// output[0 .. mask_height * mask_width), allocates nothing; safe to run
// without the interpreter lock.
void decode_mask(const std::uint8_t* payload, std::uint64_t payload_size, const Header& header, std::uint8_t* output);

}  // namespace tarnelis
