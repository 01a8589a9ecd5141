/*
 * Turns a payload's bit-packed row records into lists of column runs, checking each field as it is
 * read. The constructor validates the payload and moves the reader past the symbol table; from
 * there each read_row call takes one record, and a row is reached only by reading those before it.
 * next_row and check_rest share that one routine, so keeping or dropping the runs does not change
 * which data is refused.
 */
#include "run_walker.hpp"

#include <stdexcept>

#include "byte_order.hpp"

#include "decoder.hpp"

namespace tarnelis {

namespace {

[[noreturn]] void reject(const char* message) { throw std::invalid_argument(message); }

}  // namespace

// A width of 0 also makes the height 0, so more() is false from the start and row loops end
// without reading.
RunWalker::RunWalker(const std::uint8_t* payload, std::uint64_t payload_size, const Header& header)
    : reader_(payload, payload_size),
      fields_(header),
      symbol_table_(payload),
      width_(header.mask_width),
      height_(header.mask_width == 0 ? 0 : header.mask_height),
      symbol_count_(header.unique_symbols_count) {
    validate_before_decoding(payload, payload_size, header);
    // A mask without pixels has no records, and its symbol table is not
    // checked to lie in the payload: decode_mask reads nothing, and neither
    // does the walker.
    if (height_ == 0) {
        symbol_count_ = 0;
        return;
    }
    // The reader skips in bits and a table entry is one byte: with 3 symbols, row 0's record
    // starts at bit 24.
    reader_.skip(8 * static_cast<std::uint64_t>(symbol_count_));
}

void RunWalker::next_row(std::vector<RowChange>& changes) {
    changes.clear();
    read_row<true>(&changes);
}

void RunWalker::check_rest() {
    while (more()) read_row<false>(nullptr);
}

// With Keep false, `changes` is null and must stay behind a Keep test. row_ moves on only after a
// whole record passes; after a throw the reader may stand inside the record and `changes` may hold
// some of its runs, so the walk cannot be resumed.
template <bool Keep>
void RunWalker::read_row(std::vector<RowChange>* changes) {
    const RunFields& f = fields_;
    const bool joined_plain = f.plain_bits <= BitReader::peek_bits;
    const bool joined_diff = f.diff_bits <= BitReader::peek_bits;
    std::uint64_t runs;
    if (f.line_count_bits <= BitReader::peek_bits && reader_.can_peek()) {
        runs = reader_.peek() & f.line_count_mask;
        reader_.consume(f.line_count_bits);
    } else {
        runs = reader_.read(f.line_count_bits);
    }
    // This also bounds the reserve and the product runs * diff_bits below.
    if (runs > width_) reject("Invalid tarnelis data: a row has more runs than the mask is wide.");
    if (row_ == 0) {
        // validate_before_decoding has checked this record already; the
        // checks stay so that the walker stands on its own.
        std::uint64_t column = 0;
        for (std::uint64_t k = 0; k < runs; ++k) {
            std::uint64_t index, length;
            if (joined_plain && reader_.can_peek()) {
                const std::uint64_t word = reader_.peek();
                index = word & f.symbol_mask;
                // The symbol index sits in the lowest bits: with 2 symbol bits and 4 count bits,
                // 101101 gives index 1 and length 11.
                length = (word >> f.symbol_bits) & f.count_mask;
                reader_.consume(f.plain_bits);
            } else {
                index = reader_.read(f.symbol_bits);
                length = reader_.read(f.count_bits);
            }
            if (index >= symbol_count_) reject("Invalid tarnelis data: a symbol index is outside the symbol table.");
            // column never passes width_, so the subtraction cannot wrap, as column + length
            // might.
            if (length > width_ - column) {
                reject("Invalid tarnelis data: the runs of row 0 are longer than the mask is wide.");
            }
            if (Keep && length != 0) {
                changes->push_back({column, column + length, static_cast<std::uint32_t>(index)});
            }
            column += length;
        }
        if (column != width_) reject("Invalid tarnelis data: the runs of row 0 do not fill the mask width.");
        ++row_;
        return;
    }
    const unsigned length_shift = f.count_bits + f.symbol_bits;
    std::uint64_t end = 0;
    if (joined_diff && reader_.can_peek_through(runs * f.diff_bits)) {
        // Every run's fields lie in the reach of peeks: one load per run,
        // the position in a local, the same checks in the same order.
        const std::uint8_t* const payload = reader_.data();
        std::uint64_t position = reader_.position();
        if (Keep && changes->capacity() < runs) changes->reserve(static_cast<std::size_t>(runs));
        for (std::uint64_t k = 0; k < runs; ++k) {
            // position counts bits: 29 means byte 3, shifted by 5. The shift drops at most 7 bits,
            // so at least 57 remain.
            const std::uint64_t word = load_le64(payload + (position >> 3)) >> (position & 7);
            position += f.diff_bits;
            const std::uint64_t skip = word & f.count_mask;
            const std::uint64_t index = (word >> f.count_bits) & f.symbol_mask;
            const std::uint64_t length = (word >> length_shift) & f.count_mask;
            if (index >= symbol_count_) reject("Invalid tarnelis data: a symbol index is outside the symbol table.");
            // skip is tested first so that the second subtraction cannot wrap. With width 10 and
            // end 4, skip 3 and length 3 give [7, 10); length 4 is refused.
            if (skip > width_ - end || length > width_ - end - skip) {
                reject("Invalid tarnelis data: a changed run ends past the mask width.");
            }
            const std::uint64_t start = end + skip;
            end = start + length;
            if (Keep && length != 0) changes->push_back({start, end, static_cast<std::uint32_t>(index)});
        }
        // Brings the reader level with the local position; otherwise the next record would be read
        // from this one's first run.
        reader_.advance(position - reader_.position());
        ++row_;
        return;
    }
    // Taken when the fields are too wide for one peek or the record runs too near the payload's
    // end. Its checks must match the loop above.
    for (std::uint64_t k = 0; k < runs; ++k) {
        std::uint64_t skip, index, length;
        if (joined_diff && reader_.can_peek()) {
            const std::uint64_t word = reader_.peek();
            skip = word & f.count_mask;
            index = (word >> f.count_bits) & f.symbol_mask;
            length = (word >> length_shift) & f.count_mask;
            reader_.consume(f.diff_bits);
        } else {
            skip = reader_.read(f.count_bits);
            index = reader_.read(f.symbol_bits);
            length = reader_.read(f.count_bits);
        }
        if (index >= symbol_count_) reject("Invalid tarnelis data: a symbol index is outside the symbol table.");
        if (skip > width_ - end || length > width_ - end - skip) {
            reject("Invalid tarnelis data: a changed run ends past the mask width.");
        }
        // skip counts from the previous run's end, so an empty run still moves `end` though it is
        // not kept.
        const std::uint64_t start = end + skip;
        end = start + length;
        if (Keep && length != 0) changes->push_back({start, end, static_cast<std::uint32_t>(index)});
    }
    ++row_;
}

template void RunWalker::read_row<true>(std::vector<RowChange>*);
template void RunWalker::read_row<false>(std::vector<RowChange>*);

}  // namespace tarnelis
