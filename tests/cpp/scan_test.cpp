// The run-end scans and the run starts from bit masks against byte-by-byte
// loops, at every length and difference position around their vector widths
// (8, 16, 32 and 64 bytes).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <type_traits>
#include <utility>
#include <vector>

#include "row_walk.hpp"
#include "scan.hpp"

namespace {

std::size_t naive_first_difference(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        if (a[i] != b[i]) return i;
    }
    return n;
}

TEST(Scan, FirstDifferenceAtEveryLengthAndPosition) {
    std::mt19937 random(5);
    // Past 1,024 bytes, so that stretches of several whole blocks (compared
    // through memcmp where the C library's is fast) are covered too.
    for (std::size_t n = 0; n <= 1100; ++n) {
        // Exactly n bytes on the heap each, so AddressSanitizer sees any read past them.
        std::vector<std::uint8_t> a(n), b(n);
        for (std::size_t i = 0; i < n; ++i) a[i] = b[i] = static_cast<std::uint8_t>(random());
        ASSERT_EQ(tarnelis::first_difference(a.data(), b.data(), n), n) << "n " << n;
        const std::size_t positions[] = {0,
                                         n / 2,
                                         n - 1,
                                         n > 300 ? std::size_t{257} : std::size_t{0},
                                         n > 1030 ? std::size_t{1027} : std::size_t{0},
                                         static_cast<std::size_t>(random()) % (n + 1)};
        for (const std::size_t at : positions) {
            if (at >= n) continue;
            std::vector<std::uint8_t> c = b;
            c[at] ^= static_cast<std::uint8_t>(1 + random() % 255);
            if (at + 1 < n) c[n - 1] ^= 0x80;  // a later difference must not be reported first
            ASSERT_EQ(tarnelis::first_difference(a.data(), c.data(), n), naive_first_difference(a.data(), c.data(), n))
                << "n " << n << ", difference at " << at;
        }
    }
}

TEST(Scan, RunEndsAtEveryLength) {
    for (std::size_t n = 0; n <= 200; ++n) {
        for (const std::size_t at : {std::size_t{0}, n / 3, n}) {
            std::vector<std::uint8_t> row(n, 7), above(n, 9);
            if (at < n) row[at] = 8;
            EXPECT_EQ(tarnelis::run_end(row.data(), n, 7), at) << "n " << n;
            EXPECT_EQ(tarnelis::changed_run_end(row.data(), above.data(), n, 7), at) << "n " << n;
            // 16-bit keys (pairs of labels) that differ in their high byte only.
            std::vector<std::uint16_t> keys(n, 0x0107);
            if (at < n) keys[at] = 0x0207;
            EXPECT_EQ(tarnelis::run_end16(keys.data(), n, 0x0107), at) << "n " << n;
            if (at < n) {
                row[at] = 7;
                above[at] = 7;  // equal to the pixel above: ends a changed run
                EXPECT_EQ(tarnelis::changed_run_end(row.data(), above.data(), n, 7), at) << "n " << n;
            }
        }
    }
}

}  // namespace

namespace {

// The runs of a diff row, byte by byte: (first column, length) of each
// unchanged stretch and each changed run of one value.
std::vector<std::pair<std::size_t, std::size_t>> naive_diff_runs(const std::vector<std::uint8_t>& row,
                                                                 const std::vector<std::uint8_t>& above) {
    std::vector<std::pair<std::size_t, std::size_t>> runs;
    for (std::size_t i = 0; i < row.size();) {
        const bool unchanged = row[i] == above[i];
        std::size_t end = i + 1;
        while (end < row.size() && (row[end] == above[end]) == unchanged && (unchanged || row[end] == row[i])) ++end;
        runs.emplace_back(i, end - i);
        i = end;
    }
    return runs;
}

// The padded scans read whole vectors, up to 15 keys past n: what lies past
// n (keys equal to the run's, or a difference) must not count.
TEST(Scan, PaddedRunEndsStopAtNWhateverThePaddingHolds) {
    for (std::size_t n = 1; n <= 70; ++n) {
        for (const std::size_t at : {std::size_t{1}, n / 2, n - 1, n, n + 3}) {
            for (const bool same_past_n : {true, false}) {
                std::vector<std::uint8_t> bytes(n + 16, 7);
                std::vector<std::uint16_t> keys(n + 16, 0x0107);
                if (!same_past_n) {
                    for (std::size_t i = n; i < n + 16; ++i) bytes[i] = 9, keys[i] = 0x0207;
                }
                if (at < n + 16 && at > 0) bytes[at] = 8, keys[at] = 0x0207;
                const std::size_t expected = std::min(at == 0 ? n : at, n);
                EXPECT_EQ(tarnelis::padded_run_end(bytes.data(), n, 7), expected) << "n " << n << ", at " << at;
                EXPECT_EQ(tarnelis::padded_run_end16(keys.data(), n, 0x0107), expected) << "n " << n << ", at " << at;
            }
        }
    }
}

// The two-byte painter's short changes: a difference anywhere in p[0..n)
// makes them not uniform, and none past n (within the 16 keys read) does.
TEST(Scan, PaddedUniformLooksAtExactlyTheFirstNKeys) {
    for (std::size_t n = 1; n <= 16; ++n) {
        for (std::size_t at = 1; at < 16; ++at) {
            std::vector<std::uint16_t> keys(16, 0x0107);
            keys[at] = 0x0207;
            EXPECT_EQ(tarnelis::padded_uniform16(keys.data(), n), at >= n) << "n " << n << ", at " << at;
            keys[at] = 0x0106;  // differs in the low byte only
            EXPECT_EQ(tarnelis::padded_uniform16(keys.data(), n), at >= n) << "n " << n << ", at " << at;
        }
    }
}

// The two-byte fills store overlapping words or vectors, none past p[n):
// the keys before p and from p[n) on stay as they were, at every length
// each takes.
TEST(Scan, FillsOfKeysWriteExactlyTheFirstNKeys) {
    using Fill = void (*)(std::uint16_t*, std::size_t, std::uint16_t);
    const struct {
        const char* name;
        Fill fill;
        std::size_t shortest, longest;
    } fills[] = {{"fill16_upto16", tarnelis::fill16_upto16, 4, 16},
                 {"fill16_upto32", tarnelis::fill16_upto32, 16, 32},
                 {"fill16", tarnelis::fill16, 8, 70}};
    for (const auto& f : fills) {
        for (std::size_t n = f.shortest; n <= f.longest; ++n) {
            std::vector<std::uint16_t> keys(n + 20, 0x0107);
            f.fill(keys.data() + 2, n, 0x0302);
            for (std::size_t i = 0; i < keys.size(); ++i) {
                EXPECT_EQ(keys[i], i >= 2 && i < n + 2 ? 0x0302 : 0x0107) << f.name << ", n " << n << ", i " << i;
            }
        }
    }
}

// uniform16_upto32 reads four vectors that end at p[n): a difference
// anywhere before n counts, one at n does not.
TEST(Scan, UniformUpTo32LooksAtExactlyTheFirstNKeys) {
    for (std::size_t n = 16; n <= 32; ++n) {
        for (std::size_t at = 1; at <= n; ++at) {
            std::vector<std::uint16_t> keys(n + 1, 0x0107);
            keys[at] = 0x0106;
            EXPECT_EQ(tarnelis::uniform16_upto32(keys.data(), n), at == n) << "n " << n << ", at " << at;
        }
    }
}

TEST(Scan, RunStartsFromBitMasksMatchAByteByByteWalkAtEveryWidth) {
    // Widths around the 16-column vectors and 64-column masks, and around
    // the stretches of columns whose starts are gathered at a time; rows of
    // short runs that partly repeat the row above, so both kinds of run and
    // every kind of boundary (changed to changed, changed to unchanged, ...)
    // fall at every position, column 0 and the last column included, and 64
    // columns hold from none to dozens of starts.
    std::mt19937 random(17);
    std::vector<std::size_t> widths;
    for (std::size_t width = 1; width <= 200; ++width) widths.push_back(width);
    for (const std::size_t width : {1023, 1024, 1025, 1087, 2047, 2049, 3000}) widths.push_back(width);
    for (const std::size_t width : widths) {
        for (int round = 0; round < 8; ++round) {
            // Exactly width bytes on the heap each, so AddressSanitizer sees any read past them.
            std::vector<std::uint8_t> row(width), above(width);
            const unsigned values = round < 3 ? 2 : 5;
            for (std::size_t i = 0; i < width;) {
                const std::uint8_t v = static_cast<std::uint8_t>(random() % values);
                for (std::size_t n = 1 + random() % 7; n > 0 && i < width; --n, ++i) above[i] = v;
            }
            for (std::size_t i = 0; i < width;) {
                const bool copy = random() % 2 == 0;
                const std::uint8_t v = static_cast<std::uint8_t>(random() % values);
                // Rounds 6 and 7 copy long stretches: few starts in 64 columns.
                const std::size_t longest = copy && round >= 6 ? 300 : 9;
                for (std::size_t n = 1 + random() % longest; n > 0 && i < width; --n, ++i) row[i] = copy ? above[i] : v;
            }
            std::vector<std::pair<std::size_t, std::size_t>> runs;
            tarnelis::walk_diff_row_by_starts(row.data(), above.data(), width,
                                              [&](std::size_t start, std::size_t length, bool changed) {
                                                  runs.emplace_back(start, length);
                                                  EXPECT_EQ(changed, row[start] != above[start]) << "column " << start;
                                              });
            const auto expected = naive_diff_runs(row, above);
            ASSERT_EQ(runs, expected) << "width " << width << ", round " << round;
            // The changed runs alone, as pairs of start and end.
            std::vector<std::pair<std::size_t, std::size_t>> expected_changed;
            for (const auto& run : expected) {
                if (row[run.first] != above[run.first])
                    expected_changed.emplace_back(run.first, run.first + run.second);
            }
            // Each number unrolled, with repeated 64 columns found one at a
            // time and (sparse) all of a stretch's at once.
            const auto changed_runs = [&](auto unrolled, auto sparse) {
                std::vector<std::pair<std::size_t, std::size_t>> found;
                tarnelis::walk_changed_runs_by_starts<decltype(unrolled)::value, decltype(sparse)::value>(
                    row.data(), above.data(), width,
                    [&](const std::uint32_t* starts, const std::uint32_t* ends, std::size_t n) {
                        for (std::size_t k = 0; k < n; ++k) found.emplace_back(starts[k], ends[k]);
                    });
                return found;
            };
            const auto check_sparse = [&](auto unrolled) {
                const unsigned n = decltype(unrolled)::value;
                ASSERT_EQ(changed_runs(unrolled, std::false_type{}), expected_changed)
                    << "changed runs, " << n << " unrolled, width " << width << ", round " << round;
                ASSERT_EQ(changed_runs(unrolled, std::true_type{}), expected_changed)
                    << "changed runs, sparse, " << n << " unrolled, width " << width << ", round " << round;
            };
            check_sparse(std::integral_constant<unsigned, 1>{});
            check_sparse(std::integral_constant<unsigned, 2>{});
            check_sparse(std::integral_constant<unsigned, 4>{});
        }
    }
}

}  // namespace
