/*
 * Rebuilds labels of 2, 4 or 8 bytes from per-pixel table indices whose bytes are spread over one
 * to four planes. Two switches turn the item size and plane count into template constants, so the
 * pixel loop copies a fixed size and has no plane tests left to make per pixel. A false result
 * means an unsupported size or plane count, or an index outside the table; in the last case the
 * pixels before it are already written.
 */
#include "tarnelis/label_table.hpp"

#include <cstring>

namespace tarnelis {
namespace {

template <unsigned ItemSize, unsigned Planes>
bool expand(const std::uint8_t* table, std::uint64_t count, const std::uint8_t* const* planes, std::uint64_t pixels,
            std::uint8_t* out) noexcept {
    // Reads only the first Planes pointers, so the caller's array may be that short.
    const std::uint8_t* p[4] = {planes[0], Planes > 1 ? planes[1] : nullptr, Planes > 2 ? planes[2] : nullptr,
                                Planes > 3 ? planes[3] : nullptr};
    for (std::uint64_t i = 0; i < pixels; ++i) {
        // Plane 0 holds the lowest byte: bytes 2 and 1 in planes 0 and 1 give 2 + 256 = 258.
        std::uint64_t index = p[0][i];
        if (Planes > 1) index |= std::uint64_t{p[1][i]} << 8;
        if (Planes > 2) index |= std::uint64_t{p[2][i]} << 16;
        if (Planes > 3) index |= std::uint64_t{p[3][i]} << 24;
        // Must precede the copy, which would otherwise read past the table. With a count of 0, the
        // first pixel already fails.
        if (index >= count) return false;
        // memcpy works for unaligned buffers and keeps the item's byte order as it is in the
        // table.
        std::memcpy(out + i * ItemSize, table + index * ItemSize, ItemSize);
    }
    return true;
}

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

}  // namespace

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
