// The limit on the pixels a decoder may allocate, against decompression bombs.
#pragma once

#include <cstdint>
#include <stdexcept>

#include "format.hpp"

namespace pytarnelis_native {

// The mask is larger than the caller allows.
class PixelLimitError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// No limit at all.
inline constexpr std::uint64_t no_pixel_limit = UINT64_MAX;

// Returns normally when the header's mask has at most `max_pixels` pixels.
// Throws PixelLimitError with the sizes and how to lift the limit otherwise.
// Touches no memory besides `header`.
void check_pixel_limit(const tarnelis::Header& header, std::uint64_t max_pixels);

}  // namespace pytarnelis_native
