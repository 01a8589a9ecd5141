/*
 * Byte-by-byte path PayloadWriter::put takes when fewer than 8 bytes remain, checking room before
 * storing.
 */
#include "payload_writer.hpp"

namespace tarnelis {

void store_payload_tail(std::uint8_t* next, const std::uint8_t* end, std::uint64_t pending, unsigned pending_bits) {
    // Rounds up so a partial byte counts: 13 bits need 2 bytes.
    const std::size_t needed = (pending_bits + 7) >> 3;
    if (needed > static_cast<std::size_t>(end - next)) {
        throw std::length_error("Encoded data would overrun its buffer.");
    }
    for (std::size_t i = 0; i < needed; ++i, pending >>= 8) next[i] = static_cast<std::uint8_t>(pending);
}

}  // namespace tarnelis
