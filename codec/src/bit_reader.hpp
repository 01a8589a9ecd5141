// The decoder's only way into the payload: reads fields of 0 to 64 bits from
// the little-endian 64-bit words of the payload, and refuses any field that
// would end past the payload's last bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "byte_order.hpp"
#include "tarnelis/errors.hpp"

namespace tarnelis {

class BitReader {
public:
    // `payload` holds `size_bytes` bytes, a multiple of 8.
    BitReader(const std::uint8_t* payload, std::uint64_t size_bytes) noexcept
        : payload_(payload), size_bytes_(size_bytes), total_bits_(size_bytes * 8) {}

    // Returns the next `width`-bit field (width 0 to 64). Throws
    // std::invalid_argument when the field would end past the payload. Reads
    // only payload bytes.
    std::uint64_t read(unsigned width) {
        if (width == 0) return 0;
        if (width > total_bits_ - position_) {
            fail(Error::truncated);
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
            fail(Error::truncated);
        }
        position_ += bits;
    }

    std::uint64_t position() const noexcept { return position_; }

    // Fields up to peek_bits long can be taken with peek() and consume()
    // while can_peek() holds: one unaligned load instead of a read per field.
    static constexpr unsigned peek_bits = 57;

    // Returns whether the 8 bytes from the position's byte lie in the payload.
    bool can_peek() const noexcept { return can_peek_at(position_); }
    // The same for a position ahead of it, for a caller that reads fields
    // from data() itself.
    bool can_peek_at(std::uint64_t position) const noexcept { return (position >> 3) + 8 <= size_bytes_; }

    // Returns the stream from the position on: its low 57 bits (at least)
    // are stream bits, the rest zero. Only when can_peek() holds.
    std::uint64_t peek() const noexcept { return load_le64(payload_ + (position_ >> 3)) >> (position_ & 7); }

    // Moves past `bits` <= 57 bits that peek() returned.
    void consume(unsigned bits) noexcept { position_ += bits; }

    // For a caller that reads many fields at once from data() and
    // position(): whether the 8 bytes from the byte of every bit before
    // position() + bits lie in the payload, and then the move past them.
    bool can_peek_through(std::uint64_t bits) const noexcept {
        return bits <= total_bits_ - position_ && ((position_ + bits) >> 3) + 8 <= size_bytes_;
    }
    void advance(std::uint64_t bits) noexcept { position_ += bits; }

    // How many fields of `bits` (1 to 57) bits each, back to back from the
    // position, can be taken with peeks: those whose peek lies in the payload.
    std::uint64_t peekable_fields(unsigned bits) const noexcept {
        if (size_bytes_ < 8) return 0;
        const std::uint64_t last_start = (size_bytes_ - 7) * 8 - 1;  // the last bit a peek can start at
        return position_ > last_start ? 0 : (last_start - position_) / bits + 1;
    }
    const std::uint8_t* data() const noexcept { return payload_; }

private:
    const std::uint8_t* payload_;
    std::uint64_t size_bytes_;
    std::uint64_t total_bits_;
    std::uint64_t position_ = 0;
};

}  // namespace tarnelis
