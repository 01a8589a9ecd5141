/*
 * Converts row-major label pixels to COCO run counts and those counts to text, and back from text
 * to painted pixels. coco_counts transposes the mask in strips of columns and collects the runs of
 * all wanted values in one pass, whose counts coco_string can pack. In the other direction,
 * coco_counts_from_string rebuilds the counts and paint_coco_counts lays them out in column order.
 * The two text functions must agree on which counts are stored as differences.
 */
#include "coco_rle.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "scan.hpp"

namespace tarnelis {

namespace {

// Columns transposed at a time: the row-major pixels are read 64 bytes per
// row, the column copies written in order.
constexpr std::uint64_t column_block = 64;

}  // namespace

void coco_counts(const std::uint8_t* pixels, std::uint64_t height, std::uint64_t width, const bool (&wanted)[256],
                 std::vector<std::uint64_t> (&counts)[256]) {
    // Where each wanted value starts or stops, in column order: a value's
    // counts are the gaps between them.
    std::vector<std::uint64_t> changes[256];
    const std::uint64_t total = height * width;
    if (total != 0) {
        std::vector<std::uint8_t> columns(static_cast<std::size_t>(column_block * height));
        std::uint8_t previous = pixels[0];
        // A change at position 0 makes this value's counts open with 0, the empty run of 0s needed
        // when the first pixel is already a 1.
        if (wanted[previous]) changes[previous].push_back(0);
        for (std::uint64_t c0 = 0; c0 < width; c0 += column_block) {
            const std::uint64_t block = std::min(column_block, width - c0);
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
                    // previous outlives the column, so a run going on from the bottom of one
                    // column to the top of the next records no change.
                    if (value != previous) {
                        if (wanted[previous]) changes[previous].push_back(base + r);
                        if (wanted[value]) changes[value].push_back(base + r);
                        previous = value;
                    }
                    r += 1 + run_end(column + r + 1, static_cast<std::size_t>(height - r - 1), value);
                }
            }
        }
    }
    for (unsigned v = 0; v < 256; ++v) {
        if (!wanted[v]) continue;
        std::vector<std::uint64_t>& out = counts[v];
        out.clear();
        std::uint64_t at = 0;
        // Changes at 2 and 5 in a mask of 9 pixels give the counts 2, 3 and, from the push after
        // the loop, 4.
        for (std::uint64_t position : changes[v]) {
            out.push_back(position - at);
            at = position;
        }
        out.push_back(total - at);
    }
}

std::string coco_string(const std::vector<std::uint64_t>& counts) {
    std::string text;
    text.reserve(counts.size() * 2);
    for (std::size_t i = 0; i < counts.size(); ++i) {
        std::int64_t x = static_cast<std::int64_t>(counts[i]);
        // Indexes 0 to 2 are stored whole and differences begin at index 3; the reader's size() >
        // 2 test mirrors this.
        if (i > 2) x -= static_cast<std::int64_t>(counts[i - 2]);
        bool more = true;
        while (more) {
            char c = static_cast<char>(x & 0x1f);
            x >>= 5;  // arithmetic: the sign stays
            // Stops once the bits left merely repeat the group's sign bit 0x10. For 16 the first
            // group has that bit set while x is 0, so a second group of 0 follows to keep the
            // value positive; -1 needs one group.
            more = (c & 0x10) ? x != -1 : x != 0;
            if (more) c = static_cast<char>(c | 0x20);
            text.push_back(static_cast<char>(c + 48));
        }
    }
    return text;
}

std::vector<std::uint64_t> coco_counts_from_string(const char* text, std::size_t size) {
    std::vector<std::uint64_t> counts;
    std::size_t p = 0;
    while (p < size) {
        std::uint64_t x = 0;
        unsigned shift = 0;
        bool more = true;
        while (more) {
            if (p >= size) throw std::invalid_argument("COCO counts end in the middle of a value");
            const int c = static_cast<unsigned char>(text[p]) - 48;
            if (c < 0 || c > 0x3f) throw std::invalid_argument("COCO counts hold a character outside '0'..'o'");
            // Shifts run 0, 5, up to 60, so a 14th group would shift by 65, which is undefined.
            if (shift >= 64) throw std::invalid_argument("COCO counts hold a value longer than 64 bits");
            x |= static_cast<std::uint64_t>(c & 0x1f) << shift;
            more = (c & 0x20) != 0;
            ++p;
            shift += 5;
            // Extends the sign of the last group: 'O' gives 31 with 0x10 set, and filling the bits
            // from 5 upwards turns it into -1.
            if (!more && (c & 0x10) && shift < 64) x |= ~std::uint64_t{0} << shift;
        }
        std::int64_t value = static_cast<std::int64_t>(x);
        if (counts.size() > 2) value += static_cast<std::int64_t>(counts[counts.size() - 2]);
        if (value < 0) throw std::invalid_argument("COCO counts hold a negative count");
        counts.push_back(static_cast<std::uint64_t>(value));
    }
    return counts;
}

void paint_coco_counts(const std::vector<std::uint64_t>& counts, std::uint8_t label, std::uint8_t* column_order,
                       std::uint64_t size) {
    std::uint64_t at = 0;
    for (std::size_t i = 0; i < counts.size(); ++i) {
        // Comparing with the space left, not with a sum, keeps a huge count from wrapping around,
        // and at never exceeds size.
        if (counts[i] > size - at) throw std::invalid_argument("COCO counts add up to more pixels than the size holds");
        // Odd indexes are the runs of 1s; pixels under the even ones keep what they held.
        if (i % 2 == 1) std::memset(column_order + at, label, static_cast<std::size_t>(counts[i]));
        at += counts[i];
    }
    // Known only after the loop, so the runs are already painted when this throws.
    if (at != size) throw std::invalid_argument("COCO counts add up to fewer pixels than the size holds");
}

}  // namespace tarnelis
