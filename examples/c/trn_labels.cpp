// The same as trn_labels.c in C++17: the library's buffers held by
// std::unique_ptr, its refusals turned into exceptions.
//
//     c++ -std=c++17 trn_labels.cpp $(pkg-config --cflags --libs tarnelis) -o trn_labels_cpp
#include <array>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tarnelis.h"

namespace {

// Buffers handed out by tarnelis_decode_alloc go back through tarnelis_free, so unique_ptr must
// not fall back on delete[].
struct Freed {
    void operator()(std::uint8_t* buffer) const { tarnelis_free(buffer); }
};

struct Mask {
    std::uint32_t height = 0, width = 0;
    std::unique_ptr<std::uint8_t[], Freed> pixels;
};

// Keeps the status code beside the message, so that main can print both.
class TarnelisError : public std::runtime_error {
public:
    explicit TarnelisError(tarnelis_status status)
        : std::runtime_error(tarnelis_error_message(status)), status(status) {}
    tarnelis_status status;
};

// Wraps the C call: on success the returned Mask owns the buffer, and any status other than
// TARNELIS_OK leaves as a TarnelisError before ownership is taken.
Mask decode(const std::vector<std::uint8_t>& data, std::uint64_t max_pixels = TARNELIS_DEFAULT_MAX_PIXELS) {
    Mask mask;
    std::uint8_t* pixels = nullptr;
    const tarnelis_status status =
        tarnelis_decode_alloc(data.data(), data.size(), max_pixels, &pixels, &mask.height, &mask.width);
    if (status != TARNELIS_OK) throw TarnelisError(status);
    mask.pixels.reset(pixels);
    return mask;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: trn_labels_cpp FILE\n";
        return 2;
    }
    std::ifstream file(argv[1], std::ios::binary);
    if (!file) {
        std::cerr << argv[1] << ": cannot open\n";
        return 2;
    }
    // Stream-buffer iterators copy raw bytes without skipping whitespace; an empty file gives an
    // empty vector, which still goes to decode.
    const std::vector<std::uint8_t> data{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    try {
        const Mask mask = decode(data);
        std::array<std::uint64_t, 256> counts{};
        // Widening height first forms the product in size_t; in 32 bits 65536 x 65536 would wrap
        // to 0. A pixel is one byte, so it cannot index past the 256 counters.
        for (std::size_t k = 0; k < std::size_t{mask.height} * mask.width; ++k) ++counts[mask.pixels[k]];
        std::cout << mask.height << " x " << mask.width << ":";
        // Changes after the first label printed: a 2 x 3 mask with four 1s and two 7s gives "2 x
        // 3: 1 x 4, 7 x 2".
        const char* separator = " ";
        for (int label = 0; label < 256; ++label) {
            if (counts[label] == 0) continue;
            std::cout << separator << label << " x " << counts[label];
            separator = ", ";
        }
        std::cout << "\n";
    } catch (const TarnelisError& error) {
        std::cerr << argv[1] << ": " << error.what() << " (status " << static_cast<int>(error.status) << ")\n";
        return 1;
    }
    return 0;
}
