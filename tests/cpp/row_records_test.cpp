// The row records encode_mask writes follow the format's run model: row 0 as
// its maximal runs of equal pixels, each later row as only the runs that
// differ from the row above, each placed by a skip over the unchanged pixels
// in front of it. Checked field by field on hand-worked rows, and against
// the plain reference encoder on rows with a run boundary at every column
// around the sizes the encoder scans in blocks.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "reference_codec.hpp"
#include "tarnelis/encoder.hpp"
#include "test_support.hpp"

namespace {

using tarnelis_test::Bytes;
using tarnelis_test::Mask;

// One run of a record: its value, its length and (later rows) its skip.
struct RecordRun {
    std::uint64_t skip;
    int value;
    std::uint64_t length;
    bool operator==(const RecordRun& other) const {
        return skip == other.skip && value == other.value && length == other.length;
    }
};

std::ostream& operator<<(std::ostream& out, const RecordRun& run) {
    return out << "(skip " << run.skip << ", value " << run.value << ", length " << run.length << ")";
}

// The records of every row of `image`, read bit by bit with the header's
// widths; the values are looked up in the symbol table.
std::vector<std::vector<RecordRun>> records_of(const Bytes& image) {
    const auto le32 = [&](std::size_t at) {
        return static_cast<std::uint32_t>(image[at] | image[at + 1] << 8 | image[at + 2] << 16 |
                                          static_cast<std::uint32_t>(image[at + 3]) << 24);
    };
    const int sw = image[5], cw = image[6], lw = image[7];
    const std::uint32_t symbols = le32(8), height = le32(12);
    std::size_t bit = 0;
    const auto take = [&](int width) {
        std::uint64_t value = 0;
        for (int i = 0; i < width; ++i, ++bit) {
            value |= static_cast<std::uint64_t>((image.at(20 + bit / 8) >> (bit % 8)) & 1) << i;
        }
        return value;
    };
    std::vector<int> table;
    for (std::uint32_t i = 0; i < symbols; ++i) table.push_back(static_cast<int>(take(8)));
    std::vector<std::vector<RecordRun>> rows;
    for (std::uint32_t r = 0; r < height; ++r) {
        std::vector<RecordRun> runs;
        const std::uint64_t n = take(lw);
        for (std::uint64_t k = 0; k < n; ++k) {
            RecordRun run;
            run.skip = r == 0 ? 0 : take(cw);
            run.value = table.at(take(sw));
            run.length = take(cw);
            runs.push_back(run);
        }
        rows.push_back(runs);
    }
    return rows;
}

Mask two_rows(const Bytes& above, const Bytes& row) {
    Mask mask;
    mask.height = 2;
    mask.width = static_cast<std::int64_t>(row.size());
    mask.pixels = above;
    mask.pixels.insert(mask.pixels.end(), row.begin(), row.end());
    return mask;
}

struct RecordCase {
    const char* name;
    Bytes above;
    Bytes row;
    std::vector<RecordRun> row0;  // the record of `above`, as row 0
    std::vector<RecordRun> row1;  // the record of `row`: changed runs only
};

TEST(RowRecords, RowsAreCutIntoTheRunsOfTheModel) {
    // clang-format off
    const RecordCase cases[] = {
        {"row 0 is its runs of equal pixels", {1, 1, 2}, {1, 1, 2}, {{0, 1, 2}, {0, 2, 1}}, {}},
        {"a single pixel is one run", {7}, {7}, {{0, 7, 1}}, {}},
        {"a single changed pixel is one changed run", {7}, {4}, {{0, 7, 1}}, {{0, 4, 1}}},
        {"a trailing unchanged run writes nothing", {1, 1, 2}, {1, 3, 2}, {{0, 1, 2}, {0, 2, 1}}, {{1, 3, 1}}},
        {"a row equal to the row above is a run count of 0", {8, 8, 3, 8}, {8, 8, 3, 8},
         {{0, 8, 2}, {0, 3, 1}, {0, 8, 1}}, {}},
        {"neighbouring changed runs have skip 0", {0, 1}, {1, 0}, {{0, 0, 1}, {0, 1, 1}}, {{0, 1, 1}, {0, 0, 1}}},
        {"changed pixels of one value are one run whatever is above", {1, 2}, {3, 3}, {{0, 1, 1}, {0, 2, 1}},
         {{0, 3, 2}}},
        {"a pixel equal to the pixel above splits a changed run", {0, 5, 0}, {5, 5, 5},
         {{0, 0, 1}, {0, 5, 1}, {0, 0, 1}}, {{0, 5, 1}, {1, 5, 1}}},
        {"a skip is the unchanged run in front of a changed run", {5, 5, 5, 5}, {5, 9, 9, 5}, {{0, 5, 4}},
         {{1, 9, 2}}},
        {"skips restart after each changed run", Bytes(10, 0), {0, 0, 0, 5, 5, 0, 6, 0, 0, 0}, {{0, 0, 10}},
         {{3, 5, 2}, {1, 6, 1}}},
    };
    // clang-format on
    for (const RecordCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Mask mask = two_rows(c.above, c.row);
        const std::vector<std::vector<RecordRun>> records = records_of(tarnelis_test::encode(mask));
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(records[0], c.row0);
        EXPECT_EQ(records[1], c.row1);
    }
}

// The encoder scans rows in vector blocks (16 to 64 pixels), then 8-pixel
// words, then pixel by pixel: a run boundary at every column of rows around
// those sizes must come out where the plain reference finds it.
void expect_reference_bytes(const Bytes& above, const Bytes& row) {
    const Mask mask = two_rows(above, row);
    ASSERT_EQ(tarnelis_test::encode(mask), reference::encode(mask))
        << tarnelis_test::to_hex(row) << " under " << tarnelis_test::to_hex(above);
}

TEST(RowRecords, RunBoundaryAtEveryColumnAsThePlainReferenceFindsIt) {
    const std::size_t widths[] = {1,  2,  3,  4,  5,  6,  7,  8,   9,   10,  11,  12,  13,  14,  15, 16, 17,
                                  18, 23, 24, 25, 31, 32, 33, 40,  47,  48,  49,  63,  64,  65,  66, 71, 72,
                                  73, 79, 80, 81, 95, 96, 97, 127, 128, 129, 130, 135, 136, 137, 200};
    for (const std::size_t width : widths) {
        const Bytes constant(width, 7);
        for (std::size_t at = 0; at < width; ++at) {
            // One pixel differs from a constant row.
            Bytes row(width, 7);
            row[at] = 8;
            expect_reference_bytes(row, row);
            expect_reference_bytes(constant, row);
            expect_reference_bytes(row, constant);

            // A changed run of 5s that ends where the row above holds a 5.
            Bytes above(width, 0);
            above[at] = 5;
            expect_reference_bytes(above, Bytes(width, 5));

            // A changed run of 5s that ends where the row stops being 5.
            Bytes ends(width, 5);
            for (std::size_t j = at; j < width; ++j) ends[j] = static_cast<std::uint8_t>(j % 2 == 0 ? 0 : 1);
            expect_reference_bytes(constant, ends);
            if (HasFatalFailure()) return;
        }
        expect_reference_bytes(constant, constant);
    }
}

TEST(RowRecords, RandomRowsAsThePlainReferenceFindsThem) {
    std::mt19937 random(99);
    for (int trial = 0; trial < 2000; ++trial) {
        const std::size_t width = 1 + random() % 200;
        const unsigned values = 1 + random() % 4;
        const unsigned stickiness = random() % 100;  // chance in percent to repeat the previous pixel
        Bytes above(width);
        Bytes row(width);
        for (std::size_t j = 0; j < width; ++j) {
            above[j] =
                (j > 0 && random() % 100 < stickiness) ? above[j - 1] : static_cast<std::uint8_t>(random() % values);
            row[j] = random() % 100 < stickiness ? above[j] : static_cast<std::uint8_t>(random() % values);
        }
        expect_reference_bytes(above, row);
        if (HasFatalFailure()) return;
    }
}

}  // namespace
