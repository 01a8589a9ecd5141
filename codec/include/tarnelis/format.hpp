// The tarnelis format: a 2-D mask of 8-bit values as a 20-byte header and a
// bit-packed payload.
//
// Header (20 bytes, little-endian, no gaps):
//
//   offset size field                 meaning
//   0      4    magic                 "trnl" = 74 72 6E 6C (0x6C6E7274 as LE u32)
//   4      1    version               always 1
//   5      1    symbol_bit_width      bits per symbol index
//   6      1    count_bit_width       bits per run length and skip length
//   7      1    line_count_bit_width  bits per run count at the head of a row
//   8      4    unique_symbols_count  entries in the symbol table
//   12     4    mask_height           rows
//   16     4    mask_width            columns
//
// Payload: one bit stream, least-significant bit first. Stream bit k is bit
// (k mod 8) of payload byte (k div 8), which is the same as bit (k mod 64) of
// little-endian 64-bit word (k div 64). A field of width w holds its value's
// bit i at stream bit start + i; fields follow each other with no alignment and
// may cross byte and word boundaries. Widths run from 0 (no bits, value 0) to 64.
//
//   symbol table   unique_symbols_count x 8 bits: the distinct pixel values,
//                  ascending; entry i is payload byte i
//   row 0          n:lcw  then n x ( index:sw  length:cw )
//   row r >= 1     m:lcw  then m x ( skip:cw  index:sw  length:cw )
//   zero fill      up to a whole number of 8-byte words
//
// Row 0 lists its runs from column 0. A later row starts as a copy of the
// row above; each changed run starts `skip` columns after the end of the
// previous changed run (or after column 0) and overwrites `length` pixels.
// Trailing unchanged pixels cost nothing. A whole file is 20 + 8k bytes.
//
// Example, the 2 x 3 mask [[0,0,7],[0,5,7]]:
//   74 72 6E 6C 01 02 02 02 03 00 00 00 02 00 00 00 03 00 00 00  header
//   00 05 07 A2 55 01 00 00                                      payload
//
// A mask with zero rows or zero columns is the header alone: every width 0,
// no symbols, and its height and width as given.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarnelis {

inline constexpr std::uint32_t tarnelis_magic = 0x6C6E7274u;  // "trnl"
inline constexpr std::uint8_t tarnelis_version = 1;
inline constexpr std::size_t header_size = 20;
inline constexpr std::size_t payload_word_size = 8;

// The 20 header bytes as a record. Every field sits at its natural alignment,
// so there is no padding and on a little-endian host the record's memory image
// is exactly the file's header; header_from_bytes / header_to_bytes move
// between the two on any host.
struct Header {
    std::uint32_t magic;
    std::uint8_t version;
    std::uint8_t symbol_bit_width;
    std::uint8_t count_bit_width;
    std::uint8_t line_count_bit_width;
    std::uint32_t unique_symbols_count;
    std::uint32_t mask_height;
    std::uint32_t mask_width;
};
static_assert(sizeof(Header) == header_size, "Header must be exactly 20 bytes");

// Returns the record held by the 20 bytes at `bytes`. Reads exactly those 20
// bytes; throws nothing.
Header header_from_bytes(const std::uint8_t* bytes) noexcept;

// Writes the 20-byte file image of `header` to `out`. Touches exactly
// out[0..20); throws nothing.
void header_to_bytes(const Header& header, std::uint8_t* out) noexcept;

// Returns normally when a whole file of `size` bytes can be tarnelis data
// (20 + 8k bytes). Throws std::invalid_argument otherwise. Touches no memory.
void validate_buffer_size(std::uint64_t size);

// Returns normally when the signature and version are right. Throws
// std::invalid_argument otherwise; no other field is examined. Reads only
// `header`.
void validate_header(const Header& header);

// The two orders in which readers check the start of the data. Each
// returns the header, or throws CodecError (errors.hpp).

// The format's own order, kept by the low-level module: validate_buffer_size
// on the whole size, then validate_header on a copy of the first 20 bytes.
// Reads only data[0..20), and only once the size check has passed.
Header read_checked_header(const std::uint8_t* data, std::uint64_t size);

// The package's order, which first asks whether the data is a tarnelis
// image at all, so that a PNG renamed to .trn is called what it is rather
// than "Data is not aligned.": the data does not start with the signature
// (or, shorter than it, with its first bytes); it is too short for a header; its length is
// not 20 + 8k bytes (the message then says what that means); the version is
// not 1. `head` holds the first head_size = min(total_size, 20) bytes of data
// whose whole length is `total_size`; only they are read.
Header read_header_signature_first(const std::uint8_t* head, std::size_t head_size, std::uint64_t total_size);

// The same for `size` bytes in memory at `data`.
inline Header read_header_signature_first(const std::uint8_t* data, std::uint64_t size) {
    const std::uint64_t head_size = size < header_size ? size : header_size;
    return read_header_signature_first(data, static_cast<std::size_t>(head_size), size);
}

}  // namespace tarnelis
