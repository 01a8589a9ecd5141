// What the C interface costs over the C++ functions it wraps: for each raw
// mask file (H * W bytes, as `python bench/corpus.py --write DIR` writes
// them), encode and decode through both, interleaved, and print the median
// time of each and their ratio. Both call the same compiled codec.
//
//   c_api_overhead MASK_<H>x<W>.u8...
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "tarnelis.h"
#include "tarnelis/decoder.hpp"
#include "tarnelis/encoder.hpp"
#include "tarnelis/format.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Sorts its own copy, so the caller's samples keep their order. The list must not be empty. Five
// samples give index 2, the middle one; an even count gives the upper of the two middle values.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

template <typename F>
double seconds_of(F&& f) {
    const auto start = Clock::now();
    f();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    std::printf("%-40s %12s %12s %7s %12s %12s %7s\n", "mask", "encode C++", "encode C", "ratio", "decode C++",
                "decode C", "ratio");
    for (int a = 1; a < argc; ++a) {
        const std::string path = argv[a];
        std::smatch match;
        // The shape comes only from the end of the name, so x_512x640.u8 means height 512 and
        // width 640. Names without that suffix are skipped without a message.
        if (!std::regex_search(path, match, std::regex("_(\\d+)x(\\d+)\\.u8$"))) continue;
        const std::uint32_t height = std::stoul(match[1]), width = std::stoul(match[2]);
        std::ifstream in(path, std::ios::binary);
        const std::vector<std::uint8_t> mask((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::vector<std::int64_t> shape{height, width};
        // Encoded once outside the timing: this image is the input of both decoders, and its
        // length sizes the C++ output buffer.
        const std::vector<std::uint8_t> image = tarnelis::encode_mask(mask.data(), shape);
        const tarnelis::Header header = tarnelis::header_from_bytes(image.data());
        std::vector<std::uint8_t> out(image.size()), pixels(mask.size());
        std::vector<std::uint8_t> c_out(tarnelis_encode_bound(height, width));
        std::vector<double> encode_cpp, encode_c, decode_cpp, decode_c;
        // Enough rounds for about half a second per mask and side.
        const double once = seconds_of([&] { tarnelis::encode_mask(mask.data(), shape); });
        // A 1 ms encode gives 250 rounds; a 0.1 s encode gives 2, raised to 5, so the medians
        // always have samples. The 1e-7 floor keeps the quotient at 2.5 million or less, which
        // fits an int before the cap of 2001.
        const int rounds = std::max(5, std::min(2001, static_cast<int>(0.25 / std::max(once, 1e-7))));
        // Each round times all four calls, so a drift in machine speed falls on both sides alike.
        for (int r = 0; r < rounds; ++r) {
            encode_cpp.push_back(seconds_of([&] {
                // Planning belongs to the timed work because the write needs the plan. Writing
                // into out leaves the allocation of a result vector out of the time.
                const tarnelis::EncodingPlan plan = tarnelis::plan_mask_encoding(mask.data(), shape);
                tarnelis::encode_mask_into(mask.data(), plan, out.data(), plan.encoded_size());
            }));
            encode_c.push_back(seconds_of([&] {
                std::size_t size = 0;
                tarnelis_encode(mask.data(), height, width, width, c_out.data(), c_out.size(), &size);
            }));
            decode_cpp.push_back(seconds_of([&] {
                const std::uint8_t* payload = image.data() + tarnelis::header_size;
                const std::uint64_t payload_size = image.size() - tarnelis::header_size;
                // The header was parsed before the loop, so this side times only the check and the
                // decoding, while tarnelis_decode is handed the whole image, header included.
                tarnelis::validate_before_decoding(payload, payload_size, header);
                tarnelis::decode_mask(payload, payload_size, header, pixels.data());
            }));
            decode_c.push_back(seconds_of([&] {
                tarnelis_decode(image.data(), image.size(), TARNELIS_NO_PIXEL_LIMIT, pixels.data(), pixels.size(),
                                width);
            }));
        }
        const double ec = median(encode_cpp), ecc = median(encode_c), dc = median(decode_cpp), dcc = median(decode_c);
        const std::string name = path.substr(path.find_last_of('/') + 1);
        // The ratios are C time over C++ time: 105 us against 100 us prints 1.050, a cost of 5
        // percent.
        std::printf("%-40s %10.1f us %10.1f us %6.3f %10.1f us %10.1f us %6.3f\n", name.c_str(), ec * 1e6, ecc * 1e6,
                    ecc / ec, dc * 1e6, dcc * 1e6, dcc / dc);
    }
    return 0;
}
