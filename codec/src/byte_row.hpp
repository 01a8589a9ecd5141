// One row of a mask as one key per column (a value, or a pair of values of
// two masks), for rows of at most max_byte_row_width columns. A changed run
// is painted over the columns it covers, so a row costs what its changed
// runs cover and a row that repeats the row above costs nothing; where that
// could cost more than the budget below, rows are kept as pieces
// (piece_tree.hpp), whose cost follows the runs. ByteRow holds the keys and
// ByteRowPainter paints them, with the same interface as PieceTree.
#pragma once

#include <cstdint>
#include <cstring>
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

// The keys of a ByteRow, painted through a pointer held by value: a loop
// that paints keeps it in a register, where a pointer inside the row's
// vector would be loaded again after every store of a key (a store of
// bytes may alias it). The same interface as PieceTree.
template <typename Key>
class ByteRowPainter {
    static_assert(sizeof(Key) == 1 || sizeof(Key) == 2, "keys of one or two bytes");

public:
    explicit ByteRowPainter(Key* keys) noexcept : keys_(keys) {}

    // Row 0: its runs arrive left to right and cover the row.
    void set(std::uint64_t start, std::uint64_t end, std::uint32_t key) { fill(start, end, static_cast<Key>(key)); }

    // As PieceTree: on_stretch(old_key, a, b) for every stretch of one old
    // key under the change [start, end), returning the new key.
    void begin_paint() {}
    void end_paint() {}

    template <typename OnStretch>
    TARNELIS_ALWAYS_INLINE void paint(std::uint64_t start, std::uint64_t end, OnStretch&& on_stretch) {
        if constexpr (sizeof(Key) == 2) {
            // Pairs of labels: most changes cover up to 16 columns of one
            // old pair (a label map's runs, scaled up a few times).
            const std::size_t n = static_cast<std::size_t>(end - start);
            if (n <= short_pairs) {
                if (padded_uniform16(keys_ + start, n)) {
                    put_pairs(start, end, static_cast<Key>(on_stretch(keys_[start], start, end)));
                    return;
                }
            } else if (n <= 2 * short_pairs && uniform16_upto32(keys_ + start, n)) {
                fill16_upto32(keys_ + start, n, static_cast<Key>(on_stretch(keys_[start], start, end)));
                return;
            }
        } else if (end - start <= 2 * per_word) {
            const ShortChange change = look(start, end);
            if (change.uniform) {
                put(change, static_cast<Key>(on_stretch(change.old, start, end)));
                return;
            }
        }
        for (std::uint64_t a = start; a < end;) {
            const Key old = keys_[a];
            const std::uint64_t b = stretch_end(a, end);
            fill(a, b, static_cast<Key>(on_stretch(old, a, b)));
            a = b;
        }
    }

    // As PieceTree::repaint: on_old(old_key, a, b) for every stretch under
    // the change [start, end), which then takes `key` whole.
    template <typename OnOld>
    TARNELIS_ALWAYS_INLINE void repaint(std::uint64_t start, std::uint64_t end, std::uint32_t key, OnOld&& on_old) {
        if (TARNELIS_LIKELY(end - start <= 2 * per_word)) {
            const ShortChange change = look(start, end);
            if (TARNELIS_LIKELY(change.uniform)) {
                on_old(change.old, start, end);
                put(change, static_cast<Key>(key));
                return;
            }
        }
        for (std::uint64_t a = start; a < end;) {
            const Key old = keys_[a];
            const std::uint64_t b = stretch_end(a, end);
            on_old(old, a, b);
            a = b;
        }
        fill(start, end, static_cast<Key>(key));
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
    // Most changes of a label map cover a few columns of one old key: they
    // are looked at and painted as one or two words of keys, loaded and
    // stored in little-endian order, so that lane i of a word holds the
    // bytes of the key i columns on, on any host.
    static constexpr std::uint64_t per_word = 8 / sizeof(Key);
    static constexpr unsigned lane_bits = 8 * sizeof(Key);
    static constexpr std::uint64_t spread = sizeof(Key) == 1 ? 0x0101010101010101u : 0x0001000100010001u;
    // Entry n: the first n lanes of a word.
    struct CoveredLanes {
        std::uint64_t mask[per_word + 1];
        constexpr CoveredLanes() : mask() {
            for (std::uint64_t n = 1; n <= per_word; ++n) mask[n] = ~std::uint64_t{0} >> (64 - lane_bits * n);
        }
        constexpr std::uint64_t operator[](std::uint64_t n) const { return mask[n]; }
    };
    static constexpr CoveredLanes covered_lanes{};

    // A change [a, a + n) of 1 to 2 * per_word columns, as look() found it:
    // whether every column holds the key of column a (`old`), the word read
    // from column a, and its lanes the change covers when n <= per_word.
    struct ShortChange {
        std::uint64_t a, n;
        std::uint64_t first, covered;
        bool uniform;
        Key old;
    };

    TARNELIS_ALWAYS_INLINE ShortChange look(std::uint64_t a, std::uint64_t b) const {
        const std::uint8_t* const bytes = reinterpret_cast<const std::uint8_t*>(keys_);
        ShortChange change;
        change.a = a;
        change.n = b - a;
        change.first = load_le64(bytes + sizeof(Key) * a);
        change.old = keys_[a];
        if (change.n <= per_word) {
            // Each of the change's lanes after the first equal to the one before it.
            change.covered = covered_lanes[change.n];
            change.uniform = ((change.first ^ (change.first >> lane_bits)) & covered_lanes[change.n - 1]) == 0;
        } else {
            const std::uint64_t same = (change.first & covered_lanes[1]) * spread;
            change.covered = ~std::uint64_t{0};
            change.uniform = change.first == same && load_le64(bytes + sizeof(Key) * (b - per_word)) == same;
        }
        return change;
    }

    // Paints `key` over the columns of a change that look() found uniform.
    TARNELIS_ALWAYS_INLINE void put(const ShortChange& change, Key key) {
        std::uint8_t* const bytes = reinterpret_cast<std::uint8_t*>(keys_);
        std::uint8_t lane_bytes[sizeof(Key)];
        std::memcpy(lane_bytes, &key, sizeof(Key));  // the key's bytes as the row holds them
        std::uint64_t lane = lane_bytes[0];
        if (sizeof(Key) == 2) lane |= std::uint64_t{lane_bytes[sizeof(Key) - 1]} << 8;
        const std::uint64_t word = lane * spread;
        store_le64(bytes + sizeof(Key) * change.a, change.first ^ ((change.first ^ word) & change.covered));
        if (change.n > per_word) store_le64(bytes + sizeof(Key) * (change.a + change.n - per_word), word);
    }

    // Changes of pairs up to this many columns are looked at and painted
    // without a loop.
    static constexpr std::uint64_t short_pairs = 16;

    // Columns [a, b) take `key`, 1 <= b - a <= short_pairs, no store
    // passing b, where the next change's loads start.
    TARNELIS_ALWAYS_INLINE void put_pairs(std::uint64_t a, std::uint64_t b, Key key) {
        const std::uint64_t n = b - a;
        Key* const k = keys_ + a;
        if (n < 4) {
            k[0] = key;
            k[n / 2] = key;
            k[n - 1] = key;
            return;
        }
        fill16_upto16(k, static_cast<std::size_t>(n), key);
    }

    // The end of the stretch of column a's key, at most `limit` (a < limit).
    TARNELIS_ALWAYS_INLINE std::uint64_t stretch_end(std::uint64_t a, std::uint64_t limit) const {
        const Key* const k = keys_;
        if constexpr (sizeof(Key) == 1) {
            return a + padded_run_end(k + a, static_cast<std::size_t>(limit - a), k[a]);
        } else {
            // Pairs of labels of two maps: as long as the runs of the maps.
            return a + padded_run_end16(k + a, static_cast<std::size_t>(limit - a), k[a]);
        }
    }

    // Columns [a, b) take `key`; a < b. Whole words are stored, the last one
    // ending at b, so a fill costs no branch per column; a fill of at most
    // a word rewrites the word from a, its bytes past b as they were.
    TARNELIS_ALWAYS_INLINE void fill(std::uint64_t a, std::uint64_t b, Key key) {
        const std::uint64_t n = b - a;
        if constexpr (sizeof(Key) == 1) {
            std::uint8_t* const bytes = keys_;
            const std::uint64_t pattern = 0x0101010101010101u * key;
            if (n <= 8) {
                const std::uint64_t kept = ~std::uint64_t{0} << (8 * n - 1) << 1;  // the bytes past b
                store_le64(bytes + a, (load_le64(bytes + a) & kept) | (pattern & ~kept));
                return;
            }
            for (std::uint64_t i = a; i + 8 < b; i += 8) store_le64(bytes + i, pattern);
            store_le64(bytes + b - 8, pattern);
        } else {
            if (n <= short_pairs) {
                put_pairs(a, b, key);
            } else {
                fill16(keys_ + a, static_cast<std::size_t>(n), key);
            }
        }
    }

    Key* keys_;
};

// The keys of one row, followed by `padding` more, never part of the row,
// so that a scan or a fill near the row's end may touch a whole word.
template <typename Key>
class ByteRow {
public:
    explicit ByteRow(std::uint64_t width) : keys_(static_cast<std::size_t>(width) + padding) {}

    // What paints the row and visits it.
    ByteRowPainter<Key> painter() noexcept { return ByteRowPainter<Key>(keys_.data()); }

private:
    static constexpr std::size_t padding = 16;
    std::vector<Key> keys_;
};

}  // namespace tarnelis
