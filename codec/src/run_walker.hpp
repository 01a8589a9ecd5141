// Reads a payload record by record, handing out each row's runs instead of
// pixels: row 0's runs, then each later row's changed runs. It applies the
// decoder's checks in the decoder's order with the decoder's messages, so a
// query built on it refuses exactly the data that decode_mask refuses.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "bit_reader.hpp"
#include "builtins.hpp"
#include "byte_order.hpp"
#include "run_fields.hpp"
#include "tarnelis/errors.hpp"
#include "tarnelis/format.hpp"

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

    // The same, calling on_change(start, end, index) for each run instead of
    // storing it: the queries' loops take the runs straight from the
    // payload.
    template <typename OnChange>
    TARNELIS_ALWAYS_INLINE void next_row(OnChange&& on_change);

    // Passes every row from here on that is a later row whose record holds
    // no run, as next_row would: such a row changes nothing and can break
    // no rule.
    TARNELIS_ALWAYS_INLINE void skip_empty_rows() noexcept;

    // The rows skip_empty_rows() passes, for a loop that passes the rows
    // empty in two walkers: next_is_empty() tells whether the next row is
    // one, read with one peek, and empty_ahead() how many from the next are,
    // as far as one peek sees; pass() passes them, done() leaves the walker
    // at the row reached. The read position and the row are locals
    // meanwhile.
    class EmptyRows {
    public:
        explicit EmptyRows(RunWalker& walker) noexcept
            : walker_(walker),
              payload_(walker.reader_.data()),
              mask_(walker.fields_.line_count_mask),
              start_(walker.reader_.position()),
              position_(start_),
              bits_(walker.fields_.line_count_bits),
              reciprocal_(walker.run_count_reciprocal_),
              row_(walker.row_),
              // Rows whose run count takes more than a peek are read as
              // records. Counts of no bit are refused before any walk; the
              // test stays because without it GCC compiles overlap's row
              // loop into 2.5 % more instructions.
              end_row_(walker.row_ == 0 || bits_ == 0 || bits_ > BitReader::peek_bits ? walker.row_ : walker.height_) {}

        TARNELIS_ALWAYS_INLINE bool next_is_empty() const noexcept {
            return row_ < end_row_ && walker_.reader_.can_peek_at(position_) &&
                   ((load_le64(payload_ + (position_ >> 3)) >> (position_ & 7)) & mask_) == 0;
        }
        // At least 1 when next_is_empty() holds.
        TARNELIS_ALWAYS_INLINE std::uint32_t empty_ahead() const noexcept {
            if (row_ >= end_row_ || !walker_.reader_.can_peek_at(position_)) return 0;
            const unsigned shift = static_cast<unsigned>(position_ & 7);
            const std::uint64_t word = load_le64(payload_ + (position_ >> 3)) >> shift;
            // The zero bits from the position on, of the 64 - shift loaded:
            // as many run counts of 0 as fit in them.
            const std::uint64_t zeros = word == 0 ? 64 - shift : count_trailing_zeros64(word);
            const std::uint64_t rows = (zeros * reciprocal_) >> 16;
            return static_cast<std::uint32_t>(std::min<std::uint64_t>(rows, end_row_ - row_));
        }
        TARNELIS_ALWAYS_INLINE void pass(std::uint32_t rows) noexcept {
            position_ += std::uint64_t{rows} * bits_;
            row_ += rows;
        }
        TARNELIS_ALWAYS_INLINE void done() noexcept {
            walker_.reader_.advance(position_ - start_);
            walker_.row_ = row_;
        }

    private:
        RunWalker& walker_;
        const std::uint8_t* payload_;
        std::uint64_t mask_, start_, position_;
        unsigned bits_;
        std::uint32_t reciprocal_, row_, end_row_;
    };

    // Reads every row left, only checking them.
    void check_rest();

    // Entry i is the value of symbol index i, for i < symbol_count(); a mask
    // without pixels has none.
    const std::uint8_t* symbol_table() const noexcept { return symbol_table_; }
    std::uint32_t symbol_count() const noexcept { return symbol_count_; }

private:
    BitReader reader_;
    RunFields fields_;
    const std::uint8_t* symbol_table_;
    std::uint64_t width_;
    std::uint32_t height_;
    std::uint32_t symbol_count_;
    std::uint32_t row_ = 0;
    // (n * run_count_reciprocal_) >> 16 is n / line_count_bits for n <= 64
    // and counts of up to a peek's bits; 0 for a mask without pixels.
    std::uint32_t run_count_reciprocal_ = 0;
};

TARNELIS_ALWAYS_INLINE inline void RunWalker::skip_empty_rows() noexcept {
    EmptyRows rows(*this);
    // Most rows of a mask at its own scale have runs: one cheap look first.
    while (rows.next_is_empty()) rows.pass(rows.empty_ahead());
    rows.done();
}

template <typename OnChange>
TARNELIS_ALWAYS_INLINE inline void RunWalker::next_row(OnChange&& on_change) {
    const RunFields& f = fields_;
    const bool joined_diff = f.diff_bits <= BitReader::peek_bits;
    std::uint64_t runs;
    if (f.line_count_bits <= BitReader::peek_bits && reader_.can_peek()) {
        runs = reader_.peek() & f.line_count_mask;
        reader_.consume(f.line_count_bits);
    } else {
        runs = reader_.read(f.line_count_bits);
    }
    if (runs > width_) fail(Error::too_many_runs);
    if (row_ == 0) {
        // validate_before_decoding has checked this record already; the
        // checks stay so that the walker stands on its own.
        std::uint64_t column = 0;
        for (std::uint64_t k = 0; k < runs; ++k) {
            const auto [index, length] = read_plain_run(reader_, f);
            if (index >= symbol_count_) fail(Error::symbol_outside_table);
            if (length > width_ - column) {
                fail(Error::row0_too_long);
            }
            if (length != 0) on_change(column, column + length, static_cast<std::uint32_t>(index));
            column += length;
        }
        if (column != width_) fail(Error::row0_too_short);
        ++row_;
        return;
    }
    const unsigned length_shift = f.count_bits + f.symbol_bits;
    std::uint64_t end = 0;  // where the last changed run ended
    // Checks a changed run's fields and hands it over.
    const auto take = [&](std::uint64_t skip, std::uint64_t index, std::uint64_t length) TARNELIS_ALWAYS_INLINE {
        if (index >= symbol_count_) fail(Error::symbol_outside_table);
        if (skip > width_ - end || length > width_ - end - skip) {
            fail(Error::changed_run_past_width);
        }
        const std::uint64_t start = end + skip;
        end = start + length;
        if (length != 0) on_change(start, end, static_cast<std::uint32_t>(index));
    };
    if (joined_diff && reader_.can_peek_through(runs * f.diff_bits)) {
        // Every run's fields lie in the reach of peeks: one load per run,
        // the same checks in the same order. The position, the widths and
        // the limits are locals, which the caller's stores (bytes of a row,
        // which may alias anything) cannot be assumed to overwrite.
        const std::uint8_t* const payload = reader_.data();
        std::uint64_t position = reader_.position();
        const unsigned run_bits = f.diff_bits, count_bits = f.count_bits;
        const std::uint64_t count_mask = f.count_mask, symbol_mask = f.symbol_mask;
        const std::uint64_t symbol_count = symbol_count_, width = width_;
        const std::uint64_t last = position + runs * run_bits;  // where the row's record ends
        while (position != last) {
            const std::uint64_t word = load_le64(payload + (position >> 3)) >> (position & 7);
            position += run_bits;
            const std::uint64_t skip = word & count_mask;
            const std::uint64_t index = (word >> count_bits) & symbol_mask;
            const std::uint64_t length = (word >> length_shift) & count_mask;
            // The fields fit one peek (57 bits), so their sum with the end
            // column cannot wrap: take's two checks in one branch.
            if ((index >= symbol_count) | (skip + length > width - end)) {
                if (index >= symbol_count) fail(Error::symbol_outside_table);
                fail(Error::changed_run_past_width);
            }
            const std::uint64_t start = end + skip;
            end = start + length;
            if (length != 0) on_change(start, end, static_cast<std::uint32_t>(index));
        }
        reader_.advance(runs * run_bits);
        ++row_;
        return;
    }
    for (std::uint64_t k = 0; k < runs; ++k) {
        const ChangedRunFields run = read_changed_run(reader_, f);
        take(run.skip, run.index, run.length);
    }
    ++row_;
}

}  // namespace tarnelis
