#include "rle_line.hpp"

#include <stdexcept>
#include <string>

#include "row_walk.hpp"

namespace tarnelis {

namespace {

// Symbol indices for one row record: one load from the map's flat table
// (the encoder always builds it), or a search of a map that has none.
class SymbolIndexLookup {
public:
    explicit SymbolIndexLookup(const SymbolMap& symbol_map)
        : map_(symbol_map), flat_(symbol_map.index_table()) {}

    std::uint64_t operator()(std::uint32_t symbol) const {
        if (flat_ != nullptr && symbol < 256 && flat_[symbol] >= 0) {
            return static_cast<std::uint32_t>(flat_[symbol]);
        }
        const auto found = map_.find(symbol);
        if (found == map_.end()) {
            throw std::invalid_argument("Symbol " + std::to_string(symbol) +
                                        " is missing from the symbol map.");
        }
        return static_cast<std::uint32_t>(found->second);
    }

private:
    const SymbolMap& map_;
    const std::int32_t* flat_;
};

}  // namespace

void SymbolMap::build_index_table() {
    table_.fill(-1);
    for (const auto& [symbol, index] : *this) {
        if (symbol < table_.size()) table_[symbol] = index;
    }
    has_table_ = true;
}

void PlainRLELine::build(const std::uint8_t* row, std::size_t width) {
    walk_plain_row(row, width, [this](std::uint8_t value, std::size_t length) {
        append(value, static_cast<std::uint32_t>(length));
    });
}

void DiffRLELine::build(const std::uint8_t* row, const std::uint8_t* above, std::size_t width) {
    walk_diff_row(
        row, above, width,
        [this](std::size_t length) { append(unchanged_symbol, static_cast<std::uint32_t>(length)); },
        [this](std::uint8_t value, std::size_t length) { append(value, static_cast<std::uint32_t>(length)); });
}

// When all fields of a run fit one add_integer call (at most 56 bits, as in
// every mask of real size), they are joined first; the bits that reach the
// stream are the same as writing the fields one after another. A field that
// does not fit its width goes the field-by-field way, which reports it.
void PlainRLELine::encode(BitWriter& writer, SymbolMap& symbol_map, const Header& header) const {
    const SymbolIndexLookup index_of(symbol_map);
    const int symbol_bits = header.symbol_bit_width;
    const int count_bits = header.count_bit_width;
    const bool joined = symbol_bits + count_bits <= 56;
    writer.add_integer(symbols.size(), header.line_count_bit_width);
    for (std::size_t i = 0; i < symbols.size(); ++i) {
        const std::uint64_t index = index_of(symbols[i]);
        if (joined && index >> symbol_bits == 0 && std::uint64_t{counts[i]} >> count_bits == 0) {
            writer.add_integer(index | std::uint64_t{counts[i]} << symbol_bits, symbol_bits + count_bits);
        } else {
            writer.add_integer(index, symbol_bits);
            writer.add_integer(counts[i], count_bits);
        }
    }
}

void DiffRLELine::encode(BitWriter& writer, SymbolMap& symbol_map, const Header& header) const {
    std::size_t changed_runs = 0;
    for (const std::uint32_t symbol : symbols) {
        changed_runs += symbol != unchanged_symbol;
    }
    const SymbolIndexLookup index_of(symbol_map);
    const int symbol_bits = header.symbol_bit_width;
    const int count_bits = header.count_bit_width;
    const bool joined = 2 * count_bits + symbol_bits <= 56;
    writer.add_integer(changed_runs, header.line_count_bit_width);
    std::uint64_t skip = 0;
    for (std::size_t i = 0; i < symbols.size(); ++i) {
        if (symbols[i] == unchanged_symbol) {
            skip += counts[i];
            continue;
        }
        const std::uint64_t index = index_of(symbols[i]);
        if (joined && skip >> count_bits == 0 && index >> symbol_bits == 0 &&
            std::uint64_t{counts[i]} >> count_bits == 0) {
            writer.add_integer(skip | index << count_bits | std::uint64_t{counts[i]} << (count_bits + symbol_bits),
                               2 * count_bits + symbol_bits);
        } else {
            writer.add_integer(skip, count_bits);
            writer.add_integer(index, symbol_bits);
            writer.add_integer(counts[i], count_bits);
        }
        skip = 0;
    }
}

}  // namespace tarnelis
