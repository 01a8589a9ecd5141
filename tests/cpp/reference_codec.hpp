// A deliberately plain second implementation of the tarnelis writer (and a
// reader for the optimizing encoder's streams), used as
// the oracle for the codec: bits are kept one by one, runs are found pixel by
// pixel, and no code is shared with the codec.
//
// Format, as this file implements it: a 20-byte little-endian header (magic
// "trnl", version 1, symbol/count/line-count widths, symbol count, height,
// width), then one bit stream, least significant bit of each field first, bit k
// of the stream in bit k % 8 of payload byte k / 8:
//   symbol table  every distinct pixel value, ascending, 8 bits each
//   row 0         run count, then per run: symbol index, run length
//   row r >= 1    number of changed runs, then per changed run: skip length
//                 (pixels since the previous changed run ended), symbol index,
//                 run length
// Runs of row r >= 1 are maximal stretches of pixels that all equal the pixel
// above (unchanged, not written) or all differ from the pixel above and share
// one value (changed). Widths are the bit lengths of the largest symbol index,
// the longest run and the most runs in a row (unchanged runs counting for both).
// The payload is zero-filled to whole 8-byte words. An empty mask is the
// header alone with widths and symbol count 0.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "test_support.hpp"

namespace reference {

using tarnelis_test::Bytes;
using tarnelis_test::Mask;

// Number of bits up to and including the highest set bit; 0 for 0.
inline int bit_width(std::uint64_t value) {
    int width = 0;
    while (width < 64 && (value >> width) != 0) ++width;
    return width;
}

// A bit stream kept as single bits, one byte (0 or 1) per bit.
class BitStream {
public:
    // Appends bit i of `value` for i = 0 .. width - 1.
    void put(std::uint64_t value, int width) {
        const std::size_t start = bits_.size();
        bits_.resize(start + static_cast<std::size_t>(width));
        std::uint8_t* const bit = bits_.data() + start;
        for (int i = 0; i < width; ++i) bit[i] = static_cast<std::uint8_t>((value >> i) & 1u);
    }

    std::size_t size() const { return bits_.size(); }

    // Whole bytes of the stream, the last one zero-filled above its bits.
    Bytes bytes() const {
        Bytes out((bits_.size() + 7) / 8, 0);
        const std::uint8_t* const bit = bits_.data();
        std::uint8_t* const byte = out.data();
        const std::size_t count = bits_.size();
        for (std::size_t k = 0; k < count; ++k)
            byte[k / 8] = static_cast<std::uint8_t>(byte[k / 8] | (bit[k] << (k % 8)));
        return out;
    }

    // The stream zero-filled to whole 8-byte words: a payload.
    Bytes words() const {
        Bytes out = bytes();
        while (out.size() % 8 != 0) out.push_back(0);
        return out;
    }

private:
    std::vector<std::uint8_t> bits_;
};

struct HeaderFields {
    std::uint32_t magic = 0x6C6E7274;  // "trnl"
    std::uint8_t version = 1;
    std::uint8_t symbol_bit_width = 0;
    std::uint8_t count_bit_width = 0;
    std::uint8_t line_count_bit_width = 0;
    std::uint32_t unique_symbols_count = 0;
    std::uint32_t mask_height = 0;
    std::uint32_t mask_width = 0;
};

inline void put_le32(Bytes& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

inline Bytes header_bytes(const HeaderFields& h) {
    Bytes out;
    put_le32(out, h.magic);
    out.push_back(h.version);
    out.push_back(h.symbol_bit_width);
    out.push_back(h.count_bit_width);
    out.push_back(h.line_count_bit_width);
    put_le32(out, h.unique_symbols_count);
    put_le32(out, h.mask_height);
    put_le32(out, h.mask_width);
    return out;
}

// A whole file: the header followed by `payload` as given (not padded).
inline Bytes image(const HeaderFields& h, const Bytes& payload) {
    return tarnelis_test::concat(header_bytes(h), payload);
}

constexpr int unchanged = -1;

struct Run {
    int symbol;  // pixel value, or `unchanged`
    std::uint64_t length;
};

// Runs of one row: maximal stretches of equal column symbols, where the
// symbol of a column is its pixel (row 0) or `unchanged` / its pixel (later rows).
inline std::vector<Run> row_runs(const Mask& mask, std::int64_t r) {
    const std::uint8_t* const row = mask.pixels.data() + r * mask.width;
    const std::uint8_t* const above = row - mask.width;
    std::vector<Run> runs;
    Run open{r > 0 && row[0] == above[0] ? unchanged : row[0], 0};
    for (std::int64_t c = 0; c < mask.width; ++c) {
        const int symbol = (r > 0 && row[c] == above[c]) ? unchanged : row[c];
        if (symbol != open.symbol) {
            runs.push_back(open);
            open = {symbol, 0};
        }
        ++open.length;
    }
    runs.push_back(open);
    return runs;
}

inline Bytes encode(const Mask& mask) {
    HeaderFields h;
    h.mask_height = static_cast<std::uint32_t>(mask.height);
    h.mask_width = static_cast<std::uint32_t>(mask.width);
    if (mask.height == 0 || mask.width == 0) return header_bytes(h);

    bool present[256] = {};
    for (const std::uint8_t p : mask.pixels) present[p] = true;
    std::vector<int> table;
    int index_of[256] = {};
    for (int v = 0; v < 256; ++v) {
        if (present[v]) {
            index_of[v] = static_cast<int>(table.size());
            table.push_back(v);
        }
    }

    std::vector<std::vector<Run>> rows;
    std::uint64_t longest_run = 0;
    std::uint64_t most_runs = 0;
    for (std::int64_t r = 0; r < mask.height; ++r) {
        rows.push_back(row_runs(mask, r));
        for (const Run& run : rows.back()) longest_run = std::max(longest_run, run.length);
        most_runs = std::max<std::uint64_t>(most_runs, rows.back().size());
    }

    const int sw = table.size() == 1 ? 0 : bit_width(table.size() - 1);
    const int cw = bit_width(longest_run);
    const int lw = bit_width(most_runs);
    h.symbol_bit_width = static_cast<std::uint8_t>(sw);
    h.count_bit_width = static_cast<std::uint8_t>(cw);
    h.line_count_bit_width = static_cast<std::uint8_t>(lw);
    h.unique_symbols_count = static_cast<std::uint32_t>(table.size());

    BitStream bits;
    for (const int value : table) bits.put(static_cast<std::uint64_t>(value), 8);
    for (std::size_t r = 0; r < rows.size(); ++r) {
        if (r == 0) {
            bits.put(rows[0].size(), lw);
            for (const Run& run : rows[0]) {
                bits.put(static_cast<std::uint64_t>(index_of[run.symbol]), sw);
                bits.put(run.length, cw);
            }
            continue;
        }
        std::uint64_t changed = 0;
        for (const Run& run : rows[r]) changed += run.symbol != unchanged;
        bits.put(changed, lw);
        std::uint64_t skip = 0;
        for (const Run& run : rows[r]) {
            if (run.symbol == unchanged) {
                skip += run.length;
                continue;
            }
            bits.put(skip, cw);
            bits.put(static_cast<std::uint64_t>(index_of[run.symbol]), sw);
            bits.put(run.length, cw);
            skip = 0;
        }
    }
    return image(h, bits.words());
}

// Reads an image back bit by bit, with every field checked against the data
// and the mask: the oracle for writers other than the default encoder.
// Returns false for anything outside the format (a short payload, a symbol
// index outside the table, runs that do not cover row 0 exactly or end past
// the width, a zero-length run); `runs_per_row` gets each row's run count.
inline bool decode(const Bytes& file, Mask& mask, std::vector<std::uint64_t>* runs_per_row = nullptr) {
    if (file.size() < 20 || (file.size() - 20) % 8 != 0) return false;
    const auto le32 = [&](std::size_t at) {
        return static_cast<std::uint32_t>(file[at] | file[at + 1] << 8 | file[at + 2] << 16 |
                                          static_cast<std::uint32_t>(file[at + 3]) << 24);
    };
    if (le32(0) != 0x6C6E7274 || file[4] != 1) return false;
    const int sw = file[5], cw = file[6], lw = file[7];
    const std::uint32_t symbols = le32(8);
    mask.height = le32(12);
    mask.width = le32(16);
    mask.pixels.assign(static_cast<std::size_t>(mask.height * mask.width), 0);
    if (mask.height == 0 || mask.width == 0) return true;
    if (sw > 64 || cw > 64 || lw > 64) return false;
    std::size_t bit = 0;
    const std::size_t total_bits = (file.size() - 20) * 8;
    bool ok = true;
    const auto take = [&](int width) {
        std::uint64_t value = 0;
        for (int i = 0; i < width; ++i, ++bit) {
            if (bit >= total_bits) {
                ok = false;
                return std::uint64_t{0};
            }
            value |= static_cast<std::uint64_t>((file[20 + bit / 8] >> (bit % 8)) & 1) << i;
        }
        return value;
    };
    std::vector<std::uint8_t> table;
    for (std::uint32_t i = 0; i < symbols && ok; ++i) table.push_back(static_cast<std::uint8_t>(take(8)));
    const std::uint64_t width = static_cast<std::uint64_t>(mask.width);
    for (std::int64_t r = 0; r < mask.height && ok; ++r) {
        std::uint8_t* const row = mask.pixels.data() + r * mask.width;
        if (r > 0) std::copy(row - mask.width, row, row);
        const std::uint64_t n = take(lw);
        if (runs_per_row != nullptr) runs_per_row->push_back(n);
        std::uint64_t column = 0;
        for (std::uint64_t k = 0; k < n && ok; ++k) {
            const std::uint64_t skip = r == 0 ? 0 : take(cw);
            const std::uint64_t index = take(sw);
            const std::uint64_t length = take(cw);
            if (!ok || index >= table.size() || length == 0 || skip > width - column ||
                length > width - column - skip) {
                return false;
            }
            column += skip;
            std::fill(row + column, row + column + length, table[index]);
            column += length;
        }
        if (r == 0 && column != width) return false;
    }
    return ok;
}

}  // namespace reference
