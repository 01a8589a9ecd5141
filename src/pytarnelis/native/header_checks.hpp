// The package's order of the checks on a tarnelis header. The low-level
// module keeps the format's order (size, then signature, then version) and
// its messages; the package first asks whether the data is a tarnelis image
// at all, so a PNG renamed to .trn is called what it is rather than
// "Data is not aligned.", and says what a misaligned size means.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tarnelis/format.hpp"

namespace pytarnelis_native {

// Returns the header of data whose first `head_size` bytes are at `head`
// (head_size = min(total_size, 20)) and whose whole length is `total_size`.
// Throws std::invalid_argument, in this order: the data does not start with
// the signature (when it has 4 bytes or more); it is too short for a header;
// its length is not 20 + 8k bytes; the version is not 1. Reads only
// head[0 .. head_size).
tarnelis::Header read_header_signature_first(const std::uint8_t* head, std::size_t head_size,
                                             std::uint64_t total_size);

// The same for `size` bytes in memory at `data`.
inline tarnelis::Header read_header_signature_first(const std::uint8_t* data, std::uint64_t size) {
    const std::uint64_t head_size = size < tarnelis::header_size ? size : tarnelis::header_size;
    return read_header_signature_first(data, static_cast<std::size_t>(head_size), size);
}

}  // namespace pytarnelis_native
