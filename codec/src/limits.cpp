/*
 * Throws the errors for masks that cost too much to process, with the mask size and the limit in
 * the text. check_pixel_limit decides for itself, while refuse_costly_comparison always throws and
 * leaves the decision to its caller.
 */
#include "tarnelis/limits.hpp"

#include <string>

namespace tarnelis {

namespace {

std::string mask_size(const Header& header) {
    const std::uint64_t pixels = std::uint64_t{header.mask_height} * header.mask_width;
    return std::to_string(header.mask_height) + " x " + std::to_string(header.mask_width) + " = " +
           std::to_string(pixels) + " pixels";
}

}  // namespace

void check_pixel_limit(const Header& header, std::uint64_t max_pixels) {
    // Widening one factor first makes the product 64-bit, which holds any product of two 32-bit
    // dimensions.
    const std::uint64_t pixels = std::uint64_t{header.mask_height} * header.mask_width;
    // The limit itself is allowed: 1000 x 1000 passes at 1000000, 1001 x 1000 does not. A mask
    // without pixels passes even at 0.
    if (pixels <= max_pixels) return;
    fail(Error::pixel_limit, "Mask of " + mask_size(header) + " exceeds the limit of " + std::to_string(max_pixels) +
                                 " pixels (max_pixels, default pytarnelis.MAX_PIXELS) and could be a "
                                 "decompression bomb. Pass max_pixels=None to decode it anyway.");
}

void refuse_costly_comparison(const Header& header, std::uint64_t max_pixels) {
    fail(Error::costly_comparison,
         "Comparing these masks of " + mask_size(header) + " costs more than the limit of " +
             std::to_string(max_pixels) +
             " pixels allows (max_pixels, default pytarnelis.MAX_PIXELS): the changes of each cross "
             "more runs of the other than in any pair of masks of that many pixels, as in a "
             "decompression bomb. Pass max_pixels=None to compare them anyway.");
}

}  // namespace tarnelis
