// COCO run-length encoding of binary masks: the pixels of a mask in column
// order (down each column, then the next column to the right) as
// alternating counts of 0s and 1s, starting with 0s, and the compact text
// form of those counts used by COCO annotation files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarnelis {

// For each value v with wanted[v] set, the counts of the binary mask
// `pixels == v` (`pixels` is height x width bytes, row-major). A value that
// is absent gets the single count height * width. Reads only the pixels;
// allocates O(height) besides the counts.
void coco_counts(const std::uint8_t* pixels, std::uint64_t height, std::uint64_t width, const bool (&wanted)[256],
                 std::vector<std::uint64_t> (&counts)[256]);

// The compact text form of `counts`: each count, from the third on as the
// difference to the count two before, in 5-bit groups (low first, 0x20 set
// on all but the last, the last group's 0x10 as the sign) plus 48.
std::string coco_string(const std::vector<std::uint64_t>& counts);

// The counts written by coco_string. Throws std::invalid_argument for a
// character outside '0'..'o', a value left unfinished, a group past 64 bits,
// or a count that comes out negative.
std::vector<std::uint64_t> coco_counts_from_string(const char* text, std::size_t size);

// Paints `label` on the 1s of `counts` into a column-order area of `size`
// bytes (index = column * height + row). Throws std::invalid_argument when
// the counts do not add up to `size`.
void paint_coco_counts(const std::vector<std::uint64_t>& counts, std::uint8_t label, std::uint8_t* column_order,
                       std::uint64_t size);

}  // namespace tarnelis
