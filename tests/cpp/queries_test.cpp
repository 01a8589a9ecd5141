// The queries of the codec against the decoded pixels, on masks whose rows
// are kept as bytes and on rows wide enough to be kept as pieces, and the
// COCO count text in both directions.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "coco_rle.hpp"
#include "decoder.hpp"
#include "encoder.hpp"
#include "format.hpp"
#include "queries.hpp"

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
        const std::uint64_t r1 = std::min(height, r0 + 1 + random() % 9), c1 = std::min(width, c0 + 1 + random() % (width / 3 + 1));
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

    const tarnelis::OverlapTable table = tarnelis::measure_overlap({ia.payload(), ia.payload_size(), ia.header},
                                                                   {ib.payload(), ib.payload_size(), ib.header});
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
                         ::testing::Values(std::make_pair(40u, 33u), std::make_pair(1u, 500u),
                                           std::make_pair(300u, 1u), std::make_pair(5u, 70001u)));

TEST(CocoText, CountsSurviveTheTextForm) {
    const std::vector<std::vector<std::uint64_t>> cases = {
        {12}, {0, 3, 9}, {5, 1, 1, 1, 4}, {0, 1, 200000, 31, 2, 1000000}, {7, 100, 3, 100, 2}};
    for (const auto& counts : cases) {
        const std::string text = tarnelis::coco_string(counts);
        EXPECT_EQ(tarnelis::coco_counts_from_string(text.data(), text.size()), counts) << text;
    }
}

TEST(CocoText, MalformedTextIsRefused) {
    for (const std::string& text : {std::string("6~"), std::string("6 "), std::string("0o")}) {
        EXPECT_THROW(tarnelis::coco_counts_from_string(text.data(), text.size()), std::invalid_argument) << text;
    }
}

}  // namespace
