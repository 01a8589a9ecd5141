// The field widths of one file, and the masks that cut a run's fields out
// of a peeked word. Shared by the decoder and the run walker, which read the
// payload the same way.
#pragma once

#include <cstdint>

#include "format.hpp"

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

    static std::uint64_t low_bits(unsigned n) noexcept { return n >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1; }

    unsigned symbol_bits, count_bits;
    std::uint64_t symbol_mask, count_mask;
    unsigned line_count_bits;
    std::uint64_t line_count_mask;
    unsigned plain_bits, diff_bits;  // fields of a row-0 run and of a changed run
};

}  // namespace tarnelis
