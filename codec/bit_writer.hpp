// Least-significant-bit-first packer for the payload bit stream.
#pragma once

#include <cstdint>
#include <vector>

namespace tarnelis {

struct BitWriter {
    // The byte being filled; its bits at and above bit_position are zero.
    std::uint8_t current_byte = 0;
    // Bits of current_byte already used, 0 to 7 between calls.
    std::int32_t bit_position = 0;
    // Completed bytes of the stream, in stream order.
    std::vector<std::uint8_t> bytes;

    // Appends the low `value_bits` bits of `value` to the stream. Throws
    // std::invalid_argument, before writing anything, when value_bits is
    // negative or above 64, or when value does not fit in value_bits bits;
    // std::bad_alloc when `bytes` cannot grow. Touches only this writer.
    void add_integer(std::uint64_t value, std::int32_t value_bits);
};

}  // namespace tarnelis
