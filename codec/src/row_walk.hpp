// Walks the runs of one mask row, left to right, without storing them: the
// encoder's passes call these with their own per-run actions, so a mask is
// scanned without a run list per row.
#pragma once

#include <cstddef>
#include <cstdint>

#include "builtins.hpp"
#include "scan.hpp"

// TARNELIS_ALWAYS_INLINE (builtins.hpp) marks the per-run actions handed to
// the walkers, and the walkers themselves: each pass's loop must be one
// function, with its counters in registers.

namespace tarnelis {

// Number of one-pixel runs a walker hands over at once in a noisy stretch.
inline constexpr std::size_t single_run_block = 15;

// Calls on_run(value, length) for each maximal run of equal pixels of
// row[0..width), left to right, except that in noisy stretches it may call
// on_single_runs(pixels) instead, for single_run_block runs of one pixel
// each whose values are pixels[0 .. single_run_block). Reads only those
// bytes; width >= 1. Blocks are looked for after two runs of one pixel in a
// row, and at the start when `noisy` is set; on return `noisy` tells whether
// the row ended so, for the next row's start.
template <typename OnRun, typename OnSingleRuns>
TARNELIS_ALWAYS_INLINE inline void walk_plain_row(const std::uint8_t* row, std::size_t width, OnRun&& on_run,
                                                  OnSingleRuns&& on_single_runs, bool& noisy) {
    std::size_t column = 0;
    bool single = noisy;  // the run before was one pixel long
    while (column < width) {
        if (noisy) {
            // Perhaps noise: hand over runs of one pixel in blocks.
            while (column + 16 <= width && sixteen_plain_starts(row + column)) {
                on_single_runs(row + column);
                column += single_run_block;
            }
        }
        const std::uint8_t value = row[column];
        std::size_t length = 1;
        // Noisy rows have runs of a pixel or two: look at the next pixel
        // before starting a vector scan.
        if (column + 1 < width && row[column + 1] == value) {
            length = 2 + run_end(row + column + 2, width - column - 2, value);
        }
        on_run(value, length);
        column += length;
        noisy = length == 1 && single;
        single = length == 1;
    }
}

// walk_plain_row with every run through on_run.
template <typename OnRun>
TARNELIS_ALWAYS_INLINE inline void walk_plain_row(const std::uint8_t* row, std::size_t width, OnRun&& on_run) {
    bool noisy = true;
    walk_plain_row(
        row, width, on_run,
        [&](const std::uint8_t* pixels) TARNELIS_ALWAYS_INLINE {
            for (std::size_t k = 0; k < single_run_block; ++k) on_run(pixels[k], std::size_t{1});
        },
        noisy);
}

// Walks row[0..width) against above[0..width): calls on_unchanged(length)
// for each maximal stretch equal to the row above and on_changed(value,
// length) for each maximal stretch of one value whose pixels all differ from
// the pixels above them, left to right, except that in noisy stretches it
// may call on_single_changed_runs(pixels) instead, for single_run_block
// changed runs of one pixel each whose values are pixels[0 ..
// single_run_block). Reads only those bytes; width >= 1. Blocks are looked
// for after two changed runs of one pixel in a row, and at the start when
// `noisy` is set; on return `noisy` tells whether the row ended so.
template <typename OnUnchanged, typename OnChanged, typename OnSingleChangedRuns>
TARNELIS_ALWAYS_INLINE inline void walk_diff_row(const std::uint8_t* row, const std::uint8_t* above, std::size_t width,
                                                 OnUnchanged&& on_unchanged, OnChanged&& on_changed,
                                                 OnSingleChangedRuns&& on_single_changed_runs, bool& noisy) {
    std::size_t column = 0;
    bool single = noisy;  // the run before was a changed run of one pixel
    while (column < width) {
        if (noisy) {
            // Perhaps noise: hand over changed runs of one pixel in blocks.
            while (column + 16 <= width && sixteen_changed_starts(row + column, above + column)) {
                on_single_changed_runs(row + column);
                column += single_run_block;
            }
            if (column == width) break;
        }
        if (row[column] == above[column]) {
            const std::size_t same = 1 + first_difference(row + column + 1, above + column + 1, width - column - 1);
            on_unchanged(same);
            column += same;
            noisy = single = false;
            if (column == width) break;
        }
        // row[column] differs from the pixel above: a changed run starts.
        const std::uint8_t value = row[column];
        std::size_t length = 1;
        if (column + 1 < width && row[column + 1] == value && above[column + 1] != value) {
            length = 2 + changed_run_end(row + column + 2, above + column + 2, width - column - 2, value);
        }
        on_changed(value, length);
        column += length;
        noisy = length == 1 && single;
        single = length == 1;
    }
}

// walk_diff_row with every changed run through on_changed.
template <typename OnUnchanged, typename OnChanged>
TARNELIS_ALWAYS_INLINE inline void walk_diff_row(const std::uint8_t* row, const std::uint8_t* above, std::size_t width,
                                                 OnUnchanged&& on_unchanged, OnChanged&& on_changed) {
    bool noisy = true;
    walk_diff_row(
        row, above, width, on_unchanged, on_changed,
        [&](const std::uint8_t* pixels) TARNELIS_ALWAYS_INLINE {
            for (std::size_t k = 0; k < single_run_block; ++k) on_changed(pixels[k], std::size_t{1});
        },
        noisy);
}

// Walks row[0..width) against above[0..width) like walk_diff_row, for rows
// of many short runs: calls on_run(start, length, changed) for each
// unchanged stretch (changed false) and each changed run (changed true),
// left to right, with its first column. The run starts come from bit masks
// of 64 columns (diff_run_starts64), so a run costs no branch of its own
// beyond the loop over the set bits. Reads only those bytes; width >= 1.
template <typename OnRun>
TARNELIS_ALWAYS_INLINE inline void walk_diff_row_by_starts(const std::uint8_t* row, const std::uint8_t* above,
                                                           std::size_t width, OnRun&& on_run) {
    // A run's kind comes from the same reading of the pixels as its start,
    // so a mask that another thread rewrites meanwhile still gives runs of
    // one kind and (when changed) one value.
    std::size_t run_start = 0;
    DiffRunStarts bits = diff_run_starts64(row, above, 0, width);
    bool run_changed = (bits.unchanged & 1) == 0;
    for (std::size_t c = 0; c < width; c += 64) {
        if (c != 0) bits = diff_run_starts64(row, above, c, width);
        std::uint64_t starts = c == 0 ? bits.starts & ~std::uint64_t{1} : bits.starts;  // the first run starts at 0
        while (starts != 0) {
            const unsigned j = count_trailing_zeros64(starts);
            starts &= starts - 1;
            const std::size_t at = c + j;
            on_run(run_start, at - run_start, run_changed);
            run_start = at;
            run_changed = ((bits.unchanged >> j) & 1) == 0;
        }
    }
    on_run(run_start, width - run_start, run_changed);
}

// Walks row[0..width) against above[0..width) for rows of many short runs,
// as walk_diff_row_by_starts finds the runs, but hands over only the
// changed runs, left to right: on_changed_runs(starts, ends, n) for the
// changed runs [starts[k], ends[k]), k < n, a stretch of columns at a time
// (n may be 0). The columns between them are the unchanged stretches. The
// starts and the ends come from bit masks of 64 columns
// (diff_run_starts64) and are gathered into two lists, the first
// `Unrolled` of each 64 columns without a test each, so a run costs no
// branch on its kind. Sparse: the row is wide, so that its changed 64
// columns are likely few and scattered among ones that repeat the row above
// (a label map enlarged); they are then found from one bit a 64 columns,
// with no branch where the two kinds alternate. Reads only those bytes;
// width >= 1.
template <unsigned Unrolled, bool Sparse, typename OnChangedRuns>
TARNELIS_ALWAYS_INLINE inline void walk_changed_runs_by_starts(const std::uint8_t* row, const std::uint8_t* above,
                                                               std::size_t width, OnChangedRuns&& on_changed_runs) {
    constexpr std::size_t stretch = 1024;  // columns gathered at a time, a multiple of 64
    // Room for the start of a run that ends in a later stretch, carried
    // over at the front.
    std::uint32_t starts_at[stretch + 1 + Unrolled];
    std::uint32_t ends_at[stretch + Unrolled];
    // Whether the column before the next 64 is unchanged, as the reading of
    // those columns found it; the column before the row counts as
    // unchanged. Each boundary between the kinds is then a start, from one
    // reading of the pixels, so the starts and the ends alternate (an end
    // may fall on the next start) even while another thread rewrites the
    // mask.
    std::uint64_t before_unchanged = 1;
    std::size_t open = 0;  // a start carried over, without its end yet
    for (std::size_t from = 0; from < width; from += stretch) {
        const std::size_t to = width - from < stretch ? width : from + stretch;
        std::size_t starts = open, ends = 0;
        // Adds the set bits of `bits` (columns c .. c + 63) to a list; the
        // first go in unconditionally, slots past the last one get a
        // position that the count leaves out.
        const auto gather = [&](std::uint32_t* list, std::size_t& count, std::size_t c,
                                std::uint64_t bits) TARNELIS_ALWAYS_INLINE {
            for (unsigned k = 0; k < Unrolled; ++k) {
                list[count] = static_cast<std::uint32_t>(c + count_trailing_zeros64(bits | std::uint64_t{1} << 63));
                count += bits != 0;
                bits &= bits - 1;
            }
            while (bits != 0) {
                list[count++] = static_cast<std::uint32_t>(c + count_trailing_zeros64(bits));
                bits &= bits - 1;
            }
        };
        // in_row: the bits of columns within the row.
        const auto take = [&](std::size_t c, const DiffRunStarts& bits, std::uint64_t in_row) TARNELIS_ALWAYS_INLINE {
            const std::uint64_t unchanged_before = bits.unchanged << 1 | before_unchanged;
            const std::uint64_t run_starts = bits.starts | ((bits.unchanged ^ unchanged_before) & in_row);
            gather(starts_at, starts, c, run_starts & ~bits.unchanged);
            gather(ends_at, ends, c, run_starts & ~unchanged_before);
            before_unchanged = bits.unchanged >> 63;
        };
        // 64 columns that repeat the row above, after an unchanged column
        // (or at the start of the row), hold neither a start nor an end.
        // After a changed column they hold one end, at their first column.
        const auto unchanged64 = [&](std::size_t c) TARNELIS_ALWAYS_INLINE {
            return before_unchanged != 0 && sixty_four_equal(row + c, above + c);
        };
        // The first 64 columns of a row apart, so that the loop over the
        // others tests for neither the first nor the last columns.
        std::size_t c = from;
        if (c == 0 && to >= 64) {
            if (!unchanged64(0)) take(0, diff_run_starts64(row, above, 0, width), ~std::uint64_t{0});
            c = 64;
        }
        if (Sparse) {
            // The whole 64 columns after those: which of them repeat the
            // row above, one bit each from tests with no branch, then the
            // bit masks of the others only, from a loop over the bits. Where
            // the kinds of 64 columns alternate (a mispredicted branch each
            // in the loop below) costs no branch.
            const std::size_t blocks = (to - c) / 64;  // at most stretch / 64
            std::uint32_t changed = 0;
            const auto differs = [&](std::size_t k) TARNELIS_ALWAYS_INLINE {
                return std::uint32_t{!sixty_four_equal(row + c + 64 * k, above + c + 64 * k)};
            };
            std::size_t tested = 0;
            for (; tested + 2 <= blocks; tested += 2) {
                changed |= (differs(tested) | differs(tested + 1) << 1) << tested;
            }
            if (tested < blocks) changed |= differs(tested) << tested;
            // When `repeated`: ends the changed run open before the
            // repeated 64 columns at `at`, if one is. No branch either way.
            const auto close = [&](std::size_t at, bool repeated) TARNELIS_ALWAYS_INLINE {
                ends_at[ends] = static_cast<std::uint32_t>(at);
                ends += (before_unchanged ^ 1) & std::uint64_t{repeated};
                before_unchanged |= std::uint64_t{repeated};
            };
            std::size_t next = 0;  // the first 64 columns not yet taken
            while (changed != 0) {
                const std::size_t k = count_trailing_zeros32(changed);
                changed &= changed - 1;
                close(c + 64 * next, k != next);
                take(c + 64 * k, diff_run_starts64<true>(row, above, c + 64 * k, width), ~std::uint64_t{0});
                next = k + 1;
            }
            close(c + 64 * next, blocks != next);
            c += 64 * blocks;
        } else {
            while (c + 64 <= to) {
                // Repeated 64 columns in a loop of their own: one test and
                // one step each.
                if (before_unchanged != 0) {
                    while (sixty_four_equal(row + c, above + c)) {
                        c += 64;
                        if (c + 64 > to) break;
                    }
                    if (c + 64 > to) break;
                }
                take(c, diff_run_starts64<true>(row, above, c, width), ~std::uint64_t{0});
                c += 64;
            }
        }
        if (c < to) take(c, diff_run_starts64(row, above, c, width), (std::uint64_t{1} << (to - c)) - 1);
        on_changed_runs(static_cast<const std::uint32_t*>(starts_at), static_cast<const std::uint32_t*>(ends_at), ends);
        open = starts - ends;
        if (open != 0) starts_at[0] = starts_at[ends];
    }
    if (open != 0) {
        // The last run ends with the row.
        ends_at[0] = static_cast<std::uint32_t>(width);
        on_changed_runs(static_cast<const std::uint32_t*>(starts_at), static_cast<const std::uint32_t*>(ends_at),
                        std::size_t{1});
    }
}

}  // namespace tarnelis
