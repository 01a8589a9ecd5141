/*
 * Checks the signature before the size, so foreign data is reported as such whatever its length.
 */
#include "header_checks.hpp"

#include <cstring>
#include <stdexcept>
#include <string>

namespace pytarnelis_native {

tarnelis::Header read_header_signature_first(const std::uint8_t* head, std::size_t head_size,
                                             std::uint64_t total_size) {
    static constexpr std::uint8_t signature[4] = {0x74, 0x72, 0x6E, 0x6C};  // "trnl"
    // Data under 4 bytes skips this test and is left to the size check.
    if (head_size >= sizeof signature && std::memcmp(head, signature, sizeof signature) != 0) {
        throw std::invalid_argument("File is not a valid tarnelis file.");
    }
    try {
        tarnelis::validate_buffer_size(total_size);
    } catch (const std::invalid_argument& error) {
        if (total_size < tarnelis::header_size) throw;
        // For example, 30 bytes leave 10 after the header, not a multiple of 8.
        throw std::invalid_argument(std::string(error.what()) + " A tarnelis image is 20 + 8k bytes long, this one " +
                                    std::to_string(total_size) + " bytes: it is truncated or has bytes added.");
    }
    // Needs 20 readable bytes at head, hence after the size check.
    const tarnelis::Header header = tarnelis::header_from_bytes(head);
    tarnelis::validate_header(header);
    return header;
}

}  // namespace pytarnelis_native
