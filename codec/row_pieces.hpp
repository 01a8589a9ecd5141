// One row of a mask as pieces: stretches of columns that share a key (a
// symbol index, a value, a pair of values of two masks). A row of the format
// is a copy of the row above with changed runs painted over it; painting them
// here costs per piece and per change, never per pixel, so a row that repeats
// the row above costs nothing at all.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "builtins.hpp"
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

    // Paints a row's changes over the row: begin_paint(), then
    // paint(start, end, on_stretch) for each change (left to right, not
    // overlapping, none empty), then end_paint(). For every stretch [a, b)
    // of an old piece under a change, calls on_stretch(old_key, a, b), which
    // returns the stretch's new key. The pieces between changes are copied
    // as they are.
    void begin_paint() { painting_ = false; }

    template <typename OnStretch>
    TARNELIS_ALWAYS_INLINE void paint(std::uint64_t start, std::uint64_t end, OnStretch&& on_stretch) {
        if (!painting_) {  // the row's first change: a row without any costs nothing
            painting_ = true;
            next_.clear();
            cursor_ = 0;
            at_ = 0;
        }
        const Piece* const old = pieces_.data();
        const std::size_t n = pieces_.size();
        std::size_t i = cursor_;  // the old piece that holds column at_
        // The old piece that holds the change's first column: a few pieces
        // on in a label map, found by search in a long row of few changes.
        std::size_t j = i;
        if (j + 1 < n && old[j + 1].start <= start) {
            ++j;
            if (j + 1 < n && old[j + 1].start <= start) {
                j = static_cast<std::size_t>(
                        std::upper_bound(old + j + 1, old + n, start,
                                         [](std::uint64_t column, const Piece& p) { return column < p.start; }) -
                        old) - 1;
            }
            push(next_, std::max<std::uint64_t>(old[i].start, at_), old[i].key);
            if (j > i + 1) next_.insert(next_.end(), old + i + 1, old + j);
            at_ = old[j].start;
        }
        if (at_ < start) push(next_, at_, old[j].key);
        std::uint64_t from = start;
        for (std::size_t k = j;; ++k) {
            const std::uint64_t piece_end = k + 1 < n ? old[k + 1].start : width_;
            const std::uint64_t to = std::min(piece_end, end);
            push(next_, from, on_stretch(old[k].key, from, to));
            if (piece_end >= end) {
                cursor_ = piece_end == end ? k + 1 : k;
                break;
            }
            from = piece_end;
        }
        at_ = end;
    }

    void end_paint() {
        if (!painting_) return;
        const Piece* const old = pieces_.data();
        const std::size_t n = pieces_.size();
        if (at_ < width_) {
            push(next_, std::max<std::uint64_t>(old[cursor_].start, at_), old[cursor_].key);
            if (cursor_ + 1 < n) next_.insert(next_.end(), old + cursor_ + 1, old + n);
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
    std::size_t cursor_ = 0;  // while painting: the old piece that holds column at_
    std::uint64_t at_ = 0;    // the columns before it are in next_
    bool painting_ = false;   // whether the row has had a change yet
};

}  // namespace tarnelis
