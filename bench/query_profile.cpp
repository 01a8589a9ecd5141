// Times the queries in C++, for profiling them: for each tarnelis file,
// measure_regions against decode_mask; for each pair of files,
// measure_overlap against decoding both. Prints one line per file or pair
// with the best and the median of many calls, in microseconds.
//
//   query_profile regions FILE.trn ...
//   query_profile overlap A.trn B.trn [A.trn B.trn ...]
//   --once   one call each of the query, decode_mask and check_records (a
//            walk that only reads and checks every run), and no timing: for
//            valgrind --tool=callgrind --toggle-collect='tarnelis::measure_*'

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tarnelis/decoder.hpp"
#include "tarnelis/format.hpp"
#include "tarnelis/limits.hpp"
#include "tarnelis/queries.hpp"

namespace {

// The payload pointer in encoded points into data, so the two must stay together. Moving an Image
// keeps the vector's heap block and with it the pointer, but a copy's payload would still point
// into the source's bytes.
struct Image {
    std::string name;
    std::vector<std::uint8_t> data;
    tarnelis::EncodedImage encoded;
};

Image load(const char* path) {
    Image image;
    image.name = path;
    std::ifstream in(path, std::ios::binary);
    image.data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // The header is read before the payload size is worked out, because that subtraction is
    // unsigned and needs at least header_size bytes in data.
    const tarnelis::Header header = tarnelis::read_checked_header(image.data.data(), image.data.size());
    image.encoded = {image.data.data() + tarnelis::header_size, image.data.size() - tarnelis::header_size, header};
    return image;
}

struct Timing {
    double best, median;
};

// The first call only sets the number of repeats and is left out of the results, so one-time costs
// such as growing an output buffer fall there.
template <typename Call>
Timing time_calls(Call&& call) {
    using Clock = std::chrono::steady_clock;
    const auto once_start = Clock::now();
    call();
    const double once = std::chrono::duration<double>(Clock::now() - once_start).count();
    // Aims at about 0.3 s of calls: 1 ms per call gives 300 repeats, 100 ms is raised from 3 to
    // 11, and 1 us is cut from 300000 to 20000. The inner max avoids dividing by zero when the
    // clock shows no time passing.
    const int repeats = static_cast<int>(std::clamp(0.3 / std::max(once, 1e-7), 11.0, 20000.0));
    std::vector<double> times;
    for (int i = 0; i < repeats; ++i) {
        const auto start = Clock::now();
        call();
        times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    // With an even number of samples this takes the upper of the middle two, such as index 150 of
    // 300.
    return {times.front(), times[times.size() / 2]};
}

std::uint64_t decode(const Image& image, std::vector<std::uint8_t>& pixels) {
    const tarnelis::Header& h = image.encoded.header;
    // Repeated calls for one image find the buffer already at its size, so they neither allocate
    // nor fill it.
    pixels.resize(static_cast<std::size_t>(std::uint64_t{h.mask_height} * h.mask_width));
    tarnelis::decode_mask(image.encoded.payload, image.encoded.payload_size, h, pixels.data());
    return pixels.empty() ? 0 : pixels[0];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || (std::strcmp(argv[1], "regions") != 0 && std::strcmp(argv[1], "overlap") != 0)) {
        std::fprintf(stderr, "usage: query_profile regions|overlap [--once] FILE.trn ...\n");
        return 2;
    }
    const bool regions = std::strcmp(argv[1], "regions") == 0;
    bool once = false;
    std::vector<Image> images;
    for (int i = 2; i < argc; ++i) {
        // Accepted anywhere after the mode, before, between or after the file names.
        if (std::strcmp(argv[i], "--once") == 0) {
            once = true;
        } else {
            images.push_back(load(argv[i]));
        }
    }
    std::uint64_t sink = 0;
    std::vector<std::uint8_t> pixels, more_pixels;
    const std::size_t step = regions ? 1 : 2;
    // In overlap mode a last file without a partner is passed over: with three images, k = 2 fails
    // 2 + 2 <= 3.
    for (std::size_t k = 0; k + step <= images.size(); k += step) {
        const Image& a = images[k];
        // In regions mode step is 1, so b is the same image as a.
        const Image& b = images[k + step - 1];
        const auto query = [&] {
            if (regions) {
                sink += tarnelis::measure_regions(a.encoded.payload, a.encoded.payload_size, a.encoded.header)
                            .labels.size();
            } else {
                sink += tarnelis::measure_overlap(a.encoded, b.encoded, tarnelis::no_pixel_limit).counts.size();
            }
        };
        // For a pair, only a is decoded and checked here; b takes part in the query alone.
        if (once) {
            query();
            sink += decode(a, pixels);
            tarnelis::check_records(a.encoded.payload, a.encoded.payload_size, a.encoded.header);
            continue;
        }
        const Timing q = time_calls(query);
        const Timing d = time_calls([&] {
            sink += decode(a, pixels);
            if (!regions) sink += decode(b, more_pixels);
        });
        // The ratio divides medians: 900 us to decode against 300 us for the query prints 3.00x.
        std::printf("%-40s %s best %9.2f median %9.2f  decode best %9.2f median %9.2f  decode/query %.2fx\n",
                    a.name.c_str(), regions ? "regions" : "overlap", q.best, q.median, d.best, d.median,
                    d.median / q.median);
    }
    // Letting the exit status depend on sink keeps the results of the measured calls in use, so
    // the optimiser cannot discard them as dead.
    return sink == 12345 ? 1 : 0;
}
