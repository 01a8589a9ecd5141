// Hand-built tarnelis images for the tests: any field widths, row records
// written one by one, written here independently of the encoder. Used for
// images no encoder writes (huge claimed shapes, hostile run patterns).
#pragma once

#include <cstdint>
#include <vector>

#include "tarnelis/format.hpp"

namespace tarnelis_test {

class ImageBuilder {
public:
    // The header's widths, symbol table and shape; rows follow.
    ImageBuilder(unsigned symbol_bits, unsigned count_bits, unsigned line_count_bits, std::vector<std::uint8_t> symbols,
                 std::uint32_t height, std::uint32_t width)
        : symbol_bits_(symbol_bits), count_bits_(count_bits), line_count_bits_(line_count_bits) {
        header_.magic = tarnelis::tarnelis_magic;
        header_.version = tarnelis::tarnelis_version;
        header_.symbol_bit_width = static_cast<std::uint8_t>(symbol_bits);
        header_.count_bit_width = static_cast<std::uint8_t>(count_bits);
        header_.line_count_bit_width = static_cast<std::uint8_t>(line_count_bits);
        header_.unique_symbols_count = static_cast<std::uint32_t>(symbols.size());
        header_.mask_height = height;
        header_.mask_width = width;
        for (std::uint8_t symbol : symbols) put(symbol, 8);
    }

    // A run count, then the fields of each run as the caller puts them.
    ImageBuilder& run_count(std::uint64_t runs) { return put(runs, line_count_bits_); }
    // Row 0's run: symbol index, length.
    ImageBuilder& plain_run(std::uint64_t index, std::uint64_t length) {
        put(index, symbol_bits_);
        return put(length, count_bits_);
    }
    // A later row's changed run: skip, symbol index, length.
    ImageBuilder& changed_run(std::uint64_t skip, std::uint64_t index, std::uint64_t length) {
        put(skip, count_bits_);
        put(index, symbol_bits_);
        return put(length, count_bits_);
    }

    // The whole image: header, payload, zero fill to whole 8-byte words.
    std::vector<std::uint8_t> bytes() const {
        std::vector<std::uint8_t> out(tarnelis::header_size);
        tarnelis::header_to_bytes(header_, out.data());
        std::vector<std::uint8_t> payload = payload_;
        if (bit_ != 0) payload.push_back(pending_);
        while (payload.size() % tarnelis::payload_word_size != 0) payload.push_back(0);
        out.insert(out.end(), payload.begin(), payload.end());
        return out;
    }

private:
    ImageBuilder& put(std::uint64_t value, unsigned bits) {
        for (unsigned i = 0; i < bits; ++i) {
            if (i < 64 && (value >> i) & 1) pending_ = static_cast<std::uint8_t>(pending_ | (1u << bit_));
            if (++bit_ == 8) {
                payload_.push_back(pending_);
                pending_ = 0;
                bit_ = 0;
            }
        }
        return *this;
    }

    tarnelis::Header header_{};
    unsigned symbol_bits_, count_bits_, line_count_bits_;
    std::vector<std::uint8_t> payload_;
    std::uint8_t pending_ = 0;
    unsigned bit_ = 0;
};

// The number of bits that hold `value`.
inline unsigned bits_for(std::uint64_t value) {
    unsigned n = 0;
    while (value != 0) {
        ++n;
        value >>= 1;
    }
    return n;
}

// Row 0 of one-pixel runs of 0 and 1 alternating; every later row sets
// column 0 to the value it did not have (one changed run of one pixel).
inline std::vector<std::uint8_t> alternating_row_then_single_changes(std::uint32_t height, std::uint32_t width) {
    ImageBuilder image(1, 1, bits_for(width), {0, 1}, height, width);
    image.run_count(width);
    for (std::uint32_t c = 0; c < width; ++c) image.plain_run(c % 2, 1);
    for (std::uint32_t r = 1; r < height; ++r) image.run_count(1).changed_run(0, r % 2, 1);
    return image.bytes();
}

// Every row one run of the whole width, 0 and 1 alternating from row to
// row: horizontal stripes one row high, a changed run per row.
inline std::vector<std::uint8_t> flipping_rows(std::uint32_t height, std::uint32_t width) {
    ImageBuilder image(1, bits_for(width), 1, {0, 1}, height, width);
    image.run_count(1).plain_run(0, width);
    for (std::uint32_t r = 1; r < height; ++r) image.run_count(1).changed_run(0, r % 2, width);
    return image.bytes();
}

}  // namespace tarnelis_test
