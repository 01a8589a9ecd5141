#include "encoder.hpp"

#include <algorithm>
#include <array>
#include <memory_resource>
#include <stdexcept>
#include <string>

namespace tarnelis {

int get_bit_width(std::uint32_t value) noexcept {
    return value == 0 ? 0 : 32 - __builtin_clz(value);
}

std::vector<std::uint32_t> get_unique_symbols(const RowList& rows) {
    std::array<bool, 256> seen{};
    std::vector<std::uint32_t> larger;  // never filled by rows built from pixels
    for (const auto& row : rows) {
        for (const std::uint32_t symbol : row->symbols) {
            if (symbol < seen.size()) {
                seen[symbol] = true;
            } else if (symbol != unchanged_symbol) {
                larger.push_back(symbol);
            }
        }
    }
    std::vector<std::uint32_t> unique;
    for (std::uint32_t value = 0; value < seen.size(); ++value) {
        if (seen[value]) unique.push_back(value);
    }
    std::sort(larger.begin(), larger.end());
    larger.erase(std::unique(larger.begin(), larger.end()), larger.end());
    unique.insert(unique.end(), larger.begin(), larger.end());
    return unique;
}

int estimate_symbol_bit_width(const std::vector<std::uint32_t>& unique_symbols) noexcept {
    if (unique_symbols.size() <= 1) return 0;
    return get_bit_width(static_cast<std::uint32_t>(unique_symbols.size() - 1));
}

int estimate_count_bit_width(const RowList& rows) noexcept {
    std::uint32_t longest = 0;
    for (const auto& row : rows) {
        for (const std::uint32_t count : row->counts) longest = std::max(longest, count);
    }
    return get_bit_width(longest);
}

int estimate_line_count_bit_width(const RowList& rows) noexcept {
    std::size_t most = 0;
    for (const auto& row : rows) most = std::max(most, row->symbols.size());
    return get_bit_width(static_cast<std::uint32_t>(most));
}

namespace {

void check_mask_limits(std::int64_t height, std::int64_t width) {
    if (height < 0 || width < 0) {
        throw std::invalid_argument("Mask dimensions must not be negative, got " +
                                    std::to_string(height) + " x " + std::to_string(width) + ".");
    }
    if (static_cast<std::uint64_t>(height) > max_mask_height ||
        static_cast<std::uint64_t>(width) > max_mask_width) {
        throw std::invalid_argument(
            "Mask of " + std::to_string(height) + " x " + std::to_string(width) +
            " pixels exceeds the tarnelis limits (fewer than 2^32 rows and 2^31 columns).");
    }
}

// Exact payload size in bits, so the writer's vector is sized once.
std::uint64_t payload_bits(const RowList& rows, std::size_t symbol_count, const Header& header) {
    std::uint64_t bits = 8 * static_cast<std::uint64_t>(symbol_count);
    bool first = true;
    for (const auto& row : rows) {
        std::uint64_t written_runs = 0;
        for (const std::uint32_t symbol : row->symbols) written_runs += symbol != unchanged_symbol;
        const std::uint64_t fields_per_run =
            header.symbol_bit_width + header.count_bit_width * (first ? 1u : 2u);
        bits += header.line_count_bit_width + written_runs * fields_per_run;
        first = false;
    }
    return bits;
}

std::vector<std::uint8_t> header_only_image(std::uint32_t height, std::uint32_t width) {
    Header header{};
    header.magic = tarnelis_magic;
    header.version = tarnelis_version;
    header.mask_height = height;
    header.mask_width = width;
    std::vector<std::uint8_t> image(header_size);
    header_to_bytes(header, image.data());
    return image;
}

}  // namespace

std::vector<std::uint8_t> encode_mask(const std::uint8_t* data, const std::vector<std::int64_t>& shape) {
    if (shape.size() != 2) throw std::invalid_argument("Mask must be 2D");
    check_mask_limits(shape[0], shape[1]);
    const auto height = static_cast<std::size_t>(shape[0]);
    const auto width = static_cast<std::size_t>(shape[1]);
    if (height == 0 || width == 0) {
        return header_only_image(static_cast<std::uint32_t>(height), static_cast<std::uint32_t>(width));
    }

    // One pass over the pixels builds every row's run list. The lists are
    // owned here and released on every exit; their vectors live in one arena,
    // declared before the rows so that it outlives them.
    std::pmr::monotonic_buffer_resource arena(std::min<std::size_t>(height, 1u << 16) * 64);
    RowList rows;
    rows.reserve(height);
    {
        auto plain = std::make_unique<PlainRLELine>(&arena);
        plain->build(data, width);
        rows.push_back(std::move(plain));
    }
    // Each later row is built in one reused scratch list, then copied into a
    // list of exactly its size: no vector grows run by run in the arena.
    DiffRLELine scratch;
    for (std::size_t i = 1; i < height; ++i) {
        scratch.symbols.clear();
        scratch.counts.clear();
        scratch.build(data + i * width, data + (i - 1) * width, width);
        auto diff = std::make_unique<DiffRLELine>(&arena);
        diff->symbols.assign(scratch.symbols.begin(), scratch.symbols.end());
        diff->counts.assign(scratch.counts.begin(), scratch.counts.end());
        rows.push_back(std::move(diff));
    }

    const std::vector<std::uint32_t> unique_symbols = get_unique_symbols(rows);

    Header header{};
    header.magic = tarnelis_magic;
    header.version = tarnelis_version;
    header.symbol_bit_width = static_cast<std::uint8_t>(estimate_symbol_bit_width(unique_symbols));
    header.count_bit_width = static_cast<std::uint8_t>(estimate_count_bit_width(rows));
    header.line_count_bit_width = static_cast<std::uint8_t>(estimate_line_count_bit_width(rows));
    header.unique_symbols_count = static_cast<std::uint32_t>(unique_symbols.size());
    header.mask_height = static_cast<std::uint32_t>(height);
    header.mask_width = static_cast<std::uint32_t>(width);

    const std::uint64_t bits = payload_bits(rows, unique_symbols.size(), header);
    const std::uint64_t payload_bytes = (bits + 63) / 64 * 8;

    BitWriter writer;
    writer.bytes.reserve(payload_bytes + 8);
    SymbolMap symbol_map;
    for (std::size_t k = 0; k < unique_symbols.size(); ++k) {
        symbol_map.emplace(unique_symbols[k], static_cast<std::int32_t>(k));
        writer.add_integer(unique_symbols[k], 8);
    }
    symbol_map.build_index_table();
    for (const auto& row : rows) row->encode(writer, symbol_map, header);
    rows.clear();
    if (writer.bit_position > 0) writer.bytes.push_back(writer.current_byte);

    // Zero fill to whole 8-byte words.
    const std::size_t padded = (writer.bytes.size() + payload_word_size - 1) / payload_word_size * payload_word_size;
    std::vector<std::uint8_t> image(header_size + padded, 0);
    header_to_bytes(header, image.data());
    std::copy(writer.bytes.begin(), writer.bytes.end(), image.begin() + header_size);
    return image;
}

}  // namespace tarnelis
