// C interface fuzzer: arbitrary bytes through tarnelis.h as a C caller uses
// it: tarnelis_read_info, then tarnelis_decode into a buffer of exactly the
// size the header claims (and again with a row stride, into a buffer of
// exactly (height - 1) x stride + width bytes), tarnelis_regions, and for
// what decodes an encode and decode round trip. Every call must return a
// code the header names and a message for it; decode and regions must agree
// on whether the data is valid; areas must add up to the pixels; nothing
// may be read or written outside the buffers (AddressSanitizer).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "tarnelis.h"

namespace {

// Masks up to this many pixels are decoded; larger ones only checked.
constexpr std::uint64_t max_pixels = std::uint64_t{1} << 22;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "c_api_fuzzer: %s\n", what);
    std::abort();
}

void check_status(tarnelis_status status) {
    const int code = static_cast<int>(status);
    const bool known = (code >= 0 && code <= 23) || code == 30 || (code >= 100 && code <= 105);
    if (!known) fail("a status the header does not name");
    if (std::strcmp(tarnelis_error_message(status), "Unknown tarnelis status.") == 0) fail("a status without message");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[size == 0 ? 1 : size]);
    if (size != 0) std::memcpy(copy.get(), data, size);
    tarnelis_info info;
    const tarnelis_status read = tarnelis_read_info(copy.get(), size, &info);
    check_status(read);
    if (read != TARNELIS_OK) return 0;
    const std::uint64_t height = info.height, width = info.width, pixels = height * width;

    tarnelis_region regions[256];
    std::size_t count = 0;
    const tarnelis_status measured = tarnelis_regions(copy.get(), size, regions, &count);
    check_status(measured);

    std::unique_ptr<std::uint8_t[]> out(new std::uint8_t[pixels == 0 || pixels > max_pixels ? 1 : pixels]);
    const tarnelis_status decoded =
        tarnelis_decode(copy.get(), size, max_pixels, out.get(), pixels > max_pixels ? 0 : pixels, width);
    check_status(decoded);
    if (pixels > max_pixels) {
        if (decoded != TARNELIS_ERROR_PIXEL_LIMIT && decoded == TARNELIS_OK) fail("a mask over the limit decoded");
        return 0;
    }
    if ((decoded == TARNELIS_OK) != (measured == TARNELIS_OK)) fail("decode and regions disagree on validity");
    if (decoded != TARNELIS_OK) return 0;

    std::uint64_t total = 0;
    for (std::size_t k = 0; k < count; ++k) total += regions[k].area;
    if (total != pixels) fail("the areas do not add up to the pixels");
    if (pixels == 0) return 0;

    // With a row stride, into a buffer of exactly the rows it needs.
    const std::size_t stride = width + 3;
    const std::size_t capacity = (height - 1) * stride + width;
    std::unique_ptr<std::uint8_t[]> strided(new std::uint8_t[capacity]);
    if (tarnelis_decode(copy.get(), size, max_pixels, strided.get(), capacity, stride) != TARNELIS_OK) {
        fail("a strided decode failed where a plain one passed");
    }
    for (std::uint64_t r = 0; r < height; ++r) {
        if (std::memcmp(strided.get() + r * stride, out.get() + r * width, width) != 0) fail("a strided row differs");
    }

    // What decodes survives an encode and decode round trip.
    std::vector<std::uint8_t> image(tarnelis_encode_bound(height, width));
    std::size_t image_size = 0;
    if (tarnelis_encode(out.get(), static_cast<std::uint32_t>(height), static_cast<std::uint32_t>(width), width,
                        image.data(), image.size(), &image_size) != TARNELIS_OK) {
        fail("a decoded mask could not be encoded");
    }
    std::unique_ptr<std::uint8_t[]> again(new std::uint8_t[pixels]);
    if (tarnelis_decode(image.data(), image_size, max_pixels, again.get(), pixels, width) != TARNELIS_OK ||
        std::memcmp(again.get(), out.get(), pixels) != 0) {
        fail("the round trip changed the mask");
    }
    return 0;
}
