#include "tarnelis/optimizer.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "payload_writer.hpp"
#include "row_walk.hpp"
#include "tarnelis/encoder.hpp"
#include "tarnelis/errors.hpp"
#include "tarnelis/format.hpp"

namespace tarnelis {
namespace {

constexpr int widest_count = 32;  // lengths are below 2^31

// Changed runs of one value are merged across at most this many unchanged
// pixels of that value: the decoder rewrites them, and across longer gaps
// that costs more than the run saved.
constexpr std::uint64_t merge_gap_limit = 64;

// After this many rows, a mask with more than one written run per two pixels
// is taken for noise and left to the default encoder.
constexpr std::size_t noise_check_rows = 16;

std::uint64_t largest_count(int count_bits) noexcept { return (std::uint64_t{1} << count_bits) - 1; }

// Runs needed to write a run of `length` pixels when one holds at most `most`.
inline std::uint64_t pieces(std::uint64_t length, std::uint64_t most) noexcept { return (length + most - 1) / most; }

// Runs added in front of a changed run to cut a skip of `skip` pixels into
// skips of at most `most`: each added run rewrites one pixel, so each covers
// most + 1 pixels of the skip.
inline std::uint64_t skip_cuts(std::uint64_t skip, std::uint64_t most) noexcept { return skip / (most + 1); }

// How often each length occurs: exact for lengths below `small`, a list for
// the rest (at most pixels / small of them).
class LengthCounts {
public:
    static constexpr std::uint64_t small = 1u << 16;

    explicit LengthCounts(std::uint64_t width) : counts_(static_cast<std::size_t>(std::min(width + 1, small)), 0) {}

    void add(std::uint64_t length) {
        if (length < counts_.size()) {
            ++counts_[static_cast<std::size_t>(length)];
        } else {
            large_.push_back(length);
        }
    }

    // The lengths that occur, with how often, for the search.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> occurring() const {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
        for (std::size_t length = 1; length < counts_.size(); ++length) {
            if (counts_[length] != 0) out.emplace_back(length, counts_[length]);
        }
        for (const std::uint64_t length : large_) out.emplace_back(length, 1);
        return out;
    }

private:
    std::vector<std::uint64_t> counts_;
    std::vector<std::uint64_t> large_;
};

// The runs to write, after merging: per row, (skip, value, length), row 0's
// with skip 0. Row r's runs are [row_start[r], row_start[r + 1]), and
// row_longest[r] is its longest skip or length.
struct Run {
    std::uint32_t skip;
    std::uint32_t length;
    std::uint8_t value;
};

struct Runs {
    std::vector<Run> run;
    std::vector<std::uint64_t> row_start;
    std::vector<std::uint32_t> row_longest;

    std::uint64_t size() const noexcept { return run.size(); }
};

struct Survey {
    Runs runs;
    std::array<bool, 256> seen{};
    std::uint32_t distinct = 0;
    std::uint64_t most_runs = 0;  // most runs written in a row, before any split
    std::uint64_t longest = 0;    // longest run or skip written
    std::uint64_t default_bits = 0;
    std::uint64_t default_runs = 0;  // runs the default image writes (row 0's and changed runs)
    bool recorded = true;
};

// Whether a later row's runs come from bit masks of run starts rather than a
// scan to each run's end: when the row above had many short runs but is
// likely no noise (the same rule as the default encoder's first pass).
inline bool by_starts(std::uint64_t runs_above, std::size_t width) noexcept {
    return runs_above * 64 >= width && runs_above * 3 <= width;
}

std::uint64_t bits_of(std::uint32_t distinct, int count_bits, int line_count_bits, std::uint64_t rows,
                      std::uint64_t plain_runs, std::uint64_t changed_runs) noexcept {
    const int symbol_bits = distinct <= 1 ? 0 : get_bit_width(distinct - 1);
    return 8 * std::uint64_t{distinct} + rows * static_cast<std::uint64_t>(line_count_bits) +
           plain_runs * static_cast<std::uint64_t>(symbol_bits + count_bits) +
           changed_runs * static_cast<std::uint64_t>(symbol_bits + 2 * count_bits);
}

// One pass over the pixels: the merged runs, their length histograms, and
// the default encoder's size from the same walk.
Survey survey_mask(const std::uint8_t* data, std::size_t height, std::size_t width, LengthCounts& plain,
                   LengthCounts& changed, LengthCounts& skips) {
    Survey s;
    Runs& runs = s.runs;
    runs.row_start.reserve(height + 1);
    // The default encoder's counts: every maximal run, unchanged ones included.
    std::uint64_t default_longest = 0, default_most = 0, default_plain = 0, default_changed = 0;
    const auto see = [&](std::uint8_t value) {
        s.distinct += !s.seen[value];
        s.seen[value] = true;
    };

    runs.row_start.push_back(0);
    std::uint32_t row_longest = 0;
    walk_plain_row(data, width, [&](std::uint8_t value, std::size_t length) {
        see(value);
        runs.run.push_back({0, static_cast<std::uint32_t>(length), value});
        plain.add(length);
        row_longest = std::max<std::uint32_t>(row_longest, static_cast<std::uint32_t>(length));
    });
    default_plain = runs.size();
    default_most = default_plain;
    default_longest = row_longest;
    s.longest = row_longest;
    s.most_runs = default_plain;
    runs.row_start.push_back(runs.size());
    runs.row_longest.push_back(row_longest);
    if (runs.size() > optimizer_run_limit) {
        s.recorded = false;
        return s;
    }

    std::uint64_t runs_above = default_plain;
    for (std::size_t i = 1; i < height; ++i) {
        const std::uint8_t* const row = data + i * width;
        const std::uint8_t* const above = row - width;
        std::uint64_t column = 0, default_runs = 0;
        // The changed run not yet written, and the unchanged pixels after it.
        bool pending = false;
        std::uint64_t pending_skip = 0, pending_start = 0, pending_length = 0, gap = 0;
        std::uint8_t pending_value = 0;
        row_longest = 0;
        const std::uint64_t first = runs.size();
        const auto flush = [&] {
            if (!pending) return;
            runs.run.push_back(
                {static_cast<std::uint32_t>(pending_skip), static_cast<std::uint32_t>(pending_length), pending_value});
            changed.add(pending_length);
            if (pending_skip > 0) skips.add(pending_skip);
            row_longest = std::max(row_longest, static_cast<std::uint32_t>(std::max(pending_skip, pending_length)));
            pending = false;
        };
        const auto on_unchanged = [&](std::size_t length) {
            ++default_runs;
            default_longest = std::max<std::uint64_t>(default_longest, length);
            gap += length;
            column += length;
        };
        const auto on_changed = [&](std::uint8_t value, std::size_t length) {
            ++default_runs;
            ++default_changed;
            default_longest = std::max<std::uint64_t>(default_longest, length);
            see(value);
            if (pending && pending_value == value && gap <= merge_gap_limit &&
                run_end(row + pending_start + pending_length, static_cast<std::size_t>(gap), value) == gap) {
                // Only pixels of this value lie between: one run covers both.
                pending_length += gap + length;
            } else {
                flush();
                pending = true;
                pending_skip = gap;
                pending_start = column;
                pending_length = length;
                pending_value = value;
            }
            gap = 0;
            column += length;
        };
        if (by_starts(runs_above, width)) {
            walk_diff_row_by_starts(row, above, width, [&](std::size_t start, std::size_t length, bool is_changed) {
                if (is_changed) {
                    on_changed(row[start], length);
                } else {
                    on_unchanged(length);
                }
            });
        } else {
            walk_diff_row(row, above, width, on_unchanged, on_changed);
        }
        flush();
        runs_above = default_runs;
        default_most = std::max(default_most, default_runs);
        s.most_runs = std::max(s.most_runs, runs.size() - first);
        s.longest = std::max<std::uint64_t>(s.longest, row_longest);
        runs.row_start.push_back(runs.size());
        runs.row_longest.push_back(row_longest);
        if (runs.size() > optimizer_run_limit) {
            s.recorded = false;
            return s;
        }
        if (i + 1 == noise_check_rows && runs.size() * 2 > (i + 1) * width) {
            // Noise: runs of a pixel or two, nothing to merge, and no run
            // budget to split with; the default image is as small.
            s.recorded = false;
            return s;
        }
    }
    s.default_runs = default_plain + default_changed;
    s.default_bits =
        bits_of(s.distinct, get_bit_width(static_cast<std::uint32_t>(default_longest)),
                get_bit_width(static_cast<std::uint32_t>(default_most)), height, default_plain, default_changed);
    return s;
}

// Runs written for row r at a count width holding at most `most`.
std::uint64_t row_runs(const Runs& runs, std::size_t r, std::uint64_t most) noexcept {
    const std::uint64_t first = runs.row_start[r], end = runs.row_start[r + 1];
    std::uint64_t n = end - first;
    if (runs.row_longest[r] <= most) return n;
    for (std::uint64_t k = first; k < end; ++k) {
        const Run& run = runs.run[k];
        if (run.length > most) n += pieces(run.length, most) - 1;
        if (run.skip > most) n += skip_cuts(run.skip, most);
    }
    return n;
}

struct Choice {
    int count_bits = 0;
    int line_count_bits = 0;
    std::uint64_t bits = 0;
};

// The count width with the smallest stream. Each width's run totals come
// from the histograms; its run-count width is bounded below by the rows'
// runs before splitting, and computed exactly (a pass over the runs) only
// for widths whose bound could still beat the best exact size found.
Choice choose_widths(const Survey& s, std::size_t height, const LengthCounts& plain, const LengthCounts& changed,
                     const LengthCounts& skips) {
    const auto plain_lengths = plain.occurring();
    const auto changed_lengths = changed.occurring();
    const auto skip_lengths = skips.occurring();
    const int top = std::max(1, get_bit_width(static_cast<std::uint32_t>(s.longest)));
    struct Candidate {
        int count_bits;
        std::uint64_t plain_runs, changed_runs, lower_bound;
    };
    std::vector<Candidate> candidates;
    const int least_line_bits = get_bit_width(static_cast<std::uint32_t>(s.most_runs));
    for (int cw = 1; cw <= top && cw <= widest_count; ++cw) {
        const std::uint64_t most = largest_count(cw);
        std::uint64_t p = 0, c = 0;
        for (const auto& [length, n] : plain_lengths) p += n * pieces(length, most);
        for (const auto& [length, n] : changed_lengths) c += n * pieces(length, most);
        for (const auto& [length, n] : skip_lengths) c += n * skip_cuts(length, most);
        candidates.push_back({cw, p, c, bits_of(s.distinct, cw, least_line_bits, height, p, c)});
    }
    std::sort(candidates.begin(), candidates.end(),
              [](const Candidate& a, const Candidate& b) { return a.lower_bound < b.lower_bound; });
    Choice best;
    best.bits = ~std::uint64_t{0};
    for (const Candidate& c : candidates) {
        if (c.lower_bound >= best.bits) break;
        // No more runs to decode than the default image has, so that
        // decoding the smaller image is no slower. The widest candidate
        // splits nothing and only merges, so it always qualifies.
        if (c.plain_runs + c.changed_runs > s.default_runs && c.count_bits != top) continue;
        const std::uint64_t most = largest_count(c.count_bits);
        std::uint64_t most_runs = s.most_runs;
        if (c.count_bits < top) {
            most_runs = 0;
            for (std::size_t r = 0; r < height; ++r) most_runs = std::max(most_runs, row_runs(s.runs, r, most));
        }
        const int lcw = get_bit_width(static_cast<std::uint32_t>(most_runs));
        const std::uint64_t bits = bits_of(s.distinct, c.count_bits, lcw, height, c.plain_runs, c.changed_runs);
        if (bits < best.bits) best = {c.count_bits, lcw, bits};
    }
    return best;
}

struct Search {
    Survey survey;
    Choice choice;
};

Search search(const std::uint8_t* data, std::size_t height, std::size_t width) {
    LengthCounts plain(width), changed(width), skips(width);
    Search out;
    out.survey = survey_mask(data, height, width, plain, changed, skips);
    if (out.survey.recorded) out.choice = choose_widths(out.survey, height, plain, changed, skips);
    return out;
}

// Writes the image the search chose into a new vector.
std::vector<std::uint8_t> write_image(const std::uint8_t* data, std::size_t height, std::size_t width,
                                      const Search& found) {
    const Survey& s = found.survey;
    const Runs& runs = s.runs;
    const Choice& choice = found.choice;
    Header header{};
    header.magic = tarnelis_magic;
    header.version = tarnelis_version;
    header.symbol_bit_width = static_cast<std::uint8_t>(s.distinct <= 1 ? 0 : get_bit_width(s.distinct - 1));
    header.count_bit_width = static_cast<std::uint8_t>(choice.count_bits);
    header.line_count_bit_width = static_cast<std::uint8_t>(choice.line_count_bits);
    header.unique_symbols_count = s.distinct;
    header.mask_height = static_cast<std::uint32_t>(height);
    header.mask_width = static_cast<std::uint32_t>(width);

    const std::uint64_t size = header_size + (choice.bits + 63) / 64 * payload_word_size;
    std::vector<std::uint8_t> image(static_cast<std::size_t>(size));
    header_to_bytes(header, image.data());
    PayloadWriter writer(image.data() + header_size, image.size() - header_size);
    std::array<std::uint8_t, 256> index{};
    std::uint8_t next = 0;
    for (std::size_t v = 0; v < 256; ++v) {
        if (!s.seen[v]) continue;
        writer.put(v, 8);
        index[v] = next++;
    }
    const unsigned sw = header.symbol_bit_width, cw = header.count_bit_width, lcw = header.line_count_bit_width;
    const std::uint64_t most = largest_count(choice.count_bits);

    // A changed run's three fields in one put when they fit one.
    const bool joined = sw + 2 * cw <= PayloadWriter::max_field_bits;
    const auto put_changed = [&](std::uint64_t skip, std::uint64_t symbol, std::uint64_t length) {
        if (joined) {
            writer.put(skip | symbol << cw | length << (cw + sw), sw + 2 * cw);
        } else {
            writer.put(skip, cw);
            writer.put(symbol, sw);
            writer.put(length, cw);
        }
    };
    writer.put(row_runs(runs, 0, most), lcw);
    for (std::uint64_t k = runs.row_start[0]; k < runs.row_start[1]; ++k) {
        const std::uint64_t symbol = index[runs.run[k].value];
        for (std::uint64_t left = runs.run[k].length; left > 0;) {
            const std::uint64_t piece = std::min(left, most);
            writer.put(symbol | piece << sw, sw + cw);
            left -= piece;
        }
    }
    for (std::size_t r = 1; r < height; ++r) {
        const std::uint8_t* const row = data + r * width;
        writer.put(row_runs(runs, r, most), lcw);
        std::uint64_t column = 0;  // end of the last run written
        for (std::uint64_t k = runs.row_start[r]; k < runs.row_start[r + 1]; ++k) {
            const Run& run = runs.run[k];
            std::uint64_t skip = run.skip;
            while (skip > most) {
                // Rewrite the pixel `most` columns on with its own value.
                const std::uint64_t at = column + most;
                // The only pixel read again: another thread may have written
                // a value the table does not hold.
                if (!s.seen[row[at]]) fail(Error::mask_changed);
                put_changed(most, index[row[at]], 1);
                column = at + 1;
                skip -= most + 1;
            }
            const std::uint64_t symbol = index[run.value];
            std::uint64_t left = run.length;
            column += skip + left;
            for (; left > 0; skip = 0) {
                const std::uint64_t piece = std::min(left, most);
                put_changed(skip, symbol, piece);
                left -= piece;
            }
        }
    }
    if (writer.bit_position() != choice.bits) {
        throw std::logic_error("The optimized stream does not have the size it was planned to have.");
    }
    writer.finish();
    return image;
}

}  // namespace

OptimizedLayout plan_optimized_layout(const std::uint8_t* data, const std::vector<std::int64_t>& shape) {
    check_mask_shape(shape);
    OptimizedLayout layout;
    const auto height = static_cast<std::size_t>(shape[0]), width = static_cast<std::size_t>(shape[1]);
    if (height == 0 || width == 0) return layout;
    const Search found = search(data, height, width);
    layout.recorded = found.survey.recorded;
    layout.default_payload_bits = found.survey.default_bits;
    layout.count_bit_width = found.choice.count_bits;
    layout.line_count_bit_width = found.choice.line_count_bits;
    layout.payload_bits = found.choice.bits;
    return layout;
}

std::vector<std::uint8_t> encode_mask_optimized(const std::uint8_t* data, const std::vector<std::int64_t>& shape) {
    check_mask_shape(shape);
    const auto height = static_cast<std::size_t>(shape[0]), width = static_cast<std::size_t>(shape[1]);
    if (height == 0 || width == 0) return encode_mask(data, shape);
    const Search found = search(data, height, width);
    // Equal sizes keep the default image, which every tool knows best.
    if (!found.survey.recorded || (found.choice.bits + 63) / 64 >= (found.survey.default_bits + 63) / 64) {
        return encode_mask(data, shape);
    }
    return write_image(data, height, width, found);
}

}  // namespace tarnelis
