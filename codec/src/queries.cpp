#include "tarnelis/queries.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>

#include "byte_order.hpp"
#include "byte_row.hpp"
#include "piece_tree.hpp"
#include "run_walker.hpp"
#include "tarnelis/limits.hpp"

namespace tarnelis {

namespace {

// The sum of the column numbers a .. b - 1 (b - a pixels, b <= 2^32 - 1):
// n * a plus 0 + 1 + ... + (n - 1), whose doubled value n * (n - 1) is below
// 2^64 and even, so no branch on which factor to halve.
std::uint64_t column_sum(std::uint64_t a, std::uint64_t b) {
    const std::uint64_t n = b - a;
    return n * a + ((n * (n - 1)) >> 1);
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

    // What a pixel of row `row` weighs: the rows from it down, and the sum
    // of their numbers. Kept by the caller, in registers.
    struct RowWeights {
        std::uint32_t row;
        std::uint64_t below, numbers;
    };

    // The weights of row r, which the next changes belong to.
    RowWeights start_row(std::uint32_t r) const {
        return {r, height_ - r, column_sum(r, height_)};  // r + (r + 1) + ... + (height - 1)
    }

    // What pixels of a row add to a label's sums modulo 2^64: their number
    // and their column sum times the rows from this one down, and their
    // number times the sum of those rows' numbers.
    struct Weighted {
        std::uint64_t area = 0, rows = 0, cols = 0;
        TARNELIS_ALWAYS_INLINE void operator+=(const Weighted& other) {
            area += other.area;
            rows += other.rows;
            cols += other.cols;
        }
    };

    // Columns [a, b) of the row take value v, and weigh `weighed` (the sum
    // of what remove() returned for the stretches under them).
    TARNELIS_ALWAYS_INLINE void add(const RowWeights& row, unsigned v, std::uint64_t a, std::uint64_t b,
                                    const Weighted& weighed) {
        if (row_area_[v] == 0 && !seen_[v]) {
            seen_[v] = true;
            min_row_[v] = row.row;
        }
        row_area_[v] += b - a;
        area_[v] += weighed.area;
        rows_[v] += weighed.rows;
        cols_[v] += weighed.cols;
        if (!Exact) approximate(row, v, static_cast<double>(b - a), static_cast<double>(column_sum(a, b)));
        min_col_[v] = std::min(min_col_[v], a);
        max_col_[v] = std::max(max_col_[v], b);
    }

    // Row 0's runs, which cover nothing.
    TARNELIS_ALWAYS_INLINE void add(const RowWeights& row, unsigned v, std::uint64_t a, std::uint64_t b) {
        add(row, v, a, b, weigh(row, a, b));
    }

    // Columns [a, b) of the row lose value v; returns what they weighed, which
    // the value taking them gains.
    TARNELIS_ALWAYS_INLINE Weighted remove(const RowWeights& row, unsigned v, std::uint64_t a, std::uint64_t b) {
        row_area_[v] -= b - a;
        if (row_area_[v] == 0) gone_row_[v] = row.row;
        const Weighted weighed = weigh(row, a, b);
        area_[v] -= weighed.area;
        rows_[v] -= weighed.rows;
        cols_[v] -= weighed.cols;
        if (!Exact) approximate(row, v, -static_cast<double>(b - a), -static_cast<double>(column_sum(a, b)));
        return weighed;
    }

    void collect(std::uint64_t width, RegionStats& result) const {
        std::size_t present = 0;
        for (unsigned v = 0; v < 256; ++v) present += seen_[v] && area_[v] != 0;
        result.labels.reserve(present);
        result.area.reserve(present);
        result.bbox.reserve(4 * present);
        result.centroid.reserve(2 * present);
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

    static TARNELIS_ALWAYS_INLINE Weighted weigh(const RowWeights& row, std::uint64_t a, std::uint64_t b) {
        const std::uint64_t n = b - a;
        return {n * row.below, n * row.numbers, column_sum(a, b) * row.below};
    }

    // The sums of row and column numbers as doubles, for those that do not
    // fit: `pixels` and `columns` signed.
    void approximate(const RowWeights& row, unsigned v, double pixels, double columns) {
        rows_approx_[v] += pixels * static_cast<double>(row.numbers);
        cols_approx_[v] += columns * static_cast<double>(row.below);
    }

    std::uint64_t height_;
    std::uint64_t row_area_[256] = {};
    std::uint64_t area_[256] = {};
    std::uint64_t rows_[256] = {};
    std::uint64_t cols_[256] = {};
    double rows_approx_[Exact ? 1 : 256] = {};
    double cols_approx_[Exact ? 1 : 256] = {};
    bool seen_[256] = {};
    std::uint64_t min_row_[256] = {};
    // The row at which each value last left the row: the row after its
    // last, once it is gone for good.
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
        std::uint8_t present[256] = {};
        std::size_t count = 0;
        for (std::uint32_t i = 0; i < walker.symbol_count(); ++i) {
            std::uint8_t& seen = present[walker.symbol_table()[i]];
            count += seen == 0;
            seen = 1;
        }
        values.reserve(count);
        // Eight values at a time: a table holds a few of the 256.
        for (unsigned w = 0; w < 256; w += 8) {
            if (load_le64(present + w) == 0) continue;
            for (unsigned v = w; v < w + 8; ++v) {
                if (present[v]) {
                    rank[v] = static_cast<std::uint32_t>(values.size());
                    values.push_back(static_cast<std::uint8_t>(v));
                }
            }
        }
    }
    std::uint32_t rank[256] = {};
    std::vector<std::uint8_t> values;
};

}  // namespace

namespace {

// Walks every row, setting row 0's runs on `row` and painting each later
// row's changed runs over it, and counts what they take away and add.
// Painter is ByteRowPainter, held by value, or PieceTree&.
template <typename Painter, typename Tallies>
void tally_rows(RunWalker& walker, Painter row, Tallies& tallies) {
    const std::uint8_t* const table = walker.symbol_table();
    const auto first = tallies.start_row(0);
    walker.next_row([&](std::uint64_t start, std::uint64_t end, std::uint32_t index) {
        tallies.add(first, table[index], start, end);
        row.set(start, end, table[index]);
    });
    while (walker.more()) {
        walker.skip_empty_rows();
        if (!walker.more()) break;
        const auto weights = tallies.start_row(walker.row());
        row.begin_paint();
        walker.next_row([&](std::uint64_t start, std::uint64_t end, std::uint32_t index) TARNELIS_ALWAYS_INLINE {
            const unsigned value = table[index];
            typename Tallies::Weighted moved;
            row.repaint(start, end, value, [&](unsigned old, std::uint64_t a, std::uint64_t b) TARNELIS_ALWAYS_INLINE {
                moved += tallies.remove(weights, old, a, b);
            });
            tallies.add(weights, value, start, end, moved);
        });
        row.end_paint();
    }
}

// Rows as bytes where painting them is cheap (byte_row.hpp), otherwise as a
// tree of pieces, where each change merges the pieces it covers into one,
// so the walk costs per run whatever the width and the height.
template <bool Exact>
void measure_rows(RunWalker& walker, const Header& header, std::uint64_t payload_size, RegionStats& result) {
    std::unique_ptr<LabelTallies<Exact>> tallies(new LabelTallies<Exact>(header.mask_height));
    if (rows_as_bytes(header.mask_height, header.mask_width, payload_size)) {
        ByteRow<std::uint8_t> row(header.mask_width);
        tally_rows<ByteRowPainter<std::uint8_t>>(walker, row.painter(), *tallies);
    } else {
        PieceTree row(header.mask_width);
        tally_rows<PieceTree&>(walker, row, *tallies);
    }
    tallies->collect(header.mask_width, result);
}

}  // namespace

void check_records(const std::uint8_t* payload, std::uint64_t payload_size, const Header& header) {
    RunWalker(payload, payload_size, header).check_rest();
}

RegionStats measure_regions(const std::uint8_t* payload, std::uint64_t payload_size, const Header& header) {
    RunWalker walker(payload, payload_size, header);
    RegionStats result;
    if (!walker.more()) return result;
    if (sums_fit(header.mask_height, header.mask_width)) {
        measure_rows<true>(walker, header, payload_size, result);
    } else {
        measure_rows<false>(walker, header, payload_size, result);
    }
    return result;
}

namespace {

// What a comparison may still spend, in stretches visited, once its masks
// have more pixels than the caller allows.
class StepBudget {
public:
    struct Exhausted {};
    explicit StepBudget(std::uint64_t steps) : left_(steps) {}
    TARNELIS_ALWAYS_INLINE void spend() {
        if (left_ == 0) throw Exhausted{};
        --left_;
    }

private:
    std::uint64_t left_;
};

// The budget of a comparison that cannot run out of it.
struct UncountedSteps {
    TARNELIS_ALWAYS_INLINE void spend() noexcept {}
};

// How the pairs of two masks are numbered: the key rank_a << shift | rank_b
// in the row (either half replaced with a mask), counted at rank_a * stride
// + rank_b. A small table takes 2^shift, the least power of two from b's
// number of values, as its stride, so a key is its place in the table
// (direct); a larger one keeps the keys rank_a << 8 | rank_b and rows of
// b's number of values, a multiplication per count, as rows of a power of
// two would put the counts of many of a's values on the same cache sets.
struct PairKeys {
    explicit PairKeys(std::size_t na, std::size_t nb) {
        while ((std::size_t{1} << shift) < nb) ++shift;
        direct = na << shift <= max_direct_pairs;
        if (!direct) shift = 8;
        low = (std::uint32_t{1} << shift) - 1;
        stride = direct ? std::size_t{1} << shift : nb;
    }
    // Pairs a direct table may hold: one that fits the first-level cache.
    static constexpr std::size_t max_direct_pairs = 4096;
    unsigned shift = 0;
    std::uint32_t low = 0;  // the mask of b's half
    std::size_t stride = 0;
    bool direct = false;
};

// The key half of every symbol index of a walker: a's ranks shifted, b's as
// they are, so a run costs one load of its key.
std::vector<std::uint32_t> symbol_keys(const RunWalker& walker, const ValueRanks& ranks, unsigned shift) {
    std::vector<std::uint32_t> keys(walker.symbol_count());
    for (std::uint32_t i = 0; i < walker.symbol_count(); ++i) keys[i] = ranks.rank[walker.symbol_table()[i]] << shift;
    return keys;
}

// Counts every pair of values over the rows of two masks of one shape,
// painting a's and then b's changed runs of each row over `row`, each pair
// numbered as PairKeys numbers it. A change of d pixels of a pair at row r
// adds d * (height - r) to its count, as for the areas of LabelTallies, and
// is counted modulo 2^64, where the final counts are exact. `in_b` tells,
// when a record is refused, whether it was b's.
// Painter is ByteRowPainter, held by value, or PieceTree&.
template <bool Direct, typename Painter, typename Budget>
void count_pairs(RunWalker& walker_a, RunWalker& walker_b, Painter row, Budget budget, const ValueRanks& ranks_a,
                 const ValueRanks& ranks_b, const PairKeys& pairs, std::uint64_t width, std::uint64_t height,
                 std::vector<std::uint64_t>& counts, bool& in_b) {
    const std::vector<std::uint32_t> keys_a = symbol_keys(walker_a, ranks_a, pairs.shift);
    const std::vector<std::uint32_t> keys_b = symbol_keys(walker_b, ranks_b, 0);
    const std::uint32_t* const high_of = keys_a.data();
    const std::uint32_t* const low_of = keys_b.data();
    // Constants where the keys are rank_a << 8 | rank_b.
    const std::uint32_t low_mask = Direct ? pairs.low : 0xFF, high_mask = Direct ? ~pairs.low : 0xFF00;
    const std::uint32_t stride = static_cast<std::uint32_t>(pairs.stride);
    const auto at = [=](std::uint32_t key)
                        TARNELIS_ALWAYS_INLINE { return Direct ? key : (key >> 8) * stride + (key & 0xFF); };
    // Where the counts of each of a's symbols start (the place of its key
    // with b's half 0), looked up rather than multiplied out for every change.
    std::vector<std::uint32_t> rows_a(keys_a.size());
    for (std::size_t i = 0; i < keys_a.size(); ++i) rows_a[i] = at(keys_a[i]);
    const std::uint32_t* const row_of = rows_a.data();
    // Row 0 of both, side by side: a's runs (where each starts, and its key),
    // then b's runs cut at a's, each stretch set once.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> row0_a;
    walker_a.next_row(
        [&](std::uint64_t start, std::uint64_t, std::uint32_t index) { row0_a.emplace_back(start, high_of[index]); });
    in_b = true;
    std::size_t k = 0;  // a's run that holds column `start`
    walker_b.next_row([&](std::uint64_t start, std::uint64_t end, std::uint32_t index) {
        const std::uint32_t low = low_of[index];
        for (std::uint64_t from = start; from < end;) {
            while (k + 1 < row0_a.size() && row0_a[k + 1].first <= from) ++k;
            const std::uint64_t to = k + 1 < row0_a.size() ? std::min(end, row0_a[k + 1].first) : end;
            row.set(from, to, row0_a[k].second | low);
            from = to;
        }
    });
    in_b = false;
    std::vector<std::pair<std::uint64_t, std::uint32_t>>().swap(row0_a);
    std::uint64_t* const count = counts.data();
    row.visit(0, width,
              [&](std::uint32_t key, std::uint64_t from, std::uint64_t to) { count[at(key)] += (to - from) * height; });
    while (walker_a.more()) {
        RunWalker::EmptyRows empty_a(walker_a), empty_b(walker_b);
        // The rows empty in both, as many at a time as peeks at both see,
        // after one cheap look at the next: most rows of masks at their own
        // scale have runs.
        if (empty_a.next_is_empty() && empty_b.next_is_empty()) {
            do {
                const std::uint32_t rows = std::min(empty_a.empty_ahead(), empty_b.empty_ahead());
                empty_a.pass(rows);
                empty_b.pass(rows);
            } while (empty_a.next_is_empty() && empty_b.next_is_empty());
            empty_a.done();
            empty_b.done();
        }
        if (!walker_a.more()) break;
        const std::uint64_t rows_below = height - walker_a.row();
        row.begin_paint();
        walker_a.next_row([&](std::uint64_t start, std::uint64_t end, std::uint32_t index) TARNELIS_ALWAYS_INLINE {
            const std::uint32_t high = high_of[index];
            const std::uint32_t row_at = row_of[index];
            row.paint(start, end, [&](std::uint32_t old, std::uint64_t from, std::uint64_t to) TARNELIS_ALWAYS_INLINE {
                budget.spend();
                const std::uint64_t pixels = (to - from) * rows_below;
                count[at(old)] -= pixels;
                count[row_at + (old & low_mask)] += pixels;
                return high | (old & low_mask);
            });
        });
        row.end_paint();
        in_b = true;
        row.begin_paint();
        walker_b.next_row([&](std::uint64_t start, std::uint64_t end, std::uint32_t index) TARNELIS_ALWAYS_INLINE {
            const std::uint32_t low = low_of[index];
            row.paint(start, end, [&](std::uint32_t old, std::uint64_t from, std::uint64_t to) TARNELIS_ALWAYS_INLINE {
                budget.spend();
                const std::uint64_t pixels = (to - from) * rows_below;
                const std::uint32_t now = (old & high_mask) | low;
                const std::uint32_t old_at = at(old);
                count[old_at] -= pixels;
                count[Direct ? now : old_at - (old & low_mask) + low] += pixels;
                return now;
            });
        });
        row.end_paint();
        in_b = false;
    }
}

// count_pairs with the keys `pairs` makes.
template <typename Painter, typename Budget>
void count_pairs_keyed(RunWalker& walker_a, RunWalker& walker_b, Painter row, Budget budget, const ValueRanks& ranks_a,
                       const ValueRanks& ranks_b, const PairKeys& pairs, std::uint64_t width, std::uint64_t height,
                       std::vector<std::uint64_t>& counts, bool& in_b) {
    if (pairs.direct) {
        count_pairs<true, Painter>(walker_a, walker_b, row, budget, ranks_a, ranks_b, pairs, width, height, counts,
                                   in_b);
    } else {
        count_pairs<false, Painter>(walker_a, walker_b, row, budget, ranks_a, ranks_b, pairs, width, height, counts,
                                    in_b);
    }
}

void collect_pairs(const ValueRanks& ranks_a, const ValueRanks& ranks_b, const PairKeys& keys,
                   std::vector<std::uint64_t>& pairs, OverlapTable& result);

}  // namespace

OverlapTable measure_overlap(const EncodedImage& a, const EncodedImage& b, std::uint64_t max_pixels) {
    RunWalker walker_a(a.payload, a.payload_size, a.header);
    bool in_b = true;  // whether an error comes from b's records
    OverlapTable result;
    try {
        RunWalker walker_b(b.payload, b.payload_size, b.header);
        in_b = false;
        const ValueRanks ranks_a(walker_a), ranks_b(walker_b);
        const PairKeys keys(ranks_a.values.size(), ranks_b.values.size());
        std::vector<std::uint64_t> pairs(ranks_a.values.size() * keys.stride, 0);
        const std::uint64_t width = a.header.mask_width, height = a.header.mask_height;
        if (walker_a.more()) {
            const auto count_all = [&](auto budget) {
                if (width <= max_byte_row_width && height * width <= max_pixels) {
                    ByteRow<std::uint16_t> row(width);
                    count_pairs_keyed<ByteRowPainter<std::uint16_t>>(walker_a, walker_b, row.painter(), budget, ranks_a,
                                                                     ranks_b, keys, width, height, pairs, in_b);
                } else {
                    PieceTree row(width);
                    count_pairs_keyed<PieceTree&>(walker_a, walker_b, row, budget, ranks_a, ranks_b, keys, width,
                                                  height, pairs, in_b);
                }
            };
            try {
                // A mask of up to max_pixels / (2 * pixels_per_step) pixels
                // cannot spend the budget (see comparison_steps): its visits
                // go uncounted.
                if (height * width <= max_pixels / (2 * pixels_per_step)) {
                    count_all(UncountedSteps{});
                } else {
                    count_all(StepBudget(comparison_steps(max_pixels, a.payload_size + b.payload_size)));
                }
            } catch (const StepBudget::Exhausted&) {
                // Invalid data is refused as such, a's error first.
                in_b = false;
                walker_a.check_rest();
                in_b = true;
                walker_b.check_rest();
                refuse_costly_comparison(a.header, max_pixels);
            }
        }
        collect_pairs(ranks_a, ranks_b, keys, pairs, result);
    } catch (const CodecError& error) {
        // b's error when a is valid; a's own error otherwise.
        if (error.kind() == ErrorKind::invalid_data && in_b) walker_a.check_rest();
        throw;
    }
    return result;
}

namespace {

// Takes the table of the values present out of `pairs`, rows of
// keys.stride; moves it when those rows are the table's. A value of a
// symbol table may have no pixels: its row or column is left out.
void collect_pairs(const ValueRanks& ranks_a, const ValueRanks& ranks_b, const PairKeys& keys,
                   std::vector<std::uint64_t>& pairs, OverlapTable& result) {
    const std::size_t nb = ranks_b.values.size();
    const std::size_t na = ranks_a.values.size();
    const std::size_t stride = keys.stride;
    std::vector<std::uint64_t>& area_a = result.area_a;
    std::vector<std::uint64_t>& area_b = result.area_b;
    area_a.assign(na, 0);
    area_b.assign(nb, 0);
    std::uint64_t* const column_sums = area_b.data();
    for (std::size_t i = 0; i < na; ++i) {
        // A row's sum in a local, so that the loop is one the compiler
        // vectorizes (checking once that the columns' sums and the row do
        // not overlap).
        const std::uint64_t* const row = pairs.data() + i * stride;
        std::uint64_t sum = 0;
        for (std::size_t j = 0; j < nb; ++j) {
            sum += row[j];
            column_sums[j] += row[j];
        }
        area_a[i] = sum;
    }
    result.labels_a = ranks_a.values;
    result.labels_b = ranks_b.values;
    const auto none = [](const std::vector<std::uint64_t>& area) {
        return std::find(area.begin(), area.end(), 0) != area.end();
    };
    if (!none(area_a) && !none(area_b)) {
        if (stride == nb) {
            result.counts.swap(pairs);
        } else {
            result.counts.resize(na * nb);
            for (std::size_t i = 0; i < na; ++i) std::copy_n(pairs.data() + i * stride, nb, &result.counts[i * nb]);
        }
        return;
    }
    std::vector<std::size_t> rows, columns;
    for (std::size_t i = 0; i < na; ++i) {
        if (area_a[i] != 0) rows.push_back(i);
    }
    for (std::size_t j = 0; j < nb; ++j) {
        if (area_b[j] != 0) columns.push_back(j);
    }
    result.counts.resize(rows.size() * columns.size());
    std::uint64_t* out = result.counts.data();
    for (std::size_t i : rows) {
        const std::uint64_t* const row = pairs.data() + i * stride;
        for (std::size_t j : columns) *out++ = row[j];
    }
    // The labels and areas of the rows and columns kept, in place.
    for (std::size_t k = 0; k < rows.size(); ++k) {
        result.labels_a[k] = result.labels_a[rows[k]];
        area_a[k] = area_a[rows[k]];
    }
    for (std::size_t k = 0; k < columns.size(); ++k) {
        result.labels_b[k] = result.labels_b[columns[k]];
        area_b[k] = area_b[columns[k]];
    }
    result.labels_a.resize(rows.size());
    area_a.resize(rows.size());
    result.labels_b.resize(columns.size());
    area_b.resize(columns.size());
}

}  // namespace

namespace {

// Decodes the rows of the window into `output`, each row painted over a
// copy of the row before it, as decode_mask does. Until the window's first
// row, the window's columns are kept as pieces when painting every row above
// it at the window's width would cost more than the byte-painting budget
// (byte_row.hpp), and otherwise painted over the output's first row: a tall
// mask above a wide window then costs per run, and the window's first row is
// filled once. Within the window every row costs at most its width. Runs
// outside the window's columns are only read: they cannot change a pixel of
// it.
void window_rows(RunWalker& walker, std::uint64_t payload_size, const Window& window,
                 const std::uint8_t (&value_map)[256], std::uint8_t* output) {
    const std::uint8_t* const table = walker.symbol_table();
    const std::uint64_t col0 = window.col0, col1 = window.col1, width = window.width();
    std::uint8_t* line = output;  // the row being painted
    const auto paint = [&](std::uint64_t start, std::uint64_t end, std::uint32_t index) TARNELIS_ALWAYS_INLINE {
        if (end <= col0 || start >= col1) return;
        const std::uint64_t from = std::max(start, col0), to = std::min(end, col1);
        std::memset(line + (from - col0), value_map[table[index]], static_cast<std::size_t>(to - from));
    };
    std::uint64_t r = 0;
    const bool rows_above_as_pieces = window.row0 > 1 && window.row0 > byte_painting_budget(payload_size) / width;
    if (rows_above_as_pieces) {
        PieceTree above(width);
        walker.next_row([&](std::uint64_t start, std::uint64_t end, std::uint32_t index) {
            if (end <= col0 || start >= col1) return;
            above.set(std::max(start, col0) - col0, std::min(end, col1) - col0, value_map[table[index]]);
        });
        for (r = 1; r < window.row0; ++r) {
            above.begin_paint();
            walker.next_row([&](std::uint64_t start, std::uint64_t end, std::uint32_t index) {
                if (end <= col0 || start >= col1) return;
                const std::uint32_t value = value_map[table[index]];
                above.paint(std::max(start, col0) - col0, std::min(end, col1) - col0,
                            [&](std::uint32_t, std::uint64_t, std::uint64_t) { return value; });
            });
            above.end_paint();
        }
        above.visit(0, width, [&](std::uint32_t value, std::uint64_t a, std::uint64_t b) {
            std::memset(line + a, static_cast<int>(value), static_cast<std::size_t>(b - a));
        });
    }
    for (; r < window.row1; ++r) {
        if (r > window.row0) {
            std::uint8_t* const next = line + width;
            std::memcpy(next, line, static_cast<std::size_t>(width));
            line = next;
        }
        walker.next_row(paint);
    }
}

}  // namespace

void decode_window(const std::uint8_t* payload, std::uint64_t payload_size, const Header& header, const Window& window,
                   const std::uint8_t (&value_map)[256], std::uint8_t* output) {
    RunWalker walker(payload, payload_size, header);
    if (walker.more() && window.row0 < window.row1 && window.col0 < window.col1) {
        window_rows(walker, payload_size, window, value_map, output);
    }
    walker.check_rest();
}

}  // namespace tarnelis
