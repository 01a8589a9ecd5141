// A C++ user of the tarnelis library through its C header: a mask in a
// std::vector, encoded and decoded back, the error codes as exceptions of
// its own. Run by tests/c/test_c_library.py; exits non-zero on a mismatch.
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "tarnelis.h"

namespace {

// Builds one mask in memory, sends it through encode and decode, and then decodes a shortened copy
// that must be refused. ok turns a status other than TARNELIS_OK into an exception, so encode and
// decode return nothing but finished results, and main catches the one refusal it expects.
void ok(tarnelis_status status) {
    if (status != TARNELIS_OK) throw std::runtime_error(tarnelis_error_message(status));
}

std::vector<std::uint8_t> encode(const std::vector<std::uint8_t>& mask, std::uint32_t height, std::uint32_t width) {
    // The vector starts at the upper bound and is cut to the size the encoder reports.
    std::vector<std::uint8_t> image(tarnelis_encode_bound(height, width));
    std::size_t size = 0;
    ok(tarnelis_encode(mask.data(), height, width, width, image.data(), image.size(), &size));
    image.resize(size);
    return image;
}

std::vector<std::uint8_t> decode(const std::vector<std::uint8_t>& image, tarnelis_info& info) {
    // The header is read first because its height and width give the size of the output.
    ok(tarnelis_read_info(image.data(), image.size(), &info));
    std::vector<std::uint8_t> mask(std::size_t{info.height} * info.width);
    ok(tarnelis_decode(image.data(), image.size(), TARNELIS_DEFAULT_MAX_PIXELS, mask.data(), mask.size(), info.width));
    return mask;
}

}  // namespace

int main() {
    const std::uint32_t height = 480, width = 640;
    std::vector<std::uint8_t> mask(std::size_t{height} * width, 0);
    for (std::uint32_t r = 100; r < 300; ++r) {
        for (std::uint32_t c = 200; c < 500; ++c) mask[std::size_t{r} * width + c] = 3;
    }
    const std::vector<std::uint8_t> image = encode(mask, height, width);
    tarnelis_info info{};
    // decode has to run before symbol_count is read, and the left-to-right order of || ensures it.
    // The symbols are 0 and 3.
    if (decode(image, info) != mask || image.size() != 156 || info.symbol_count != 2) {
        std::fprintf(stderr, "round trip failed (%zu bytes)\n", image.size());
        return 1;
    }
    try {
        // Dropping 8 bytes takes off one whole payload word, leaving 16 of 17, so the length is
        // still a header plus whole words.
        std::vector<std::uint8_t> cut(image.begin(), image.end() - 8);
        decode(cut, info);
        std::fprintf(stderr, "a cut image was decoded\n");
        return 1;
    } catch (const std::runtime_error& error) {
        std::printf("refused as expected: %s\n", error.what());
    }
    std::printf("C++ consumer: %zu bytes for a %u x %u mask\n", image.size(), height, width);
    return 0;
}
