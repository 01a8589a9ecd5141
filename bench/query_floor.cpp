// What a query on an encoded mask cannot skip: reading and checking every
// run of the image. For each tarnelis file given, prints one line of JSON
// with the median times, in microseconds, of decode_mask into a buffer
// allocated up front, of walking every run with RunWalker and nothing else,
// of a walk that also paints each change over a row of bytes and visits the
// values it covers, and of measure_regions; plus the number of runs (row 0's
// runs and the changed runs of later rows). Any query that reads every run
// costs at least the walk, so decode / walk bounds how much faster than
// decoding it can be; a query that needs the values each change replaces
// (regions, overlap) pays the painting walk too.
//
//   query_floor FILE.trn ...
//   query_floor --pairs A.trn B.trn [A.trn B.trn ...]
// With --pairs, each pair of files (masks of one shape) also gets a line
// with the median time of measure_overlap; its bound is the two decodes
// over the two painting walks, from the files' own lines.
// Run by bench/queries.py, which builds it with CMake.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "byte_row.hpp"
#include "run_walker.hpp"
#include "tarnelis/decoder.hpp"
#include "tarnelis/format.hpp"
#include "tarnelis/limits.hpp"
#include "tarnelis/queries.hpp"

namespace {

template <typename Call>
double median_microseconds(Call&& call) {
    using Clock = std::chrono::steady_clock;
    const auto once_start = Clock::now();
    call();
    const double once = std::chrono::duration<double>(Clock::now() - once_start).count();
    const int repeats = static_cast<int>(std::clamp(0.2 / std::max(once, 1e-7), 5.0, 2000.0));
    std::vector<double> times;
    for (int i = 0; i < repeats; ++i) {
        const auto start = Clock::now();
        call();
        times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
    return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const bool pairs = argc > 1 && std::strcmp(argv[1], "--pairs") == 0;
    const int first = pairs ? 2 : 1;
    if (pairs && (argc - first) % 2 != 0) {
        std::fprintf(stderr, "usage: query_floor --pairs A.trn B.trn [A.trn B.trn ...]\n");
        return 2;
    }
    std::vector<std::vector<std::uint8_t>> files;
    for (int i = first; i < argc; ++i) {
        std::ifstream in(argv[i], std::ios::binary);
        files.emplace_back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    const auto image = [&](const std::vector<std::uint8_t>& data) {
        const tarnelis::Header header = tarnelis::read_checked_header(data.data(), data.size());
        return tarnelis::EncodedImage{data.data() + tarnelis::header_size, data.size() - tarnelis::header_size, header};
    };
    std::uint64_t sink = 0;
    for (int i = first; i < argc; ++i) {
        const tarnelis::EncodedImage encoded = image(files[i - first]);
        const tarnelis::Header& header = encoded.header;
        const std::uint8_t* const payload = encoded.payload;
        const std::uint64_t payload_size = encoded.payload_size;
        std::vector<std::uint8_t> pixels(
            static_cast<std::size_t>(std::uint64_t{header.mask_height} * header.mask_width));

        // clang-format off
        std::uint64_t runs = 0;
        {
            tarnelis::RunWalker walker(payload, payload_size, header);
            while (walker.more()) walker.next_row([&](std::uint64_t, std::uint64_t, std::uint32_t) { ++runs; });
        }
        const double decode = median_microseconds([&] { tarnelis::decode_mask(payload, payload_size, header, pixels.data()); });
        const double walk = median_microseconds([&] { tarnelis::RunWalker(payload, payload_size, header).check_rest(); });
        // clang-format on
        // Row 0 set, each later change painted over the row, and every stretch it
        // covers visited, which regions and overlap cannot do without.
        const auto paint_walk = [&] {
            tarnelis::RunWalker walker(payload, payload_size, header);
            tarnelis::ByteRow<std::uint8_t> bytes(header.mask_width);
            tarnelis::ByteRowPainter<std::uint8_t> row = bytes.painter();
            const std::uint8_t* const table = walker.symbol_table();
            std::uint64_t covered = 0;
            if (!walker.more()) return;
            walker.next_row([&](std::uint64_t start, std::uint64_t end, std::uint32_t index) {
                row.set(start, end, table[index]);
            });
            while (walker.more()) {
                walker.skip_empty_rows();
                if (!walker.more()) break;
                walker.next_row([&](std::uint64_t start, std::uint64_t end, std::uint32_t index) {
                    row.repaint(start, end, table[index],
                                [&](unsigned old, std::uint64_t a, std::uint64_t b) { covered += old * (b - a); });
                });
            }
            sink += covered;
        };
        const bool as_bytes = tarnelis::rows_as_bytes(header.mask_height, header.mask_width, payload_size);
        const double paint = as_bytes ? median_microseconds(paint_walk) : -1.0;
        const double regions = median_microseconds(
            [&] { sink += tarnelis::measure_regions(payload, payload_size, header).labels.size(); });
        std::printf(
            "{\"file\": \"%s\", \"runs\": %llu, \"decode_us\": %.3f, \"walk_us\": %.3f, \"paint_us\": %.3f, "
            "\"regions_us\": %.3f, "
            "\"sink\": %llu}\n",
            argv[i], static_cast<unsigned long long>(runs), decode, walk, paint, regions,
            static_cast<unsigned long long>(sink % 2));
    }
    for (int i = first; pairs && i + 1 < argc; i += 2) {
        const tarnelis::EncodedImage a = image(files[i - first]), b = image(files[i + 1 - first]);
        const double overlap = median_microseconds(
            [&] { sink += tarnelis::measure_overlap(a, b, tarnelis::no_pixel_limit).counts.size(); });
        std::printf("{\"pair\": [\"%s\", \"%s\"], \"overlap_us\": %.3f, \"sink\": %llu}\n", argv[i], argv[i + 1],
                    overlap, static_cast<unsigned long long>(sink % 2));
    }
    return 0;
}
