// Optimizing encoder: the same format, smaller streams.
//
// The format leaves the writer three freedoms that the default encoder does
// not use:
//   - one count width serves every run and skip, and a run longer than the
//     width holds may be written as several runs of the same symbol (in row 0
//     and among a later row's changed runs, those after the first with skip 0);
//   - a skip longer than the width holds may be cut by a changed run that
//     rewrites one pixel with the value it already has;
//   - a changed run may cover unchanged pixels of its own value, so changed
//     runs of one value separated only by such pixels become one.
// The optimizer merges such runs (across at most 64 unchanged pixels), then
// picks the count width that gives the smallest stream among those with no
// more runs than the default image (every width's size and run total come
// exactly from histograms of run and skip lengths, without writing), sizes
// the run-count field by the largest number of runs actually written in a
// row, and writes the stream. The decoder's work grows with the runs it
// reads and the pixels it fills, so the two limits keep decoding the smaller
// image about as fast as decoding the default one.
// When that stream is not smaller than the default encoder's, it returns the
// default encoder's image instead, so it is never larger; so it does, without
// finishing its search, for noise (more than one run per two pixels in the
// first 16 rows) and for masks of more than optimizer_run_limit runs.
#pragma once

#include <cstdint>
#include <vector>

namespace tarnelis {

// Returns an image of the mask data[0 .. H * W) with shape = {H, W} that the
// decoder reads back to exactly the same pixels, at most as long as
// encode_mask's. Same shape checks and errors as encode_mask; a mask with no
// rows or columns gives encode_mask's image. Reads exactly data[0 .. H * W);
// std::bad_alloc passes through. The caller keeps the pixels unchanged for
// the whole call.
std::vector<std::uint8_t> encode_mask_optimized(const std::uint8_t* data, const std::vector<std::int64_t>& shape);

// What the search found for a mask, for tests and benchmarks: the widths of
// the optimized stream and its payload bits, and the default encoder's
// payload bits.
struct OptimizedLayout {
    int count_bit_width = 0;
    int line_count_bit_width = 0;
    std::uint64_t payload_bits = 0;
    std::uint64_t default_payload_bits = 0;
    bool recorded = false;  // false for noise or too many runs to keep (the default image is used)
};

// Runs the search of encode_mask_optimized without writing. Same
// preconditions and errors.
OptimizedLayout plan_optimized_layout(const std::uint8_t* data, const std::vector<std::int64_t>& shape);

// Largest number of runs the optimizer keeps before it gives up and returns
// the default image (very noisy masks, where the default widths are already
// small): bounds its memory to about 12 bytes per kept run (50 MB).
inline constexpr std::uint64_t optimizer_run_limit = std::uint64_t{1} << 22;

}  // namespace tarnelis
