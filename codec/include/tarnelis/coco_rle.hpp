// COCO run-length encoding of binary masks: the pixels of a mask in column
// order (down each column, then the next column to the right) as
// alternating counts of 0s and 1s, starting with 0s, and the compact text
// form of those counts used by COCO annotation files.
//
// Counts go straight to and from their text: no list of counts is held,
// so memory follows the text (the output, or the input) and never a
// multiple of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarnelis {

// Appends counts to their compact text: each count, from the third on as
// the difference to the count two before, in 5-bit groups (low first, 0x20
// set on all but the last, the last group's 0x10 as the sign) plus 48.
class CocoTextWriter {
public:
    void add(std::uint64_t count);
    std::string& text() noexcept { return text_; }

private:
    std::string text_;
    std::uint64_t before_last_ = 0, last_ = 0;
    std::uint64_t written_ = 0;
};

// Reads the counts of a compact text one at a time.
class CocoTextReader {
public:
    CocoTextReader(const char* text, std::size_t size) noexcept : text_(text), size_(size) {}
    // Sets `count` to the next count and returns true, or returns false at
    // the end. Throws std::invalid_argument for a character outside
    // '0'..'o', a value left unfinished, a group past 64 bits, or a count
    // that comes out negative.
    bool next(std::uint64_t& count);

private:
    const char* text_;
    std::size_t size_;
    std::size_t at_ = 0;
    std::uint64_t before_last_ = 0, last_ = 0;
    std::uint64_t read_ = 0;
};

// Plain counts, one at a time, as CocoTextReader gives them.
class CocoCountsReader {
public:
    CocoCountsReader(const std::uint64_t* counts, std::size_t n) noexcept : counts_(counts), n_(n) {}
    bool next(std::uint64_t& count) noexcept {
        if (at_ == n_) return false;
        count = counts_[at_++];
        return true;
    }

private:
    const std::uint64_t* counts_;
    std::size_t n_;
    std::size_t at_ = 0;
};

// For each value v with wanted[v] set, texts[v] becomes the compact text of
// the counts of the binary mask `pixels == v` (`pixels` is height x width
// bytes, row-major). A value that is absent gets the single count
// height * width. Reads only the pixels; besides the texts it holds
// min(64, width) x height bytes, a block of columns turned into rows.
void coco_texts(const std::uint8_t* pixels, std::uint64_t height, std::uint64_t width, const bool (&wanted)[256],
                std::string (&texts)[256]);

// The text of `counts` (CocoTextWriter over each of them).
std::string coco_string(const std::vector<std::uint64_t>& counts);

// The counts of a text (CocoTextReader to its end).
std::vector<std::uint64_t> coco_counts_from_string(const char* text, std::size_t size);

// The counts of one COCO RLE: its compact text, or plain counts.
struct CocoCounts {
    const char* text = nullptr;  // the text, when `counts` is null
    std::size_t text_size = 0;
    const std::uint64_t* counts = nullptr;
    std::size_t count_size = 0;
};

// Returns normally when the counts of every RLE add up to exactly `size`;
// throws std::invalid_argument (naming the first RLE that does not)
// otherwise. Reads each RLE's counts once and holds none of them: call it
// before allocating anything for them.
void check_coco_totals(const std::vector<CocoCounts>& rles, std::uint64_t size);

// Paints RLE k's 1s with labels[k], later RLEs over earlier ones, into a
// column-order area of `size` bytes (index = column * height + row) that
// holds 0s; the RLEs have passed check_coco_totals. Each pixel is written
// at most once: the RLEs are swept together, so the cost is per count (times
// the logarithm of the number of RLEs) plus per pixel, however many RLEs
// cover one pixel.
void paint_coco_layers(const std::vector<CocoCounts>& rles, const std::uint8_t* labels, std::uint8_t* column_order,
                       std::uint64_t size);

}  // namespace tarnelis
