// Questions answered from a tarnelis image's runs without decoding its
// pixels: what each label covers (area, bounding box, centroid), how two
// masks overlap (their contingency table), and a window of the mask decoded
// alone. Each reads the payload through RunWalker, so it refuses exactly the
// data decode_mask refuses, with the same messages, and holds O(width)
// memory at most besides its result. What each costs:
//   - measure_regions: per run stored, whatever the mask's size: rows are
//     painted as bytes only while that costs a bounded multiple of the
//     payload's size (byte_painting_budget), otherwise kept as pieces that
//     each change merges;
//   - decode_window: per run stored above the window, and the window's
//     pixels from its first row on;
//   - measure_overlap: per run, plus the stretches of one mask under each
//     change of the other, which only the mask's pixels bound: a caller's
//     limit stops it (see below).
#pragma once

#include <cstdint>
#include <vector>

#include "tarnelis/format.hpp"
#include "tarnelis/limits.hpp"

namespace tarnelis {

// Reads and checks every record of the payload without decoding a pixel:
// throws what decode_mask would throw for the data, in the same order, and
// nothing else. Allocates nothing; costs per record. Safe to run without the
// interpreter lock.
void check_records(const std::uint8_t* payload, std::uint64_t payload_size, const Header& header);

// Per label present in the mask, in ascending order of label.
struct RegionStats {
    std::vector<std::uint8_t> labels;
    std::vector<std::uint64_t> area;
    std::vector<std::int64_t> bbox;  // 4 per label: min_row, min_col, max_row, max_col (maxima exclusive)
    std::vector<double> centroid;    // 2 per label: mean row, mean column
};

// Measures every label of the mask whose header (checked by
// read_checked_header) and payload are given. Throws std::invalid_argument
// as decode_mask and validate_before_decoding do. Reads only the payload;
// safe to run without the interpreter lock.
RegionStats measure_regions(const std::uint8_t* payload, std::uint64_t payload_size, const Header& header);

// The contingency table of two masks of the same shape.
struct OverlapTable {
    std::vector<std::uint8_t> labels_a, labels_b;  // present values, ascending
    std::vector<std::uint64_t> area_a, area_b;     // pixels of each
    std::vector<std::uint64_t> counts;             // labels_a.size() x labels_b.size(), row-major
};

// The encoded data of one image: header (checked by read_checked_header)
// and payload.
struct EncodedImage {
    const std::uint8_t* payload;
    std::uint64_t payload_size;
    Header header;
};

// How many stretches a comparison may visit: max_pixels / pixels_per_step
// (a visit costs about what decoding that many pixels does), and
// steps_per_payload_byte more per byte of the two payloads, so masks whose
// changes merge what they cover (a mask with itself, or with one like it,
// a few visits per run, and a run takes at least two bits) are never
// refused. Masks of up to max_pixels / (2 * pixels_per_step) pixels are
// never refused either: each row's changes of either mask visit at most its
// width of stretches.
inline constexpr std::uint64_t pixels_per_step = 32;
inline constexpr std::uint64_t steps_per_payload_byte = 16;

inline std::uint64_t comparison_steps(std::uint64_t max_pixels, std::uint64_t payload_bytes) noexcept {
    if (max_pixels == no_pixel_limit) return UINT64_MAX;
    const std::uint64_t allowance = max_pixels / pixels_per_step;
    const std::uint64_t per_input =
        payload_bytes > UINT64_MAX / steps_per_payload_byte ? UINT64_MAX : payload_bytes * steps_per_payload_byte;
    return allowance > UINT64_MAX - per_input ? UINT64_MAX : allowance + per_input;
}

// Counts the pixels of every pair of values (value in a, value in b). The
// headers must give the same height and width. Both images are checked
// whole; when both are invalid, a's error is thrown. Each change of one mask
// visits the stretches of the other under it, which a mask's pixels bound
// and nothing less (a mask flipping whole rows over another's row of
// one-pixel runs): past comparison_steps(max_pixels, both payloads' bytes)
// visits (max_pixels no_pixel_limit: none), the comparison stops and, once
// both images have been checked whole, throws CodecError of Error::costly_comparison.
// Safe to run without the interpreter lock.
OverlapTable measure_overlap(const EncodedImage& a, const EncodedImage& b, std::uint64_t max_pixels);

// Rows [row0, row1) and columns [col0, col1) of a mask, within its shape.
struct Window {
    std::uint64_t row0, col0, row1, col1;
    std::uint64_t height() const noexcept { return row1 - row0; }
    std::uint64_t width() const noexcept { return col1 - col0; }
};

// Decodes `window` of the mask into `output` (window.height() x
// window.width() bytes, row-major), every pixel value v written as
// value_map[v]. Rows after the window are still read and checked, so the
// data is refused exactly when decode_mask refuses it. Memory besides the
// output: one line of the window's width. Throws std::invalid_argument as decode_mask
// does, with the output partly written. Safe to run without the interpreter
// lock.
void decode_window(const std::uint8_t* payload, std::uint64_t payload_size, const Header& header, const Window& window,
                   const std::uint8_t (&value_map)[256], std::uint8_t* output);

}  // namespace tarnelis
