// Expanding label indices held in byte planes to the table's values.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tarnelis/label_table.hpp"

namespace {

TEST(LabelTable, TwoIndexPlanesSelectEightByteValues) {
    // 300 labels, value of label i = 1000 * i + 2^40; index of pixel p = 299 - p.
    std::vector<std::uint8_t> table;
    for (std::uint64_t i = 0; i < 300; ++i) {
        const std::uint64_t value = 1000 * i + (std::uint64_t{1} << 40);
        for (int b = 0; b < 8; ++b) table.push_back(static_cast<std::uint8_t>(value >> (8 * b)));
    }
    std::vector<std::uint8_t> low(300), high(300);
    for (std::uint64_t p = 0; p < 300; ++p) {
        low[p] = static_cast<std::uint8_t>(299 - p);
        high[p] = static_cast<std::uint8_t>((299 - p) >> 8);
    }
    const std::uint8_t* planes[] = {low.data(), high.data()};
    // The values are copied as stored (little-endian bytes), whatever the
    // host's byte order, so they are compared byte for byte.
    std::vector<std::uint8_t> out(300 * 8);
    ASSERT_TRUE(tarnelis::expand_label_indices(table.data(), 300, 8, planes, 2, 300, out.data()));
    for (std::uint64_t p = 0; p < 300; ++p) {
        std::uint64_t value = 0;
        for (int b = 0; b < 8; ++b) value |= std::uint64_t{out[p * 8 + b]} << (8 * b);
        EXPECT_EQ(value, 1000 * (299 - p) + (std::uint64_t{1} << 40)) << "pixel " << p;
    }
}

TEST(LabelTable, IndexOutsideTheTableStopsBeforeWritingItsPixel) {
    const std::uint8_t table[] = {7, 0, 9, 0};  // two 2-byte labels: 7 and 9
    const std::uint8_t indices[] = {1, 0, 2, 1};
    const std::uint8_t* planes[] = {indices};
    std::uint8_t out[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_FALSE(tarnelis::expand_label_indices(table, 2, 2, planes, 1, 4, out));
    const std::uint8_t expected[] = {9, 0, 7, 0, 0xEE, 0xEE, 0xEE, 0xEE};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(out[i], expected[i]) << "byte " << i;
}

TEST(LabelTable, WidthsOutsideTheLayoutAreRefused) {
    const std::uint8_t table[] = {1, 2, 3, 4};
    const std::uint8_t indices[] = {0};
    const std::uint8_t* planes[] = {indices, indices, indices, indices, indices};
    std::uint8_t out[8] = {};
    EXPECT_FALSE(tarnelis::expand_label_indices(table, 1, 3, planes, 1, 1, out));  // item size 3
    EXPECT_FALSE(tarnelis::expand_label_indices(table, 1, 4, planes, 5, 1, out));  // 5 planes
    EXPECT_FALSE(tarnelis::expand_label_indices(table, 1, 4, planes, 0, 1, out));  // no plane
}

TEST(LabelTable, PackedTableOfTwoGroupsUnpacks) {
    // Groups of 2: labels 10 12 | 300 301 (2-byte). Steps, less one: 1 | 0.
    const std::uint8_t firsts[] = {10, 0, 0x2C, 0x01};
    const std::uint8_t low[] = {0b01};        // 1 low bit each: 1, 0
    const std::uint8_t quotients[] = {0b11};  // quotients 0 and 0: a 1 each
    std::uint8_t out[8] = {};
    ASSERT_EQ(tarnelis::unpack_label_table(firsts, low, quotients, 1, 4, 2, 1, 2, out), tarnelis::PackedTable::ok);
    const std::uint8_t expected[] = {10, 0, 12, 0, 0x2C, 0x01, 0x2D, 0x01};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(out[i], expected[i]) << "byte " << i;
}

TEST(LabelTable, WideStepsUnpack) {
    // One 8-byte group: 5, then a step of 2^62 + 3 (less one), 63 low bits
    // read across byte boundaries and quotient 0.
    const std::uint64_t step = (std::uint64_t{1} << 62) + 2;
    std::uint8_t firsts[8] = {5}, low[8] = {};
    for (int b = 0; b < 8; ++b) low[b] = static_cast<std::uint8_t>(step >> (8 * b));
    const std::uint8_t quotients[] = {1};
    std::uint8_t out[16] = {};
    ASSERT_EQ(tarnelis::unpack_label_table(firsts, low, quotients, 1, 2, 8, 63, 256, out), tarnelis::PackedTable::ok);
    std::uint64_t value = 0;
    for (int b = 0; b < 8; ++b) value |= std::uint64_t{out[8 + b]} << (8 * b);
    EXPECT_EQ(value, 5 + step + 1);
}

TEST(LabelTable, MalformedPackedTablesAreRefused) {
    using tarnelis::PackedTable;
    struct Case {
        std::uint8_t first;  // the 2-byte group's first label, low byte (high byte 0xFF if wide)
        bool wide;           // first label 0xFF00 + first
        std::uint8_t quotients[2];
        std::uint64_t quotient_bytes;
        PackedTable expected;
    };
    // Three labels, two steps, width 0: quotients in unary only.
    const Case cases[] = {
        {1, false, {0b11, 0}, 1, PackedTable::ok},
        {1, false, {0b01, 0}, 1, PackedTable::steps_missing},        // one step's end only
        {1, false, {0b11, 0}, 2, PackedTable::steps_missing},        // a byte after the last step
        {1, false, {0b111, 0}, 1, PackedTable::steps_missing},       // a 1 after the last step
        {0xFD, true, {0b11, 0}, 1, PackedTable::ok},                 // 0xFFFD, 0xFFFE, 0xFFFF
        {0xFE, true, {0b11, 0}, 1, PackedTable::labels_do_not_fit},  // 0x10000
        {1, false, {0, 0}, 2, PackedTable::steps_missing},           // 16 zero bits, no end
    };
    for (const Case& c : cases) {
        const std::uint8_t firsts[] = {c.first, static_cast<std::uint8_t>(c.wide ? 0xFF : 0)};
        std::uint8_t out[6] = {};
        EXPECT_EQ(tarnelis::unpack_label_table(firsts, nullptr, c.quotients, c.quotient_bytes, 3, 2, 0, 256, out),
                  c.expected)
            << "first " << int{c.first} << ", quotients " << int{c.quotients[0]};
    }
    // 8-byte labels: a step of 2^64 - 1 (63 low bits all 1, quotient 1) wraps.
    const std::uint8_t firsts[8] = {5};
    const std::uint8_t low[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F};
    const std::uint8_t quotients[] = {0b10};
    std::uint8_t out[16] = {};
    EXPECT_EQ(tarnelis::unpack_label_table(firsts, low, quotients, 1, 2, 8, 63, 256, out),
              PackedTable::labels_do_not_fit);
}

}  // namespace
