/*
 * Slow path of the bit packer: turns range errors into exceptions and writes the widest fields in
 * two steps.
 */
#include "bit_writer.hpp"

#include <stdexcept>
#include <string>

namespace tarnelis {

void BitWriter::add_wide_or_reject(std::uint64_t value, std::int32_t value_bits) {
    if (value_bits > 64) {
        throw std::invalid_argument("value_bits must be less than or equal to 64, got " +
                                    std::to_string(value_bits));
    }
    if (value_bits < 0) {
        throw std::invalid_argument("value_bits must not be negative, got " +
                                    std::to_string(value_bits));
    }
    // The width is tested first because shifting a 64-bit value by 64 is undefined.
    if (value_bits < 64 && (value >> value_bits) != 0) {
        throw std::invalid_argument("Value " + std::to_string(value) + " does not fit in " +
                                    std::to_string(value_bits) + " bits.");
    }
    // A field of 57 to 64 bits goes out as two pieces so each fits the
    // accumulator.
    append_bits(value & 0xFFFFFFFFu, 32);
    // Widths of 56 or less have thrown by now, so 25 to 32 bits remain here.
    append_bits(value >> 32, value_bits - 32);
}

}  // namespace tarnelis
