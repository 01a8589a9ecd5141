// The rows the queries keep, as bytes or, where painting bytes would cost
// too much, as pieces: against a row kept column by column, and the work
// painting pieces costs, counted in the stretches it hands out.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <tuple>
#include <vector>

#include "byte_row.hpp"
#include "piece_tree.hpp"

namespace {

using Stretch = std::tuple<std::uint32_t, std::uint64_t, std::uint64_t>;  // key, first column, end

// The maximal stretches of equal keys of `keys` within [from, to).
std::vector<Stretch> stretches_of(const std::vector<std::uint32_t>& keys, std::uint64_t from, std::uint64_t to) {
    std::vector<Stretch> out;
    for (std::uint64_t a = from; a < to;) {
        std::uint64_t b = a + 1;
        while (b < to && keys[b] == keys[a]) ++b;
        out.emplace_back(keys[a], a, b);
        a = b;
    }
    return out;
}

template <typename Painter>
std::vector<Stretch> stretches_of(const Painter& row, std::uint64_t from, std::uint64_t to) {
    std::vector<Stretch> out;
    row.visit(from, to, [&](std::uint32_t key, std::uint64_t a, std::uint64_t b) { out.emplace_back(key, a, b); });
    return out;
}

// The two kinds of row the queries keep, each with what paints it.
template <typename Row>
struct KeptRow {
    explicit KeptRow(std::uint64_t width) : row(width) {}
    Row& painter() { return row; }
    Row row;
};
template <typename Key>
struct KeptRow<tarnelis::ByteRow<Key>> {
    explicit KeptRow(std::uint64_t width) : row(width) {}
    tarnelis::ByteRowPainter<Key> painter() { return row.painter(); }
    tarnelis::ByteRow<Key> row;
};

template <typename Row>
class PaintedRow : public ::testing::Test {};
using RowKinds =
    ::testing::Types<tarnelis::PieceTree, tarnelis::ByteRow<std::uint8_t>, tarnelis::ByteRow<std::uint16_t>>;
TYPED_TEST_SUITE(PaintedRow, RowKinds);

// Random changes, painted with one key each or with a key per stretch
// under them (as the overlap of two masks does), give the row that painting
// every column gives, and hand out exactly its stretches. Half the changes
// are short (the byte rows take those a word or two at a time), at every
// offset from the keys around them.
TYPED_TEST(PaintedRow, PaintingEqualsPaintingEveryColumn) {
    for (unsigned seed = 0; seed < 40; ++seed) {
        std::mt19937 random(seed);
        const std::uint64_t width = 1 + random() % 300;
        std::vector<std::uint32_t> keys(width);
        KeptRow<TypeParam> kept(width);
        auto&& row = kept.painter();
        for (std::uint64_t a = 0; a < width;) {
            const std::uint64_t b = std::min<std::uint64_t>(width, a + 1 + random() % 5);
            const std::uint32_t key = random() % 4;
            for (std::uint64_t c = a; c < b; ++c) keys[c] = key;
            row.set(a, b, key);
            a = b;
        }
        ASSERT_EQ(stretches_of(row, 0, width), stretches_of(keys, 0, width)) << "seed " << seed;
        for (int r = 0; r < 60; ++r) {
            row.begin_paint();
            std::uint64_t column = 0;
            const bool one_key = random() % 2 == 0;
            while (column < width && random() % 3 != 0) {
                const std::uint64_t start = column + random() % (width - column);
                const std::uint64_t longest =
                    random() % 2 == 0 ? std::min<std::uint64_t>(width - start, 20) : width - start;
                const std::uint64_t end = start + 1 + random() % longest;
                const std::uint32_t key = random() % 4;
                std::vector<Stretch> handed;
                const auto new_key = [&](std::uint32_t old) { return one_key ? key : (old + key) % 5; };
                if (one_key && random() % 2 == 0) {
                    row.repaint(start, end, key, [&](std::uint32_t old, std::uint64_t a, std::uint64_t b) {
                        handed.emplace_back(old, a, b);
                    });
                } else {
                    row.paint(start, end, [&](std::uint32_t old, std::uint64_t a, std::uint64_t b) {
                        handed.emplace_back(old, a, b);
                        return new_key(old);
                    });
                }
                ASSERT_EQ(handed, stretches_of(keys, start, end)) << "seed " << seed;
                for (const auto& [old, a, b] : handed) {
                    for (std::uint64_t c = a; c < b; ++c) keys[c] = new_key(old);
                }
                column = end;
            }
            row.end_paint();
            ASSERT_EQ(stretches_of(row, 0, width), stretches_of(keys, 0, width)) << "seed " << seed;
            const std::uint64_t from = random() % width;
            ASSERT_EQ(stretches_of(row, from, width), stretches_of(keys, from, width)) << "seed " << seed;
        }
    }
}

// Changes that paint one key merge what they cover: a row of a million
// pieces, then changes over all of it, hands out each piece about once and
// ends as few pieces as the changes left.
TEST(PieceTree, OneKeyChangesCostTheirRunsNotTheRowsPieces) {
    const std::uint64_t width = 1 << 20;
    tarnelis::PieceTree row(width);
    for (std::uint64_t c = 0; c < width; ++c) row.set(c, c + 1, c % 2);
    EXPECT_EQ(row.size(), width);
    std::uint64_t handed = 0;
    std::mt19937 random(7);
    const int changes = 20000;
    for (int k = 0; k < changes; ++k) {
        row.begin_paint();
        const std::uint64_t start = random() % width;
        const std::uint64_t end = start + 1 + random() % (width - start);
        row.paint(start, end, [&](std::uint32_t, std::uint64_t, std::uint64_t) {
            ++handed;
            return static_cast<std::uint32_t>(k % 3);
        });
        row.end_paint();
    }
    // Each change makes at most three pieces; each piece is handed out once
    // before it merges away, or once more by the change that ends it.
    EXPECT_LE(handed, width + 3 * static_cast<std::uint64_t>(changes));
    EXPECT_LE(row.size(), 1 + 2 * static_cast<std::size_t>(changes));
}

TEST(PieceTree, AChangeOverTheWholeRowLeavesOnePiece) {
    tarnelis::PieceTree row(10);
    for (std::uint64_t c = 0; c < 10; ++c) row.set(c, c + 1, static_cast<std::uint32_t>(c));
    row.begin_paint();
    row.paint(0, 10, [](std::uint32_t, std::uint64_t, std::uint64_t) { return 5u; });
    row.end_paint();
    EXPECT_EQ(row.size(), 1u);
    EXPECT_EQ(stretches_of(row, 0, 10), (std::vector<Stretch>{{5u, 0, 10}}));
}

}  // namespace
