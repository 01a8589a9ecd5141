// Where the last row record of a payload ends. The encoder writes the symbol
// table and the row records, then zero bits up to the next whole 8-byte word
// and nothing more; whole words or non-zero bits past that point are allowed
// by the format but written by no encoder, so a checker can report them.
#pragma once

#include <cstdint>

#include "tarnelis/format.hpp"

namespace tarnelis {

// Returns how many payload bits the symbol table and the row records take:
// the stream position right after the last field of the last row. For a mask
// with no rows or no columns that is the symbol table alone. Throws
// std::invalid_argument when the payload cannot hold the records it
// announces: what validate_payload_size refuses, a symbol table or a run
// count that ends past the payload, a row with more runs than the mask is
// wide, runs that end past the payload. Only the run counts are read (one
// field per row); the runs themselves are stepped over, not checked, so
// call it on data that decodes when the answer must describe a valid image.
// Reads only payload[0 .. payload_size); allocates nothing.
std::uint64_t payload_bits_used(const std::uint8_t* payload, std::uint64_t payload_size, const Header& header);

}  // namespace tarnelis
