// plan_mask_encoding and encode_mask_into: the measuring pass and the writer
// into a caller's buffer give the reference writer's bytes whether the run
// lengths were kept or the pixels are scanned again; the kept run lengths stay
// within their budget; noisy and narrow masks of every width; a wrong buffer
// size is refused, and pixels changed between the passes give the planned
// image (kept run records) or are refused (pixels scanned again), without a
// store outside the buffer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "reference_codec.hpp"
#include "tarnelis/encoder.hpp"
#include "test_support.hpp"

namespace {

using tarnelis::EncodingPlan;
using tarnelis_test::Bytes;
using tarnelis_test::Mask;

constexpr std::size_t guard = 32;
constexpr std::uint8_t guard_value = 0xA5;

// Encodes through the two passes into a buffer of exactly the planned size
// between guard bytes, which must stay untouched whatever happens.
Bytes encode_in_two_passes(const Mask& mask, const std::uint8_t* pixels_for_writing = nullptr) {
    const EncodingPlan plan = tarnelis::plan_mask_encoding(mask.pixels.data(), {mask.height, mask.width});
    const auto size = static_cast<std::size_t>(plan.encoded_size());
    Bytes block(guard + size + guard, guard_value);
    struct GuardCheck {
        const Bytes& block;
        std::size_t size;
        ~GuardCheck() {
            for (std::size_t i = 0; i < guard; ++i) {
                EXPECT_EQ(block[i], guard_value) << "store before the buffer";
                EXPECT_EQ(block[guard + size + i], guard_value) << "store past the buffer";
            }
        }
    } check{block, size};
    tarnelis::encode_mask_into(pixels_for_writing ? pixels_for_writing : mask.pixels.data(), plan, block.data() + guard,
                               size);
    return Bytes(block.begin() + guard, block.end() - guard);
}

Mask noise_mask(std::int64_t height, std::int64_t width, int values, std::uint32_t seed) {
    std::mt19937 random(seed);
    Mask mask;
    mask.height = height;
    mask.width = width;
    mask.pixels.resize(static_cast<std::size_t>(height * width));
    for (auto& p : mask.pixels) p = static_cast<std::uint8_t>(random() % values);
    return mask;
}

TEST(EncodingPlan, NoisyAndNarrowMasksOfEveryWidthMatchTheReferenceWriter) {
    // Widths around the 16-pixel blocks in which noisy stretches are taken,
    // one-pixel columns, and textures from pure noise to a few values.
    for (const std::int64_t width : {1, 2, 3, 7, 8, 15, 16, 17, 18, 30, 31, 32, 33, 47, 64, 100, 257}) {
        for (const std::int64_t height : {1, 2, 3, 40}) {
            for (const int values : {256, 200, 3, 2}) {
                const Mask mask =
                    noise_mask(height, width, values, static_cast<std::uint32_t>(width * 1000 + height * 7 + values));
                SCOPED_TRACE(tarnelis_test::describe(mask) + " of " + std::to_string(values) + " values");
                const Bytes encoded = encode_in_two_passes(mask);
                ASSERT_EQ(encoded, reference::encode(mask));
                ASSERT_EQ(tarnelis_test::encode(mask), encoded);
                ASSERT_EQ(tarnelis_test::decode(encoded), mask.pixels);
            }
        }
    }
}

TEST(EncodingPlan, MasksOfShortRunsPartlyRepeatingTheRowAboveMatchTheReferenceWriter) {
    // Rows of runs of 1 to 12 pixels, stretches copied from the row above
    // and the odd quiet row: the first pass switches between taking run
    // starts from bit masks and scanning to each run's end as the number of
    // runs in the row above changes. Widths around the 64-column masks.
    std::mt19937 random(23);
    for (const std::int64_t width : {2, 15, 16, 17, 63, 64, 65, 127, 128, 129, 200, 384, 641}) {
        for (const int values : {2, 7}) {
            Mask mask;
            mask.height = 60;
            mask.width = width;
            mask.pixels.resize(static_cast<std::size_t>(mask.height * width));
            for (std::int64_t r = 0; r < mask.height; ++r) {
                std::uint8_t* const row = mask.pixels.data() + r * width;
                const bool quiet = r > 0 && random() % 5 == 0;  // a copy of the row above, or one long run
                for (std::int64_t i = 0; i < width;) {
                    const bool copy = r > 0 && random() % 3 == 0;
                    const auto v = static_cast<std::uint8_t>(random() % values);
                    const std::int64_t n = quiet ? width : 1 + static_cast<std::int64_t>(random() % 12);
                    for (std::int64_t k = 0; k < n && i < width; ++k, ++i)
                        row[i] = copy || quiet ? row[i - width * (r > 0)] : v;
                }
            }
            SCOPED_TRACE(tarnelis_test::describe(mask) + " of " + std::to_string(values) + " values");
            const Bytes encoded = encode_in_two_passes(mask);
            ASSERT_EQ(encoded, reference::encode(mask));
            ASSERT_EQ(tarnelis_test::decode(encoded), mask.pixels);
        }
    }
}

TEST(EncodingPlan, StretchesOfEveryRecordedLengthSizeMatchTheReferenceWriter) {
    // The kept run lengths take one to three bytes each (up to 127, 16383,
    // and beyond); a later row's unchanged stretches and changed runs of
    // each size, next to each other and at the row's ends.
    const std::int64_t width = 40000;
    const std::vector<std::int64_t> stretch_ends = {1, 128, 129, 257, 16640, 16641, 33025, 33152, 39999};
    Mask mask;
    mask.height = 4;
    mask.width = width;
    mask.pixels.assign(static_cast<std::size_t>(mask.height * width), 5);
    for (std::int64_t c = 0; c < width; ++c)
        mask.pixels[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c / 300 % 3);
    for (std::int64_t r = 1; r < mask.height; ++r) {
        std::uint8_t* const row = mask.pixels.data() + r * width;
        std::copy(row - width, row, row);
        // Alternate stretches: kept from the row above, or changed to a new value.
        bool changed = r % 2 == 0;
        std::int64_t from = 0;
        for (const std::int64_t end : stretch_ends) {
            for (std::int64_t c = from; c < end && changed; ++c) row[c] = static_cast<std::uint8_t>(7 + r);
            changed = !changed;
            from = end;
        }
    }
    const Bytes encoded = encode_in_two_passes(mask);
    ASSERT_EQ(encoded, reference::encode(mask));
    ASSERT_EQ(tarnelis_test::decode(encoded), mask.pixels);
}

TEST(EncodingPlan, LongRunsAmongShortOnesMatchTheReferenceWriter) {
    // Rows of many short runs are taken from bit masks of run starts, and
    // their changed runs mostly kept as 4-byte records (a skip below 4096,
    // a length below 2048); rows narrower than 2048 pixels have nothing
    // else. Here such rows also hold a changed run of `longest` pixels and
    // an unchanged stretch of `quiet` pixels, which need longer records,
    // at widths around 2048.
    struct Case {
        std::int64_t width, longest, quiet;
    };
    for (const Case c : {Case{2047, 1800, 100}, Case{2048, 1800, 100}, Case{2400, 2048, 1}, Case{9000, 2200, 4200},
                         Case{9000, 4095, 4097}}) {
        Mask mask;
        mask.height = 12;
        mask.width = c.width;
        mask.pixels.resize(static_cast<std::size_t>(mask.height * c.width));
        // Stripes 3 pixels wide that move one column a row, except in the
        // long runs and the quiet stretch.
        const std::int64_t long_from = 100, quiet_from = long_from + c.longest, quiet_to = quiet_from + c.quiet;
        ASSERT_LE(quiet_to, c.width);
        for (std::int64_t r = 0; r < mask.height; ++r) {
            std::uint8_t* const row = mask.pixels.data() + r * c.width;
            for (std::int64_t i = 0; i < c.width; ++i) {
                if (r > 0 && i >= quiet_from && i < quiet_to) {
                    row[i] = row[i - c.width];
                } else if (r > 0 && i >= long_from && i < quiet_from) {
                    row[i] = static_cast<std::uint8_t>(200 + r % 2);
                } else {
                    row[i] = static_cast<std::uint8_t>((i + r) / 3 % 5);
                }
            }
        }
        SCOPED_TRACE(tarnelis_test::describe(mask) + ", a changed run of " + std::to_string(c.longest) +
                     " and an unchanged stretch of " + std::to_string(c.quiet));
        const Bytes encoded = encode_in_two_passes(mask);
        ASSERT_EQ(encoded, reference::encode(mask));
        ASSERT_EQ(tarnelis_test::decode(encoded), mask.pixels);
    }
}

TEST(EncodingPlan, OnePixelWideMasksMatchTheReferenceWriter) {
    // Runs along the column of every length, repeats and changes.
    Mask mask;
    mask.width = 1;
    std::mt19937 random(11);
    for (int k = 0; k < 3000; ++k) {
        const auto value = static_cast<std::uint8_t>(random() % 5 == 0 ? random() % 256 : random() % 3);
        const int repeat = static_cast<int>(random() % 4 == 0 ? random() % 40 : 1);
        for (int i = 0; i < repeat; ++i) mask.pixels.push_back(value);
    }
    mask.height = static_cast<std::int64_t>(mask.pixels.size());
    for (const std::int64_t height : {std::int64_t{1}, std::int64_t{2}, std::int64_t{9}, mask.height}) {
        Mask part = mask;
        part.height = height;
        part.pixels.resize(static_cast<std::size_t>(height));
        SCOPED_TRACE(tarnelis_test::describe(part));
        const Bytes encoded = encode_in_two_passes(part);
        ASSERT_EQ(encoded, reference::encode(part));
        ASSERT_EQ(tarnelis_test::decode(encoded), part.pixels);
    }
}

TEST(EncodingPlan, RunLengthsOverTheirBudgetAreDroppedAndThePixelsScannedAgain) {
    // Rows that repeat the row above cost one bit each in the file but a byte
    // each as a kept run length: past the budget the plan keeps none.
    Mask mask;
    mask.height = 1200000;
    mask.width = 2;
    mask.pixels.assign(static_cast<std::size_t>(mask.height * mask.width), 4);
    // A few changes, so the scan is not trivial.
    for (std::size_t r = 1000; r < static_cast<std::size_t>(mask.height); r += 99991) mask.pixels[2 * r + 1] = 9;
    const EncodingPlan plan = tarnelis::plan_mask_encoding(mask.pixels.data(), {mask.height, mask.width});
    EXPECT_FALSE(plan.keeps_run_lengths());
    EXPECT_EQ(plan.run_length_bytes(), 0u);
    EXPECT_EQ(encode_in_two_passes(mask), reference::encode(mask));
}

TEST(EncodingPlan, KeptRunLengthsNeverExceedTheImageSizePlusTheAllowance) {
    struct Case {
        const char* name;
        Mask mask;
    };
    // Stripes three columns wide that move one value per row: every row
    // changes everywhere.
    const auto shifting_stripes = [](std::int64_t height, std::int64_t width) {
        Mask stripes;
        stripes.height = height;
        stripes.width = width;
        for (std::int64_t r = 0; r < height; ++r) {
            for (std::int64_t c = 0; c < width; ++c)
                stripes.pixels.push_back(static_cast<std::uint8_t>((c / 3 + r) % 7));
        }
        return stripes;
    };
    const Case cases[] = {
        {"noise", noise_mask(1500, 1500, 256, 1)},
        {"two-value noise", noise_mask(1500, 1500, 2, 2)},
        {"shifting stripes", shifting_stripes(300, 5000)},
        // Every row after the first taken from run starts as the rows before
        // it, narrower than 2048 columns: the records grow, then stop, within
        // such a sequence of rows.
        {"narrow shifting stripes", shifting_stripes(3000, 1000)},
        {"noise two pixels wide", noise_mask(800000, 2, 256, 3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const EncodingPlan plan = tarnelis::plan_mask_encoding(c.mask.pixels.data(), {c.mask.height, c.mask.width});
        EXPECT_LE(plan.run_length_bytes(), tarnelis::run_record_allowance + plan.encoded_size());
        EXPECT_EQ(encode_in_two_passes(c.mask), reference::encode(c.mask));
    }
}

TEST(EncodingPlan, OutputOfAnotherSizeIsRefused) {
    const Mask mask = tarnelis_test::mask_from_rows({{1, 1, 2}, {1, 3, 2}});
    const EncodingPlan plan = tarnelis::plan_mask_encoding(mask.pixels.data(), {2, 3});
    ASSERT_EQ(plan.encoded_size(), 28u);
    Bytes out(29, guard_value);
    EXPECT_EQ(tarnelis_test::invalid_argument_message(
                  [&] { tarnelis::encode_mask_into(mask.pixels.data(), plan, out.data(), 27); }),
              "The output buffer holds 27 bytes, but the encoded mask takes 28.");
    EXPECT_EQ(out, Bytes(29, guard_value));
}

TEST(EncodingPlan, PixelsChangedBetweenThePassesAreRefusedWithinTheBuffer) {
    // The writing pass gets other pixels than the plan was made from, as when
    // another thread writes into the array meanwhile, and has to scan them
    // (the run records outgrew their budget, or the mask is one pixel wide):
    // it must fail, and never store outside the buffer.
    struct Case {
        const char* name;
        Mask planned, written;
    };
    Mask flat;
    flat.height = 1200000;
    flat.width = 2;
    flat.pixels.assign(2400000, 0);
    const Case cases[] = {
        {"column, then another column", noise_mask(5000, 1, 3, 7), noise_mask(5000, 1, 256, 8)},
        {"rescanned, then noise", flat, noise_mask(1200000, 2, 256, 9)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(c.planned.pixels, c.written.pixels);
        try {
            encode_in_two_passes(c.planned, c.written.pixels.data());
            ADD_FAILURE() << "changed pixels were encoded without an error";
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), "The mask changed while it was being encoded.");
        } catch (const std::length_error&) {
            // The writer stopped at the end of the buffer.
        }
    }
}

TEST(EncodingPlan, KeptRunRecordsAreWrittenAsPlannedWhateverThePixelsHoldMeanwhile) {
    // The plan keeps every run's length, kind and value, and the writing
    // pass reads no pixel again: pixels changed between the passes (another
    // thread writing into the array) give the image of the mask the plan
    // read, within the buffer.
    struct Case {
        const char* name;
        Mask planned, written;
    };
    const Case cases[] = {
        {"constant mask, then noise", noise_mask(64, 64, 1, 1), noise_mask(64, 64, 256, 2)},
        {"noise, then other noise", noise_mask(64, 64, 256, 3), noise_mask(64, 64, 256, 4)},
        {"labels, then constant", noise_mask(40, 300, 4, 5), noise_mask(40, 300, 1, 6)},
        // Row 1 planned as a changed run 7 7, then an unchanged stretch; as
        // written, the first run repeats the row above and the stretch
        // changes.
        {"kinds of two runs swapped",
         tarnelis_test::mask_from_rows({{0, 0, 0, 0, 1, 1, 1, 1}, {7, 7, 0, 0, 1, 1, 1, 1}}),
         tarnelis_test::mask_from_rows({{7, 0, 9, 0, 1, 1, 1, 1}, {7, 7, 0, 0, 1, 1, 1, 1}})},
        // Row 1 planned as 2 unchanged, 2 changed to 0, 2 unchanged, 2
        // changed to 9; as written, its second run repeats the row above.
        {"a changed run that stopped changing",
         tarnelis_test::mask_from_rows({{0, 0, 1, 1, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 9, 9}}),
         tarnelis_test::mask_from_rows({{0, 0, 0, 0, 1, 1, 1, 1}, {0, 0, 0, 0, 0, 0, 9, 9}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(c.planned.pixels, c.written.pixels);
        ASSERT_TRUE(tarnelis::plan_mask_encoding(c.planned.pixels.data(), {c.planned.height, c.planned.width})
                        .keeps_run_lengths());
        EXPECT_EQ(encode_in_two_passes(c.planned, c.written.pixels.data()), reference::encode(c.planned));
    }
}

}  // namespace
