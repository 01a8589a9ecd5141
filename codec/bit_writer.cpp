#include "bit_writer.hpp"

#include <stdexcept>
#include <string>

#include "byte_order.hpp"

namespace tarnelis {

namespace {

// Appends up to 56 bits without range checks. The pending bits of
// current_byte and the new value together fit one 64-bit accumulator
// (at most 7 + 56 = 63 bits), so whole bytes go out in one append.
inline void append_bits(BitWriter& writer, std::uint64_t value, std::int32_t value_bits) {
    const std::uint64_t accumulator =
        static_cast<std::uint64_t>(writer.current_byte) | (value << writer.bit_position);
    const std::int32_t total = writer.bit_position + value_bits;
    const std::int32_t whole_bytes = total >> 3;
    if (whole_bytes > 0) {
        std::uint8_t out[8];
        store_le64(out, accumulator);
        writer.bytes.insert(writer.bytes.end(), out, out + whole_bytes);
    }
    writer.current_byte = static_cast<std::uint8_t>(accumulator >> (8 * whole_bytes));
    writer.bit_position = total & 7;
}

}  // namespace

void BitWriter::add_integer(std::uint64_t value, std::int32_t value_bits) {
    if (value_bits > 64) {
        throw std::invalid_argument("value_bits must be less than or equal to 64, got " +
                                    std::to_string(value_bits));
    }
    if (value_bits < 0) {
        throw std::invalid_argument("value_bits must not be negative, got " +
                                    std::to_string(value_bits));
    }
    if (value_bits < 64 && (value >> value_bits) != 0) {
        throw std::invalid_argument("Value " + std::to_string(value) + " does not fit in " +
                                    std::to_string(value_bits) + " bits.");
    }
    if (value_bits > 56) {
        // Wide fields go out as two pieces so each fits the accumulator.
        append_bits(*this, value & 0xFFFFFFFFu, 32);
        append_bits(*this, value >> 32, value_bits - 32);
    } else {
        append_bits(*this, value, value_bits);
    }
}

}  // namespace tarnelis
