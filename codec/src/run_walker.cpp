#include "run_walker.hpp"

#include <stdexcept>

#include "byte_order.hpp"

#include "tarnelis/decoder.hpp"

namespace tarnelis {

RunWalker::RunWalker(const std::uint8_t* payload, std::uint64_t payload_size, const Header& header)
    : reader_(payload, payload_size),
      fields_(header),
      symbol_table_(payload),
      width_(header.mask_width),
      height_(header.mask_width == 0 ? 0 : header.mask_height),
      symbol_count_(header.unique_symbols_count) {
    validate_before_decoding(payload, payload_size, header);
    // A mask without pixels has no records, and its symbol table is not
    // checked to lie in the payload: decode_mask reads nothing, and neither
    // does the walker.
    if (height_ == 0) {
        symbol_count_ = 0;
        return;
    }
    reader_.skip(8 * static_cast<std::uint64_t>(symbol_count_));
    // A mask with pixels has run counts of at least one bit (checked above).
    run_count_reciprocal_ = (1u << 16) / fields_.line_count_bits + 1;
}

void RunWalker::next_row(std::vector<RowChange>& changes) {
    changes.clear();
    next_row(
        [&](std::uint64_t start, std::uint64_t end, std::uint32_t index) { changes.push_back({start, end, index}); });
}

void RunWalker::check_rest() {
    while (more()) {
        skip_empty_rows();
        if (more()) next_row([](std::uint64_t, std::uint64_t, std::uint32_t) {});
    }
}

}  // namespace tarnelis
