// Random masks of many shapes and textures: encode_mask must write exactly
// what the pixel-by-pixel reference writer writes, in 20 + 8k bytes, and
// decode_mask must give the mask back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "reference_codec.hpp"
#include "test_support.hpp"

namespace {

using tarnelis_test::Bytes;
using tarnelis_test::Mask;

class MaskGenerator {
public:
    explicit MaskGenerator(std::uint32_t seed) : random_(seed) {}

    Mask next() {
        Mask mask;
        pick_shape(mask);
        pick_palette();
        mean_run_ = pick({1, 1, 2, 4, 16, 100, 100000});

        // Per-row odds, in percent, of: copy the row above, shift it, edit a
        // few stretches of it; otherwise draw a fresh row.
        const int style = uniform(0, 3);
        const int copy = style == 0 ? 0 : uniform(0, 60);
        const int shift = style == 1 ? uniform(30, 90) : uniform(0, 20);
        const int edit = style == 2 ? uniform(30, 90) : uniform(0, 40);

        const auto width = static_cast<std::size_t>(mask.width);
        mask.pixels.resize(static_cast<std::size_t>(mask.height) * width);
        fresh_row(mask.pixels.data(), width);
        for (std::int64_t r = 1; r < mask.height; ++r) {
            std::uint8_t* const row = mask.pixels.data() + static_cast<std::size_t>(r) * width;
            const std::uint8_t* const above = row - width;
            const int roll = uniform(0, 99);
            if (roll < copy) {
                std::copy(above, above + width, row);
            } else if (roll < copy + shift) {
                shifted_row(row, above, width);
            } else if (roll < copy + shift + edit) {
                std::copy(above, above + width, row);
                const int edits = uniform(1, 4);
                for (int e = 0; e < edits; ++e) {
                    const std::size_t start = static_cast<std::size_t>(uniform(0, static_cast<int>(width) - 1));
                    const std::size_t length =
                        std::min<std::size_t>(width - start, 1 + uniform(0, mean_run_ > 50 ? 50 : mean_run_ * 2));
                    std::fill(row + start, row + start + length, color());
                }
            } else {
                fresh_row(row, width);
            }
        }
        // Half of the masks with the full palette and room for it hold every
        // value: a stretch of 256 pixels gets a shuffled 0 .. 255.
        if (palette_.size() == 256 && mask.pixels.size() >= 256 && uniform(0, 1) == 1) {
            const auto start = static_cast<std::size_t>(uniform(0, static_cast<int>(mask.pixels.size()) - 256));
            std::copy(palette_.begin(), palette_.end(), mask.pixels.begin() + static_cast<std::ptrdiff_t>(start));
        }
        return mask;
    }

private:
    int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(random_); }

    int pick(std::initializer_list<int> options) {
        return *(options.begin() + uniform(0, static_cast<int>(options.size()) - 1));
    }

    void pick_shape(Mask& mask) {
        const int kind = uniform(0, 39);
        if (kind < 20) {  // small
            mask.height = uniform(1, 16);
            mask.width = uniform(1, 16);
        } else if (kind < 32) {  // medium
            mask.height = uniform(1, 64);
            mask.width = uniform(1, 64);
        } else if (kind < 36) {  // a single row or column
            mask.height = 1;
            mask.width = uniform(1, 400);
            if (kind >= 34) std::swap(mask.height, mask.width);
        } else if (kind < 39) {  // large
            mask.height = uniform(40, 160);
            mask.width = uniform(40, 160);
        } else {  // a few hundred a side
            mask.height = uniform(160, 300);
            mask.width = uniform(160, 300);
        }
    }

    void pick_palette() {
        const int size = pick({1, 2, 3, 5, 16, 100, 256});
        std::vector<std::uint8_t> all(256);
        for (int v = 0; v < 256; ++v) all[v] = static_cast<std::uint8_t>(v);
        std::shuffle(all.begin(), all.end(), random_);
        palette_.assign(all.begin(), all.begin() + size);
    }

    std::uint8_t color() {
        return palette_[static_cast<std::size_t>(uniform(0, static_cast<int>(palette_.size()) - 1))];
    }

    // Runs whose lengths average about mean_run_.
    void fresh_row(std::uint8_t* row, std::size_t width) {
        std::uint8_t value = color();
        for (std::size_t j = 0; j < width; ++j) {
            if (uniform(1, mean_run_) == 1) value = color();
            row[j] = value;
        }
    }

    // The row above moved by 1 to 3 columns either way; the uncovered end
    // repeats the edge pixel or takes a new value.
    void shifted_row(std::uint8_t* row, const std::uint8_t* above, std::size_t width) {
        const int by = pick({-3, -2, -1, 1, 2, 3});
        const bool new_fill = uniform(0, 1) == 1;
        const std::uint8_t fill = color();
        for (std::size_t j = 0; j < width; ++j) {
            const auto from = static_cast<std::int64_t>(j) - by;
            if (from >= 0 && from < static_cast<std::int64_t>(width)) {
                row[j] = above[from];
            } else {
                row[j] = new_fill ? fill : above[from < 0 ? 0 : width - 1];
            }
        }
    }

    std::mt19937 random_;
    std::vector<std::uint8_t> palette_;
    int mean_run_ = 1;
};

TEST(RoundTrip, RandomMasksMatchTheReferenceWriterAndDecodeBack) {
    MaskGenerator generator(20240607);
    int single_symbol = 0, full_table = 0, wide_counts = 0, many_runs = 0, multi_row = 0;
    for (int i = 0; i < 3000; ++i) {
        const Mask mask = generator.next();
        SCOPED_TRACE("mask " + std::to_string(i) + ", " + tarnelis_test::describe(mask));

        const Bytes encoded = tarnelis_test::encode(mask);
        ASSERT_GE(encoded.size(), 28u);
        ASSERT_EQ((encoded.size() - 20) % 8, 0u);

        const Bytes expected = reference::encode(mask);
        if (encoded != expected) {
            std::size_t at = 0;
            while (at < std::min(encoded.size(), expected.size()) && encoded[at] == expected[at]) ++at;
            FAIL() << "encoder output differs from the reference at byte " << at << " (sizes " << encoded.size()
                   << " and " << expected.size() << ")";
        }
        ASSERT_EQ(tarnelis_test::decode(encoded), mask.pixels);

        single_symbol += encoded[5] == 0;
        full_table += encoded[8] == 0 && encoded[9] == 1;  // 256 symbols
        wide_counts += encoded[6] >= 9;
        many_runs += encoded[7] >= 7;
        multi_row += mask.height > 1;
    }
    // The generator must keep producing the textures this test is meant to cover.
    EXPECT_GT(single_symbol, 250);
    EXPECT_GT(full_table, 50);
    EXPECT_GT(wide_counts, 35);
    EXPECT_GT(many_runs, 80);
    EXPECT_GT(multi_row, 2000);
}

}  // namespace

namespace {

// Masks of several megabytes, with narrow and odd widths, decode exactly
// into an output that may start at any address.
TEST(RoundTrip, LargeMasksDecodeExactlyAtAnyOutputAlignment) {
    std::mt19937 random(20261215);
    struct Shape {
        std::int64_t height, width;
    };
    for (const Shape shape : {Shape{2048, 2100}, Shape{1100, 4097}, Shape{70000, 64}}) {
        const auto width = static_cast<std::size_t>(shape.width);
        const auto pixels = static_cast<std::size_t>(shape.height) * width;
        std::vector<std::uint8_t> mask(pixels);
        // A label map of vertical bands that shift now and then, with a few
        // isolated changed pixels.
        for (std::size_t c = 0; c < width; ++c) mask[c] = static_cast<std::uint8_t>(c / 37 % 11);
        for (std::size_t r = 1; r < static_cast<std::size_t>(shape.height); ++r) {
            std::uint8_t* const row = mask.data() + r * width;
            std::copy(row - width, row, row);
            if (random() % 8 == 0) {
                const std::size_t start = random() % width;
                const std::size_t length = std::min<std::size_t>(width - start, 1 + random() % 300);
                std::fill(row + start, row + start + length, static_cast<std::uint8_t>(random() % 200));
            }
        }
        const std::vector<std::uint8_t> image = tarnelis::encode_mask(mask.data(), {shape.height, shape.width});
        const tarnelis::Header header = tarnelis::header_from_bytes(image.data());
        const std::uint8_t* const payload = image.data() + tarnelis::header_size;
        const std::uint64_t payload_size = image.size() - tarnelis::header_size;
        for (const std::size_t offset : {0u, 1u, 7u, 15u}) {
            constexpr std::uint8_t guard = 0xA5;
            std::vector<std::uint8_t> block(offset + pixels + 64, guard);
            tarnelis::decode_mask(payload, payload_size, header, block.data() + offset);
            EXPECT_TRUE(std::equal(mask.begin(), mask.end(), block.begin() + static_cast<std::ptrdiff_t>(offset)))
                << shape.height << " x " << shape.width << " at offset " << offset;
            EXPECT_TRUE(std::all_of(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(offset),
                                    [](std::uint8_t b) { return b == guard; }));
            EXPECT_TRUE(std::all_of(block.end() - 64, block.end(), [](std::uint8_t b) { return b == guard; }));
        }
    }
}

}  // namespace

namespace {

// Rows that repeat the row above but for one or two short runs (a row
// copied whole, then its runs written over the copy), with runs of every
// length from 1 to 40 pixels at every place in the row, the last row's at
// its very end: each run changes exactly its own pixels, in the output area
// only, and the bytes after it keep the row above's values.
TEST(RoundTrip, ShortRunsOverACopiedRowChangeOnlyTheirPixels) {
    std::mt19937 random(20261216);
    for (const std::int64_t width : {65, 66, 80, 129, 700}) {
        for (std::int64_t length = 1; length <= 40; ++length) {
            Mask mask;
            mask.height = 48;
            mask.width = width;
            mask.pixels.resize(static_cast<std::size_t>(mask.height * width));
            // Row 0: a different value every few columns, so a run that wrote
            // past its end would show.
            for (std::int64_t c = 0; c < width; ++c) mask.pixels[static_cast<std::size_t>(c)] = 10 + c * 7 % 5;
            for (std::int64_t r = 1; r < mask.height; ++r) {
                std::uint8_t* const row = mask.pixels.data() + r * width;
                std::copy(row - width, row, row);
                const std::int64_t runs = 1 + r % 2;
                for (std::int64_t k = 0; k < runs; ++k) {
                    // The last row's run ends at the last pixel of the mask.
                    const std::int64_t start = r + 1 == mask.height && k == 0
                                                   ? width - length
                                                   : static_cast<std::int64_t>(random() % (width - length + 1));
                    std::fill(row + start, row + start + length, static_cast<std::uint8_t>(20 + (r + k) % 3));
                }
            }
            SCOPED_TRACE("width " + std::to_string(width) + ", runs of " + std::to_string(length));
            ASSERT_EQ(tarnelis_test::decode(tarnelis_test::encode(mask)), mask.pixels);
        }
    }
}

}  // namespace

namespace {

// Rows that change after a stretch of rows repeating the row above, which
// the decoder copies from the last row that had runs: for each width, runs
// written over a copy (few runs: short and long, one-pixel noise) and rows
// written front to back (many runs, gaps copied), each after 0 to 3
// repeated rows, the mask's last rows reaching the end of the output area.
TEST(RoundTrip, RowsAfterRepeatedRowsDecodeFromTheLastChangedRow) {
    std::mt19937 random(20270103);
    for (const std::int64_t width : {1, 2, 17, 31, 33, 100, 767, 768, 1000}) {
        enum Change { few_runs, long_runs, noise, many_runs };
        for (const Change change : {few_runs, long_runs, noise, many_runs}) {
            Mask mask;
            mask.height = 40;
            mask.width = width;
            const auto w = static_cast<std::size_t>(width);
            mask.pixels.resize(static_cast<std::size_t>(mask.height) * w);
            for (std::size_t c = 0; c < w; ++c) mask.pixels[c] = static_cast<std::uint8_t>(c / 5 % 7);
            std::int64_t repeats = 0;
            for (std::int64_t r = 1; r < mask.height; ++r) {
                std::uint8_t* const row = mask.pixels.data() + static_cast<std::size_t>(r) * w;
                std::copy(row - w, row, row);
                if (repeats < r % 4) {  // 0, 1, 2 or 3 repeated rows before each change
                    ++repeats;
                    continue;
                }
                repeats = 0;
                const auto value = [&] { return static_cast<std::uint8_t>(random() % 9); };
                switch (change) {
                    case few_runs:
                        for (int k = 0; k < 2; ++k) {
                            const std::size_t start = random() % w;
                            std::fill(row + start, row + std::min(w, start + 1 + random() % 20), value());
                        }
                        break;
                    case long_runs: {
                        const std::size_t start = random() % w;
                        std::fill(row + start, row + std::min(w, start + 30 + random() % 200), value());
                        break;
                    }
                    case noise:
                        for (std::size_t c = random() % 3; c < w; c += 3) row[c] = value();
                        break;
                    case many_runs:
                        for (std::size_t c = 0; c < w; c += 1 + random() % 40) {
                            std::fill(row + c, row + std::min(w, c + 1 + random() % 3), value());
                        }
                        break;
                }
            }
            SCOPED_TRACE("width " + std::to_string(width) + ", change " + std::to_string(change));
            ASSERT_EQ(tarnelis_test::decode(tarnelis_test::encode(mask)), mask.pixels);
        }
    }
}

}  // namespace
