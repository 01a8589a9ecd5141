// Reads a payload record by record, handing out each row's runs instead of
// pixels: row 0's runs, then each later row's changed runs. It applies the
// decoder's checks in the decoder's order with the decoder's messages, so a
// query built on it refuses exactly the data that decode_mask refuses.
#pragma once

#include <cstdint>
#include <vector>

#include "bit_reader.hpp"
#include "format.hpp"
#include "run_fields.hpp"

namespace tarnelis {

// Columns [start, end) of one row take the value of symbol `index`.
struct RowChange {
    std::uint64_t start;
    std::uint64_t end;
    std::uint32_t index;
};

class RunWalker {
public:
    // `payload` holds `payload_size` bytes after a header that passed
    // read_checked_header. Runs validate_before_decoding first, as every
    // decoding entry point does, and throws what it throws. Reads only the
    // payload; allocates nothing.
    RunWalker(const std::uint8_t* payload, std::uint64_t payload_size, const Header& header);

    // Whether a row is left to read.
    bool more() const noexcept { return row_ < height_; }
    // The number of the row next_row reads next.
    std::uint32_t row() const noexcept { return row_; }

    // Reads the next row's record into `changes` (cleared first): for row 0
    // its runs, which cover the row; for a later row its changed runs, left to
    // right, each to be painted over the row above. Runs of no pixels are left
    // out. Throws std::invalid_argument with the decoder's message when the
    // record breaks the format. Call only while more().
    void next_row(std::vector<RowChange>& changes);

    // Reads every row left, only checking them.
    void check_rest();

    // Entry i is the value of symbol index i, for i < symbol_count(); a mask
    // without pixels has none.
    const std::uint8_t* symbol_table() const noexcept { return symbol_table_; }
    std::uint32_t symbol_count() const noexcept { return symbol_count_; }

private:
    template <bool Keep>
    void read_row(std::vector<RowChange>* changes);

    BitReader reader_;
    RunFields fields_;
    const std::uint8_t* symbol_table_;
    std::uint64_t width_;
    std::uint32_t height_;
    std::uint32_t symbol_count_;
    std::uint32_t row_ = 0;
};

}  // namespace tarnelis
