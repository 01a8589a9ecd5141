// One row of a mask as pieces (stretches of columns that share a key) in a
// balanced search tree, a treap ordered by column. Painting a change over
// the row splits the tree at the change's two ends, hands each old piece
// under the change to the caller and puts the new pieces back, merging
// neighbours of one key: a change costs the logarithm of the row's pieces
// plus the pieces under it, never the row's width nor the pieces outside
// it. When each change paints one key (a mask's own runs), the pieces it
// covers become one, so every piece is visited a bounded number of times
// after it was made and a whole walk costs per run stored.
//
// The same interface as ByteRowPainter: set() for row 0's runs, then
// begin_paint(), paint(start, end, on_stretch) per change, end_paint().
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

#include "builtins.hpp"

namespace tarnelis {

class PieceTree {
public:
    // A row of `width` columns (1 to 2^32 - 1, as the header allows).
    explicit PieceTree(std::uint64_t width) : width_(width), random_(seed()) {
        nodes_.push_back(Node{});  // index 0 stands for "no node"
    }

    // Row 0: its runs arrive left to right and cover the row.
    void set(std::uint64_t start, std::uint64_t /*end*/, std::uint32_t key) {
        if (!spine_.empty() && nodes_[spine_.back()].key == key) return;
        append(make(static_cast<std::uint32_t>(start), key), root_);
    }

    void begin_paint() { spine_.clear(); }
    void end_paint() {}

    // For every stretch [a, b) of an old piece under the change [start, end)
    // calls on_stretch(old_key, a, b), which returns the stretch's new key.
    template <typename OnStretch>
    void paint(std::uint64_t start, std::uint64_t end, OnStretch&& on_stretch) {
        const std::uint32_t s = static_cast<std::uint32_t>(start);
        const std::uint32_t e = static_cast<std::uint32_t>(end);
        auto [left, rest] = split(root_, s);
        rest = cut_at(left, rest, s);
        auto [middle, right] = split(rest, e);
        right = cut_at(middle, right, e);

        // The old pieces under the change, left to right, get their new
        // keys in place; a piece that takes its left neighbour's key merges
        // into it, and only then is the middle rebuilt without it.
        std::uint32_t previous_key = 0;
        bool has_previous = false;
        if (left != 0) {
            previous_key = nodes_[rightmost(left)].key;
            has_previous = true;
        }
        bool merges = false;
        under_.clear();
        std::vector<std::uint32_t>& stack = stack_;
        stack.clear();
        std::uint32_t pending = 0;  // the node handed out next, once its end is known
        const auto hand_out = [&](std::uint32_t n, std::uint64_t to) {
            Node& node = nodes_[n];
            const std::uint32_t key = static_cast<std::uint32_t>(on_stretch(node.key, node.start, to));
            node.key = key;
            if (has_previous && key == previous_key) merges = true;
            previous_key = key;
            has_previous = true;
            under_.push_back(n);
        };
        for (std::uint32_t t = middle; t != 0 || !stack.empty();) {
            while (t != 0) {
                stack.push_back(t);
                t = nodes_[t].left;
            }
            t = stack.back();
            stack.pop_back();
            if (pending != 0) hand_out(pending, nodes_[t].start);
            pending = t;
            t = nodes_[t].right;
        }
        hand_out(pending, end);
        if (merges) {
            // Keep each node whose key differs from the one before it.
            kept_.clear();
            std::uint32_t kept_key = 0;
            bool has_kept = left != 0;
            if (has_kept) kept_key = nodes_[rightmost(left)].key;
            for (std::uint32_t n : under_) {
                if (has_kept && nodes_[n].key == kept_key) {
                    release(n);
                    continue;
                }
                nodes_[n].left = nodes_[n].right = 0;
                kept_.push_back(n);
                kept_key = nodes_[n].key;
                has_kept = true;
            }
            middle = build(kept_);
        }
        // The piece after the change continues the last one when it shares its key.
        if (right != 0 && nodes_[leftmost(right)].key == previous_key) right = drop_leftmost(right);
        root_ = join(join(left, middle), right);
    }

    // paint() for a change of one key: on_old(old_key, a, b) for every
    // stretch under [start, end), which then takes `key` whole.
    template <typename OnOld>
    void repaint(std::uint64_t start, std::uint64_t end, std::uint32_t key, OnOld&& on_old) {
        paint(start, end, [&](std::uint32_t old, std::uint64_t a, std::uint64_t b) {
            on_old(old, a, b);
            return key;
        });
    }

    // Calls on_stretch(key, a, b) for the stretches of the row within
    // [from, to), left to right; from < to <= width.
    template <typename OnStretch>
    void visit(std::uint64_t from, std::uint64_t to, OnStretch&& on_stretch) const {
        std::vector<std::uint32_t> order;
        in_order(root_, order);
        for (std::size_t k = 0; k < order.size(); ++k) {
            const std::uint64_t a = nodes_[order[k]].start;
            const std::uint64_t b = k + 1 < order.size() ? nodes_[order[k + 1]].start : width_;
            if (b <= from || a >= to) continue;
            on_stretch(nodes_[order[k]].key, a < from ? from : a, b > to ? to : b);
        }
    }

    // Pieces in the row now (tests look at it).
    std::size_t size() const noexcept { return nodes_.size() - 1 - free_.size(); }

private:
    struct Node {
        std::uint32_t left = 0, right = 0;
        std::uint32_t priority = 0;
        std::uint32_t start = 0;  // the piece ends where the next one starts, or at the row's end
        std::uint32_t key = 0;
    };

    // A different sequence of priorities for every tree, so that no input
    // can be laid out to make the tree deep.
    static std::uint32_t seed() noexcept {
        static std::atomic<std::uint32_t> counter{0};
        const auto ticks = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        const std::uint32_t mixed = static_cast<std::uint32_t>(ticks ^ (ticks >> 32)) ^ (++counter * 0x9E3779B9u);
        return mixed | 1u;
    }

    std::uint32_t next_priority() noexcept {  // xorshift32
        random_ ^= random_ << 13;
        random_ ^= random_ >> 17;
        random_ ^= random_ << 5;
        return random_;
    }

    std::uint32_t make(std::uint32_t start, std::uint32_t key) {
        Node node;
        node.start = start;
        node.key = key;
        node.priority = next_priority();
        if (!free_.empty()) {
            const std::uint32_t n = free_.back();
            free_.pop_back();
            nodes_[n] = node;
            return n;
        }
        nodes_.push_back(node);
        return static_cast<std::uint32_t>(nodes_.size() - 1);
    }

    void release(std::uint32_t n) { free_.push_back(n); }

    // Splits tree t into the pieces that start before `column` and the rest.
    std::pair<std::uint32_t, std::uint32_t> split(std::uint32_t t, std::uint32_t column) {
        if (t == 0) return {0, 0};
        if (nodes_[t].start < column) {
            const auto [a, b] = split(nodes_[t].right, column);
            nodes_[t].right = a;
            return {t, b};
        }
        const auto [a, b] = split(nodes_[t].left, column);
        nodes_[t].left = b;
        return {a, t};
    }

    // Every node of a is left of every node of b.
    std::uint32_t join(std::uint32_t a, std::uint32_t b) {
        if (a == 0) return b;
        if (b == 0) return a;
        if (nodes_[a].priority > nodes_[b].priority) {
            nodes_[a].right = join(nodes_[a].right, b);
            return a;
        }
        nodes_[b].left = join(a, nodes_[b].left);
        return b;
    }

    // After split(t, column) into (left, rest): when left's last piece runs
    // on past `column`, its part from `column` on becomes rest's first piece.
    std::uint32_t cut_at(std::uint32_t left, std::uint32_t rest, std::uint32_t column) {
        if (left == 0) return rest;
        if (rest != 0 && nodes_[leftmost(rest)].start == column) return rest;
        if (column >= width_) return rest;
        return join(make(column, nodes_[rightmost(left)].key), rest);
    }

    std::uint32_t leftmost(std::uint32_t t) const {
        while (nodes_[t].left != 0) t = nodes_[t].left;
        return t;
    }

    std::uint32_t rightmost(std::uint32_t t) const {
        while (nodes_[t].right != 0) t = nodes_[t].right;
        return t;
    }

    // Removes the first piece of tree t; returns the tree left.
    std::uint32_t drop_leftmost(std::uint32_t t) {
        if (nodes_[t].left == 0) {
            const std::uint32_t rest = nodes_[t].right;
            release(t);
            return rest;
        }
        std::uint32_t parent = t;
        while (nodes_[nodes_[parent].left].left != 0) parent = nodes_[parent].left;
        const std::uint32_t first = nodes_[parent].left;
        nodes_[parent].left = nodes_[first].right;
        release(first);
        return t;
    }

    void in_order(std::uint32_t t, std::vector<std::uint32_t>& out) const {
        // Iterative: the stack holds the nodes whose left side is being listed.
        std::vector<std::uint32_t>& stack = stack_;
        stack.clear();
        while (t != 0 || !stack.empty()) {
            while (t != 0) {
                stack.push_back(t);
                t = nodes_[t].left;
            }
            t = stack.back();
            stack.pop_back();
            out.push_back(t);
            t = nodes_[t].right;
        }
    }

    // A treap of the nodes `order` (in column order, children cleared), in
    // time linear in their number.
    std::uint32_t build(const std::vector<std::uint32_t>& order) {
        spine_.clear();
        std::uint32_t root = 0;
        for (std::uint32_t n : order) append(n, root);
        return root;
    }

    // Puts node n (no children) after every node of the tree `root` whose
    // right spine spine_ holds: building from the left, only that spine changes.
    void append(std::uint32_t n, std::uint32_t& root) {
        std::uint32_t last = 0;
        while (!spine_.empty() && nodes_[spine_.back()].priority < nodes_[n].priority) {
            last = spine_.back();
            spine_.pop_back();
        }
        nodes_[n].left = last;
        if (spine_.empty()) {
            root = n;
        } else {
            nodes_[spine_.back()].right = n;
        }
        spine_.push_back(n);
    }

    std::uint64_t width_;
    std::uint32_t random_;
    std::uint32_t root_ = 0;
    std::vector<Node> nodes_;
    std::vector<std::uint32_t> free_;
    std::vector<std::uint32_t> spine_;  // the right spine while building
    std::vector<std::uint32_t> under_;  // the pieces under a change
    std::vector<std::uint32_t> kept_;
    mutable std::vector<std::uint32_t> stack_;
};

}  // namespace tarnelis
