#include "rle_line.hpp"

#include <array>
#include <stdexcept>
#include <string>

#include "scan.hpp"

namespace tarnelis {

namespace {

// Symbol indices for one row record. Short rows look each symbol up in the
// map; rows with many runs first copy the map into a 256-entry table.
class SymbolIndexLookup {
public:
    SymbolIndexLookup(const SymbolMap& symbol_map, std::size_t runs) : map_(symbol_map) {
        if (runs >= table_threshold) {
            use_table_ = true;
            for (const auto& [symbol, index] : symbol_map) {
                if (symbol < table_.size()) table_[symbol] = index;
            }
        }
    }

    std::uint64_t operator()(std::uint32_t symbol) const {
        if (use_table_ && symbol < table_.size()) {
            return static_cast<std::uint32_t>(table_[symbol]);
        }
        const auto found = map_.find(symbol);
        if (found == map_.end()) {
            throw std::invalid_argument("Symbol " + std::to_string(symbol) +
                                        " is missing from the symbol map.");
        }
        return static_cast<std::uint32_t>(found->second);
    }

private:
    static constexpr std::size_t table_threshold = 16;
    const SymbolMap& map_;
    bool use_table_ = false;
    std::array<std::int32_t, 256> table_{};
};

}  // namespace

void PlainRLELine::build(const std::uint8_t* row, std::size_t width) {
    std::size_t column = 0;
    while (column < width) {
        const std::uint8_t value = row[column];
        const std::size_t length = 1 + run_end(row + column + 1, width - column - 1, value);
        append(value, static_cast<std::uint32_t>(length));
        column += length;
    }
}

void DiffRLELine::build(const std::uint8_t* row, const std::uint8_t* above, std::size_t width) {
    std::size_t column = 0;
    while (column < width) {
        const std::size_t same = first_difference(row + column, above + column, width - column);
        if (same > 0) {
            append(unchanged_symbol, static_cast<std::uint32_t>(same));
            column += same;
            if (column == width) break;
        }
        const std::uint8_t value = row[column];
        const std::size_t length =
            1 + changed_run_end(row + column + 1, above + column + 1, width - column - 1, value);
        append(value, static_cast<std::uint32_t>(length));
        column += length;
    }
}

void PlainRLELine::encode(BitWriter& writer, SymbolMap& symbol_map, const Header& header) const {
    const SymbolIndexLookup index_of(symbol_map, symbols.size());
    writer.add_integer(symbols.size(), header.line_count_bit_width);
    for (std::size_t i = 0; i < symbols.size(); ++i) {
        writer.add_integer(index_of(symbols[i]), header.symbol_bit_width);
        writer.add_integer(counts[i], header.count_bit_width);
    }
}

void DiffRLELine::encode(BitWriter& writer, SymbolMap& symbol_map, const Header& header) const {
    std::size_t changed_runs = 0;
    for (const std::uint32_t symbol : symbols) {
        changed_runs += symbol != unchanged_symbol;
    }
    const SymbolIndexLookup index_of(symbol_map, changed_runs);
    writer.add_integer(changed_runs, header.line_count_bit_width);
    std::uint64_t skip = 0;
    for (std::size_t i = 0; i < symbols.size(); ++i) {
        if (symbols[i] == unchanged_symbol) {
            skip += counts[i];
            continue;
        }
        writer.add_integer(skip, header.count_bit_width);
        writer.add_integer(index_of(symbols[i]), header.symbol_bit_width);
        writer.add_integer(counts[i], header.count_bit_width);
        skip = 0;
    }
}

}  // namespace tarnelis
