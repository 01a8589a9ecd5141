// One row of a mask as one key per column (a value, or a pair of values of
// two masks), for rows of at most max_byte_row_width columns. A changed run
// is painted over the columns it covers, so a row costs what its changed
// runs cover and a row that repeats the row above costs nothing; where that
// could cost more than the budget below, rows are kept as pieces
// (piece_tree.hpp), whose cost follows the runs. The same interface as
// PieceTree.
#pragma once

#include <cstdint>
#include <vector>

#include "builtins.hpp"
#include "byte_order.hpp"
#include "run_walker.hpp"
#include "scan.hpp"

namespace tarnelis {

// Rows up to this width may be kept column by column.
inline constexpr std::uint64_t max_byte_row_width = std::uint64_t{1} << 16;

// Painting changes column by column costs the pixels they cover, which a
// payload of a few bytes per row can make as many as the mask has. A walk
// paints bytes only while that work stays within this budget: a fixed
// allowance, or a multiple of the payload's size, so that the work a row of
// bytes can cost is bounded by the input. Past it, rows are kept as pieces,
// whose cost follows the runs.
inline std::uint64_t byte_painting_budget(std::uint64_t payload_size) noexcept {
    constexpr std::uint64_t allowance = std::uint64_t{1} << 24;
    constexpr std::uint64_t per_payload_byte = 1024;
    const std::uint64_t scaled =
        payload_size > UINT64_MAX / per_payload_byte ? UINT64_MAX : payload_size * per_payload_byte;
    return scaled > allowance ? scaled : allowance;
}

// Whether a walk over every row of a mask of this height and width may keep
// its row as bytes: narrow enough, and height x width within the budget.
inline bool rows_as_bytes(std::uint64_t height, std::uint64_t width, std::uint64_t payload_size) noexcept {
    return width <= max_byte_row_width && height * width <= byte_painting_budget(payload_size);
}

template <typename Key>
class ByteRow {
public:
    explicit ByteRow(std::uint64_t width) : keys_(static_cast<std::size_t>(width)) {}

    // Row 0: its runs arrive left to right and cover the row.
    void set(std::uint64_t start, std::uint64_t end, std::uint32_t key) { fill(start, end, static_cast<Key>(key)); }

    // As PieceTree: on_stretch(old_key, a, b) for every stretch of one old
    // key under the change [start, end), returning the new key.
    void begin_paint() {}
    void end_paint() {}

    template <typename OnStretch>
    TARNELIS_ALWAYS_INLINE void paint(std::uint64_t start, std::uint64_t end, OnStretch&& on_stretch) {
        for (std::uint64_t a = start; a < end;) {
            const Key old = keys_[a];
            const std::uint64_t b = stretch_end(a, end);
            fill(a, b, static_cast<Key>(on_stretch(old, a, b)));
            a = b;
        }
    }

    // As PieceTree::visit: on_stretch(key, a, b) for the stretches within [from, to).
    template <typename OnStretch>
    void visit(std::uint64_t from, std::uint64_t to, OnStretch&& on_stretch) const {
        for (std::uint64_t a = from; a < to;) {
            const std::uint64_t b = stretch_end(a, to);
            on_stretch(keys_[a], a, b);
            a = b;
        }
    }

private:
    // The end of the stretch of column a's key, at most `limit`.
    std::uint64_t stretch_end(std::uint64_t a, std::uint64_t limit) const {
        const Key* const k = keys_.data();
        if constexpr (sizeof(Key) == 1) {
            return a + 1 + run_end(k + a + 1, static_cast<std::size_t>(limit - a - 1), k[a]);
        } else if constexpr (sizeof(Key) == 2) {
            // Pairs of labels of two maps: as long as the runs of the maps.
            if (a + 1 >= limit || k[a + 1] != k[a]) return a + 1;
            return a + 2 + run_end16(k + a + 2, static_cast<std::size_t>(limit - a - 2), k[a]);
        } else {
            std::uint64_t b = a + 1;
            while (b < limit && k[b] == k[a]) ++b;
            return b;
        }
    }

    void fill(std::uint64_t a, std::uint64_t b, Key key) {
        Key* const k = keys_.data();
        const std::uint64_t n = b - a;
        if constexpr (sizeof(Key) == 1) {
            // Changed runs of label maps are a few columns: stored in place
            // rather than through a library call, whose latency the next
            // run's first load waits for.
            if (n <= 16) {
                if (n >= 8) {
                    const std::uint64_t pattern = 0x0101010101010101u * key;
                    store_le64(k + a, pattern);
                    store_le64(k + b - 8, pattern);
                } else {
                    switch (n) {
                        case 7: k[a + 6] = key; [[fallthrough]];
                        case 6: k[a + 5] = key; [[fallthrough]];
                        case 5: k[a + 4] = key; [[fallthrough]];
                        case 4: k[a + 3] = key; [[fallthrough]];
                        case 3: k[a + 2] = key; [[fallthrough]];
                        case 2: k[a + 1] = key; [[fallthrough]];
                        case 1: k[a] = key; [[fallthrough]];
                        default: break;
                    }
                }
                return;
            }
        }
        for (std::uint64_t i = a; i < b; ++i) k[i] = key;
    }

    std::vector<Key> keys_;
};

}  // namespace tarnelis
