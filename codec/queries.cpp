#include "queries.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>

#include "byte_row.hpp"
#include "row_pieces.hpp"
#include "run_walker.hpp"

namespace tarnelis {

namespace {

// The sum of the column numbers a .. b - 1 (b - a pixels, b <= 2^32 - 1):
// below 2^63, and the halving goes to whichever factor is even.
std::uint64_t column_sum(std::uint64_t a, std::uint64_t b) {
    const std::uint64_t n = b - a, ends = a + b - 1;
    return n % 2 == 0 ? (n / 2) * ends : n * (ends / 2);
}

// Every label's figures, from the changes of its pixels per row. The area
// of a label is the sum over rows of its pixels in the row, and a row's
// pixels are the row above's plus what the row's changes add and take away;
// so a change of d pixels at row r adds d * (height - r) to the area, d
// times the rows r .. height - 1 to the sum of row numbers, and its column
// sum times (height - r) to the sum of column numbers. Rows that repeat the
// row above change nothing and cost nothing. Sums are kept exact modulo
// 2^64, which is exact when every true sum fits (Exact: when height * width
// * max(height, width) does); otherwise also as doubles, which are used for
// the sums that do not fit.
template <bool Exact>
class LabelTallies {
public:
    explicit LabelTallies(std::uint64_t height) : height_(height) {
        std::fill(std::begin(gone_row_), std::end(gone_row_), no_row);
        std::fill(std::begin(min_col_), std::end(min_col_), std::numeric_limits<std::uint64_t>::max());
    }

    // Sets the row that the next changes belong to.
    void start_row(std::uint32_t r) {
        row_ = r;
        rows_below_ = height_ - r;
        row_numbers_ = column_sum(r, height_);  // r + (r + 1) + ... + (height - 1)
    }

    // Columns [a, b) of the row take value v.
    TARNELIS_ALWAYS_INLINE void add(unsigned v, std::uint64_t a, std::uint64_t b) {
        if (row_area_[v] == 0) {
            if (!seen_[v]) {
                seen_[v] = true;
                min_row_[v] = row_;
            }
            gone_row_[v] = no_row;
        }
        row_area_[v] += b - a;
        record(v, b - a, column_sum(a, b));
        min_col_[v] = std::min(min_col_[v], a);
        max_col_[v] = std::max(max_col_[v], b);
    }

    // Columns [a, b) of the row lose value v.
    TARNELIS_ALWAYS_INLINE void remove(unsigned v, std::uint64_t a, std::uint64_t b) {
        row_area_[v] -= b - a;
        if (row_area_[v] == 0) gone_row_[v] = row_;
        record(v, std::uint64_t{0} - (b - a), std::uint64_t{0} - column_sum(a, b));
    }

    void collect(std::uint64_t width, RegionStats& result) const {
        for (unsigned v = 0; v < 256; ++v) {
            if (!seen_[v] || area_[v] == 0) continue;
            const std::uint64_t area = area_[v];
            const std::uint64_t max_row = row_area_[v] != 0 ? height_ - 1 : gone_row_[v] - 1;
            result.labels.push_back(static_cast<std::uint8_t>(v));
            result.area.push_back(area);
            result.bbox.insert(result.bbox.end(),
                               {static_cast<std::int64_t>(min_row_[v]), static_cast<std::int64_t>(min_col_[v]),
                                static_cast<std::int64_t>(max_row + 1), static_cast<std::int64_t>(max_col_[v])});
            // The true sums are below area * height and area * width.
            const double rows = Exact || area <= UINT64_MAX / height_ ? static_cast<double>(rows_[v]) : rows_approx_[v];
            const double cols = Exact || area <= UINT64_MAX / width ? static_cast<double>(cols_[v]) : cols_approx_[v];
            result.centroid.push_back(rows / static_cast<double>(area));
            result.centroid.push_back(cols / static_cast<double>(area));
        }
    }

private:
    static constexpr std::uint64_t no_row = std::numeric_limits<std::uint64_t>::max();

    // `pixels` and `columns` are signed amounts modulo 2^64.
    TARNELIS_ALWAYS_INLINE void record(unsigned v, std::uint64_t pixels, std::uint64_t columns) {
        area_[v] += pixels * rows_below_;
        rows_[v] += pixels * row_numbers_;
        cols_[v] += columns * rows_below_;
        if (!Exact) {
            const double sign_pixels = static_cast<double>(static_cast<std::int64_t>(pixels));
            const double sign_columns = static_cast<double>(static_cast<std::int64_t>(columns));
            rows_approx_[v] += sign_pixels * static_cast<double>(row_numbers_);
            cols_approx_[v] += sign_columns * static_cast<double>(rows_below_);
        }
    }

    std::uint64_t height_;
    std::uint32_t row_ = 0;
    std::uint64_t rows_below_ = 0, row_numbers_ = 0;
    std::uint64_t row_area_[256] = {};
    std::uint64_t area_[256] = {};
    std::uint64_t rows_[256] = {};
    std::uint64_t cols_[256] = {};
    double rows_approx_[Exact ? 1 : 256] = {};
    double cols_approx_[Exact ? 1 : 256] = {};
    bool seen_[256] = {};
    std::uint64_t min_row_[256] = {};
    std::uint64_t gone_row_[256];
    std::uint64_t min_col_[256];
    std::uint64_t max_col_[256] = {};
};

// Whether every sum of LabelTallies fits 64 bits: the sums of row and column
// numbers are below height * width * max(height, width).
bool sums_fit(std::uint64_t height, std::uint64_t width) {
    const std::uint64_t pixels = height * width;  // both below 2^32
    const std::uint64_t side = std::max(height, width);
    return side == 0 || pixels <= UINT64_MAX / side;
}

// Dense numbers for the distinct values of a symbol table, and the value
// of each.
struct ValueRanks {
    explicit ValueRanks(const RunWalker& walker) {
        bool present[256] = {};
        for (std::uint32_t i = 0; i < walker.symbol_count(); ++i) present[walker.symbol_table()[i]] = true;
        for (unsigned v = 0; v < 256; ++v) {
            if (present[v]) {
                rank[v] = static_cast<std::uint32_t>(values.size());
                values.push_back(static_cast<std::uint8_t>(v));
            }
        }
    }
    std::uint32_t rank[256] = {};
    std::vector<std::uint8_t> values;
};

}  // namespace

namespace {

// Walks the rows after row 0, painting each row's changed runs over `row`
// and counting what they take away and add.
template <typename Row, typename Tallies>
void tally_rows(RunWalker& walker, Row& row, Tallies& tallies) {
    const std::uint8_t* const table = walker.symbol_table();
    std::vector<RowChange> changes;
    walker.next_row(changes);
    tallies.start_row(0);
    for (const RowChange& run : changes) tallies.add(table[run.index], run.start, run.end);
    row.start(changes, [&](const RowChange& run) { return table[run.index]; });
    while (walker.more()) {
        tallies.start_row(walker.row());
        row.begin_paint();
        walker.next_row([&](std::uint64_t start, std::uint64_t end, std::uint32_t index) TARNELIS_ALWAYS_INLINE {
            const unsigned value = table[index];
            row.paint(start, end, [&](unsigned old, std::uint64_t a, std::uint64_t b) TARNELIS_ALWAYS_INLINE {
                tallies.remove(old, a, b);
                return value;
            });
            tallies.add(value, start, end);
        });
        row.end_paint();
    }
}

template <bool Exact>
void measure_rows(RunWalker& walker, const Header& header, RegionStats& result) {
    std::unique_ptr<LabelTallies<Exact>> tallies(new LabelTallies<Exact>(header.mask_height));
    if (header.mask_width <= max_byte_row_width) {
        ByteRow<std::uint8_t> row(header.mask_width);
        tally_rows(walker, row, *tallies);
    } else {
        RowPieces row(header.mask_width);
        tally_rows(walker, row, *tallies);
    }
    tallies->collect(header.mask_width, result);
}

}  // namespace

RegionStats measure_regions(const std::uint8_t* payload, std::uint64_t payload_size, const Header& header) {
    RunWalker walker(payload, payload_size, header);
    RegionStats result;
    if (!walker.more()) return result;
    if (sums_fit(header.mask_height, header.mask_width)) {
        measure_rows<true>(walker, header, result);
    } else {
        measure_rows<false>(walker, header, result);
    }
    return result;
}

namespace {

// Counts every pair of values (as its key rank_a * nb + rank_b) over the
// rows of two masks of one shape, painting a's and then b's changed runs of
// each row over `row`. A change of d pixels of a pair at row r adds
// d * (height - r) to its count, as for the areas of LabelTallies, and is
// counted modulo 2^64, where the final counts are exact. `in_b` tells,
// when a record is refused, whether it was b's.
template <typename Row>
void count_pairs(RunWalker& walker_a, RunWalker& walker_b, Row& row, const ValueRanks& ranks_a,
                 const ValueRanks& ranks_b, std::uint64_t width, std::uint64_t height,
                 std::vector<std::uint64_t>& counts, bool& in_b) {
    const std::uint32_t nb = static_cast<std::uint32_t>(ranks_b.values.size());
    const std::uint8_t* const table_a = walker_a.symbol_table();
    const std::uint8_t* const table_b = walker_b.symbol_table();
    std::vector<RowChange> changes_a, changes_b;
    walker_a.next_row(changes_a);
    in_b = true;
    walker_b.next_row(changes_b);
    in_b = false;
    row.start(changes_a, [&](const RowChange& run) { return ranks_a.rank[table_a[run.index]] * nb; });
    row.begin_paint();
    for (const RowChange& run : changes_b) {
        const std::uint32_t rank_b = ranks_b.rank[table_b[run.index]];
        row.paint(run.start, run.end,
                  [&](std::uint32_t old, std::uint64_t, std::uint64_t) { return old - old % nb + rank_b; });
    }
    row.end_paint();
    row.visit(0, width, [&](std::uint32_t key, std::uint64_t from, std::uint64_t to) {
        counts[key] += (to - from) * height;
    });
    std::uint64_t* const count = counts.data();
    while (walker_a.more()) {
        const std::uint64_t rows_below = height - walker_a.row();
        row.begin_paint();
        walker_a.next_row([&](std::uint64_t start, std::uint64_t end, std::uint32_t index) TARNELIS_ALWAYS_INLINE {
            const std::uint32_t high = ranks_a.rank[table_a[index]] * nb;
            row.paint(start, end, [&](std::uint32_t old, std::uint64_t from, std::uint64_t to) TARNELIS_ALWAYS_INLINE {
                const std::uint32_t key = high + old % nb;
                count[old] -= (to - from) * rows_below;
                count[key] += (to - from) * rows_below;
                return key;
            });
        });
        row.end_paint();
        in_b = true;
        row.begin_paint();
        walker_b.next_row([&](std::uint64_t start, std::uint64_t end, std::uint32_t index) TARNELIS_ALWAYS_INLINE {
            const std::uint32_t low = ranks_b.rank[table_b[index]];
            row.paint(start, end, [&](std::uint32_t old, std::uint64_t from, std::uint64_t to) TARNELIS_ALWAYS_INLINE {
                const std::uint32_t key = old - old % nb + low;
                count[old] -= (to - from) * rows_below;
                count[key] += (to - from) * rows_below;
                return key;
            });
        });
        row.end_paint();
        in_b = false;
    }
}

void collect_pairs(const ValueRanks& ranks_a, const ValueRanks& ranks_b, const std::vector<std::uint64_t>& pairs,
                   OverlapTable& result);

}  // namespace

OverlapTable measure_overlap(const EncodedImage& a, const EncodedImage& b) {
    RunWalker walker_a(a.payload, a.payload_size, a.header);
    bool in_b = true;  // whether an error comes from b's records
    OverlapTable result;
    try {
        RunWalker walker_b(b.payload, b.payload_size, b.header);
        in_b = false;
        const ValueRanks ranks_a(walker_a), ranks_b(walker_b);
        const std::uint32_t nb = static_cast<std::uint32_t>(ranks_b.values.size());
        const std::size_t na = ranks_a.values.size();
        std::vector<std::uint64_t> pairs(na * nb, 0);
        const std::uint64_t width = a.header.mask_width, height = a.header.mask_height;
        if (walker_a.more()) {
            if (width <= max_byte_row_width) {
                ByteRow<std::uint16_t> row(width);
                count_pairs(walker_a, walker_b, row, ranks_a, ranks_b, width, height, pairs, in_b);
            } else {
                RowPieces row(width);
                count_pairs(walker_a, walker_b, row, ranks_a, ranks_b, width, height, pairs, in_b);
            }
        }
        collect_pairs(ranks_a, ranks_b, pairs, result);
    } catch (const std::invalid_argument&) {
        // b's error when a is valid; a's own error otherwise.
        if (in_b) walker_a.check_rest();
        throw;
    }
    return result;
}

namespace {

void collect_pairs(const ValueRanks& ranks_a, const ValueRanks& ranks_b, const std::vector<std::uint64_t>& pairs,
                   OverlapTable& result) {
    const std::size_t nb = ranks_b.values.size();
    const std::size_t na = ranks_a.values.size();
    std::vector<std::uint64_t> area_a(na, 0), area_b(nb, 0);
    for (std::size_t i = 0; i < na; ++i) {
        for (std::size_t j = 0; j < nb; ++j) {
            area_a[i] += pairs[i * nb + j];
            area_b[j] += pairs[i * nb + j];
        }
    }
    std::vector<std::size_t> rows, columns;
    for (std::size_t i = 0; i < na; ++i) {
        if (area_a[i] == 0) continue;
        rows.push_back(i);
        result.labels_a.push_back(ranks_a.values[i]);
        result.area_a.push_back(area_a[i]);
    }
    for (std::size_t j = 0; j < nb; ++j) {
        if (area_b[j] == 0) continue;
        columns.push_back(j);
        result.labels_b.push_back(ranks_b.values[j]);
        result.area_b.push_back(area_b[j]);
    }
    result.counts.reserve(rows.size() * columns.size());
    for (std::size_t i : rows) {
        for (std::size_t j : columns) result.counts.push_back(pairs[i * nb + j]);
    }
}

}  // namespace

namespace {

// Paints rows 0 .. window.row1 - 1 over a line of the window's columns,
// each run cut to them and its value already mapped, and copies the line
// out for each row in the window. Runs outside the window's columns are
// only read: they cannot change a pixel of it.
void window_rows(RunWalker& walker, const Window& window, const std::uint8_t (&value_map)[256],
                 std::uint8_t* output) {
    const std::uint8_t* const table = walker.symbol_table();
    const std::uint64_t col0 = window.col0, col1 = window.col1;
    std::vector<std::uint8_t> line(static_cast<std::size_t>(window.width()));
    std::uint8_t* const pixels = line.data();
    const auto paint = [&](std::uint64_t start, std::uint64_t end, std::uint32_t index) TARNELIS_ALWAYS_INLINE {
        if (end <= col0 || start >= col1) return;
        const std::uint64_t from = std::max(start, col0), to = std::min(end, col1);
        std::memset(pixels + (from - col0), value_map[table[index]], static_cast<std::size_t>(to - from));
    };
    for (std::uint64_t r = 0; r < window.row1; ++r) {
        walker.next_row(paint);
        if (r >= window.row0) {
            std::memcpy(output + (r - window.row0) * window.width(), pixels, static_cast<std::size_t>(window.width()));
        }
    }
}

}  // namespace

void decode_window(const std::uint8_t* payload, std::uint64_t payload_size, const Header& header,
                   const Window& window, const std::uint8_t (&value_map)[256], std::uint8_t* output) {
    RunWalker walker(payload, payload_size, header);
    if (walker.more() && window.row0 < window.row1 && window.col0 < window.col1) {
        window_rows(walker, window, value_map, output);
    }
    walker.check_rest();
}

}  // namespace tarnelis
