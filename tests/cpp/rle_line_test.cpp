// Row run lists: how PlainRLELine and DiffRLELine cut a row into runs, and
// the exact bits of the row record each one writes.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bit_writer.hpp"
#include "format.hpp"
#include "reference_codec.hpp"
#include "rle_line.hpp"
#include "test_support.hpp"

namespace {

using tarnelis::BaseRLELine;
using tarnelis::DiffRLELine;
using tarnelis::Header;
using tarnelis::PlainRLELine;
using tarnelis::SymbolMap;
using tarnelis::unchanged_symbol;
using tarnelis_test::Bytes;

constexpr std::uint32_t U = unchanged_symbol;

struct Field {
    std::uint64_t value;
    int bits;
};

Header widths(int symbol_bits, int count_bits, int line_count_bits) {
    Header header{};
    header.magic = tarnelis::tarnelis_magic;
    header.version = tarnelis::tarnelis_version;
    header.symbol_bit_width = static_cast<std::uint8_t>(symbol_bits);
    header.count_bit_width = static_cast<std::uint8_t>(count_bits);
    header.line_count_bit_width = static_cast<std::uint8_t>(line_count_bits);
    return header;
}

PlainRLELine plain(const Bytes& row) {
    PlainRLELine line;
    line.build(row.data(), row.size());
    return line;
}

DiffRLELine diff(const Bytes& row, const Bytes& above) {
    DiffRLELine line;
    line.build(row.data(), above.data(), row.size());
    return line;
}

// The record `line` writes, as the writer's completed bytes plus its pending
// byte, must be exactly the given fields packed bit by bit.
void expect_record(const BaseRLELine& line, SymbolMap map, const Header& header,
                   const std::vector<Field>& fields) {
    tarnelis::BitWriter writer;
    line.encode(writer, map, header);
    reference::BitStream expected;
    for (const Field& f : fields) expected.put(f.value, f.bits);
    Bytes actual = writer.bytes;
    if (writer.bit_position > 0) actual.push_back(writer.current_byte);
    EXPECT_EQ(writer.bytes.size() * 8 + static_cast<std::size_t>(writer.bit_position), expected.size())
        << "record length in bits";
    EXPECT_EQ(actual, expected.bytes());
}

using Symbols = tarnelis::BaseRLELine::RunVector;

TEST(PlainRLELine, RunsOfEqualPixelsAndTheirRecord) {
    const PlainRLELine line = plain({1, 1, 2});
    EXPECT_EQ(line.symbols, (Symbols{1, 2}));
    EXPECT_EQ(line.counts, (Symbols{2, 1}));
    // run count 2; index of 1, length 2; index of 2, length 1
    expect_record(line, {{1, 0}, {2, 1}, {3, 2}}, widths(2, 2, 2), {{2, 2}, {0, 2}, {2, 2}, {1, 2}, {1, 2}});
}

TEST(PlainRLELine, SinglePixelRowIsOneRun) {
    const PlainRLELine line = plain({7});
    EXPECT_EQ(line.symbols, (Symbols{7}));
    EXPECT_EQ(line.counts, (Symbols{1}));
    // run count 1; no index bits with a one-entry table; length 1
    expect_record(line, {{7, 0}}, widths(0, 1, 1), {{1, 1}, {0, 0}, {1, 1}});
}

TEST(DiffRLELine, SinglePixelRowIsOneUnchangedOrChangedRun) {
    const DiffRLELine same = diff({7}, {7});
    EXPECT_EQ(same.symbols, (Symbols{U}));
    EXPECT_EQ(same.counts, (Symbols{1}));
    expect_record(same, {{7, 0}}, widths(0, 1, 1), {{0, 1}});  // run count 0, nothing else

    const DiffRLELine changed = diff({4}, {7});
    EXPECT_EQ(changed.symbols, (Symbols{4}));
    EXPECT_EQ(changed.counts, (Symbols{1}));
    // run count 1; skip 0, index of 4, length 1
    expect_record(changed, {{4, 0}, {7, 1}}, widths(1, 1, 1), {{1, 1}, {0, 1}, {0, 1}, {1, 1}});
}

TEST(DiffRLELine, TrailingUnchangedRunWritesNothing) {
    const DiffRLELine line = diff({1, 3, 2}, {1, 1, 2});
    EXPECT_EQ(line.symbols, (Symbols{U, 3, U}));
    EXPECT_EQ(line.counts, (Symbols{1, 1, 1}));
    // run count 1 (changed runs only); skip 1, index of 3, length 1
    expect_record(line, {{1, 0}, {2, 1}, {3, 2}}, widths(2, 2, 2), {{1, 2}, {1, 2}, {2, 2}, {1, 2}});
}

TEST(DiffRLELine, RowEqualToTheRowAboveIsOnlyARunCountOfZero) {
    const DiffRLELine line = diff({8, 8, 3, 8}, {8, 8, 3, 8});
    EXPECT_EQ(line.symbols, (Symbols{U}));
    EXPECT_EQ(line.counts, (Symbols{4}));
    expect_record(line, {{3, 0}, {8, 1}}, widths(1, 3, 2), {{0, 2}});
}

TEST(DiffRLELine, NeighbouringChangedRunsHaveSkipZero) {
    const DiffRLELine line = diff({1, 0}, {0, 1});
    EXPECT_EQ(line.symbols, (Symbols{1, 0}));
    EXPECT_EQ(line.counts, (Symbols{1, 1}));
    // run count 2; skip 0, index of 1, length 1; skip 0, index of 0, length 1
    expect_record(line, {{0, 0}, {1, 1}}, widths(1, 1, 2),
                  {{2, 2}, {0, 1}, {1, 1}, {1, 1}, {0, 1}, {0, 1}, {1, 1}});
}

TEST(DiffRLELine, ChangedPixelsOfOneValueFormOneRunWhateverIsAbove) {
    const DiffRLELine line = diff({3, 3}, {1, 2});
    EXPECT_EQ(line.symbols, (Symbols{3}));
    EXPECT_EQ(line.counts, (Symbols{2}));
    expect_record(line, {{1, 0}, {2, 1}, {3, 2}}, widths(2, 2, 1), {{1, 1}, {0, 2}, {2, 2}, {2, 2}});
}

TEST(DiffRLELine, PixelEqualToThePixelAboveBreaksAChangedRun) {
    // The middle 5 sits under a 5, so it is unchanged and splits the 5s.
    const DiffRLELine line = diff({5, 5, 5}, {0, 5, 0});
    EXPECT_EQ(line.symbols, (Symbols{5, U, 5}));
    EXPECT_EQ(line.counts, (Symbols{1, 1, 1}));
    // run count 2; skip 0, index of 5, length 1; skip 1, index of 5, length 1
    expect_record(line, {{0, 0}, {5, 1}}, widths(1, 1, 2),
                  {{2, 2}, {0, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}});
}

TEST(DiffRLELine, SkipIsTheUnchangedRunInFrontOfEachChangedRun) {
    const DiffRLELine line = diff({5, 5, 9, 9, 5}, {5, 5, 5, 5, 5});
    EXPECT_EQ(line.symbols, (Symbols{U, 9, U}));
    EXPECT_EQ(line.counts, (Symbols{2, 2, 1}));

    const DiffRLELine row2 = diff({5, 9, 9, 5}, {5, 5, 5, 5});
    EXPECT_EQ(row2.symbols, (Symbols{U, 9, U}));
    EXPECT_EQ(row2.counts, (Symbols{1, 2, 1}));
    // run count 1; skip 1, index of 9, length 2
    expect_record(row2, {{5, 0}, {9, 1}}, widths(1, 3, 2), {{1, 2}, {1, 3}, {1, 1}, {2, 3}});

    const DiffRLELine two = diff({0, 0, 0, 5, 5, 0, 6, 0, 0, 0}, Bytes(10, 0));
    EXPECT_EQ(two.symbols, (Symbols{U, 5, U, 6, U}));
    EXPECT_EQ(two.counts, (Symbols{3, 2, 1, 1, 3}));
    // run count 2; skip 3, index of 5, length 2; skip 1, index of 6, length 1
    expect_record(two, {{0, 0}, {5, 1}, {6, 2}}, widths(2, 2, 3),
                  {{2, 3}, {3, 2}, {1, 2}, {2, 2}, {1, 2}, {2, 2}, {1, 2}});
}

// Rows with many runs look symbol indices up through a table instead of the
// map; the indices written must be the map's, for sparse and unordered values.
TEST(RLELineRecord, ManyRunsWriteTheMapsIndices) {
    const SymbolMap map{{0, 0}, {3, 1}, {77, 2}, {200, 3}, {255, 4}};
    const std::uint8_t cycle[] = {200, 3, 77, 255, 0, 3};
    Bytes row;
    for (int i = 0; i < 40; ++i) row.push_back(cycle[i % 6]);
    const Header header = widths(3, 1, 6);

    const PlainRLELine line = plain(row);
    ASSERT_EQ(line.symbols.size(), 40u);
    std::vector<Field> fields{{40, 6}};
    for (const std::uint8_t v : row) {
        fields.push_back({static_cast<std::uint64_t>(map.at(v)), 3});
        fields.push_back({1, 1});
    }
    expect_record(line, map, header, fields);

    const Bytes above(40, 0);
    const DiffRLELine changed = diff(row, above);
    std::vector<Field> diff_fields;
    std::uint64_t changed_runs = 0;
    std::uint64_t skip = 0;
    std::vector<Field> runs;
    for (const std::uint8_t v : row) {
        if (v == 0) {
            ++skip;
            continue;
        }
        ++changed_runs;
        runs.push_back({skip, 1});
        runs.push_back({static_cast<std::uint64_t>(map.at(v)), 3});
        runs.push_back({1, 1});
        skip = 0;
    }
    ASSERT_GE(changed_runs, 16u);
    diff_fields.push_back({changed_runs, 6});
    diff_fields.insert(diff_fields.end(), runs.begin(), runs.end());
    expect_record(changed, map, header, diff_fields);
}

// Wide header widths (as a hand-made header may carry, up to 64 bits) take
// the field-by-field path instead of joining a run's fields; the bits must be
// the same fields either way.
TEST(RLELineRecord, WideFieldsAreWrittenFieldByField) {
    const SymbolMap map{{2, 0}, {5, 1}, {9, 2}};
    const PlainRLELine row0 = plain({5, 5, 5, 9, 2, 2});
    const DiffRLELine row1 = diff({5, 9, 9, 9, 2, 5}, {5, 5, 5, 9, 2, 2});
    ASSERT_EQ(row1.symbols, (Symbols{U, 9, U, 5}));
    for (const auto& w : std::vector<std::array<int, 3>>{{2, 2, 3}, {8, 24, 8}, {8, 25, 8}, {8, 31, 32},
                                                          {8, 48, 40}, {8, 49, 2}, {64, 64, 64}}) {
        SCOPED_TRACE("widths " + std::to_string(w[0]) + ", " + std::to_string(w[1]) + ", " + std::to_string(w[2]));
        const Header header = widths(w[0], w[1], w[2]);
        expect_record(row0, map, header,
                      {{3, w[2]}, {1, w[0]}, {3, w[1]}, {2, w[0]}, {1, w[1]}, {0, w[0]}, {2, w[1]}});
        // run count 2; skip 1, index of 9, length 2; skip 2, index of 5, length 1
        expect_record(row1, map, header, {{2, w[2]}, {1, w[1]}, {2, w[0]}, {2, w[1]}, {2, w[1]}, {1, w[0]}, {1, w[1]}});
    }
}

// A field too large for its width (never the case with the encoder's own
// widths) reports the writer's range error for that field, even where the
// run's fields are otherwise joined into one write.
TEST(RLELineRecord, FieldTooLargeForItsWidthReportsThatField) {
    const SymbolMap map{{2, 0}, {5, 1}, {9, 2}};
    const PlainRLELine row0 = plain({5, 5, 5, 5, 9});
    const DiffRLELine row1 = diff({5, 9, 9, 9, 9, 9}, {5, 5, 5, 5, 5, 5});
    const auto message = [&](const BaseRLELine& line, const Header& header) {
        tarnelis::BitWriter writer;
        SymbolMap copy = map;
        return tarnelis_test::invalid_argument_message([&] { line.encode(writer, copy, header); });
    };
    EXPECT_EQ(message(row0, widths(2, 2, 2)), "Value 4 does not fit in 2 bits.");  // run length 4
    EXPECT_EQ(message(row0, widths(1, 3, 2)), "Value 2 does not fit in 1 bits.");  // index of 9
    EXPECT_EQ(message(row0, widths(2, 3, 1)), "Value 2 does not fit in 1 bits.");  // run count
    EXPECT_EQ(message(row1, widths(2, 2, 1)), "Value 5 does not fit in 2 bits.");  // run length 5
    EXPECT_EQ(message(row1, widths(1, 3, 1)), "Value 2 does not fit in 1 bits.");  // index of 9
    EXPECT_EQ(message(diff({5, 5, 5, 5, 9}, {5, 5, 5, 5, 5}), widths(2, 2, 1)),
              "Value 4 does not fit in 2 bits.");  // skip 4
}

// The builders scan rows in vector blocks (16 to 64 pixels), then 8-pixel
// words, then pixel by pixel; a run boundary at every column of rows around
// those sizes must come out where a pixel-by-pixel scan finds it.
void expect_runs_like_reference(const Bytes& row, const Bytes* above) {
    tarnelis_test::Mask mask;
    mask.width = static_cast<std::int64_t>(row.size());
    if (above != nullptr) {
        mask.height = 2;
        mask.pixels = *above;
    } else {
        mask.height = 1;
    }
    mask.pixels.insert(mask.pixels.end(), row.begin(), row.end());
    Symbols symbols;
    Symbols counts;
    for (const reference::Run& run : reference::row_runs(mask, mask.height - 1)) {
        symbols.push_back(run.symbol == reference::unchanged ? U : static_cast<std::uint32_t>(run.symbol));
        counts.push_back(static_cast<std::uint32_t>(run.length));
    }
    if (above == nullptr) {
        const PlainRLELine line = plain(row);
        ASSERT_EQ(line.symbols, symbols) << tarnelis_test::to_hex(row);
        ASSERT_EQ(line.counts, counts) << tarnelis_test::to_hex(row);
    } else {
        const DiffRLELine line = diff(row, *above);
        ASSERT_EQ(line.symbols, symbols) << tarnelis_test::to_hex(row) << " under " << tarnelis_test::to_hex(*above);
        ASSERT_EQ(line.counts, counts) << tarnelis_test::to_hex(row) << " under " << tarnelis_test::to_hex(*above);
    }
}

TEST(RLELineBuild, RunBoundaryAtEveryColumn) {
    const std::size_t widths[] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,  12,  13,  14,  15,  16,  17,
                                  18, 23, 24, 25, 31, 32, 33, 40, 47, 48, 49,  63,  64,  65,  66,  71,  72,
                                  73, 79, 80, 81, 95, 96, 97, 127, 128, 129, 130, 135, 136, 137, 200};
    for (const std::size_t width : widths) {
        for (std::size_t at = 0; at < width; ++at) {
            // One pixel differs from a constant row.
            Bytes row(width, 7);
            row[at] = 8;
            expect_runs_like_reference(row, nullptr);
            const Bytes constant(width, 7);
            expect_runs_like_reference(row, &constant);
            expect_runs_like_reference(constant, &row);

            // A changed run of 5s that ends where the row above holds a 5.
            const Bytes fives(width, 5);
            Bytes above(width, 0);
            above[at] = 5;
            expect_runs_like_reference(fives, &above);

            // A changed run of 5s that ends where the row stops being 5.
            Bytes ends(width, 5);
            for (std::size_t j = at; j < width; ++j) ends[j] = static_cast<std::uint8_t>(j % 2 == 0 ? 0 : 1);
            expect_runs_like_reference(ends, &constant);
            if (HasFatalFailure()) return;
        }
        expect_runs_like_reference(Bytes(width, 7), nullptr);
        const Bytes constant(width, 7);
        expect_runs_like_reference(constant, &constant);
    }
}

TEST(RLELineBuild, RandomRowsMatchPixelByPixelRuns) {
    std::mt19937 random(99);
    for (int trial = 0; trial < 2000; ++trial) {
        const std::size_t width = 1 + random() % 200;
        const unsigned values = 1 + random() % 4;
        const unsigned stickiness = random() % 100;  // chance in percent to repeat the previous pixel
        Bytes above(width);
        Bytes row(width);
        for (std::size_t j = 0; j < width; ++j) {
            above[j] = (j > 0 && random() % 100 < stickiness) ? above[j - 1] : static_cast<std::uint8_t>(random() % values);
            row[j] = random() % 100 < stickiness ? above[j] : static_cast<std::uint8_t>(random() % values);
        }
        expect_runs_like_reference(above, nullptr);
        expect_runs_like_reference(row, &above);
        if (HasFatalFailure()) return;
    }
}

}  // namespace
