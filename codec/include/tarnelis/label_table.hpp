// Label tables of the chunked-store container: pixels stored as indices into
// a table of the chunk's distinct values, the indices cut into byte planes.
#pragma once

#include <cstdint>

namespace tarnelis {

// Writes pixel i's value for i in [0, pixels): the `item_size`-byte entry of
// `table` (count entries, back to back) selected by index i, whose byte j
// (least significant first) is planes[j][i], j < plane_count. Values are
// copied as stored, byte for byte. item_size is 2, 4 or 8; plane_count 1 to
// 4. Returns false, having written out[0 .. i * item_size) only, at the
// first index i that is not below `count`. Reads table[0 .. count *
// item_size) and planes[j][0 .. pixels); writes out[0 .. pixels *
// item_size); allocates nothing; safe without the interpreter lock.
bool expand_label_indices(const std::uint8_t* table, std::uint64_t count, unsigned item_size,
                          const std::uint8_t* const* planes, unsigned plane_count, std::uint64_t pixels,
                          std::uint8_t* out) noexcept;

}  // namespace tarnelis
