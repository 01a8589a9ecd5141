#include "tarnelis/payload_extent.hpp"

#include <stdexcept>

#include "bit_reader.hpp"
#include "tarnelis/decoder.hpp"
#include "tarnelis/errors.hpp"

namespace tarnelis {

namespace {

std::uint64_t low_bits(unsigned n) noexcept { return n >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1; }

}  // namespace

std::uint64_t payload_bits_used(const std::uint8_t* payload, std::uint64_t payload_size, const Header& header) {
    validate_payload_size(header, payload_size);
    BitReader reader(payload, payload_size);
    // The table is 8 bits per symbol; skip() refuses one that ends past the
    // payload, which validate_payload_size does not check for empty masks.
    reader.skip(8 * static_cast<std::uint64_t>(header.unique_symbols_count));
    if (header.mask_height == 0 || header.mask_width == 0) return reader.position();

    // validate_payload_size bounds every width by 64 and the run-count width
    // below by 1, so a run takes at most 192 bits and a row of at most
    // `width` (< 2^32) runs less than 2^40.
    const std::uint64_t width = header.mask_width;
    const std::uint64_t height = header.mask_height;
    const unsigned line_count_bits = header.line_count_bit_width;
    const std::uint64_t count_mask = low_bits(line_count_bits);
    const std::uint64_t plain_run_bits = std::uint64_t{header.symbol_bit_width} + header.count_bit_width;
    const std::uint64_t changed_run_bits = plain_run_bits + header.count_bit_width;
    const bool peeks = line_count_bits <= BitReader::peek_bits;
    // Rows that repeat the row above are a run count of 0 each: a stretch
    // of them is taken from one peek, `block_rows` at a time.
    const std::uint64_t block_rows = 56 / line_count_bits;
    const std::uint64_t block_mask = low_bits(static_cast<unsigned>(block_rows * line_count_bits));
    std::uint64_t row = 0;
    while (row < height) {
        std::uint64_t runs;
        if (peeks && reader.can_peek()) {
            const std::uint64_t word = reader.peek();
            if (row > 0 && block_rows > 1 && (word & block_mask) == 0 && height - row >= block_rows) {
                reader.consume(static_cast<unsigned>(block_rows * line_count_bits));
                row += block_rows;
                continue;
            }
            runs = word & count_mask;
            reader.consume(line_count_bits);
        } else {
            runs = reader.read(line_count_bits);
        }
        if (runs > width) {
            fail(Error::too_many_runs);
        }
        reader.skip(runs * (row == 0 ? plain_run_bits : changed_run_bits));
        ++row;
    }
    return reader.position();
}

}  // namespace tarnelis
