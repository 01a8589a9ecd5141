// Queries fuzzer: arbitrary bytes go through the queries on encoded masks
// (measure_regions, measure_overlap, decode_window) and through the decoder,
// and the two must agree:
//   - a query refuses the data exactly when the decoder (the checks before
//     decoding, then decode_mask) refuses it, with the same message;
//   - for data that decodes (within max_output_bytes), the regions equal
//     the figures counted pixel by pixel on the decoded mask, the overlap of
//     the mask with itself is the diagonal of those areas, and a window taken
//     from the first input bytes equals the same window of the decoded mask.
// The COCO counts of every value of a decoded mask equal its column-order
// runs, and painting them gives the mask back.
// The payload is copied into a heap block of exactly its length, so any read
// past it is an AddressSanitizer report. A query whose cost followed the
// pixels claimed rather than the runs stored would show up as a timeout.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tarnelis/coco_rle.hpp"
#include "tarnelis/decoder.hpp"
#include "tarnelis/format.hpp"
#include "tarnelis/limits.hpp"
#include "tarnelis/queries.hpp"

namespace {

// Masks up to this size are decoded and counted pixel by pixel; larger ones
// only cost time.
constexpr std::uint64_t max_output_bytes = std::uint64_t{1} << 20;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "queries_fuzzer: %s\n", what);
    std::abort();
}

// Runs `query`, returning the message it refused the data with ("" when it
// accepted it).
template <typename Query>
std::string refusal_of(Query&& query) {
    try {
        query();
    } catch (const std::invalid_argument& error) {
        return error.what();
    }
    return "";
}

void check_regions(const tarnelis::RegionStats& stats, const std::uint8_t* pixels, std::uint64_t height,
                   std::uint64_t width) {
    std::uint64_t area[256] = {}, min_row[256], min_col[256], max_row[256] = {}, max_col[256] = {};
    double rows[256] = {}, cols[256] = {};
    for (unsigned v = 0; v < 256; ++v) min_row[v] = min_col[v] = UINT64_MAX;
    // A mask of no columns may still claim billions of rows.
    for (std::uint64_t r = 0; width != 0 && r < height; ++r) {
        for (std::uint64_t c = 0; c < width; ++c) {
            const std::uint8_t v = pixels[r * width + c];
            ++area[v];
            rows[v] += static_cast<double>(r);
            cols[v] += static_cast<double>(c);
            if (r < min_row[v]) min_row[v] = r;
            if (c < min_col[v]) min_col[v] = c;
            if (r + 1 > max_row[v]) max_row[v] = r + 1;
            if (c + 1 > max_col[v]) max_col[v] = c + 1;
        }
    }
    std::size_t k = 0;
    for (unsigned v = 0; v < 256; ++v) {
        if (area[v] == 0) continue;
        if (k >= stats.labels.size() || stats.labels[k] != v) fail("regions: the labels differ from the pixels");
        if (stats.area[k] != area[v]) fail("regions: an area differs from the pixel count");
        const std::int64_t* box = &stats.bbox[4 * k];
        if (box[0] != static_cast<std::int64_t>(min_row[v]) || box[1] != static_cast<std::int64_t>(min_col[v]) ||
            box[2] != static_cast<std::int64_t>(max_row[v]) || box[3] != static_cast<std::int64_t>(max_col[v])) {
            fail("regions: a bounding box differs from the pixels");
        }
        const double n = static_cast<double>(area[v]);
        if (std::fabs(stats.centroid[2 * k] - rows[v] / n) > 1e-9 * (1 + rows[v] / n) ||
            std::fabs(stats.centroid[2 * k + 1] - cols[v] / n) > 1e-9 * (1 + cols[v] / n)) {
            fail("regions: a centroid differs from the pixels");
        }
        ++k;
    }
    if (k != stats.labels.size()) fail("regions: a label is listed that no pixel has");
}

// The COCO counts of every value equal the column-order runs of the pixels,
// and painting the RLEs of the non-zero values gives the mask back.
void check_coco(const std::uint8_t* pixels, std::uint64_t height, std::uint64_t width) {
    const std::uint64_t size = height * width;
    if (size == 0) return;  // a mask without pixels may still claim billions of columns
    std::vector<std::uint8_t> column_order(static_cast<std::size_t>(size));
    for (std::uint64_t c = 0; c < width; ++c) {
        for (std::uint64_t r = 0; r < height; ++r) column_order[c * height + r] = pixels[r * width + c];
    }
    bool wanted[256] = {};
    for (std::uint64_t i = 0; i < size; ++i) wanted[column_order[i]] = true;
    wanted[255] = true;  // an absent value too, unless present
    std::string texts[256];
    tarnelis::coco_texts(pixels, height, width, wanted, texts);
    std::vector<tarnelis::CocoCounts> rles;
    std::vector<std::uint8_t> labels;
    // The counts of a few values, from the pixels one by one; painting them
    // all back checks the rest.
    bool spelled_out[256] = {};
    spelled_out[255] = true;
    if (size != 0) spelled_out[column_order[0]] = spelled_out[column_order[size - 1]] = true;
    for (unsigned v = 0; v < 256; ++v) {
        if (!wanted[v]) continue;
        if (v != 0) {
            rles.push_back({texts[v].data(), texts[v].size(), nullptr, 0});
            labels.push_back(static_cast<std::uint8_t>(v));
        }
        if (!spelled_out[v]) continue;
        std::vector<std::uint64_t> expected;
        std::uint64_t run = 0;
        bool ones = false;
        for (std::uint64_t i = 0; i < size; ++i) {
            if ((column_order[i] == v) != ones) {
                expected.push_back(run);
                run = 0;
                ones = !ones;
            }
            ++run;
        }
        expected.push_back(run);
        if (tarnelis::coco_counts_from_string(texts[v].data(), texts[v].size()) != expected) {
            fail("COCO counts differ from the column-order runs of the pixels");
        }
    }
    tarnelis::check_coco_totals(rles, size);
    std::vector<std::uint8_t> painted(static_cast<std::size_t>(size), 0);
    tarnelis::paint_coco_layers(rles, labels.data(), painted.data(), size);
    if (painted != column_order) fail("painting the COCO RLEs of a mask does not give it back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tarnelis::Header header;
    try {
        header = tarnelis::read_checked_header(data, size);
    } catch (const std::invalid_argument&) {
        return 0;
    }
    const std::uint64_t payload_size = size - tarnelis::header_size;
    std::unique_ptr<std::uint8_t[]> payload(new std::uint8_t[payload_size == 0 ? 1 : payload_size]);
    std::memcpy(payload.get(), data + tarnelis::header_size, payload_size);
    const std::uint8_t* const p = payload.get();
    const std::uint64_t height = header.mask_height, width = header.mask_width;

    // The decoder's verdict, as the package's decode reaches it.
    const std::uint64_t pixels_count = height * width;
    std::string decoded_refusal = refusal_of([&] { tarnelis::validate_before_decoding(p, payload_size, header); });
    std::unique_ptr<std::uint8_t[]> pixels;
    const bool decodable = pixels_count <= max_output_bytes;
    if (decoded_refusal.empty() && decodable) {
        pixels.reset(new std::uint8_t[pixels_count == 0 ? 1 : pixels_count]);
        decoded_refusal = refusal_of([&] { tarnelis::decode_mask(p, payload_size, header, pixels.get()); });
    }

    tarnelis::RegionStats stats;
    const std::string regions_refusal = refusal_of([&] { stats = tarnelis::measure_regions(p, payload_size, header); });
    tarnelis::OverlapTable table;
    const tarnelis::EncodedImage image{p, payload_size, header};
    // Masks beyond the decodable size are compared under the same limit,
    // which may refuse them once they are known to be valid.
    bool overlap_limited = false;
    const std::string overlap_refusal = refusal_of([&] {
        try {
            table = tarnelis::measure_overlap(image, image, max_output_bytes);
        } catch (const tarnelis::CodecError& error) {
            if (error.kind() != tarnelis::ErrorKind::limit) throw;
            overlap_limited = true;
        }
    });
    // A small window placed by the first bytes of the payload, and one over
    // the last rows, below every row a crop must walk past.
    const std::uint64_t r0 = height == 0 ? 0 : (payload_size > 0 ? p[0] : 0) % (height + 1);
    const std::uint64_t c0 = width == 0 ? 0 : (payload_size > 1 ? p[1] : 0) % (width + 1);
    const tarnelis::Window window{r0, c0, std::min(height, r0 + 5), std::min(width, c0 + 7)};
    const tarnelis::Window bottom{height - std::min<std::uint64_t>(height, 2), c0 / 2, height,
                                  std::min(width, c0 / 2 + (std::uint64_t{1} << 16))};
    std::uint8_t identity[256];
    for (unsigned v = 0; v < 256; ++v) identity[v] = static_cast<std::uint8_t>(v);
    std::vector<std::uint8_t> cut(static_cast<std::size_t>(window.height() * window.width()) + 1);
    std::vector<std::uint8_t> bottom_cut(static_cast<std::size_t>(bottom.height() * bottom.width()) + 1);
    const std::string window_refusal =
        refusal_of([&] { tarnelis::decode_window(p, payload_size, header, window, identity, cut.data()); });
    const std::string bottom_refusal =
        refusal_of([&] { tarnelis::decode_window(p, payload_size, header, bottom, identity, bottom_cut.data()); });

    if (!decodable) {
        // Too large to decode here: the queries still agree with each other.
        if (regions_refusal != overlap_refusal || regions_refusal != window_refusal ||
            regions_refusal != bottom_refusal) {
            fail("the queries disagree on data too large to decode");
        }
        return 0;
    }
    if (overlap_limited) fail("overlap refused a mask within its limit");
    if (regions_refusal != decoded_refusal) fail("regions and decode disagree on whether the data is valid");
    if (overlap_refusal != decoded_refusal) fail("overlap and decode disagree on whether the data is valid");
    if (window_refusal != decoded_refusal) fail("decode_window and decode disagree on whether the data is valid");
    if (bottom_refusal != decoded_refusal) fail("a window of the last rows and decode disagree on validity");
    if (!decoded_refusal.empty()) return 0;

    check_regions(stats, pixels.get(), height, width);
    if (table.labels_a != stats.labels || table.labels_b != stats.labels) fail("overlap: labels differ from regions");
    const std::size_t n = stats.labels.size();
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
            if (table.counts[i * n + j] != (i == j ? stats.area[i] : 0)) fail("overlap with itself is not diagonal");
        }
    }
    for (std::uint64_t r = 0; r < window.height(); ++r) {
        if (std::memcmp(cut.data() + r * window.width(), pixels.get() + (window.row0 + r) * width + window.col0,
                        static_cast<std::size_t>(window.width())) != 0) {
            fail("decode_window differs from the decoded mask");
        }
    }
    check_coco(pixels.get(), height, width);
    for (std::uint64_t r = 0; r < bottom.height(); ++r) {
        if (std::memcmp(bottom_cut.data() + r * bottom.width(), pixels.get() + (bottom.row0 + r) * width + bottom.col0,
                        static_cast<std::size_t>(bottom.width())) != 0) {
            fail("a window of the last rows differs from the decoded mask");
        }
    }
    return 0;
}
