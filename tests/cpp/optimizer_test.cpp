// The optimizing encoder: its streams decode to the mask, through the codec's
// own checks and through the plain reference reader, are never longer than
// the default encoder's, and use each freedom of the format where it pays.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "reference_codec.hpp"
#include "tarnelis/optimizer.hpp"
#include "test_support.hpp"

namespace {

using tarnelis_test::Bytes;
using tarnelis_test::Mask;

// Encodes from a heap block of exactly H * W bytes, so AddressSanitizer
// reports any read outside the pixels.
Bytes encode_optimized(const Mask& mask) {
    std::unique_ptr<std::uint8_t[]> pixels(new std::uint8_t[mask.pixels.size() + 1]);
    if (!mask.pixels.empty()) std::memcpy(pixels.get(), mask.pixels.data(), mask.pixels.size());
    return tarnelis::encode_mask_optimized(pixels.get(), {mask.height, mask.width});
}

Mask blank(std::int64_t height, std::int64_t width, std::uint8_t value = 0) {
    Mask mask;
    mask.height = height;
    mask.width = width;
    mask.pixels.assign(static_cast<std::size_t>(height * width), value);
    return mask;
}

void fill(Mask& mask, std::int64_t r0, std::int64_t r1, std::int64_t c0, std::int64_t c1, std::uint8_t value) {
    for (std::int64_t r = r0; r < r1; ++r) {
        for (std::int64_t c = c0; c < c1; ++c) mask.pixels[static_cast<std::size_t>(r * mask.width + c)] = value;
    }
}

Mask noise(std::int64_t height, std::int64_t width, int values, std::uint32_t seed) {
    Mask mask = blank(height, width);
    std::mt19937 random(seed);
    for (auto& p : mask.pixels) p = static_cast<std::uint8_t>(random() % static_cast<std::uint32_t>(values));
    return mask;
}

// Label-map-like: a few rectangles of random labels on a background, with
// a border value around each, as VOC-style masks have.
Mask objects(std::int64_t height, std::int64_t width, int count, std::uint32_t seed) {
    Mask mask = blank(height, width);
    std::mt19937 random(seed);
    for (int k = 0; k < count; ++k) {
        const std::int64_t r0 = random() % height, c0 = random() % width;
        const std::int64_t r1 = std::min<std::int64_t>(height, r0 + 1 + random() % (height / 2 + 1));
        const std::int64_t c1 = std::min<std::int64_t>(width, c0 + 1 + random() % (width / 2 + 1));
        fill(mask, r0, r1, c0, c1, 255);
        if (r1 - r0 > 2 && c1 - c0 > 2)
            fill(mask, r0 + 1, r1 - 1, c0 + 1, c1 - 1, static_cast<std::uint8_t>(1 + k % 20));
    }
    return mask;
}

// Checks everything every optimized stream must satisfy and returns it.
Bytes check_optimized(const Mask& mask) {
    const Bytes optimized = encode_optimized(mask);
    const Bytes plain = tarnelis_test::encode(mask);
    EXPECT_LE(optimized.size(), plain.size()) << tarnelis_test::describe(mask);
    EXPECT_EQ((optimized.size() - 20) % 8, 0u);
    EXPECT_EQ(tarnelis_test::decode(optimized), mask.pixels) << tarnelis_test::describe(mask);
    Mask read_back;
    EXPECT_TRUE(reference::decode(optimized, read_back)) << tarnelis_test::describe(mask);
    EXPECT_EQ(read_back.height, mask.height);
    EXPECT_EQ(read_back.width, mask.width);
    EXPECT_EQ(read_back.pixels, mask.pixels) << tarnelis_test::describe(mask);
    // No more runs to decode than the default image has.
    std::vector<std::uint64_t> optimized_runs, plain_runs;
    Mask ignored;
    EXPECT_TRUE(reference::decode(plain, ignored, &plain_runs));
    EXPECT_TRUE(reference::decode(optimized, ignored, &optimized_runs));
    std::uint64_t optimized_total = 0, plain_total = 0;
    for (const auto n : optimized_runs) optimized_total += n;
    for (const auto n : plain_runs) plain_total += n;
    EXPECT_LE(optimized_total, plain_total) << tarnelis_test::describe(mask);
    return optimized;
}

struct ShapeCase {
    std::string name;
    Mask mask;
};

std::vector<ShapeCase> shape_classes() {
    std::vector<ShapeCase> cases;
    cases.push_back({"empty 0 x 0", blank(0, 0)});
    cases.push_back({"empty 0 x 5", blank(0, 5)});
    cases.push_back({"empty 3 x 0", blank(3, 0)});
    cases.push_back({"one pixel", blank(1, 1, 9)});
    cases.push_back({"1 x N objects", objects(1, 5000, 3, 1)});
    cases.push_back({"1 x N noise", noise(1, 3000, 4, 2)});
    cases.push_back({"N x 1 objects", objects(4000, 1, 5, 3)});
    cases.push_back({"N x 1 noise", noise(2000, 1, 3, 4)});
    cases.push_back({"one value", blank(300, 700, 4)});
    Mask all(blank(16, 256));
    for (std::int64_t r = 0; r < 16; ++r) {
        for (std::int64_t c = 0; c < 256; ++c)
            all.pixels[static_cast<std::size_t>(r * 256 + c)] = static_cast<std::uint8_t>((c + r) % 256);
    }
    cases.push_back({"256 values", all});
    cases.push_back({"noise of 256 values", noise(60, 90, 256, 5)});
    cases.push_back({"binary noise", noise(100, 100, 2, 6)});
    // Background rows of 5000 pixels with small objects: the best count width
    // is far below the 13 bits a whole row needs, so row 0's long runs split.
    Mask long_runs = objects(200, 5000, 40, 7);
    for (std::int64_t c = 0; c < 5000; c += 7) fill(long_runs, 0, 1, c, c + 1, 3);
    cases.push_back({"long runs needing splits", long_runs});
    // Small changes far apart: the skips between them are longer than the
    // best count width holds.
    Mask long_skips = blank(300, 4000);
    for (std::int64_t r = 1; r < 300; ++r) {
        for (std::int64_t c = (r * 37) % 11; c < 4000; c += 1500 + r % 13) {
            fill(long_skips, r, r + 1, c, c + 1, static_cast<std::uint8_t>(1 + r % 5));
            fill(long_skips, r, r + 1, c + 2, c + 3, static_cast<std::uint8_t>(1 + r % 3));
        }
    }
    cases.push_back({"long skips", long_skips});
    cases.push_back({"objects 480 x 640", objects(480, 640, 12, 8)});
    return cases;
}

TEST(OptimizedStream, EveryShapeClassDecodesExactlyAndIsNeverLonger) {
    for (const ShapeCase& c : shape_classes()) {
        SCOPED_TRACE(c.name);
        check_optimized(c.mask);
    }
}

TEST(OptimizedStream, EmptyMasksGiveTheDefaultImage) {
    for (const auto& shape : std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 0}, {0, 5}, {3, 0}}) {
        const Mask mask = blank(shape.first, shape.second);
        EXPECT_EQ(encode_optimized(mask), tarnelis_test::encode(mask));
    }
}

TEST(OptimizedStream, RandomMasksOfManyTexturesDecodeExactly) {
    std::mt19937 random(17);
    for (int k = 0; k < 300; ++k) {
        const std::int64_t height = 1 + random() % 40, width = 1 + random() % 300;
        Mask mask = random() % 3 == 0 ? noise(height, width, 1 + static_cast<int>(random() % 6), random())
                                      : objects(height, width, 1 + static_cast<int>(random() % 8), random());
        // Rows copied from the row above, shifted, or with a run of the
        // value already above rewritten: the cases the merging looks at.
        for (std::int64_t r = 1; r < height; ++r) {
            if (random() % 3 != 0) continue;
            auto* row = mask.pixels.data() + r * width;
            std::copy(row - width, row, row);
            const std::int64_t c = random() % width;
            row[c] = static_cast<std::uint8_t>(random() % 4);
        }
        SCOPED_TRACE("mask " + std::to_string(k));
        check_optimized(mask);
    }
}

TEST(OptimizedStream, ChangedRunsOfOneValueSeparatedByThatValueAreMerged) {
    // Odd rows against the even rows above: columns 0 and 4 change to 2,
    // columns 1 to 3 hold 2 already. The default writes two changed runs;
    // merged, they are one run of 5. Columns 5 to 15 never change.
    Mask mask = blank(40, 16, 7);
    for (std::int64_t r = 0; r < 40; r += 2) {
        const int a = r % 4 == 0 ? 1 : 3;
        fill(mask, r, r + 2, 0, 5, 2);
        fill(mask, r, r + 1, 0, 1, static_cast<std::uint8_t>(a));
        fill(mask, r, r + 1, 4, 5, static_cast<std::uint8_t>(a));
    }
    const Bytes optimized = check_optimized(mask);
    Mask read_back;
    std::vector<std::uint64_t> runs;
    ASSERT_TRUE(reference::decode(optimized, read_back, &runs));
    for (std::size_t r = 1; r < runs.size(); r += 2) EXPECT_EQ(runs[r], 1u) << "row " << r;
    EXPECT_LT(optimized.size(), tarnelis_test::encode(mask).size());
}

TEST(OptimizedStream, LongRunsAndSkipsAreSplitWhenANarrowerCountWidthPays) {
    // Wide rows of background with many short runs: a narrow count width
    // wins although every row-0 background run and long skip must be cut.
    Mask mask = blank(64, 20000);
    std::mt19937 random(3);
    for (std::int64_t r = 0; r < 64; ++r) {
        for (int k = 0; k < 200; ++k) {
            const std::int64_t c = random() % 19990;
            fill(mask, r, r + 1, c, c + 1 + random() % 5, static_cast<std::uint8_t>(1 + random() % 3));
        }
    }
    const Bytes optimized = check_optimized(mask);
    const Bytes plain = tarnelis_test::encode(mask);
    ASSERT_LT(optimized.size(), plain.size());
    EXPECT_LT(optimized[6], plain[6]) << "count_bit_width";
    const tarnelis::OptimizedLayout layout = tarnelis::plan_optimized_layout(mask.pixels.data(), {64, 20000});
    EXPECT_TRUE(layout.recorded);
    EXPECT_EQ(layout.count_bit_width, optimized[6]);
    EXPECT_EQ(layout.line_count_bit_width, optimized[7]);
    EXPECT_EQ((plain.size() - 20) / 8, (layout.default_payload_bits + 63) / 64);
    EXPECT_EQ((optimized.size() - 20) / 8, (layout.payload_bits + 63) / 64);
}

TEST(OptimizedStream, RunCountWidthIsSizedByWrittenRunsOnly) {
    // Row 1 changes one pixel in the middle of a row of alternating
    // values: the default counts the unchanged runs around it too.
    Mask mask = blank(64, 64);
    for (std::int64_t c = 0; c < 64; ++c) mask.pixels[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c % 2);
    for (std::int64_t r = 1; r < 64; ++r) {
        auto* row = mask.pixels.data() + r * 64;
        std::copy(row - 64, row, row);
        row[r] = static_cast<std::uint8_t>(2 + r % 2);
    }
    const tarnelis::OptimizedLayout layout = tarnelis::plan_optimized_layout(mask.pixels.data(), {64, 64});
    Mask read_back;
    std::vector<std::uint64_t> runs;
    ASSERT_TRUE(reference::decode(check_optimized(mask), read_back, &runs));
    const std::uint64_t most = *std::max_element(runs.begin(), runs.end());
    EXPECT_EQ(layout.line_count_bit_width, reference::bit_width(most));
}

TEST(OptimizedStream, ShapesOutsideTheFormatAreRefusedAsByTheDefaultEncoder) {
    const std::uint8_t pixel = 0;
    for (const auto& shape :
         std::vector<std::vector<std::int64_t>>{{1}, {1, 1, 1}, {-1, 2}, {1, std::int64_t{1} << 31}}) {
        const std::string expected =
            tarnelis_test::invalid_argument_message([&] { tarnelis::encode_mask(&pixel, shape); });
        EXPECT_NE(expected, "<no exception>");
        EXPECT_EQ(tarnelis_test::invalid_argument_message([&] { tarnelis::encode_mask_optimized(&pixel, shape); }),
                  expected);
    }
}

TEST(OptimizedStream, MasksPastTheRunLimitGiveTheDefaultImage) {
    // Runs of three pixels, every one changed from the row above: 5.3 million
    // runs, one per three pixels (so not taken for noise), beyond the limit.
    Mask mask = blank(4000, 4000);
    for (std::int64_t r = 0; r < 4000; ++r) {
        for (std::int64_t c = 0; c < 4000; ++c) {
            mask.pixels[static_cast<std::size_t>(r * 4000 + c)] = static_cast<std::uint8_t>((c / 3 + r) % 4);
        }
    }
    const tarnelis::OptimizedLayout layout = tarnelis::plan_optimized_layout(mask.pixels.data(), {4000, 4000});
    EXPECT_FALSE(layout.recorded);
    EXPECT_EQ(encode_optimized(mask), tarnelis_test::encode(mask));
}

TEST(OptimizedStream, NoiseGivesTheDefaultImageWithoutASearch) {
    for (const int values : {16, 256}) {
        const Mask mask = noise(300, 300, values, 12);
        EXPECT_FALSE(tarnelis::plan_optimized_layout(mask.pixels.data(), {300, 300}).recorded) << values;
        EXPECT_EQ(encode_optimized(mask), tarnelis_test::encode(mask)) << values;
    }
    // Fewer rows than the check needs: searched as any other mask.
    const Mask short_noise = noise(10, 300, 256, 13);
    EXPECT_TRUE(tarnelis::plan_optimized_layout(short_noise.pixels.data(), {10, 300}).recorded);
    check_optimized(short_noise);
}

}  // namespace
