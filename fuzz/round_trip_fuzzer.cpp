// Round-trip fuzzer: builds a mask from the input bytes, encodes it, checks
// the image (size, header, symbol table, the three widths against a separate
// count of the mask's runs), decodes it into an area of exactly H * W bytes
// and requires the pixels back unchanged; encoding the decoded mask must give
// the same bytes again. The optimizing encoder's image of the same mask must
// be no longer, pass the decoder's checks and decode to the mask. Any
// mismatch aborts.
//
// Input layout (missing bytes read as 0):
//   byte 0   height, low 8 bits
//   byte 1   width, low 8 bits
//   byte 2   bits 0-1: height bits 8-9; bits 2-3: width bits 8-9;
//            bits 4-5: value alphabet: 0 = 2 values, 1 = 4, 2 = 16, 3 = all 256
//   byte 3   first value of the alphabet (the values are base, base + 1, ...
//            modulo 256); unused for the full alphabet
//   then one row description per row, each starting with a control byte whose
//   low 2 bits choose the kind:
//     0  repeat: a copy of the row above (row 0: constant, value from the
//        control byte's upper bits)
//     1  patch: a copy of the row above (row 0: value 0 everywhere), then
//        1 + ((ctl >> 2) & 7) patches, each a start column (2 bytes, modulo W),
//        a run length and a value
//     2  runs: (value, run length) pairs until the row is full
//     3  literal: one value byte per pixel
//   A run length byte b below 0xC0 means 1 + (b & 0x3F); from 0xC0 up it takes
//   the next byte too and means 1 + ((b & 0x3F) << 8 | next).
// Shapes run from 0 to 1023 in each dimension, empty ones included; masks of
// more than 2^14 pixels lose rows until they fit (speed matters more than size).
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <vector>

#include "tarnelis/decoder.hpp"
#include "tarnelis/encoder.hpp"
#include "tarnelis/format.hpp"
#include "tarnelis/optimizer.hpp"

namespace {

constexpr std::size_t max_pixels = std::size_t{1} << 14;
constexpr std::uint32_t unchanged = 256;  // column symbol of a pixel equal to the one above

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "round_trip_fuzzer: %s\n", what);
    std::abort();
}

void require(bool condition, const char* what) {
    if (!condition) fail(what);
}

class ByteStream {
public:
    ByteStream(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    std::uint8_t next() { return pos_ < size_ ? data_[pos_++] : 0; }

    std::size_t run_length() {
        const std::uint8_t b = next();
        if (b < 0xC0) return 1 + (b & 0x3Fu);
        return 1 + ((static_cast<std::size_t>(b & 0x3Fu) << 8) | next());
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

struct Alphabet {
    unsigned size;
    std::uint8_t base;
    std::uint8_t operator()(std::uint8_t b) const {
        return size == 256 ? b : static_cast<std::uint8_t>(base + b % size);
    }
};

std::vector<std::uint8_t> build_mask(ByteStream& in, std::size_t height, std::size_t width, const Alphabet& value) {
    std::vector<std::uint8_t> mask(height * width);
    if (mask.empty()) return mask;
    for (std::size_t r = 0; r < height; ++r) {
        std::uint8_t* const row = mask.data() + r * width;
        const std::uint8_t* const above = r > 0 ? row - width : nullptr;
        const std::uint8_t ctl = in.next();
        switch (ctl & 3) {
            case 0:
                if (above) {
                    std::memcpy(row, above, width);
                } else {
                    std::memset(row, value(ctl >> 2), width);
                }
                break;
            case 1: {
                if (above) {
                    std::memcpy(row, above, width);
                } else {
                    std::memset(row, value(0), width);
                }
                const unsigned patches = 1 + ((ctl >> 2) & 7u);
                for (unsigned p = 0; p < patches; ++p) {
                    const std::size_t start = ((std::size_t{in.next()} << 8) | in.next()) % width;
                    const std::size_t length = std::min(in.run_length(), width - start);
                    std::memset(row + start, value(in.next()), length);
                }
                break;
            }
            case 2: {
                std::size_t column = 0;
                while (column < width) {
                    const std::uint8_t v = value(in.next());
                    const std::size_t length = std::min(in.run_length(), width - column);
                    std::memset(row + column, v, length);
                    column += length;
                }
                break;
            }
            default:
                for (std::size_t c = 0; c < width; ++c) row[c] = value(in.next());
                break;
        }
    }
    return mask;
}

// The reference count below is the harness's own checking code, not code
// under test: kept out of the coverage instrumentation, whose comparison
// tracing would otherwise cost more time than the codec itself. Only clang
// instruments coverage; other compilers build the replay binary alone.
#if defined(__clang__)
#define TARNELIS_NOT_FUZZED __attribute__((no_sanitize("coverage")))
#else
#define TARNELIS_NOT_FUZZED
#endif

TARNELIS_NOT_FUZZED int bit_width(std::uint64_t v) {
    int bits = 0;
    while (v != 0) {
        ++bits;
        v >>= 1;
    }
    return bits;
}

// What the encoder must produce for a non-empty mask, counted directly from
// the pixels: the widths and the exact image size.
struct Expected {
    std::vector<std::uint8_t> symbols;  // distinct values, ascending
    int symbol_bits = 0;
    int count_bits = 0;
    int line_count_bits = 0;
    std::uint64_t image_size = 0;
};

TARNELIS_NOT_FUZZED Expected expected_layout(const std::vector<std::uint8_t>& mask, std::size_t height,
                                             std::size_t width) {
    Expected e;
    std::array<bool, 256> seen{};
    for (const std::uint8_t v : mask) seen[v] = true;
    for (unsigned v = 0; v < 256; ++v) {
        if (seen[v]) e.symbols.push_back(static_cast<std::uint8_t>(v));
    }
    e.symbol_bits = e.symbols.size() <= 1 ? 0 : bit_width(e.symbols.size() - 1);

    // Each row as column symbols (the pixel, or `unchanged` where it equals
    // the pixel above); its runs are the maximal stretches of one symbol and
    // its written runs those that are not `unchanged`.
    std::vector<std::uint32_t> symbols(width);
    std::uint64_t longest = 0;
    std::uint64_t most_runs = 0;
    std::uint64_t bits = 8 * e.symbols.size();
    std::uint64_t written_plain = 0;  // row 0's runs
    std::uint64_t written_diff = 0;   // changed runs of all later rows
    for (std::size_t r = 0; r < height; ++r) {
        const std::uint8_t* row = mask.data() + r * width;
        const std::uint8_t* above = r > 0 ? row - width : nullptr;
        for (std::size_t c = 0; c < width; ++c) {
            symbols[c] = above && row[c] == above[c] ? unchanged : row[c];
        }
        std::uint64_t runs = 0;
        std::size_t c = 0;
        while (c < width) {
            std::size_t end = c + 1;
            while (end < width && symbols[end] == symbols[c]) ++end;
            ++runs;
            if (symbols[c] != unchanged) ++(r == 0 ? written_plain : written_diff);
            longest = std::max<std::uint64_t>(longest, end - c);
            c = end;
        }
        most_runs = std::max(most_runs, runs);
    }
    e.count_bits = bit_width(longest);
    e.line_count_bits = bit_width(most_runs);
    bits += height * static_cast<std::uint64_t>(e.line_count_bits) + written_plain * (e.symbol_bits + e.count_bits) +
            written_diff * (e.symbol_bits + 2 * e.count_bits);
    e.image_size = tarnelis::header_size + (bits + 63) / 64 * 8;
    return e;
}

void check_image(const std::vector<std::uint8_t>& image, const std::vector<std::uint8_t>& mask, std::size_t height,
                 std::size_t width, tarnelis::Header& header) {
    header = tarnelis::read_checked_header(image.data(), image.size());
    require(header.mask_height == height && header.mask_width == width, "header shape differs from the mask");
    tarnelis::validate_payload_size(header, image.size() - tarnelis::header_size);

    if (height == 0 || width == 0) {
        require(image.size() == tarnelis::header_size, "an empty mask is more than the header");
        require(header.symbol_bit_width == 0 && header.count_bit_width == 0 && header.line_count_bit_width == 0 &&
                    header.unique_symbols_count == 0,
                "an empty mask has non-zero widths or symbols");
        return;
    }
    const Expected e = expected_layout(mask, height, width);
    require(header.unique_symbols_count == e.symbols.size(), "wrong unique_symbols_count");
    require(header.symbol_bit_width == e.symbol_bits, "wrong symbol_bit_width");
    require(header.count_bit_width == e.count_bits, "wrong count_bit_width");
    require(header.line_count_bit_width == e.line_count_bits, "wrong line_count_bit_width");
    require(image.size() == e.image_size, "image size is not the smallest that holds the fields");
    require(std::equal(e.symbols.begin(), e.symbols.end(), image.begin() + tarnelis::header_size),
            "symbol table is not the ascending distinct values");
}

void round_trip(const std::vector<std::uint8_t>& mask, std::size_t height, std::size_t width) {
    const std::vector<std::int64_t> shape{static_cast<std::int64_t>(height), static_cast<std::int64_t>(width)};
    const std::vector<std::uint8_t> image = tarnelis::encode_mask(mask.data(), shape);
    tarnelis::Header header;
    check_image(image, mask, height, width, header);

    // Payload and output in blocks of exactly their sizes.
    const std::size_t payload_size = image.size() - tarnelis::header_size;
    std::unique_ptr<std::uint8_t[]> payload(new std::uint8_t[payload_size == 0 ? 1 : payload_size]);
    std::memcpy(payload.get(), image.data() + tarnelis::header_size, payload_size);
    const std::size_t pixels = height * width;
    std::unique_ptr<std::uint8_t[]> output(new std::uint8_t[pixels == 0 ? 1 : pixels]);
    std::memset(output.get(), 0xA5, pixels);
    tarnelis::decode_mask(payload.get(), payload_size, header, output.get());
    require(std::equal(mask.begin(), mask.end(), output.get()), "decoded mask differs from the input");

    const std::vector<std::uint8_t> again = tarnelis::encode_mask(output.get(), shape);
    require(again == image, "re-encoding the decoded mask gives different bytes");

    // The optimizing encoder: never longer, and the decoder's checks and
    // output agree with the mask.
    const std::vector<std::uint8_t> optimized = tarnelis::encode_mask_optimized(mask.data(), shape);
    require(optimized.size() <= image.size(), "the optimized image is longer than the default one");
    const tarnelis::Header small = tarnelis::read_checked_header(optimized.data(), optimized.size());
    const std::size_t small_size = optimized.size() - tarnelis::header_size;
    std::unique_ptr<std::uint8_t[]> small_payload(new std::uint8_t[small_size == 0 ? 1 : small_size]);
    std::memcpy(small_payload.get(), optimized.data() + tarnelis::header_size, small_size);
    tarnelis::validate_before_decoding(small_payload.get(), small_size, small);
    std::memset(output.get(), 0xA5, pixels);
    tarnelis::decode_mask(small_payload.get(), small_size, small, output.get());
    require(std::equal(mask.begin(), mask.end(), output.get()), "the optimized image decodes to another mask");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ByteStream in(data, size);
    const std::uint8_t h_low = in.next();
    const std::uint8_t w_low = in.next();
    const std::uint8_t mode = in.next();
    const std::uint8_t base = in.next();
    std::size_t height = h_low | (std::size_t{mode & 3u} << 8);
    const std::size_t width = w_low | (std::size_t{(mode >> 2) & 3u} << 8);
    if (width > 0 && height * width > max_pixels) height = max_pixels / width;
    static constexpr unsigned alphabet_sizes[4] = {2, 4, 16, 256};
    const Alphabet value{alphabet_sizes[(mode >> 4) & 3], base};

    const std::vector<std::uint8_t> mask = build_mask(in, height, width, value);
    try {
        round_trip(mask, height, width);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "round_trip_fuzzer: a %zu x %zu mask failed to round-trip: %s\n", height, width, e.what());
        std::abort();
    }
    return 0;
}
