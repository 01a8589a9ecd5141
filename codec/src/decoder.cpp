#include "tarnelis/decoder.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "bit_reader.hpp"
#include "byte_order.hpp"
#include "run_fields.hpp"
#include "scan.hpp"
#include "tarnelis/errors.hpp"

namespace tarnelis {

namespace {

constexpr unsigned max_field_width = 64;

// Fills out[0..length) with value. Runs in label maps are mostly long, in
// noisy masks mostly a few pixels: short ones are stored directly instead of
// paying for a library call.
inline void fill_run(std::uint8_t* out, std::uint8_t value, std::uint64_t length) {
    if (length == 1) {  // noise: a predictable branch instead of the jump table
        *out = value;
        return;
    }
    if (length <= 8) {
        switch (length) {
            case 8: out[7] = value; [[fallthrough]];
            case 7: out[6] = value; [[fallthrough]];
            case 6: out[5] = value; [[fallthrough]];
            case 5: out[4] = value; [[fallthrough]];
            case 4: out[3] = value; [[fallthrough]];
            case 3: out[2] = value; [[fallthrough]];
            case 2: out[1] = value; [[fallthrough]];
            case 1: out[0] = value; [[fallthrough]];
            default: break;
        }
        return;
    }
    std::memset(out, value, static_cast<std::size_t>(length));
}

// Copies the row above (n bytes at src) into the row below it, at
// dst = src + n. Narrow rows (tall masks) are copied with a few loads and
// stores instead of a library call per row.
inline void copy_row(std::uint8_t* dst, const std::uint8_t* src, std::uint64_t n) {
    if (n > 16) {
        std::memcpy(dst, src, static_cast<std::size_t>(n));
    } else if (n >= 8) {
        const std::uint64_t head = load_le64(src), tail = load_le64(src + n - 8);
        store_le64(dst, head);
        store_le64(dst + n - 8, tail);
    } else if (n >= 4) {
        const std::uint32_t head = load_le32(src), tail = load_le32(src + n - 4);
        store_le32(dst, head);
        store_le32(dst + n - 4, tail);
    } else {
        for (std::uint64_t i = 0; i < n; ++i) dst[i] = src[i];
    }
}

// Rows are written front to back, every byte of a row exactly once in order
// (runs, and the stretches between them copied from the row above), so a
// short run or copy may store up to 32 bytes whatever its length: the bytes
// past its end belong to what is written next, in this row or the rows
// below. Only within 32 bytes of the end of the output area is every store
// exact. This replaces a library call and a switch per run by two stores.
constexpr std::uint64_t spill_bytes = 32;

inline void fill_forward(std::uint8_t* out, std::uint8_t value, std::uint64_t length, const std::uint8_t* out_end) {
#ifdef TARNELIS_SCAN_SSE2
    if (length <= spill_bytes && static_cast<std::uint64_t>(out_end - out) >= spill_bytes) {
        const __m128i v = _mm_set1_epi8(static_cast<char>(value));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), v);
        return;
    }
#else
    (void)out_end;
#endif
    fill_run(out, value, length);
}

// Copies src[0..length) to out, where src is the same columns of a row
// above (src + width <= out, width >= length).
inline void copy_forward(std::uint8_t* out, const std::uint8_t* src, std::uint64_t length,
                         const std::uint8_t* out_end) {
    if (length == 0) return;
#ifdef TARNELIS_SCAN_SSE2
    if (length <= spill_bytes && static_cast<std::uint64_t>(out_end - out) >= spill_bytes) {
        // Both loads before the stores: with narrow rows the source's tail
        // can overlap the destination; its head is the row above.
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), a);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), b);
        return;
    }
#else
    (void)out_end;
#endif
    copy_row(out, src, length);
}

// Reads a row's run count: from one peek when there is room, as every run
// count of a tall mask is.
inline std::uint64_t read_run_count(BitReader& reader, unsigned width_bits, std::uint64_t mask) {
    if (width_bits <= BitReader::peek_bits && reader.can_peek()) {
        const std::uint64_t count = reader.peek() & mask;
        reader.consume(width_bits);
        return count;
    }
    return reader.read(width_bits);
}

// Takes row 0's `runs` runs, whose fields all lie in the reach of peeks
// (reader.can_peek_through) and fit one peek each, calling on_run(column,
// index, length) for each after checking that its index is in the table
// and that it ends within the row; returns the column where the last run
// ends. The read position and the widths stay in locals, so the caller's
// byte stores cannot make them be reloaded.
template <typename OnRun>
inline std::uint64_t take_plain_runs(BitReader& reader, std::uint64_t runs, std::uint64_t width,
                                     std::uint64_t symbol_count, const RunFields& f, OnRun&& on_run) {
    const std::uint8_t* const payload = reader.data();
    std::uint64_t position = reader.position();
    const unsigned symbol_bits = f.symbol_bits, run_bits = f.plain_bits;
    const std::uint64_t count_mask = f.count_mask, symbol_mask = f.symbol_mask;
    std::uint64_t column = 0;
    for (std::uint64_t k = 0; k < runs; ++k) {
        const std::uint64_t word = load_le64(payload + (position >> 3)) >> (position & 7);
        position += run_bits;
        const std::uint64_t index = word & symbol_mask;
        const std::uint64_t length = (word >> symbol_bits) & count_mask;
        // Lengths are below 2^57, so the sum cannot wrap.
        const std::uint64_t run_end = column + length;
        if ((index >= symbol_count) | (run_end > width)) {
            if (index >= symbol_count) fail(Error::symbol_outside_table);
            fail(Error::row0_too_long);
        }
        on_run(column, index, length);
        column = run_end;
    }
    reader.advance(position - reader.position());
    return column;
}

// Decodes row 0's record into `row` (the reader stands right after the
// symbol table). Row 0's runs start at column 0 and must cover the row
// exactly.
void decode_plain_row(BitReader& reader, const Header& header, const RunFields& f, const std::uint8_t* symbol_table,
                      std::uint8_t* row, const std::uint8_t* out_end) {
    const std::uint64_t width = header.mask_width;
    const std::uint64_t symbol_count = header.unique_symbols_count;
    const std::uint64_t runs = reader.read(header.line_count_bit_width);
    if (runs > width) fail(Error::too_many_runs);
    const bool joined = f.plain_bits <= BitReader::peek_bits;
    std::uint64_t column = 0, k = 0;
    if (joined) {
        // As many runs as peeks reach, then the rest field by field.
        k = std::min(runs, reader.peekable_fields(f.plain_bits));
        column = take_plain_runs(reader, k, width, symbol_count, f,
                                 [&](std::uint64_t at, std::uint64_t index, std::uint64_t length) {
                                     fill_forward(row + at, symbol_table[index], length, out_end);
                                 });
    }
    for (; k < runs; ++k) {
        const auto [index, length] = read_plain_run(reader, f);
        if (index >= symbol_count) fail(Error::symbol_outside_table);
        if (length > width - column) fail(Error::row0_too_long);
        fill_forward(row + column, symbol_table[index], length, out_end);
        column += length;
    }
    if (column != width) fail(Error::row0_too_short);
}

// Writes the changed runs of a diff row record whose run count the reader
// has just read. Forward: the row is written front to back, the columns
// between runs copied from `above` (see fill_forward); otherwise the row
// already holds a copy of the row above and only the runs are stored.
template <bool Forward>
inline void decode_changed_runs(BitReader& reader, std::uint64_t runs, const Header& header, const RunFields& f,
                                const std::uint8_t* symbol_table, const std::uint8_t* above, std::uint8_t* row,
                                const std::uint8_t* out_end) {
    const std::uint64_t width = header.mask_width;
    const std::uint64_t symbol_count = header.unique_symbols_count;
    std::uint64_t end = 0;
    for (std::uint64_t k = 0; k < runs; ++k) {
        const auto [skip, index, length] = read_changed_run(reader, f);
        if (index >= symbol_count) fail(Error::symbol_outside_table);
        if (skip > width - end || length > width - end - skip) {
            fail(Error::changed_run_past_width);
        }
        const std::uint64_t start = end + skip;
        if (Forward) {
            copy_forward(row + end, above + end, skip, out_end);
            fill_forward(row + start, symbol_table[index], length, out_end);
        } else {
            fill_run(row + start, symbol_table[index], length);
        }
        end = start + length;
    }
    if (Forward) copy_forward(row + end, above + end, width - end, out_end);
}

#ifdef TARNELIS_SCAN_SSE2
// 16 bytes of 0xff, then 16 of 0: the 16 bytes from (16 - n) select the
// first n bytes of a vector.
alignas(16) constexpr std::uint8_t first_bytes_mask[32] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                                           0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
#endif

// fill_run for a run written over a row that already holds a copy of the
// row `distance` bytes above it. Such rows have runs of every length from 1
// to a few dozen pixels, mixed, which a switch on the length mispredicts: a
// run of up to 16 pixels is instead one load, a blend with the run's value
// and one store of 16 bytes, the bytes past the run stored back as that row
// has them; one of 17 to 32 pixels is two overlapping stores. The 16 bytes
// from `out` must lie in the output area.
inline void fill_over_copy(std::uint8_t* out, std::uint8_t value, std::uint64_t length, std::uint64_t distance) {
#ifdef TARNELIS_SCAN_SSE2
    if (length <= 32) {
        const __m128i v = _mm_set1_epi8(static_cast<char>(value));
        if (length <= 16) {
            const __m128i select = _mm_loadu_si128(reinterpret_cast<const __m128i*>(first_bytes_mask + 16 - length));
            const __m128i kept = _mm_loadu_si128(reinterpret_cast<const __m128i*>(out - distance));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                             _mm_or_si128(_mm_and_si128(select, v), _mm_andnot_si128(select, kept)));
        } else {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + length - 16), v);
        }
        return;
    }
#else
    (void)distance;
#endif
    fill_run(out, value, length);
}

// Rows from this width on write short runs over a copied row with
// fill_over_copy: on wide label maps a switch on the length mispredicts
// their mixed runs. On narrower rows (object and instance masks) the blend
// is the slower of the two, its loads waiting on the stores of the row
// before; the benchmark's label maps and object masks set the threshold.
constexpr std::uint64_t blend_min_width = 768;

[[noreturn]] void reject_changed_run(bool bad_index) {
    if (bad_index) fail(Error::symbol_outside_table);
    fail(Error::changed_run_past_width);
}

// decode_changed_runs for a row whose runs all lie in the reach of peeks
// (reader.can_peek_through), with each run's fields in one peek, and when
// Forward for a row that ends at least spill_bytes before the end of the
// output area: no test per run of either, and the read position, the widths
// and the row's end column in locals, which the byte stores cannot be
// assumed to overwrite. The row above is read at `distance` bytes up (a
// multiple of the width: see decode_mask). When not Forward, Blend writes
// the runs with fill_over_copy, for a row that ends at least 16 bytes before
// the end of the output area.
template <bool Forward, bool Blend = false>
inline void decode_changed_runs_unchecked(BitReader& reader, std::uint64_t runs, std::uint64_t width,
                                          std::uint64_t symbol_count, const RunFields& f,
                                          const std::uint8_t* symbol_table, std::uint64_t distance, std::uint8_t* row) {
    const std::uint8_t* const payload = reader.data();
    std::uint64_t position = reader.position();
    const unsigned count_bits = f.count_bits, length_shift = f.count_bits + f.symbol_bits, run_bits = f.diff_bits;
    const std::uint64_t count_mask = f.count_mask, symbol_mask = f.symbol_mask;
    std::uint64_t end = 0;
    for (std::uint64_t k = 0; k < runs; ++k) {
        const std::uint64_t word = load_le64(payload + (position >> 3)) >> (position & 7);
        position += run_bits;
        const std::uint64_t skip = word & count_mask;
        const std::uint64_t index = (word >> count_bits) & symbol_mask;
        const std::uint64_t length = (word >> length_shift) & count_mask;
        // One branch for both checks. Skip and length are below 2^28 (a
        // run's fields fit 57 bits), so their sum with the end column cannot
        // wrap.
        const std::uint64_t run_end = end + skip + length;
        if ((index >= symbol_count) | (run_end > width)) reject_changed_run(index >= symbol_count);
        std::uint8_t* const out = row + end;
        if (!Forward) {
            if (Blend) {
                fill_over_copy(out + skip, symbol_table[index], length, distance);
            } else {
                fill_run(out + skip, symbol_table[index], length);
            }
            end = run_end;
            continue;
        }
#ifdef TARNELIS_SCAN_SSE2
        if (skip <= spill_bytes) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(out - distance));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(out - distance + 16));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out), a);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), b);
        } else {
            std::memcpy(out, out - distance, static_cast<std::size_t>(skip));
        }
        std::uint8_t* const run = out + skip;
        if (length <= spill_bytes) {
            const __m128i v = _mm_set1_epi8(static_cast<char>(symbol_table[index]));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(run), v);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(run + 16), v);
        } else {
            std::memset(run, symbol_table[index], static_cast<std::size_t>(length));
        }
#else
        copy_row(out, out - distance, skip);
        fill_run(out + skip, symbol_table[index], length);
#endif
        end = run_end;
    }
    reader.advance(position - reader.position());
    if (Forward) copy_row(row + end, row + end - distance, width - end);
}

// Reads one diff row record and writes the row, reading the row above from
// `above`, an earlier row that holds the same pixels. Rows of many short
// runs and gaps (label maps, a run every 4 to 32 pixels) go front to back;
// rows of fewer runs (most of a row repeats the row above) and rows of
// one-pixel runs (noise) start as one block copy of the row above, which is
// cheaper for them: the label maps of photographs at their own sizes have
// rows of both kinds, and decode faster with the copy from one run per 32
// pixels down than from one per 64. Returns whether the record had runs
// (the row may differ from the row above).
inline bool decode_diff_row(BitReader& reader, const Header& header, const RunFields& f,
                            const std::uint8_t* symbol_table, const std::uint8_t* above, std::uint8_t* row,
                            const std::uint8_t* out_end) {
    const std::uint64_t width = header.mask_width;
    const std::uint64_t runs = read_run_count(reader, f.line_count_bits, f.line_count_mask);
    if (runs > width) fail(Error::too_many_runs);
    if (runs == 0) {  // a copy of the row above, as most rows of an object's mask are
        copy_row(row, above, width);
        return false;
    }
    const std::uint64_t distance = static_cast<std::uint64_t>(row - above);
    const bool peeks = f.diff_bits <= BitReader::peek_bits && reader.can_peek_through(runs * f.diff_bits);
    if (runs * 32 >= width && runs * 4 <= width) {
        if (peeks && static_cast<std::uint64_t>(out_end - row) >= width + spill_bytes) {
            // From the row just above, which holds the same pixels: such rows
            // mostly follow rows of the same kind, where it is `above`, and
            // a distance known to be the width keeps the loop's registers.
            decode_changed_runs_unchecked<true>(reader, runs, width, header.unique_symbols_count, f, symbol_table,
                                                width, row);
            return true;
        }
        decode_changed_runs<true>(reader, runs, header, f, symbol_table, above, row, out_end);
        return true;
    }
    copy_row(row, above, width);
    // Wide rows of few runs (label maps of large pictures) take the blend;
    // noise and narrow rows keep fill_run, whose branch on one-pixel runs
    // predicts well and whose stores the next row's loads do not wait on.
    if (peeks && width >= blend_min_width && runs * 4 <= width &&
        static_cast<std::uint64_t>(out_end - row) >= width + 16) {
        decode_changed_runs_unchecked<false, true>(reader, runs, width, header.unique_symbols_count, f, symbol_table,
                                                   distance, row);
        return true;
    }
    if (peeks) {
        decode_changed_runs_unchecked<false>(reader, runs, width, header.unique_symbols_count, f, symbol_table,
                                             distance, row);
        return true;
    }
    decode_changed_runs<false>(reader, runs, header, f, symbol_table, above, row, out_end);
    return true;
}

// Rows of a mask one pixel wide, from row 1 on, while each record is a run
// count of 0 or of 1 with its run, taken from one peek: no row copy, no loop
// over runs. Returns the first row it left to decode_diff_row (height when
// it did them all).
std::uint32_t decode_single_column(BitReader& reader, const Header& header, const RunFields& f,
                                   const std::uint8_t* symbol_table, std::uint8_t* output) {
    const std::uint32_t height = header.mask_height;
    const std::uint64_t symbol_count = header.unique_symbols_count;
    const unsigned record_bits = f.line_count_bits + f.diff_bits;
    if (record_bits > BitReader::peek_bits) return 1;
    const unsigned index_shift = f.line_count_bits + f.count_bits;
    const unsigned length_shift = index_shift + f.symbol_bits;
    std::uint32_t r = 1;
    for (; r < height && reader.can_peek(); ++r) {
        const std::uint64_t word = reader.peek();
        const std::uint64_t runs = word & f.line_count_mask;
        if (runs == 0) {
            output[r] = output[r - 1];
            reader.consume(f.line_count_bits);
            continue;
        }
        if (runs != 1) break;  // the general path reads, and refuses, the record
        const std::uint64_t skip = (word >> f.line_count_bits) & f.count_mask;
        const std::uint64_t index = (word >> index_shift) & f.symbol_mask;
        const std::uint64_t length = (word >> length_shift) & f.count_mask;
        if (index >= symbol_count) fail(Error::symbol_outside_table);
        if (skip > 1 || length > 1 - skip) fail(Error::changed_run_past_width);
        output[r] = length == 1 ? symbol_table[index] : output[r - 1];
        reader.consume(record_bits);
    }
    return r;
}

}  // namespace

namespace {

// The longest run a run-length field of `width` bits can describe.
std::uint64_t longest_run(unsigned width) { return width >= 64 ? UINT64_MAX : (std::uint64_t{1} << width) - 1; }

// The fewest runs of at most `longest` pixels that cover `width` pixels.
std::uint64_t runs_to_cover(std::uint64_t width, std::uint64_t longest) {
    return width / longest + (width % longest != 0 ? 1 : 0);
}

// The most runs a run count of `width` bits can announce.
std::uint64_t largest_run_count(unsigned width) { return longest_run(width); }

}  // namespace

void validate_payload_size(const Header& header, std::uint64_t payload_size) {
    // The reader loads whole 64-bit words.
    if (payload_size % payload_word_size != 0) {
        fail(Error::payload_not_words);
    }
    // The symbol table comes first and is read byte by byte (info reports it),
    // so it must fit whatever the mask's shape: a header of an empty mask
    // claiming symbols has no payload to hold them.
    if (header.unique_symbols_count > payload_size) {
        fail(Error::table_past_payload);
    }
    if (header.mask_height == 0 || header.mask_width == 0) return;
    if (header.symbol_bit_width > max_field_width || header.count_bit_width > max_field_width ||
        header.line_count_bit_width > max_field_width) {
        fail(Error::width_above_64);
    }
    if (header.line_count_bit_width == 0) {
        fail(Error::no_run_count_bits);
    }
    if (header.count_bit_width == 0) {
        fail(Error::no_run_length_bits);
    }
    // Symbol table plus one run count per row, in bits. Both terms stay far
    // below 2^64: at most 2^35 and 2^32 * 64.
    const std::uint64_t needed_bits = 8 * static_cast<std::uint64_t>(header.unique_symbols_count) +
                                      static_cast<std::uint64_t>(header.mask_height) * header.line_count_bit_width;
    if (payload_size > UINT64_MAX / 8 || needed_bits > payload_size * 8) {
        fail(Error::records_past_payload);
    }
    // Row 0 needs enough runs to cover the width, and each run takes
    // symbol_bit_width + count_bit_width (at least 1) of the bits that the
    // table and the run counts leave over.
    const std::uint64_t spare_bits = payload_size * 8 - needed_bits;
    const std::uint64_t run_bits = std::uint64_t{header.symbol_bit_width} + header.count_bit_width;
    const std::uint64_t needed_runs = runs_to_cover(header.mask_width, longest_run(header.count_bit_width));
    if (needed_runs > largest_run_count(header.line_count_bit_width) || needed_runs > spare_bits / run_bits) {
        fail(Error::row0_past_payload);
    }
}

void validate_before_decoding(const std::uint8_t* payload, std::uint64_t payload_size, const Header& header) {
    validate_payload_size(header, payload_size);
    if (header.mask_height == 0 || header.mask_width == 0) return;
    const std::uint64_t width = header.mask_width;
    const unsigned symbol_bits = header.symbol_bit_width;
    const unsigned count_bits = header.count_bit_width;
    BitReader reader(payload, payload_size);
    reader.skip(8 * static_cast<std::uint64_t>(header.unique_symbols_count));
    const std::uint64_t runs = reader.read(header.line_count_bit_width);
    // Bound the run count before walking the runs: the walk then costs at
    // most one step per run that the payload really holds, and the runs must
    // be able to cover the row. The later rows still need their run counts.
    if (runs > width) fail(Error::too_many_runs);
    const std::uint64_t later_counts = (std::uint64_t{header.mask_height} - 1) * header.line_count_bit_width;
    const std::uint64_t left_bits = payload_size * 8 - reader.position();
    if (later_counts > left_bits || runs > (left_bits - later_counts) / (symbol_bits + count_bits)) {
        fail(Error::truncated);
    }
    if (runs < runs_to_cover(width, longest_run(count_bits))) {
        fail(Error::row0_too_short);
    }
    const RunFields f(header);
    const bool joined = f.plain_bits <= BitReader::peek_bits;
    std::uint64_t column = 0, k = 0;
    if (joined) {
        k = std::min(runs, reader.peekable_fields(f.plain_bits));
        column = take_plain_runs(reader, k, width, header.unique_symbols_count, f,
                                 [](std::uint64_t, std::uint64_t, std::uint64_t) {});
    }
    for (; k < runs; ++k) {
        const auto [index, length] = read_plain_run(reader, f);
        if (index >= header.unique_symbols_count) {
            fail(Error::symbol_outside_table);
        }
        if (length > width - column) fail(Error::row0_too_long);
        column += length;
    }
    if (column != width) fail(Error::row0_too_short);
}

void decode_mask(const std::uint8_t* payload, std::uint64_t payload_size, const Header& header, std::uint8_t* output) {
    const std::uint64_t width = header.mask_width;
    const std::uint32_t height = header.mask_height;
    if (height == 0 || width == 0) return;
    validate_payload_size(header, payload_size);

    const std::uint64_t symbol_count = header.unique_symbols_count;

    // The symbol table is 8-bit entries from bit 0, so entry i is payload byte
    // i; validate_payload_size proved the whole table lies in the payload.
    const std::uint8_t* const symbol_table = payload;
    BitReader reader(payload, payload_size);
    reader.skip(8 * symbol_count);

    const RunFields fields(header);
    const std::uint8_t* const out_end = output + std::uint64_t{height} * width;
    decode_plain_row(reader, header, fields, symbol_table, output, out_end);
    std::uint32_t r = 1;
    if (width == 1) r = decode_single_column(reader, header, fields, symbol_table, output);
    // A row that repeats the row above repeats every row back to the last
    // row that had runs, and is copied from that one: a row just written may
    // still be on its way to the cache, and a copy that reads it waits for
    // its stores where one from an older row does not.
    const std::uint8_t* above = output + (r - 1) * width;
    for (; r < height; ++r) {
        std::uint8_t* const row = output + r * width;
        if (decode_diff_row(reader, header, fields, symbol_table, above, row, out_end)) above = row;
    }
}

}  // namespace tarnelis
