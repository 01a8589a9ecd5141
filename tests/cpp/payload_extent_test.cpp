// payload_bits_used: where the last row record ends. Every encoder output
// ends in less than one whole word of zero fill after it, and payloads that
// cannot hold the records they announce are refused without reading past
// their end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "reference_codec.hpp"
#include "tarnelis/payload_extent.hpp"
#include "test_support.hpp"
#include "worked_examples.hpp"

namespace {

using reference::HeaderFields;
using tarnelis_test::Bytes;
using tarnelis_test::Mask;

// payload_bits_used on the payload of `image`, from a heap block of exactly
// the payload's length so that AddressSanitizer reports any over-read.
std::uint64_t bits_used(const Bytes& image) {
    const tarnelis::Header header = tarnelis::read_checked_header(image.data(), image.size());
    const std::size_t size = image.size() - tarnelis::header_size;
    std::unique_ptr<std::uint8_t[]> payload(new std::uint8_t[size == 0 ? 1 : size]);
    std::copy(image.begin() + tarnelis::header_size, image.end(), payload.get());
    return tarnelis::payload_bits_used(payload.get(), size, header);
}

Bytes with_fields(const HeaderFields& h, const std::vector<std::pair<std::uint64_t, int>>& fields) {
    reference::BitStream stream;
    for (const auto& [value, bits] : fields) stream.put(value, bits);
    return reference::image(h, stream.words());
}

HeaderFields header(std::uint32_t height, std::uint32_t width, std::uint32_t symbols, int sw, int cw, int lw) {
    HeaderFields h;
    h.mask_height = height;
    h.mask_width = width;
    h.unique_symbols_count = symbols;
    h.symbol_bit_width = static_cast<std::uint8_t>(sw);
    h.count_bit_width = static_cast<std::uint8_t>(cw);
    h.line_count_bit_width = static_cast<std::uint8_t>(lw);
    return h;
}

// Masks of a few shapes and run lengths, some pixels copied from the row
// above and, in every other mask, long stretches of whole rows repeated (run
// counts of 0, which the walk takes many at a time).
std::vector<Mask> random_masks() {
    std::mt19937 random(20261215);
    std::vector<Mask> masks;
    for (int i = 0; i < 300; ++i) {
        Mask mask;
        const bool repeats = i % 2 == 1;
        mask.height = 1 + static_cast<std::int64_t>(random() % (repeats ? 400 : 60));
        mask.width = 1 + static_cast<std::int64_t>(random() % (i % 3 == 0 ? 2000 : 60));
        const unsigned values = 1 + random() % 256;
        const unsigned mean_run = 1 + random() % 40;
        mask.pixels.resize(static_cast<std::size_t>(mask.height * mask.width));
        std::uint8_t value = 0;
        for (std::int64_t r = 0; r < mask.height; ++r) {
            if (r > 0 && repeats && random() % 16 != 0) {
                std::copy_n(mask.pixels.begin() + (r - 1) * mask.width, mask.width,
                            mask.pixels.begin() + r * mask.width);
                continue;
            }
            for (std::int64_t c = 0; c < mask.width; ++c) {
                const std::size_t at = static_cast<std::size_t>(r * mask.width + c);
                if (r > 0 && random() % 4 != 0) {
                    mask.pixels[at] = mask.pixels[at - static_cast<std::size_t>(mask.width)];
                    continue;
                }
                if (random() % mean_run == 0) value = static_cast<std::uint8_t>(random() % values);
                mask.pixels[at] = value;
            }
        }
        masks.push_back(std::move(mask));
    }
    return masks;
}

// The bits of the table and the row records of `image`, the encoding of
// `mask`, counted from the mask's runs (as the reference writer finds them)
// and the widths in the image's header.
std::uint64_t counted_bits(const Mask& mask, const Bytes& image) {
    const tarnelis::Header h = tarnelis::header_from_bytes(image.data());
    std::uint64_t bits = 8 * std::uint64_t{h.unique_symbols_count};
    for (std::int64_t r = 0; r < mask.height; ++r) {
        std::uint64_t written = 0;
        for (const reference::Run& run : reference::row_runs(mask, r)) written += run.symbol != reference::unchanged;
        const std::uint64_t run_bits = h.symbol_bit_width + std::uint64_t{h.count_bit_width} * (r == 0 ? 1 : 2);
        bits += h.line_count_bit_width + written * run_bits;
    }
    return bits;
}

TEST(PayloadBitsUsed, CountsTheTableAndEveryRowRecord) {
    // rows_007_057: table 3 x 8 | row 0: count 2 + 2 x (2 + 2) | row 1: count 2 + 1 x (2 + 2 + 2)
    EXPECT_EQ(bits_used(tarnelis_test::worked_examples()[0].image), 24u + 10u + 8u);
    // A 3 x 1 column 9 9 3: table 2 x 8 | row 0: 1 + 2 | row 1: 1 (no change) | row 2: 1 + 3
    const Bytes column = with_fields(header(3, 1, 2, 1, 1, 1),
                                     {{3, 8}, {9, 8}, {1, 1}, {1, 1}, {1, 1}, {0, 1}, {1, 1}, {0, 1}, {0, 1}, {1, 1}});
    EXPECT_EQ(bits_used(column), 16u + 3u + 1u + 4u);
}

TEST(PayloadBitsUsed, EncoderOutputEndsAfterItsRecordsAndLessThanOneWordOfZeroFill) {
    std::vector<Mask> masks = random_masks();
    for (const auto& example : tarnelis_test::worked_examples()) masks.push_back(example.mask);
    for (const Mask& mask : masks) {
        const Bytes image = tarnelis_test::encode(mask);
        const std::uint64_t payload_bytes = image.size() - tarnelis::header_size;
        const std::uint64_t bits = bits_used(image);
        EXPECT_EQ(bits, counted_bits(mask, image)) << tarnelis_test::describe(mask);
        EXPECT_EQ((bits + 63) / 64 * 8, payload_bytes) << tarnelis_test::describe(mask);
    }
}

TEST(PayloadBitsUsed, AnEmptyMaskUsesItsSymbolTableAlone) {
    EXPECT_EQ(bits_used(reference::image(header(0, 7, 0, 0, 0, 0), {})), 0u);
    // Two symbols that no pixel uses: 16 bits of table in one word.
    EXPECT_EQ(bits_used(with_fields(header(5, 0, 2, 0, 0, 0), {{1, 8}, {2, 8}})), 16u);
}

struct Refused {
    std::string name;
    Bytes image;
};

TEST(PayloadBitsUsed, PayloadsTooShortForTheirRecordsAreRefused) {
    const std::vector<Refused> cases = {
        // An empty mask whose 9-symbol table needs more than its one word.
        {"empty_mask_table_past_the_payload", with_fields(header(0, 0, 9, 0, 0, 0), {{0, 64}})},
        // 2 x 4, widths 1/3/3: row 1 announces 7 runs, more than the 4 columns.
        {"run_count_above_the_width", with_fields(header(2, 4, 1, 0, 3, 3), {{0, 8}, {1, 3}, {4, 3}, {7, 3}})},
        // 1 x 60000, one symbol, 16-bit lengths, 16-bit run counts: row 0
        // announces 60000 runs of 16 bits, far more than the one word holds.
        {"runs_past_the_payload", with_fields(header(1, 60000, 1, 0, 16, 16), {{0, 8}, {60000, 16}, {1, 16}})},
        // 40 rows of 8-bit run counts need 320 bits; the payload has 64.
        {"run_counts_past_the_payload", with_fields(header(40, 1, 1, 0, 1, 8), {{0, 8}, {1, 8}, {1, 1}})},
    };
    for (const Refused& c : cases) {
        EXPECT_THROW(bits_used(c.image), std::invalid_argument) << c.name;
    }
}

}  // namespace
