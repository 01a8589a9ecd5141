#include "payload_extent.hpp"

#include <stdexcept>

#include "bit_reader.hpp"
#include "decoder.hpp"

namespace tarnelis {

std::uint64_t payload_bits_used(const std::uint8_t* payload, std::uint64_t payload_size, const Header& header) {
    validate_payload_size(header, payload_size);
    BitReader reader(payload, payload_size);
    // The table is 8 bits per symbol; skip() refuses one that ends past the
    // payload, which validate_payload_size does not check for empty masks.
    reader.skip(8 * static_cast<std::uint64_t>(header.unique_symbols_count));
    if (header.mask_height == 0 || header.mask_width == 0) return reader.position();

    const std::uint64_t width = header.mask_width;
    const unsigned line_count_bits = header.line_count_bit_width;
    // validate_payload_size bounds every width by 64, so a run takes at most
    // 192 bits and a row of at most `width` (< 2^32) runs less than 2^40.
    const std::uint64_t plain_run_bits = std::uint64_t{header.symbol_bit_width} + header.count_bit_width;
    const std::uint64_t changed_run_bits = plain_run_bits + header.count_bit_width;
    for (std::uint64_t row = 0; row < header.mask_height; ++row) {
        const std::uint64_t runs = reader.read(line_count_bits);
        if (runs > width) {
            throw std::invalid_argument("Invalid tarnelis data: a row has more runs than the mask is wide.");
        }
        reader.skip(runs * (row == 0 ? plain_run_bits : changed_run_bits));
    }
    return reader.position();
}

}  // namespace tarnelis
