// encode_mask: exact bytes for hand-worked masks, the width rules, empty
// masks, and the shapes it refuses.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "builtins.hpp"
#include "reference_codec.hpp"
#include "tarnelis/encoder.hpp"
#include "test_support.hpp"
#include "worked_examples.hpp"

namespace {

using tarnelis_test::Bytes;
using tarnelis_test::invalid_argument_message;
using tarnelis_test::Mask;

// The encoder and the decoder are each held to the hand-worked bytes. Decoding starts from
// example.image rather than from the encoder's output, so a mistake made the same way on both
// sides cannot cancel out and pass.
TEST(EncodeMask, WorkedExamplesEncodeToTheirExactBytesAndDecodeBack) {
    for (const auto& example : tarnelis_test::worked_examples()) {
        SCOPED_TRACE(example.name);
        const Bytes encoded = tarnelis_test::encode(example.mask);
        EXPECT_EQ(tarnelis_test::to_hex(encoded), tarnelis_test::to_hex(example.image));
        EXPECT_EQ(tarnelis_test::decode(example.image), example.mask.pixels);
    }
}

// The round-trip tests trust reference::encode as their oracle, so it has to
// reproduce the hand-worked bytes too.
TEST(ReferenceEncoder, AgreesWithTheWorkedExamples) {
    for (const auto& example : tarnelis_test::worked_examples()) {
        EXPECT_EQ(tarnelis_test::to_hex(reference::encode(example.mask)), tarnelis_test::to_hex(example.image))
            << example.name;
    }
}

TEST(EncodeMask, RowOfAllValuesHasTheFullSymbolTable) {
    const auto examples = tarnelis_test::worked_examples();
    // back() relies on this example being last in the list. The name check below stops the test if
    // the order changes, before the numbers for another mask are compared.
    const auto& all = examples.back();
    ASSERT_EQ(all.name, "row_of_all_256_values");
    const Bytes encoded = tarnelis_test::encode(all.mask);
    // The table starts at byte 20 and takes 256 bytes, which leaves 296 bytes after it. This has
    // to be an ASSERT because the lines below index into the buffer.
    ASSERT_EQ(encoded.size(), 20u + 552u);
    // The last of 256 symbols has index 255, which fits in 8 bits. Every run has length 1, so a
    // count needs 1 bit, but the row holds 256 runs and 256 is the first value that needs 9.
    EXPECT_EQ(encoded[5], 8);  // symbol_bit_width
    EXPECT_EQ(encoded[6], 1);  // count_bit_width
    EXPECT_EQ(encoded[7], 9);  // line_count_bit_width
    for (int v = 0; v < 256; ++v) ASSERT_EQ(encoded[20 + v], v) << "table entry " << v;
}

TEST(EncodeMask, ShapeMustHaveTwoEntries) {
    const std::vector<std::vector<std::int64_t>> shapes = {{}, {3}, {1, 2, 3}, {1, 1, 1, 1}};
    for (const auto& shape : shapes) {
        // The null pointer means the number of entries has to be checked before any pixel is
        // touched.
        EXPECT_EQ(invalid_argument_message([&] { tarnelis::encode_mask(nullptr, shape); }), "Mask must be 2D")
            << shape.size() << " entries";
    }
}

TEST(EncodeMask, EmptyMaskIsTheHeaderAlone) {
    // The last two shapes pair a zero with the largest height and the largest width accepted, 2^32
    // - 1 and 2^31 - 1.
    const std::vector<std::vector<std::int64_t>> shapes = {
        {0, 5}, {4, 0}, {0, 0}, {0xFFFFFFFFll, 0}, {0, 0x7FFFFFFFll}};
    for (const auto& shape : shapes) {
        SCOPED_TRACE(std::to_string(shape[0]) + " x " + std::to_string(shape[1]));
        // No pixel exists, so none may be read: a null pointer shows it.
        const Bytes encoded = tarnelis::encode_mask(nullptr, shape);
        reference::HeaderFields h;  // every width and the symbol count 0
        // The header keeps both sides as given even when there are no pixels. The casts lose
        // nothing because every side listed fits in 32 bits.
        h.mask_height = static_cast<std::uint32_t>(shape[0]);
        h.mask_width = static_cast<std::uint32_t>(shape[1]);
        EXPECT_EQ(tarnelis_test::to_hex(encoded), tarnelis_test::to_hex(reference::header_bytes(h)));
        EXPECT_EQ(tarnelis_test::decode(encoded), Bytes{});
    }
}

TEST(EncodeMask, ShapesBeyondTheFormatsLimitsAreRefusedBeforeReading) {
    // These are the first height and the first width past the limits, each one more than the
    // largest value the empty-mask test accepts.
    const std::int64_t two_32 = std::int64_t{1} << 32;
    const std::int64_t two_31 = std::int64_t{1} << 31;
    // clang-format off
    const std::vector<std::vector<std::int64_t>> shapes = {
        {two_32, 1},  {1, two_31},  {two_32, 0},  {0, two_31},  {-1, 1},
        {1, -1},      {-1, -1},     {-1, 0},      {std::numeric_limits<std::int64_t>::min(), 1},
        {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max()},
    };
    // clang-format on
    // One real byte: any attempt to read the claimed pixels runs off it.
    std::unique_ptr<std::uint8_t[]> tiny(new std::uint8_t[1]{0});
    // Each side has to be checked by itself, since the product can hide a bad one: -1 x -1 gives
    // 1, the size of the buffer, and a zero side gives 0 whatever the other is.
    for (const auto& shape : shapes) {
        EXPECT_THROW(tarnelis::encode_mask(tiny.get(), shape), std::invalid_argument) << shape[0] << " x " << shape[1];
    }
}

// Zero has width 0. Otherwise the width grows by one at each power of two, so 255 gives 8 and 256
// gives 9.
TEST(GetBitWidth, CountsBitsUpToTheHighestSetBit) {
    // clang-format off
    const struct {
        std::uint32_t value;
        int width;
    } cases[] = {
        {0, 0},   {1, 1},   {2, 2},   {3, 2},          {4, 3},           {7, 3},           {8, 4},
        {128, 8}, {255, 8}, {256, 9}, {65535, 16},     {65536, 17},      {0x7FFFFFFFu, 31},
        {0x80000000u, 32},  {0xFFFFFFFFu, 32},
    };
    // clang-format on
    for (const auto& c : cases) EXPECT_EQ(tarnelis::get_bit_width(c.value), c.width) << c.value;
}

// The three widths: the symbol index of the last of n symbols, the longest
// run and the most runs in one row, unchanged runs counting for both though
// they are never written.
TEST(EncodeMask, WidthsHoldTheLargestValueOfTheirKind) {
    std::vector<std::uint8_t> every_value(256);
    for (int v = 0; v < 256; ++v) every_value[static_cast<std::size_t>(v)] = static_cast<std::uint8_t>(v);
    const struct {
        const char* name;
        Mask mask;
        int symbol_bits, count_bits, line_count_bits;
    } cases[] = {
        {"one symbol needs no index bits", tarnelis_test::mask_from_rows({{42, 42}}), 0, 2, 1},
        {"two symbols", tarnelis_test::mask_from_rows({{1, 2}}), 1, 1, 2},
        {"three symbols", tarnelis_test::mask_from_rows({{1, 2, 3}}), 2, 1, 2},
        {"four symbols", tarnelis_test::mask_from_rows({{1, 2, 3, 4}}), 2, 1, 3},
        {"five symbols", tarnelis_test::mask_from_rows({{1, 2, 3, 4, 5}}), 3, 1, 3},
        {"256 symbols", Mask{1, 256, every_value}, 8, 1, 9},
        {"an unchanged run is the longest run", tarnelis_test::mask_from_rows({{1, 2, 1, 2, 1}, {1, 2, 1, 2, 1}}), 1, 3,
         3},
        {"unchanged runs count as runs of their row", tarnelis_test::mask_from_rows({{0, 0, 0}, {0, 1, 0}}), 1, 2, 2},
    };
    // In the unchanged-run case the second row repeats the first and is one run of 5, hence 3
    // count bits; written runs alone have length 1 and would give 1. In the last case the row 0 1
    // 0 has three runs, two of them unchanged, hence 2 line count bits rather than 1.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes encoded = tarnelis_test::encode(c.mask);
        EXPECT_EQ(encoded[5], c.symbol_bits);
        EXPECT_EQ(encoded[6], c.count_bits);
        EXPECT_EQ(encoded[7], c.line_count_bits);
        EXPECT_EQ(encoded, reference::encode(c.mask));
    }
}

TEST(EncodeMask, CountWidthIsTheWidthOfTheLongestRun) {
    // The widths sit on both sides of powers of two, where the bit width steps up.
    for (const std::int64_t width : {1, 2, 3, 4, 7, 8, 15, 16, 255, 256, 257, 511, 512}) {
        Mask mask;
        mask.height = 2;
        mask.width = width;
        // With one value throughout, each row is a single run as long as the row, so the longest
        // run equals the width and the line count stays at 1 bit.
        mask.pixels.assign(static_cast<std::size_t>(2 * width), 4);
        const Bytes encoded = tarnelis_test::encode(mask);
        EXPECT_EQ(encoded[6], reference::bit_width(static_cast<std::uint64_t>(width))) << width;
        EXPECT_EQ(encoded[7], 1) << width;
        EXPECT_EQ(encoded, reference::encode(mask)) << width;
        EXPECT_EQ(tarnelis_test::decode(encoded), mask.pixels) << width;
    }
}

}  // namespace
