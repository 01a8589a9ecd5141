// One row of a mask as pieces: stretches of columns that share a key (a
// symbol index, a value, a pair of values of two masks). A row of the format
// is a copy of the row above with changed runs painted over it; painting them
// here costs per piece and per change, never per pixel, so a row that repeats
// the row above costs nothing at all.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "run_walker.hpp"

namespace tarnelis {

struct Piece {
    std::uint32_t start;  // the first column; the piece ends where the next starts
    std::uint32_t key;
};

class RowPieces {
public:
    // A row of `width` columns (at most 2^32 - 1, as the header allows).
    explicit RowPieces(std::uint64_t width) : width_(width) {}

    // Sets the row to `runs` (row 0's runs: they cover the row, left to
    // right), each piece keyed key_of(run).
    template <typename KeyOf>
    void start(const std::vector<RowChange>& runs, KeyOf&& key_of) {
        pieces_.clear();
        for (const RowChange& run : runs) push(pieces_, run.start, key_of(run));
    }

    // Paints `changes` (left to right, not overlapping, none empty) over the
    // row. For every stretch [a, b) of an old piece under a change, calls
    // on_stretch(old_key, a, b, change), which returns the stretch's new key.
    template <typename OnStretch>
    void paint(const std::vector<RowChange>& changes, OnStretch&& on_stretch) {
        if (changes.empty()) return;
        next_.clear();
        const Piece* const old = pieces_.data();
        const std::size_t n = pieces_.size();
        std::size_t i = 0;      // the old piece that holds column `at`
        std::uint64_t at = 0;   // the columns before it are in next_
        for (const RowChange& change : changes) {
            // The old piece that holds the change's first column.
            std::size_t j = i;
            if (j + 1 < n && old[j + 1].start <= change.start) {
                j = static_cast<std::size_t>(
                        std::upper_bound(old + j + 1, old + n, change.start,
                                         [](std::uint64_t column, const Piece& p) { return column < p.start; }) -
                        old) - 1;
                push(next_, std::max<std::uint64_t>(old[i].start, at), old[i].key);
                for (std::size_t k = i + 1; k < j; ++k) push(next_, old[k].start, old[k].key);
                at = old[j].start;
            }
            if (at < change.start) push(next_, at, old[j].key);
            std::uint64_t from = change.start;
            for (std::size_t k = j;; ++k) {
                const std::uint64_t piece_end = k + 1 < n ? old[k + 1].start : width_;
                const std::uint64_t to = std::min(piece_end, change.end);
                push(next_, from, on_stretch(old[k].key, from, to, change));
                if (piece_end >= change.end) {
                    i = piece_end == change.end ? k + 1 : k;
                    break;
                }
                from = piece_end;
            }
            at = change.end;
        }
        if (at < width_) {
            push(next_, std::max<std::uint64_t>(old[i].start, at), old[i].key);
            for (std::size_t k = i + 1; k < n; ++k) push(next_, old[k].start, old[k].key);
        }
        pieces_.swap(next_);
    }

    // Calls on_stretch(key, a, b) for the stretches of the row within
    // [from, to), left to right; from < to <= width.
    template <typename OnStretch>
    void visit(std::uint64_t from, std::uint64_t to, OnStretch&& on_stretch) const {
        const Piece* const p = pieces_.data();
        const std::size_t n = pieces_.size();
        std::size_t k = static_cast<std::size_t>(
                            std::upper_bound(p, p + n, from,
                                             [](std::uint64_t column, const Piece& q) { return column < q.start; }) -
                            p) - 1;
        for (std::uint64_t a = from; a < to; ++k) {
            const std::uint64_t b = std::min<std::uint64_t>(k + 1 < n ? p[k + 1].start : width_, to);
            on_stretch(p[k].key, a, b);
            a = b;
        }
    }

    const std::vector<Piece>& pieces() const noexcept { return pieces_; }
    std::uint64_t width() const noexcept { return width_; }

private:
    // Appends a piece unless it continues the last one.
    static void push(std::vector<Piece>& row, std::uint64_t start, std::uint32_t key) {
        if (!row.empty() && row.back().key == key) return;
        row.push_back({static_cast<std::uint32_t>(start), key});
    }

    std::uint64_t width_;
    std::vector<Piece> pieces_;
    std::vector<Piece> next_;
};

}  // namespace tarnelis
