// Limits a caller sets on what a reader may spend, against decompression
// bombs: the pixels of a mask it allocates, and the work of a query whose
// cost can follow the pixels rather than the runs.
#pragma once

#include <cstdint>

#include "tarnelis/errors.hpp"
#include "tarnelis/format.hpp"

namespace tarnelis {

// No limit at all.
inline constexpr std::uint64_t no_pixel_limit = UINT64_MAX;

// Returns normally when the header's mask has at most `max_pixels` pixels.
// Throws CodecError (Error::pixel_limit) with the sizes and how to lift the
// limit otherwise. Touches no memory besides `header`.
void check_pixel_limit(const Header& header, std::uint64_t max_pixels);

// Throws CodecError (Error::costly_comparison) for a comparison of two masks
// of this header's shape that costs more than `max_pixels` allows.
[[noreturn]] void refuse_costly_comparison(const Header& header, std::uint64_t max_pixels);

}  // namespace tarnelis
