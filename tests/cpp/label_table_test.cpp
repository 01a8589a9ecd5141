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

}  // namespace
