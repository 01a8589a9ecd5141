// The queries of the codec against the decoded pixels, on masks whose rows
// are kept as bytes and on rows wide enough to be kept as pieces, and the
// COCO count text in both directions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "image_builder.hpp"
#include "tarnelis/coco_rle.hpp"
#include "tarnelis/decoder.hpp"
#include "tarnelis/encoder.hpp"
#include "tarnelis/format.hpp"
#include "tarnelis/limits.hpp"
#include "tarnelis/queries.hpp"
#include "test_support.hpp"

namespace {

using tarnelis::Header;

struct Image {
    std::vector<std::uint8_t> bytes;
    Header header;
    const std::uint8_t* payload() const { return bytes.data() + tarnelis::header_size; }
    std::uint64_t payload_size() const { return bytes.size() - tarnelis::header_size; }
};

Image encoded(const std::vector<std::uint8_t>& pixels, std::int64_t height, std::int64_t width) {
    Image image;
    image.bytes = tarnelis::encode_mask(pixels.data(), {height, width});
    image.header = tarnelis::header_from_bytes(image.bytes.data());
    return image;
}

// Rectangles of a few values over each other: label-map-like rows.
std::vector<std::uint8_t> blocks(std::uint64_t height, std::uint64_t width, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<std::uint8_t> pixels(height * width, 0);
    for (int k = 0; k < 12; ++k) {
        const std::uint64_t r0 = random() % height, c0 = random() % width;
        const std::uint64_t r1 = std::min(height, r0 + 1 + random() % 9),
                            c1 = std::min(width, c0 + 1 + random() % (width / 3 + 1));
        const std::uint8_t value = static_cast<std::uint8_t>(random() % 5);
        for (std::uint64_t r = r0; r < r1; ++r) {
            for (std::uint64_t c = c0; c < c1; ++c) pixels[r * width + c] = value;
        }
    }
    return pixels;
}

class QueriesOnShapes : public ::testing::TestWithParam<std::pair<std::uint64_t, std::uint64_t>> {};

TEST_P(QueriesOnShapes, RegionsOverlapAndWindowsEqualThePixels) {
    const auto [height, width] = GetParam();
    const std::vector<std::uint8_t> a = blocks(height, width, 1), b = blocks(height, width, 2);
    const Image ia = encoded(a, height, width), ib = encoded(b, height, width);

    const tarnelis::RegionStats stats = tarnelis::measure_regions(ia.payload(), ia.payload_size(), ia.header);
    std::uint64_t area[256] = {};
    for (std::uint8_t v : a) ++area[v];
    std::size_t k = 0;
    for (unsigned v = 0; v < 256; ++v) {
        if (area[v] == 0) continue;
        ASSERT_LT(k, stats.labels.size());
        EXPECT_EQ(stats.labels[k], v);
        EXPECT_EQ(stats.area[k], area[v]);
        ++k;
    }
    EXPECT_EQ(k, stats.labels.size());

    const tarnelis::OverlapTable table =
        tarnelis::measure_overlap({ia.payload(), ia.payload_size(), ia.header},
                                  {ib.payload(), ib.payload_size(), ib.header}, tarnelis::no_pixel_limit);
    std::vector<std::uint64_t> pairs(256 * 256, 0);
    for (std::size_t i = 0; i < a.size(); ++i) ++pairs[a[i] * 256 + b[i]];
    for (std::size_t i = 0; i < table.labels_a.size(); ++i) {
        for (std::size_t j = 0; j < table.labels_b.size(); ++j) {
            EXPECT_EQ(table.counts[i * table.labels_b.size() + j], pairs[table.labels_a[i] * 256 + table.labels_b[j]]);
        }
    }

    std::uint8_t identity[256];
    for (unsigned v = 0; v < 256; ++v) identity[v] = static_cast<std::uint8_t>(v);
    const tarnelis::Window window{height / 3, width / 4, height, width - width / 5};
    std::vector<std::uint8_t> cut(window.height() * window.width());
    tarnelis::decode_window(ia.payload(), ia.payload_size(), ia.header, window, identity, cut.data());
    for (std::uint64_t r = 0; r < window.height(); ++r) {
        for (std::uint64_t c = 0; c < window.width(); ++c) {
            ASSERT_EQ(cut[r * window.width() + c], a[(window.row0 + r) * width + window.col0 + c]);
        }
    }
}

// Rows of up to 65536 columns are kept as bytes, wider ones as pieces.
INSTANTIATE_TEST_SUITE_P(ByteRowsAndPieces, QueriesOnShapes,
                         ::testing::Values(std::make_pair(40u, 33u), std::make_pair(1u, 500u), std::make_pair(300u, 1u),
                                           std::make_pair(5u, 70001u)));

// Masks whose rows repeat in stretches of `repeat_a` and `repeat_b` rows:
// the rows repeating the row above, which the walks pass many at a time,
// run for more rows than one peek sees (a narrow mask's run counts take
// two bits), out of step between the masks, and up to the last row.
struct RepeatedRows {
    std::uint64_t height, width, repeat_a, repeat_b;
};

void PrintTo(const RepeatedRows& shape, std::ostream* out) {
    *out << shape.height << " x " << shape.width << ", rows repeating " << shape.repeat_a << " and " << shape.repeat_b
         << " times";
}

class QueriesOnRepeatedRows : public ::testing::TestWithParam<RepeatedRows> {};

TEST_P(QueriesOnRepeatedRows, RegionsAndOverlapEqualThePixels) {
    const RepeatedRows shape = GetParam();
    const auto repeated = [&](std::uint64_t repeat, unsigned seed) {
        const std::uint64_t distinct = (shape.height + repeat - 1) / repeat;
        const std::vector<std::uint8_t> rows = blocks(distinct, shape.width, seed);
        std::vector<std::uint8_t> pixels(shape.height * shape.width);
        for (std::uint64_t r = 0; r < shape.height; ++r) {
            std::copy_n(rows.begin() + static_cast<std::ptrdiff_t>(r / repeat * shape.width), shape.width,
                        pixels.begin() + static_cast<std::ptrdiff_t>(r * shape.width));
        }
        return pixels;
    };
    const std::vector<std::uint8_t> a = repeated(shape.repeat_a, 3), b = repeated(shape.repeat_b, 4);
    const Image ia = encoded(a, shape.height, shape.width), ib = encoded(b, shape.height, shape.width);

    const tarnelis::RegionStats stats = tarnelis::measure_regions(ia.payload(), ia.payload_size(), ia.header);
    std::uint64_t area[256] = {};
    for (std::uint8_t v : a) ++area[v];
    for (std::size_t k = 0; k < stats.labels.size(); ++k) EXPECT_EQ(stats.area[k], area[stats.labels[k]]);

    for (const bool a_first : {true, false}) {
        const Image& first = a_first ? ia : ib;
        const Image& second = a_first ? ib : ia;
        const tarnelis::OverlapTable table = tarnelis::measure_overlap(
            {first.payload(), first.payload_size(), first.header},
            {second.payload(), second.payload_size(), second.header}, tarnelis::no_pixel_limit);
        std::vector<std::uint64_t> pairs(256 * 256, 0);
        for (std::size_t i = 0; i < a.size(); ++i) ++pairs[a_first ? a[i] * 256 + b[i] : b[i] * 256 + a[i]];
        std::uint64_t total = 0;
        for (std::size_t i = 0; i < table.labels_a.size(); ++i) {
            for (std::size_t j = 0; j < table.labels_b.size(); ++j) {
                const std::uint64_t count = table.counts[i * table.labels_b.size() + j];
                EXPECT_EQ(count, pairs[table.labels_a[i] * 256 + table.labels_b[j]]);
                total += count;
            }
        }
        EXPECT_EQ(total, a.size());
    }
}

INSTANTIATE_TEST_SUITE_P(Stretches, QueriesOnRepeatedRows,
                         ::testing::Values(RepeatedRows{500, 3, 100, 37}, RepeatedRows{300, 9, 64, 1},
                                           RepeatedRows{200, 40, 7, 3}, RepeatedRows{130, 600, 129, 13},
                                           RepeatedRows{90, 5, 90, 29}, RepeatedRows{64, 70001, 20, 6}));

TEST(CocoText, CountsSurviveTheTextForm) {
    const std::vector<std::vector<std::uint64_t>> cases = {
        {12}, {0, 3, 9}, {5, 1, 1, 1, 4}, {0, 1, 200000, 31, 2, 1000000}, {7, 100, 3, 100, 2}};
    for (const auto& counts : cases) {
        const std::string text = tarnelis::coco_string(counts);
        EXPECT_EQ(tarnelis::coco_counts_from_string(text.data(), text.size()), counts) << text;
    }
}

// Texts written by CocoTextWriter as they are counted equal the text of the
// whole list, and the counts of a mask's columns come out for every wanted
// value at once.
TEST(CocoText, CountsOfEveryValueInColumnOrder) {
    // Columns of [[0, 2, 2], [0, 2, 0]]: 0 0 | 2 2 | 2 0.
    const std::vector<std::uint8_t> pixels = {0, 2, 2, 0, 2, 0};
    bool wanted[256] = {};
    wanted[0] = wanted[2] = wanted[9] = true;
    std::string texts[256];
    tarnelis::coco_texts(pixels.data(), 2, 3, wanted, texts);
    EXPECT_EQ(tarnelis::coco_counts_from_string(texts[2].data(), texts[2].size()),
              (std::vector<std::uint64_t>{2, 3, 1}));
    EXPECT_EQ(tarnelis::coco_counts_from_string(texts[0].data(), texts[0].size()),
              (std::vector<std::uint64_t>{0, 2, 3, 1}));
    EXPECT_EQ(texts[9], tarnelis::coco_string({6}));
    EXPECT_TRUE(texts[1].empty());
}

// One column of 2^20 rows alternating: the block of columns turned into rows
// is as wide as the mask, not 64 columns.
TEST(CocoText, ATallColumnOfStripes) {
    const std::uint64_t height = 1 << 20;
    std::vector<std::uint8_t> pixels(height);
    for (std::uint64_t r = 0; r < height; ++r) pixels[r] = r % 2;
    bool wanted[256] = {};
    wanted[1] = true;
    std::string texts[256];
    tarnelis::coco_texts(pixels.data(), height, 1, wanted, texts);
    const std::vector<std::uint64_t> counts = tarnelis::coco_counts_from_string(texts[1].data(), texts[1].size());
    ASSERT_EQ(counts.size(), height);
    EXPECT_EQ(std::count(counts.begin(), counts.end(), 1u), static_cast<std::ptrdiff_t>(height));
}

// Layers of RLEs: later ones on top, 0 where none is, however many RLEs
// cover a pixel; counts that do not fill the size are refused before any
// painting.
TEST(CocoLayers, LaterRlesPaintOverEarlierOnes) {
    const std::string everything = tarnelis::coco_string({0, 6});
    const std::vector<std::uint64_t> middle = {2, 2, 2};
    const std::string first_two = tarnelis::coco_string({0, 2, 4});
    std::vector<tarnelis::CocoCounts> rles(3);
    rles[0].text = everything.data();
    rles[0].text_size = everything.size();
    rles[1].counts = middle.data();
    rles[1].count_size = middle.size();
    rles[2].text = first_two.data();
    rles[2].text_size = first_two.size();
    const std::uint8_t labels[] = {1, 2, 3};
    tarnelis::check_coco_totals(rles, 6);
    std::vector<std::uint8_t> area(6, 0);
    tarnelis::paint_coco_layers(rles, labels, area.data(), 6);
    EXPECT_EQ(area, (std::vector<std::uint8_t>{3, 3, 2, 2, 1, 1}));

    std::vector<tarnelis::CocoCounts> none(1);
    none[0].counts = middle.data();
    none[0].count_size = 2;  // 2 zeros, 2 ones: 4 of 6 pixels
    std::vector<std::uint8_t> blank(6, 0);
    tarnelis::paint_coco_layers({}, labels, blank.data(), 6);
    EXPECT_EQ(blank, std::vector<std::uint8_t>(6, 0));
    EXPECT_EQ(tarnelis_test::invalid_argument_message([&] { tarnelis::check_coco_totals(none, 6); }),
              "COCO counts of RLE 0 add up to fewer pixels than the size holds");
    EXPECT_EQ(tarnelis_test::invalid_argument_message([&] { tarnelis::check_coco_totals(rles, 5); }),
              "COCO counts of RLE 0 add up to more pixels than the size holds");
}

TEST(CocoText, MalformedTextIsRefused) {
    for (const std::string& text : {std::string("6~"), std::string("6 "), std::string("0o")}) {
        EXPECT_THROW(tarnelis::coco_counts_from_string(text.data(), text.size()), std::invalid_argument) << text;
    }
}

}  // namespace

namespace {

using tarnelis_test::alternating_row_then_single_changes;
using tarnelis_test::flipping_rows;

Image parsed(std::vector<std::uint8_t> bytes) {
    Image image;
    image.bytes = std::move(bytes);
    image.header = tarnelis::header_from_bytes(image.bytes.data());
    return image;
}

// Images whose rows are wider than the byte rows, or whose pixels far
// outnumber their bytes: the queries keep pieces and still count exactly.
// (Painting every changed row whole cost rows x pieces: seconds to minutes
// on these.)
TEST(QueriesOnHostileRows, RegionsOfAWideRowChangedOnePixelPerRow) {
    const std::uint32_t height = 8000, width = 1u << 20;
    const Image image = parsed(alternating_row_then_single_changes(height, width));
    const tarnelis::RegionStats stats = tarnelis::measure_regions(image.payload(), image.payload_size(), image.header);
    // Column 0 holds 0 on the even rows, every other column its own parity.
    const std::uint64_t zeros = (height + 1) / 2 + std::uint64_t{height} * (width / 2 - 1);
    ASSERT_EQ(stats.labels, (std::vector<std::uint8_t>{0, 1}));
    EXPECT_EQ(stats.area, (std::vector<std::uint64_t>{zeros, std::uint64_t{height} * width - zeros}));
    EXPECT_EQ(stats.bbox, (std::vector<std::int64_t>{0, 0, height, width - 1, 0, 0, height, width}));
}

TEST(QueriesOnHostileRows, RegionsOfATallMaskFlippingEveryRow) {
    const std::uint32_t height = 100000, width = 1u << 16;
    const Image image = parsed(flipping_rows(height, width));
    const tarnelis::RegionStats stats = tarnelis::measure_regions(image.payload(), image.payload_size(), image.header);
    ASSERT_EQ(stats.labels, (std::vector<std::uint8_t>{0, 1}));
    EXPECT_EQ(stats.area,
              (std::vector<std::uint64_t>{std::uint64_t{height / 2} * width, std::uint64_t{height / 2} * width}));
    EXPECT_EQ(stats.centroid[0], (height - 2) / 2.0);  // rows 0, 2, ..., height - 2
}

TEST(QueriesOnHostileRows, TheLastRowOfAWideFlippingMaskIsCroppedAlone) {
    const std::uint32_t height = 400, width = 1u << 24;
    const Image image = parsed(flipping_rows(height, width));
    std::uint8_t identity[256];
    for (unsigned v = 0; v < 256; ++v) identity[v] = static_cast<std::uint8_t>(v);
    const tarnelis::Window window{height - 1, 0, height, width};
    std::vector<std::uint8_t> cut(width, 7);
    tarnelis::decode_window(image.payload(), image.payload_size(), image.header, window, identity, cut.data());
    EXPECT_EQ(std::count(cut.begin(), cut.end(), 1), width);  // row 399 is odd
}

// a flips every row over b's row of one-pixel pieces: each change of a
// crosses every piece of b, so comparing them costs the pixels, and past
// the limit the comparison stops and refuses them, once both are checked.
TEST(QueriesOnHostileRows, OverlapPastThePixelLimitStopsWhenItWouldCostMore) {
    const std::uint32_t height = 2000, width = 1u << 12;
    const Image a = parsed(flipping_rows(height, width));
    const Image b = parsed(alternating_row_then_single_changes(height, width));
    const tarnelis::EncodedImage ia{a.payload(), a.payload_size(), a.header};
    const tarnelis::EncodedImage ib{b.payload(), b.payload_size(), b.header};
    const tarnelis::OverlapTable table = tarnelis::measure_overlap(ia, ib, tarnelis::no_pixel_limit);
    std::uint64_t total = 0;
    for (std::uint64_t count : table.counts) total += count;
    EXPECT_EQ(total, std::uint64_t{height} * width);
    // Row r of a is r % 2; b's column c is c % 2 but for column 0, r % 2.
    // Pairs of one parity: column 0 always; among columns 1 .. width - 1,
    // width / 2 - 1 even ones on the even rows and width / 2 odd ones on the odd rows.
    const std::uint64_t same_parity = height + std::uint64_t{height / 2} * (width / 2 - 1 + width / 2);
    EXPECT_EQ(table.counts[0] + table.counts[3], same_parity);
    EXPECT_EQ(tarnelis_test::codec_error_of([&] { tarnelis::measure_overlap(ia, ib, 1u << 16); }),
              tarnelis::Error::costly_comparison);
    // The same images with themselves merge as they change: within any limit.
    EXPECT_NO_THROW(tarnelis::measure_overlap(ib, ib, 1u << 16));
    // An invalid image past the limit is refused as invalid, not as a bomb.
    Image cut = b;
    cut.bytes.resize(cut.bytes.size() - 8);
    const tarnelis::EncodedImage icut{cut.payload(), cut.payload_size(), cut.header};
    EXPECT_EQ(tarnelis_test::codec_error_of([&] { tarnelis::measure_overlap(ia, icut, 1u << 16); }),
              tarnelis::Error::truncated);
}

}  // namespace
