/*
 * Compares a header's pixel count with the caller's limit, so that an oversized mask can be
 * refused from its header alone.
 */
#include "limits.hpp"

#include <string>

namespace pytarnelis_native {

void check_pixel_limit(const tarnelis::Header& header, std::uint64_t max_pixels) {
    // Widened before multiplying: in 32 bits, 65536 x 65536 would wrap to 0 and pass.
    const std::uint64_t pixels = std::uint64_t{header.mask_height} * header.mask_width;
    if (pixels <= max_pixels) return;
    throw PixelLimitError("Mask of " + std::to_string(header.mask_height) + " x " +
                          std::to_string(header.mask_width) + " = " + std::to_string(pixels) +
                          " pixels exceeds the limit of " + std::to_string(max_pixels) +
                          " pixels (max_pixels, default pytarnelis.MAX_PIXELS) and could be a "
                          "decompression bomb. Pass max_pixels=None to decode it anyway.");
}

}  // namespace pytarnelis_native
