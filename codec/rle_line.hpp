// Per-row run lists: row 0 as runs of pixel values (PlainRLELine), every
// later row as runs relative to the row above (DiffRLELine), where pixels
// equal to the pixel above form runs of unchanged_symbol.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory_resource>
#include <vector>

#include "bit_writer.hpp"
#include "format.hpp"

namespace tarnelis {

// Symbol of a run of pixels that equal the pixels above them. Never a pixel
// value (0 to 255).
inline constexpr std::uint32_t unchanged_symbol = 0xFFFFFFFFu;

// Maps a pixel value to its symbol index (its rank among the mask's values):
// an ordered map that can also hold a flat copy of itself for the values 0 to
// 255, so that the row encoders read an index with one load instead of a
// tree search.
class SymbolMap : public std::map<std::uint32_t, std::int32_t> {
public:
    using std::map<std::uint32_t, std::int32_t>::map;

    // Copies the current entries into the flat table. Call after the last
    // insert: later changes to the map are not seen by the table.
    void build_index_table();

    // The index of value v at [v] (-1 where v is not in the map), or null
    // while build_index_table has not been called.
    const std::int32_t* index_table() const noexcept { return has_table_ ? table_.data() : nullptr; }

private:
    std::array<std::int32_t, 256> table_{};
    bool has_table_ = false;
};

class BaseRLELine {
public:
    // The vectors take their memory from `resource`; the encoder passes one
    // arena for all rows of a mask, so a mask costs a few allocations
    // instead of two per row.
    using RunVector = std::pmr::vector<std::uint32_t>;
    RunVector symbols;  // one symbol per run, left to right
    RunVector counts;   // run lengths, parallel to symbols

    explicit BaseRLELine(std::pmr::memory_resource* resource = std::pmr::get_default_resource())
        : symbols(resource), counts(resource) {}
    virtual ~BaseRLELine() = default;

    // Writes this row's record through `writer`, using the widths of `header`
    // and the indices of `symbol_map`, which must hold every pixel-value
    // symbol of this list (it is only read). Throws what
    // BitWriter::add_integer throws; touches only the writer.
    virtual void encode(BitWriter& writer, SymbolMap& symbol_map, const Header& header) const = 0;

    void append(std::uint32_t symbol, std::uint32_t count) {
        symbols.push_back(symbol);
        counts.push_back(count);
    }
};

class PlainRLELine : public BaseRLELine {
public:
    using BaseRLELine::BaseRLELine;

    // Appends the maximal runs of equal pixels of row[0..width). Reads only
    // those bytes; width must be at least 1. Throws std::bad_alloc.
    void build(const std::uint8_t* row, std::size_t width);

    void encode(BitWriter& writer, SymbolMap& symbol_map, const Header& header) const override;
};

class DiffRLELine : public BaseRLELine {
public:
    using BaseRLELine::BaseRLELine;

    // Appends the runs of row[0..width) against above[0..width): maximal
    // stretches equal to the row above (unchanged_symbol) and maximal
    // stretches of one value that differ from the pixels above them. Reads
    // only those bytes; width must be at least 1. Throws std::bad_alloc.
    void build(const std::uint8_t* row, const std::uint8_t* above, std::size_t width);

    void encode(BitWriter& writer, SymbolMap& symbol_map, const Header& header) const override;
};

}  // namespace tarnelis
