// Helpers shared by the codec tests: byte strings written as hex, masks built
// from rows, the decode path the front-ends take (with the payload in a heap
// block of exactly its length and the output between guard bytes), and
// exception-message capture.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tarnelis/decoder.hpp"
#include "tarnelis/encoder.hpp"
#include "tarnelis/errors.hpp"
#include "tarnelis/format.hpp"

namespace tarnelis_test {

using Bytes = std::vector<std::uint8_t>;

// Parses whitespace-separated hex byte pairs ("74 72 6E 6C").
inline Bytes hex(const std::string& text) {
    Bytes out;
    std::istringstream in(text);
    std::string token;
    while (in >> token) {
        if (token.size() != 2) throw std::logic_error("bad hex token '" + token + "'");
        out.push_back(static_cast<std::uint8_t>(std::stoul(token, nullptr, 16)));
    }
    return out;
}

inline std::string to_hex(const Bytes& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) out += ' ';
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

inline Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A mask in row-major order, the layout encode_mask reads and decode_mask writes.
struct Mask {
    std::int64_t height = 0;
    std::int64_t width = 0;
    Bytes pixels;

    std::uint8_t at(std::int64_t r, std::int64_t c) const { return pixels[static_cast<std::size_t>(r * width + c)]; }
};

inline Mask mask_from_rows(std::initializer_list<std::initializer_list<int>> rows) {
    Mask mask;
    mask.height = static_cast<std::int64_t>(rows.size());
    mask.width = rows.size() == 0 ? 0 : static_cast<std::int64_t>(rows.begin()->size());
    for (const auto& row : rows) {
        if (static_cast<std::int64_t>(row.size()) != mask.width) throw std::logic_error("ragged rows");
        for (const int value : row) mask.pixels.push_back(static_cast<std::uint8_t>(value));
    }
    return mask;
}

inline std::string describe(const Mask& mask) {
    std::ostringstream out;
    out << mask.height << " x " << mask.width << " mask";
    return out.str();
}

// Encodes through encode_mask from a heap block of exactly H * W bytes, so
// AddressSanitizer reports any read outside the pixels.
inline Bytes encode(const Mask& mask) {
    std::unique_ptr<std::uint8_t[]> pixels(new std::uint8_t[mask.pixels.size()]);
    if (!mask.pixels.empty()) std::memcpy(pixels.get(), mask.pixels.data(), mask.pixels.size());
    return tarnelis::encode_mask(pixels.get(), {mask.height, mask.width});
}

inline constexpr std::size_t guard_size = 32;
inline constexpr std::uint8_t guard_value = 0xA5;
inline constexpr std::size_t largest_test_output = std::size_t{1} << 28;

// Which checks run before the output area is allocated.
enum class Checks {
    front_end,     // validate_before_decoding, as decode / read do
    payload_size,  // validate_payload_size only
    none,          // decode_mask on the unchecked header: it must defend itself
};

// Decodes `image` the way the front-ends do: read_checked_header (size check,
// then header check on the first 20 bytes), the `checks` before the output is
// allocated, then decode_mask. The payload is
// copied into a heap block of exactly its length, so AddressSanitizer reports
// any read past it; the output area of exactly H * W bytes sits between guard
// bytes, which must be untouched afterwards, whether decoding succeeds or
// throws. Returns the pixels; throws what the codec throws. An output area
// above 256 MiB is not allocated: that throws std::logic_error, which fails
// any test expecting the codec's std::invalid_argument.
inline Bytes decode(const Bytes& image, Checks checks = Checks::front_end) {
    const tarnelis::Header header = tarnelis::read_checked_header(image.data(), image.size());
    const std::size_t payload_size = image.size() - tarnelis::header_size;

    std::unique_ptr<std::uint8_t[]> payload(new std::uint8_t[payload_size]);
    if (payload_size > 0) std::memcpy(payload.get(), image.data() + tarnelis::header_size, payload_size);

    if (checks == Checks::front_end) tarnelis::validate_before_decoding(payload.get(), payload_size, header);
    if (checks == Checks::payload_size) tarnelis::validate_payload_size(header, payload_size);

    const std::size_t area = static_cast<std::size_t>(header.mask_height) * header.mask_width;
    if (area > largest_test_output) {
        throw std::logic_error("the checks let through a " + std::to_string(header.mask_height) + " x " +
                               std::to_string(header.mask_width) + " output area");
    }
    Bytes block(guard_size + area + guard_size, guard_value);
    std::uint8_t* const output = block.data() + guard_size;
    std::memset(output, 0, area);

    auto check_guards = [&] {
        for (std::size_t i = 0; i < guard_size; ++i) {
            EXPECT_EQ(block[i], guard_value)
                << "decode_mask wrote " << guard_size - i << " byte(s) before the output area";
            EXPECT_EQ(block[guard_size + area + i], guard_value)
                << "decode_mask wrote at output offset " << area + i << " past the output area";
        }
    };
    try {
        tarnelis::decode_mask(payload.get(), payload_size, header, output);
    } catch (...) {
        check_guards();
        throw;
    }
    check_guards();
    return Bytes(output, output + area);
}

// Runs `f` and returns the message of the std::invalid_argument it throws, or
// "<no exception>". Any other exception escapes and fails the test.
template <class F>
std::string invalid_argument_message(F&& f) {
    try {
        f();
    } catch (const std::invalid_argument& error) {
        return error.what();
    }
    return "<no exception>";
}

// Runs `f` and returns the code of the CodecError it throws. Fails the test
// when it throws nothing; any other exception escapes and fails it too.
template <class F>
tarnelis::Error codec_error_of(F&& f) {
    try {
        f();
    } catch (const tarnelis::CodecError& error) {
        return error.code();
    }
    ADD_FAILURE() << "no CodecError thrown";
    return tarnelis::Error{};
}

}  // namespace tarnelis_test
