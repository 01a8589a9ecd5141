/*
 * Converts pixels to COCO run-length counts and paints such counts back. Counts run down the
 * columns and alternate between pixels outside and inside the object, outside first.
 * CocoTextWriter and CocoTextReader code each count from the fourth on as its difference from the
 * count two before, so each RLE needs its own object, fed in order. coco_texts makes the texts of
 * many values in one pass. Call check_coco_totals before paint_coco_layers, which does not check
 * the sums itself.
 */
#include "tarnelis/coco_rle.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <queue>
#include <stdexcept>
#include <string>
#include <utility>

#include "scan.hpp"
#include "tarnelis/errors.hpp"

namespace tarnelis {

// Writes five bits per character, low bits first, with 0x20 marking that more follow. It stops
// once the rest only repeats the sign bit 0x10 of the group just taken. So 16 needs two
// characters, "`0", as one alone would read back as -16.
void CocoTextWriter::add(std::uint64_t count) {
    std::int64_t x = static_cast<std::int64_t>(count);
    if (written_ > 2) x -= static_cast<std::int64_t>(before_last_);
    bool more = true;
    while (more) {
        char c = static_cast<char>(x & 0x1f);
        x >>= 5;  // arithmetic: the sign stays
        more = (c & 0x10) ? x != -1 : x != 0;
        if (more) c = static_cast<char>(c | 0x20);
        text_.push_back(static_cast<char>(c + 48));
    }
    before_last_ = last_;
    last_ = count;
    ++written_;
}

// Returns false only at the end of the text between two counts; text ending inside a count fails.
bool CocoTextReader::next(std::uint64_t& count) {
    if (at_ >= size_) return false;
    std::uint64_t x = 0;
    unsigned shift = 0;
    bool more = true;
    while (more) {
        if (at_ >= size_) fail(Error::coco_unfinished);
        const int c = static_cast<unsigned char>(text_[at_]) - 48;
        if (c < 0 || c > 0x3f) fail(Error::coco_bad_character);
        if (shift >= 64) fail(Error::coco_value_too_long);
        x |= static_cast<std::uint64_t>(c & 0x1f) << shift;
        more = (c & 0x20) != 0;
        ++at_;
        shift += 5;
        // A set 0x10 in the last group means a negative value, so the bits above are filled with
        // ones: "O" is 31 and becomes -1. After a 13th group shift is 65, where shifting would be
        // undefined and no bits are left to fill.
        if (!more && (c & 0x10) && shift < 64) x |= ~std::uint64_t{0} << shift;
    }
    std::int64_t value = static_cast<std::int64_t>(x);
    if (read_ > 2) value += static_cast<std::int64_t>(before_last_);
    if (value < 0) fail(Error::coco_negative_count);
    count = static_cast<std::uint64_t>(value);
    before_last_ = last_;
    last_ = count;
    ++read_;
    return true;
}

namespace {

// Columns turned into rows at a time: the row-major pixels are read up to
// 64 bytes per row, the column copies written in order.
constexpr std::uint64_t column_block = 64;

}  // namespace

void coco_texts(const std::uint8_t* pixels, std::uint64_t height, std::uint64_t width, const bool (&wanted)[256],
                std::string (&texts)[256]) {
    // Each wanted value's counts are the gaps between the positions, in
    // column order, where it starts or stops: written out as they are found.
    CocoTextWriter writers[256];
    std::uint64_t at[256] = {};
    // Column-order pixels 0 0 5 5 0 give value 5 the counts 2, 2 and, from the final loop, 1.
    const auto change = [&](unsigned value, std::uint64_t position) {
        writers[value].add(position - at[value]);
        at[value] = position;
    };
    const std::uint64_t total = height * width;
    if (total != 0) {
        const std::uint64_t block_width = std::min(column_block, width);
        std::vector<std::uint8_t> columns(static_cast<std::size_t>(block_width * height));
        // Kept across columns and blocks, so a run going on from the foot of one column to the top
        // of the next stays one run.
        std::uint8_t previous = pixels[0];
        // The first count is of pixels outside, so the value at position 0 starts with a count of
        // 0.
        if (wanted[previous]) change(previous, 0);
        for (std::uint64_t c0 = 0; c0 < width; c0 += block_width) {
            const std::uint64_t block = std::min(block_width, width - c0);
            for (std::uint64_t r = 0; r < height; ++r) {
                const std::uint8_t* const source = pixels + r * width + c0;
                for (std::uint64_t j = 0; j < block; ++j) columns[j * height + r] = source[j];
            }
            for (std::uint64_t j = 0; j < block; ++j) {
                const std::uint8_t* const column = columns.data() + j * height;
                const std::uint64_t base = (c0 + j) * height;
                std::uint64_t r = 0;
                while (r < height) {
                    const std::uint8_t value = column[r];
                    if (value != previous) {
                        if (wanted[previous]) change(previous, base + r);
                        if (wanted[value]) change(value, base + r);
                        previous = value;
                    }
                    r += 1 + run_end(column + r + 1, static_cast<std::size_t>(height - r - 1), value);
                }
            }
        }
    }
    // The closing count makes each sum equal total; a wanted value that never occurs gets total as
    // its single count.
    for (unsigned v = 0; v < 256; ++v) {
        if (!wanted[v]) continue;
        writers[v].add(total - at[v]);
        texts[v].swap(writers[v].text());
    }
}

std::string coco_string(const std::vector<std::uint64_t>& counts) {
    CocoTextWriter writer;
    for (std::uint64_t count : counts) writer.add(count);
    return std::move(writer.text());
}

std::vector<std::uint64_t> coco_counts_from_string(const char* text, std::size_t size) {
    std::vector<std::uint64_t> counts;
    CocoTextReader reader(text, size);
    std::uint64_t count;
    while (reader.next(count)) counts.push_back(count);
    return counts;
}

namespace {

// The counts of one RLE, from its text or its plain counts.
class CountsOf {
public:
    // A null counts pointer selects the text; the reader not in use gets size 0.
    explicit CountsOf(const CocoCounts& rle)
        : text_(rle.text, rle.counts == nullptr ? rle.text_size : 0),
          plain_(rle.counts, rle.counts == nullptr ? 0 : rle.count_size),
          is_text_(rle.counts == nullptr) {}
    bool next(std::uint64_t& count) { return is_text_ ? text_.next(count) : plain_.next(count); }

private:
    CocoTextReader text_;
    CocoCountsReader plain_;
    bool is_text_;
};

}  // namespace

void check_coco_totals(const std::vector<CocoCounts>& rles, std::uint64_t size) {
    for (std::size_t k = 0; k < rles.size(); ++k) {
        CountsOf reader(rles[k]);
        std::uint64_t at = 0, count;
        while (reader.next(count)) {
            // Since at never exceeds size, the subtraction cannot wrap, whereas at + count could.
            if (count > size - at) {
                fail(Error::coco_counts_over,
                     "COCO counts of RLE " + std::to_string(k) + " add up to more pixels than the size holds");
            }
            at += count;
        }
        if (at != size) {
            fail(Error::coco_counts_under,
                 "COCO counts of RLE " + std::to_string(k) + " add up to fewer pixels than the size holds");
        }
    }
}

// Pixels under no RLE are left as they were. With size 6, counts 1,4,1 labelled 7 and counts 3,3
// labelled 9, pixel 0 is untouched and the rest become 7 7 9 9 9.
void paint_coco_layers(const std::vector<CocoCounts>& rles, const std::uint8_t* labels, std::uint8_t* column_order,
                       std::uint64_t size) {
    // Every RLE switches between 0s and 1s at the ends of its counts. The
    // switches of all RLEs are taken in order of position; between two of
    // them the pixels get the label of the last RLE that is on, if any.
    using Switch = std::pair<std::uint64_t, std::uint32_t>;  // position, RLE
    std::vector<CountsOf> readers;
    readers.reserve(rles.size());
    for (const CocoCounts& rle : rles) readers.emplace_back(rle);
    std::vector<bool> on(rles.size(), false);
    // Smallest position first; each RLE has at most one switch waiting here, its next.
    std::priority_queue<Switch, std::vector<Switch>, std::greater<Switch>> switches;
    std::vector<std::uint64_t> at(rles.size(), 0);
    // The largest index is on top, so later RLEs cover earlier ones. An RLE switched off stays
    // queued until it reaches the top, and may be queued twice if a zero count turns it on again;
    // both entries go once it is off.
    std::priority_queue<std::uint32_t> lit;  // RLEs switched on; stale once switched off
    const auto schedule = [&](std::uint32_t k) {
        std::uint64_t count;
        if (readers[k].next(count)) {
            at[k] += count;
            switches.push({at[k], k});
        }
    };
    for (std::uint32_t k = 0; k < rles.size(); ++k) schedule(k);
    std::uint64_t painted = 0;
    while (!switches.empty()) {
        const std::uint64_t position = switches.top().first;
        while (!lit.empty() && !on[lit.top()]) lit.pop();
        if (!lit.empty() && position > painted) {
            std::memset(column_order + painted, labels[lit.top()], static_cast<std::size_t>(position - painted));
        }
        painted = position;
        // Takes every switch at this position before painting goes on, including one that schedule
        // adds here for a zero count, so an RLE starting with 0 is on from pixel 0.
        while (!switches.empty() && switches.top().first == position) {
            const std::uint32_t k = switches.top().second;
            switches.pop();
            on[k] = !on[k];
            if (on[k]) lit.push(k);
            schedule(k);
        }
    }
    (void)size;  // every RLE ends at `size` (check_coco_totals), and with it the last switch
}

}  // namespace tarnelis
