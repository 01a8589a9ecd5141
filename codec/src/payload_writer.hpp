// Least-significant-bit-first packer that writes the payload straight into a
// buffer of known size (a bytes object's storage, a file buffer), one
// unaligned 8-byte store per field and no branch per bit or byte. Fields go
// out least significant bit first, back to back: the format's bit order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "byte_order.hpp"

namespace tarnelis {

// The store of PayloadWriter::put within the last 8 bytes of the buffer: the
// bytes of `pending` (pending_bits of them) that exist, one by one. Throws
// std::length_error, writing nothing, when they would run past `end`.
// Takes its state by value so that the writer's own state never has its
// address taken and can live in registers.
void store_payload_tail(std::uint8_t* next, const std::uint8_t* end, std::uint64_t pending, unsigned pending_bits);

// Kept as a plain value: the encoder's loops hold it as a local, which the
// compiler keeps in registers as long as no call takes its address.
class PayloadWriter {
public:
    // Longest field put() takes.
    static constexpr unsigned max_field_bits = 56;

    // Writes into out[0..size). Nothing is written before the first put().
    PayloadWriter(std::uint8_t* out, std::size_t size) noexcept : begin_(out), next_(out), end_(out + size) {}

    // Appends the low `bits` bits of `value` (bits <= 56, value < 2^bits).
    // Throws std::length_error, having written nothing past the buffer, when
    // the field would end past it. Writes only the buffer.
    inline void put(std::uint64_t value, unsigned bits) {
        pending_ |= value << pending_bits_;
        pending_bits_ += bits;
        if (next_ + 8 <= end_) {
            // The 8 bytes from next_ now hold every pending bit, zeros above;
            // whole bytes are final, the last partial one is rewritten by the
            // next store.
            store_le64(next_, pending_);
        } else {
            store_payload_tail(next_, end_, pending_, pending_bits_);
        }
        const unsigned whole = pending_bits_ & ~7u;
        next_ += whole >> 3;
        pending_ >>= whole;
        pending_bits_ &= 7;
    }

    // put() for a caller that has made sure, with bytes_left(), that the
    // buffer has 8 bytes beyond the field's last byte: no bounds test.
    inline void put_unchecked(std::uint64_t value, unsigned bits) noexcept {
        pending_ |= value << pending_bits_;
        pending_bits_ += bits;
        store_le64(next_, pending_);
        const unsigned whole = pending_bits_ & ~7u;
        next_ += whole >> 3;
        pending_ >>= whole;
        pending_bits_ &= 7;
    }

    // Bytes of the buffer from the first one not yet final.
    std::size_t bytes_left() const noexcept { return static_cast<std::size_t>(end_ - next_); }

    // Stream bits written so far.
    std::uint64_t bit_position() const noexcept {
        return static_cast<std::uint64_t>(next_ - begin_) * 8 + pending_bits_;
    }

    // ORs `value` (bits <= 32, value < 2^bits) into the stream at bit `at`,
    // where earlier put() calls wrote `bits` zero bits (a field reserved
    // before its value was known). Writes only bytes already written.
    void patch(std::uint64_t at, std::uint64_t value, unsigned bits) noexcept {
        if (bits == 0 || value == 0) return;
        const std::uint64_t pending_from = static_cast<std::uint64_t>(next_ - begin_) * 8;
        if (at >= pending_from) {
            // Still in the partial byte, which only pending_ holds for certain.
            pending_ |= value << (at - pending_from);
            return;
        }
        std::uint64_t shifted = value << (at & 7);  // at most 39 bits
        std::uint8_t* byte = begin_ + (at >> 3);
        for (; shifted != 0 && byte < next_; ++byte, shifted >>= 8) *byte |= static_cast<std::uint8_t>(shifted);
        pending_ |= shifted;
    }

    // Writes the last partial byte, if any, and zeros up to the end of the
    // buffer. Returns the number of bytes the stream takes.
    std::size_t finish() noexcept {
        if (pending_bits_ > 0) {
            *next_++ = static_cast<std::uint8_t>(pending_);
            pending_ = 0;
            pending_bits_ = 0;
        }
        const std::size_t used = static_cast<std::size_t>(next_ - begin_);
        std::memset(next_, 0, static_cast<std::size_t>(end_ - next_));
        return used;
    }

private:
    std::uint8_t* begin_;
    std::uint8_t* next_;  // first byte not yet final; holds the partial byte
    std::uint8_t* end_;
    std::uint64_t pending_ = 0;  // bits from next_'s bit 0 on, zeros above
    unsigned pending_bits_ = 0;  // 0 to 7 between calls
};

}  // namespace tarnelis
