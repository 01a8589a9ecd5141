// The decoder's only way into the payload: reads fields of 0 to 64 bits from
// the little-endian 64-bit words of the payload, and refuses any field that
// would end past the payload's last bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "byte_order.hpp"

namespace tarnelis {

class BitReader {
public:
    // `payload` holds `size_bytes` bytes, a multiple of 8.
    BitReader(const std::uint8_t* payload, std::uint64_t size_bytes) noexcept
        : payload_(payload), total_bits_(size_bytes * 8) {}

    // Returns the next `width`-bit field (width 0 to 64). Throws
    // std::invalid_argument when the field would end past the payload. Reads
    // only payload bytes.
    std::uint64_t read(unsigned width) {
        if (width == 0) return 0;
        if (width > total_bits_ - position_) {
            throw std::invalid_argument("Data is truncated: the payload ends before its last field.");
        }
        const std::uint64_t word_index = position_ >> 6;
        const unsigned shift = static_cast<unsigned>(position_ & 63);
        std::uint64_t value = load_le64(payload_ + word_index * 8) >> shift;
        if (shift + width > 64) {
            // The field continues in the next word, which the check above
            // proved to exist.
            value |= load_le64(payload_ + word_index * 8 + 8) << (64 - shift);
        }
        position_ += width;
        return value & (~std::uint64_t{0} >> (64 - width));
    }

    // Moves the read position forward by `bits`, which must not pass the end.
    void skip(std::uint64_t bits) {
        if (bits > total_bits_ - position_) {
            throw std::invalid_argument("Data is truncated: the payload ends before its last field.");
        }
        position_ += bits;
    }

    std::uint64_t position() const noexcept { return position_; }

private:
    const std::uint8_t* payload_;
    std::uint64_t total_bits_;
    std::uint64_t position_ = 0;
};

}  // namespace tarnelis
