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
    inline void add_integer(std::uint64_t value, std::int32_t value_bits);

private:
    // Appends up to 56 bits that are known to fit.
    inline void append_bits(std::uint64_t value, std::int32_t value_bits);
    // Widths above 56 bits and every range error.
    void add_wide_or_reject(std::uint64_t value, std::int32_t value_bits);
};

inline void BitWriter::append_bits(std::uint64_t value, std::int32_t value_bits) {
    // The pending bits of current_byte and the new value together fit one
    // 64-bit accumulator (at most 7 + 56 = 63 bits); whole bytes leave it at
    // once, lowest first.
    std::uint64_t accumulator = static_cast<std::uint64_t>(current_byte) | (value << bit_position);
    const std::int32_t total = bit_position + value_bits;
    for (std::int32_t i = total >> 3; i > 0; --i) {
        bytes.push_back(static_cast<std::uint8_t>(accumulator));
        accumulator >>= 8;
    }
    current_byte = static_cast<std::uint8_t>(accumulator);
    bit_position = total & 7;
}

inline void BitWriter::add_integer(std::uint64_t value, std::int32_t value_bits) {
    // One unsigned compare sends negative widths and widths above 56 to the
    // slow path; the shift is then defined.
    if (static_cast<std::uint32_t>(value_bits) > 56 || (value >> value_bits) != 0) {
        add_wide_or_reject(value, value_bits);
        return;
    }
    append_bits(value, value_bits);
}

}  // namespace tarnelis
