/*
 * Rebuilds a table of fixed-size labels from a compact form, and turns pixel indices split into
 * byte planes back into labels by looking them up in such a table. Unpacking stores a full label
 * at the start of each group and reaches the others by adding steps, each made of a unary quotient
 * and a fixed number of low bits. Its output has the layout that the lookup reads: labels back to
 * back, item_size bytes each.
 */
#include "tarnelis/label_table.hpp"

#include <cstring>

namespace tarnelis {
namespace {

// Plane k supplies byte k of each index, so plane bytes 0x34 and 0x12 give index 0x1234. On false,
// the pixels before the bad index have already been written to out.
template <unsigned ItemSize, unsigned Planes>
bool expand(const std::uint8_t* table, std::uint64_t count, const std::uint8_t* const* planes, std::uint64_t pixels,
            std::uint8_t* out) noexcept {
    // Entries of planes beyond the plane count are not read, so the caller's array may be that
    // short.
    const std::uint8_t* p[4] = {planes[0], Planes > 1 ? planes[1] : nullptr, Planes > 2 ? planes[2] : nullptr,
                                Planes > 3 ? planes[3] : nullptr};
    for (std::uint64_t i = 0; i < pixels; ++i) {
        std::uint64_t index = p[0][i];
        if (Planes > 1) index |= std::uint64_t{p[1][i]} << 8;
        if (Planes > 2) index |= std::uint64_t{p[2][i]} << 16;
        if (Planes > 3) index |= std::uint64_t{p[3][i]} << 24;
        if (index >= count) return false;
        std::memcpy(out + i * ItemSize, table + index * ItemSize, ItemSize);
    }
    return true;
}

// Turns the runtime plane count into a template argument, so the pixel loop has no plane count to
// test at run time.
template <unsigned ItemSize>
bool expand_planes(const std::uint8_t* table, std::uint64_t count, const std::uint8_t* const* planes,
                   unsigned plane_count, std::uint64_t pixels, std::uint8_t* out) noexcept {
    switch (plane_count) {
        case 1: return expand<ItemSize, 1>(table, count, planes, pixels, out);
        case 2: return expand<ItemSize, 2>(table, count, planes, pixels, out);
        case 3: return expand<ItemSize, 3>(table, count, planes, pixels, out);
        case 4: return expand<ItemSize, 4>(table, count, planes, pixels, out);
        default: return false;
    }
}

// Bits [pos, pos + n) of `data`, least significant bit first; n is at most 57.
std::uint64_t read_bits(const std::uint8_t* data, std::uint64_t pos, unsigned n) noexcept {
    // Without this, n = 0 would shift by 64 in the mask below, which is undefined.
    if (n == 0) return 0;
    std::uint64_t value = 0;
    const std::uint64_t first = pos / 8;
    const unsigned shift = static_cast<unsigned>(pos % 8);
    // For pos 13 and n 6, shift is 5 and two bytes are read. With n at most 57, shift + n stays
    // within 64 bits.
    const std::uint64_t bytes = (shift + n + 7) / 8;
    for (std::uint64_t b = 0; b < bytes; ++b) value |= std::uint64_t{data[first + b]} << (8 * b);
    return (value >> shift) & (~std::uint64_t{0} >> (64 - n));
}

}  // namespace

// Needs group above 0, item_size from 1 to 8 and width below 64. The length of low is not passed,
// so it must hold width bits for every label that does not start a group.
PackedTable unpack_label_table(const std::uint8_t* firsts, const std::uint8_t* low, const std::uint8_t* quotients,
                               std::uint64_t quotient_bytes, std::uint64_t count, unsigned item_size, unsigned width,
                               std::uint64_t group, std::uint8_t* out) noexcept {
    const std::uint64_t limit = ~std::uint64_t{0} >> (64 - 8 * item_size);
    const std::uint64_t quotient_bits = 8 * quotient_bytes;
    std::uint64_t low_at = 0, quotient_at = 0, value = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        if (i % group == 0) {
            value = 0;
            for (unsigned b = 0; b < item_size; ++b)
                value |= std::uint64_t{firsts[(i / group) * item_size + b]} << (8 * b);
        } else {
            std::uint64_t quotient = 0;
            for (;;) {
                if (quotient_at == quotient_bits) return PackedTable::steps_missing;
                const bool end = (quotients[quotient_at / 8] >> (quotient_at % 8)) & 1;
                ++quotient_at;
                if (end) break;
                // Keeps the shift below from losing high bits: with 2-byte labels and width 12, a
                // quotient of 16 is refused.
                if (++quotient > (limit >> width)) return PackedTable::labels_do_not_fit;
            }
            // Read in two parts, as a field may be wider than one read.
            const unsigned part = width < 32 ? width : 32;
            const std::uint64_t bits =
                read_bits(low, low_at, part) | (read_bits(low, low_at + part, width - part) << part);
            low_at += width;
            const std::uint64_t step = (quotient << width) | bits;  // at most limit
            // Comparing with the room left avoids overflow in the sum, even for 8-byte labels. At
            // value 65530 of 65535, step 4 passes and step 5 fails.
            if (step >= limit - value) return PackedTable::labels_do_not_fit;
            // The extra 1 makes labels in a group strictly increase: width 3, quotient 2 and low
            // bits 5 give step 21, taking 100 to 122.
            value += step + 1;
        }
        for (unsigned b = 0; b < item_size; ++b) out[i * item_size + b] = static_cast<std::uint8_t>(value >> (8 * b));
    }
    // Nothing after the last step but the 0 bits that fill its byte.
    const bool ends = (quotient_at + 7) / 8 == quotient_bytes &&
                      (quotient_at % 8 == 0 || (quotients[quotient_at / 8] >> (quotient_at % 8)) == 0);
    return ends ? PackedTable::ok : PackedTable::steps_missing;
}

// Only 2, 4 and 8 byte labels are handled; other sizes, or a plane count outside 1 to 4, return
// false with out untouched.
bool expand_label_indices(const std::uint8_t* table, std::uint64_t count, unsigned item_size,
                          const std::uint8_t* const* planes, unsigned plane_count, std::uint64_t pixels,
                          std::uint8_t* out) noexcept {
    switch (item_size) {
        case 2: return expand_planes<2>(table, count, planes, plane_count, pixels, out);
        case 4: return expand_planes<4>(table, count, planes, plane_count, pixels, out);
        case 8: return expand_planes<8>(table, count, planes, plane_count, pixels, out);
        default: return false;
    }
}

}  // namespace tarnelis
