/*
 * Converts the 20-byte header between its stored bytes and a Header, and refuses data whose size,
 * magic or version does not fit. The two reading functions differ in the order of their checks,
 * and so in the error that short foreign data gets: one looks at the size first, the other at the
 * signature. Neither checks the bit widths, symbol count or mask dimensions it returns.
 */
#include "tarnelis/format.hpp"

#include <cstring>
#include <string>

#include "byte_order.hpp"
#include "tarnelis/errors.hpp"

namespace tarnelis {

// Reads 20 bytes without a size check, so callers test the size first. The offsets must stay in
// step with header_to_bytes.
Header header_from_bytes(const std::uint8_t* bytes) noexcept {
    Header header;
    header.magic = load_le32(bytes + 0);
    header.version = bytes[4];
    header.symbol_bit_width = bytes[5];
    header.count_bit_width = bytes[6];
    header.line_count_bit_width = bytes[7];
    header.unique_symbols_count = load_le32(bytes + 8);
    header.mask_height = load_le32(bytes + 12);
    header.mask_width = load_le32(bytes + 16);
    return header;
}

void header_to_bytes(const Header& header, std::uint8_t* out) noexcept {
    store_le32(out + 0, header.magic);
    out[4] = header.version;
    out[5] = header.symbol_bit_width;
    out[6] = header.count_bit_width;
    out[7] = header.line_count_bit_width;
    store_le32(out + 8, header.unique_symbols_count);
    store_le32(out + 12, header.mask_height);
    store_le32(out + 16, header.mask_width);
}

// The first check must come first: the subtraction is unsigned and would wrap below 20. A size of
// 20 passes as an empty payload, 28 passes with one word, and 30 leaves 10 % 8 = 2 and fails.
void validate_buffer_size(std::uint64_t size) {
    if (size < header_size) {
        fail(Error::header_missing);
    }
    if ((size - header_size) % payload_word_size != 0) {
        fail(Error::not_aligned);
    }
}

void validate_header(const Header& header) {
    if (header.magic != tarnelis_magic) {
        fail(Error::not_tarnelis);
    }
    if (header.version != tarnelis_version) {
        fail(Error::other_version);
    }
}

// head_size limits only the signature comparison. Once total_size is 20 or more, head must hold
// the full 20 header bytes, because they are all read below.
Header read_header_signature_first(const std::uint8_t* head, std::size_t head_size, std::uint64_t total_size) {
    static constexpr std::uint8_t signature[4] = {0x74, 0x72, 0x6E, 0x6C};  // "trnl"
    // Data that cannot be the start of a tarnelis image is foreign however
    // short it is; only a start of the signature (or nothing) is a header cut off.
    const std::size_t compared = head_size < sizeof signature ? head_size : sizeof signature;
    // Two bytes "PN" give not_tarnelis, while "tr" goes on to header_missing. The zero test keeps
    // memcmp from being given a null head when there is no data.
    if (compared != 0 && std::memcmp(head, signature, compared) != 0) fail(Error::not_tarnelis);
    if (total_size < header_size) fail(Error::header_missing);
    if ((total_size - header_size) % payload_word_size != 0) {
        fail(Error::not_aligned, std::string(message_of(Error::not_aligned)) +
                                     " A tarnelis image is 20 + 8k bytes long, this one " + std::to_string(total_size) +
                                     " bytes: it is truncated or has bytes added.");
    }
    const Header header = header_from_bytes(head);
    validate_header(header);
    return header;
}

Header read_checked_header(const std::uint8_t* data, std::uint64_t size) {
    validate_buffer_size(size);
    const Header header = header_from_bytes(data);
    validate_header(header);
    return header;
}

}  // namespace tarnelis
