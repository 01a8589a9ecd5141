// The field widths of one file, and the masks that cut a run's fields out
// of a peeked word. Shared by the decoder and the run walker, which read the
// payload the same way.
#pragma once

#include <cstdint>

#include "bit_reader.hpp"
#include "tarnelis/format.hpp"

namespace tarnelis {

// A run's fields are taken together when they fit one peek.
struct RunFields {
    explicit RunFields(const Header& header) noexcept
        : symbol_bits(header.symbol_bit_width),
          count_bits(header.count_bit_width),
          symbol_mask(low_bits(symbol_bits)),
          count_mask(low_bits(count_bits)),
          line_count_bits(header.line_count_bit_width),
          line_count_mask(low_bits(line_count_bits)),
          plain_bits(symbol_bits + count_bits),
          diff_bits(symbol_bits + 2 * count_bits) {}

    static std::uint64_t low_bits(unsigned n) noexcept {
        return n >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1;
    }

    unsigned symbol_bits, count_bits;
    std::uint64_t symbol_mask, count_mask;
    unsigned line_count_bits;
    std::uint64_t line_count_mask;
    unsigned plain_bits, diff_bits;  // fields of a row-0 run and of a changed run
};

// A run of row 0: its symbol index and length.
struct PlainRunFields {
    std::uint64_t index, length;
};

// Reads the run of row 0 at the reader's position, as read_changed_run does.
inline PlainRunFields read_plain_run(BitReader& reader, const RunFields& f) {
    if (f.plain_bits <= BitReader::peek_bits && reader.can_peek()) {
        const std::uint64_t word = reader.peek();
        reader.consume(f.plain_bits);
        return {word & f.symbol_mask, (word >> f.symbol_bits) & f.count_mask};
    }
    const std::uint64_t index = reader.read(f.symbol_bits);
    return {index, reader.read(f.count_bits)};
}

// A changed run's fields, in the order they are stored.
struct ChangedRunFields {
    std::uint64_t skip, index, length;
};

// Reads the changed run at the reader's position: from one peek when its
// fields fit one and the peek lies in the payload (no branch per field),
// field by field otherwise. Throws what BitReader::read throws.
inline ChangedRunFields read_changed_run(BitReader& reader, const RunFields& f) {
    if (f.diff_bits <= BitReader::peek_bits && reader.can_peek()) {
        const std::uint64_t word = reader.peek();
        reader.consume(f.diff_bits);
        return {word & f.count_mask, (word >> f.count_bits) & f.symbol_mask,
                (word >> (f.count_bits + f.symbol_bits)) & f.count_mask};
    }
    const std::uint64_t skip = reader.read(f.count_bits);
    const std::uint64_t index = reader.read(f.symbol_bits);
    return {skip, index, reader.read(f.count_bits)};
}

}  // namespace tarnelis
