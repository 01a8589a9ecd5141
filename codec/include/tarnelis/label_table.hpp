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

// What unpack_label_table found.
enum class PackedTable {
    ok,
    steps_missing,      // the quotient stream holds another number of steps, or more bytes
    labels_do_not_fit,  // a label exceeds item_size bytes (or the steps wrap past 64 bits)
};

// Unpacks a packed label table into out[0 .. count * item_size): the labels
// in groups of `group` consecutive indices, each group its first label (from
// `firsts`, item_size-byte little-endian values) and then one step per further
// label, the difference to the previous one less one. A step's low `width`
// bits come from `low` (width bits each, least significant bit first), its
// quotient (step >> width) from `quotients` in unary: that many 0 bits, then a
// 1. The quotient stream must end in the byte of its last 1, with 0 bits after
// it. item_size is 2, 4 or 8, width below 8 * item_size, group at least 1;
// `firsts` holds ceil(count / group) labels and `low` the (count - groups) *
// width bits. Reads exactly those and quotients[0 .. quotient_bytes); writes
// out as it goes (its content is unspecified unless ok is returned);
// allocates nothing.
PackedTable unpack_label_table(const std::uint8_t* firsts, const std::uint8_t* low, const std::uint8_t* quotients,
                               std::uint64_t quotient_bytes, std::uint64_t count, unsigned item_size, unsigned width,
                               std::uint64_t group, std::uint8_t* out) noexcept;

}  // namespace tarnelis
