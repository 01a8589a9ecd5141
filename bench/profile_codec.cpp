// Profiling driver for the codec: reads a raw mask file (H * W bytes, row
// major, as written by `python bench/corpus.py --write DIR`), checks that it
// survives a round trip, then calls encode_mask or decode_mask in a loop so a
// sampling profiler (perf record) or callgrind sees only that function.
//
//   profile_codec MASK.u8 [--shape HxW] [--mode encode|decode|both]
//                         [--seconds S] [--iterations N]
//                         [--perf-control CTL_FIFO,ACK_FIFO]
//
// The shape is taken from a "_<H>x<W>.u8" file-name suffix unless --shape
// gives it. The loop runs N calls, or as many as fit in S seconds (default 2).
// decode_mask writes into one output area allocated up front, so decode times
// exclude allocation; each encode_mask call returns a new vector.
//
// With --perf-control, the set-up round trip stays out of the profile: start
// `perf record -D -1 --control fifo:CTL_FIFO,ACK_FIFO`, and the driver sends
// "enable" through CTL_FIFO (and waits for perf's ack) just before its loops.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "tarnelis/decoder.hpp"
#include "tarnelis/encoder.hpp"
#include "tarnelis/format.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    std::string path;
    std::int64_t height = -1;
    std::int64_t width = -1;
    std::string mode = "both";
    double seconds = 2.0;
    long iterations = 0;
    std::string perf_control;  // "CTL_FIFO,ACK_FIFO" or empty
};

[[noreturn]] void usage(const char* message) {
    std::fprintf(stderr,
                 "%s\nusage: profile_codec MASK.u8 [--shape HxW] [--mode encode|decode|both] "
                 "[--seconds S] [--iterations N] [--perf-control CTL_FIFO,ACK_FIFO]\n",
                 message);
    std::exit(2);
}

bool parse_shape(const std::string& text, std::int64_t& height, std::int64_t& width) {
    std::smatch match;
    static const std::regex shape_pattern(R"((\d+)x(\d+)(\.u8)?$)");
    if (!std::regex_search(text, match, shape_pattern)) return false;
    height = std::stoll(match[1]);
    width = std::stoll(match[2]);
    return true;
}

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage(("missing value for " + arg).c_str());
            return argv[++i];
        };
        if (arg == "--shape") {
            if (!parse_shape(value(), options.height, options.width)) usage("--shape wants HxW");
        } else if (arg == "--mode") {
            options.mode = value();
            if (options.mode != "encode" && options.mode != "decode" && options.mode != "both") {
                usage("--mode is encode, decode or both");
            }
        } else if (arg == "--seconds") {
            options.seconds = std::stod(value());
        } else if (arg == "--iterations") {
            options.iterations = std::stol(value());
        } else if (arg == "--perf-control") {
            options.perf_control = value();
            if (options.perf_control.find(',') == std::string::npos) usage("--perf-control wants CTL_FIFO,ACK_FIFO");
        } else if (options.path.empty() && arg.rfind("--", 0) != 0) {
            options.path = arg;
        } else {
            usage(("unknown argument " + arg).c_str());
        }
    }
    if (options.path.empty()) usage("no mask file given");
    if (options.height < 0 && !parse_shape(options.path, options.height, options.width)) {
        usage("no _<H>x<W>.u8 suffix in the file name; give --shape");
    }
    return options;
}

std::vector<std::uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Asks a waiting `perf record -D -1 --control fifo:CTL,ACK` to start sampling
// and waits until it has.
void enable_perf(const std::string& fifos) {
    const std::string ctl = fifos.substr(0, fifos.find(','));
    const std::string ack = fifos.substr(fifos.find(',') + 1);
    {
        std::ofstream out(ctl);
        out << "enable\n" << std::flush;
        if (!out) throw std::runtime_error("cannot write to " + ctl);
    }
    std::ifstream in(ack);
    std::string reply;
    std::getline(in, reply);
    if (reply != "ack") throw std::runtime_error("no ack from perf on " + ack);
}

// Calls fn in a loop and prints the median and best time per call.
template <typename Fn>
void run_loop(const char* label, const Options& options, std::size_t mask_bytes, Fn&& fn) {
    std::vector<double> times;
    const auto start = Clock::now();
    for (long k = 0;; ++k) {
        if (options.iterations > 0
                ? k >= options.iterations
                : std::chrono::duration<double>(Clock::now() - start).count() >= options.seconds && k >= 3) {
            break;
        }
        const auto t0 = Clock::now();
        fn();
        times.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    }
    std::vector<double> sorted = times;
    std::sort(sorted.begin(), sorted.end());
    const double median = sorted[sorted.size() / 2];
    std::printf("%-6s %6zu calls  median %10.1f us  best %10.1f us  %8.1f MB/s (median)\n", label, times.size(),
                median * 1e6, sorted.front() * 1e6, static_cast<double>(mask_bytes) / 1e6 / median);
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    const std::vector<std::uint8_t> mask = read_file(options.path);
    const std::size_t mask_bytes = static_cast<std::size_t>(options.height * options.width);
    if (mask.size() != mask_bytes) {
        std::fprintf(stderr, "%s holds %zu bytes, not %lld x %lld\n", options.path.c_str(), mask.size(),
                     static_cast<long long>(options.height), static_cast<long long>(options.width));
        return 1;
    }
    const std::vector<std::int64_t> shape{options.height, options.width};

    const std::vector<std::uint8_t> encoded = tarnelis::encode_mask(mask.data(), shape);
    const tarnelis::Header header = tarnelis::header_from_bytes(encoded.data());
    const std::uint8_t* payload = encoded.data() + tarnelis::header_size;
    const std::uint64_t payload_size = encoded.size() - tarnelis::header_size;
    std::vector<std::uint8_t> output(mask_bytes);
    tarnelis::decode_mask(payload, payload_size, header, output.data());
    if (output != mask) {
        std::fprintf(stderr, "round trip changed the mask\n");
        return 1;
    }
    std::printf(
        "%s: %lld x %lld, %zu bytes encoded (ratio %.1f), widths symbol %d count %d line count %d, "
        "%u symbols\n",
        options.path.c_str(), static_cast<long long>(options.height), static_cast<long long>(options.width),
        encoded.size(), static_cast<double>(mask_bytes) / static_cast<double>(encoded.size()), header.symbol_bit_width,
        header.count_bit_width, header.line_count_bit_width, header.unique_symbols_count);

    std::fflush(stdout);
    if (!options.perf_control.empty()) enable_perf(options.perf_control);

    std::size_t sink = 0;  // keeps the encoder's result observable
    if (options.mode != "decode") {
        run_loop("encode", options, mask_bytes, [&] { sink += tarnelis::encode_mask(mask.data(), shape).size(); });
    }
    if (options.mode != "encode") {
        run_loop("decode", options, mask_bytes,
                 [&] { tarnelis::decode_mask(payload, payload_size, header, output.data()); });
        sink += output[mask_bytes / 2];
    }
    return sink == 0xFFFFFFFF ? 3 : 0;
}
