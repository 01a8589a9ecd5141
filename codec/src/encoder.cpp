#include "tarnelis/encoder.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>

#include "builtins.hpp"
#include "payload_writer.hpp"
#include "row_walk.hpp"
#include "tarnelis/errors.hpp"

namespace tarnelis {

void check_mask_shape(const std::vector<std::int64_t>& shape) {
    if (shape.size() != 2) fail(Error::mask_not_2d);
    const std::int64_t height = shape[0], width = shape[1];
    if (height < 0 || width < 0) {
        fail(Error::negative_dimensions, "Mask dimensions must not be negative, got " + std::to_string(height) + " x " +
                                             std::to_string(width) + ".");
    }
    if (static_cast<std::uint64_t>(height) > max_mask_height || static_cast<std::uint64_t>(width) > max_mask_width) {
        fail(Error::mask_too_large, "Mask of " + std::to_string(height) + " x " + std::to_string(width) +
                                        " pixels exceeds the tarnelis limits (fewer than 2^32 rows and 2^31 columns).");
    }
}

namespace {

// Run lengths of the first pass, as LEB128 numbers (7 bits a byte, low group
// first), in a buffer that stays within a budget: at most
// run_record_allowance bytes beyond what the payload of the rows seen so far
// takes at least. Past it the buffer is freed and recording stops; the
// writing pass then scans the pixels again. The hot loop keeps the write
// position in a local (see plan_mask_encoding) and calls grow() only when
// fewer than max_bytes_per_length bytes are left.
struct RunRecords {
    // A record (a skip and a length below 2^31 and a value) takes at most 11
    // bytes; a short record goes in as one 8-byte store, and three more
    // bytes stay in the buffer after the last record, for the writing
    // pass's reads of 4 bytes from a record's start.
    static constexpr std::size_t max_bytes_per_length = 16;

    std::unique_ptr<std::uint8_t[]> buffer;  // not zero-filled: only written bytes are read
    std::size_t capacity = 0;
    std::size_t first_capacity = 4096;
    bool active = true;

    // Makes room for one more length after the first `used` bytes, or gives
    // up. Returns whether recording goes on.
    bool grow(std::size_t used, std::uint64_t payload_bytes_so_far) {
        const std::uint64_t limit = run_record_allowance + payload_bytes_so_far;
        const std::uint64_t wanted = capacity == 0 ? first_capacity : 2 * std::uint64_t{capacity};
        const std::uint64_t bigger = std::min(wanted, limit);
        if (used + max_bytes_per_length > bigger) {
            buffer.reset();
            capacity = 0;
            active = false;
            return false;
        }
        std::unique_ptr<std::uint8_t[]> grown(new std::uint8_t[static_cast<std::size_t>(bigger)]);
        if (used > 0) std::memcpy(grown.get(), buffer.get(), used);
        buffer = std::move(grown);
        capacity = static_cast<std::size_t>(bigger);
        return true;
    }
};

// Where the next run length goes and where the room for one ends; both null
// once recording has stopped.
struct RecordSpan {
    std::uint8_t* next;
    std::uint8_t* end;
};

// The rare part of recording a run length: more room, or the end of
// recording. Out of line and by value, so the hot loop's locals stay in
// registers.
RecordSpan grow_records(RunRecords& records, const std::uint8_t* next, std::uint64_t payload_bytes_so_far) {
    const std::size_t used = next == nullptr ? 0 : static_cast<std::size_t>(next - records.buffer.get());
    if (!records.grow(used, payload_bytes_so_far)) return {nullptr, nullptr};
    std::uint8_t* const data = records.buffer.get();
    return {data + used, data + records.capacity - RunRecords::max_bytes_per_length};
}

inline std::uint8_t* put_length(std::uint8_t* out, std::uint64_t length) noexcept {
    while (length >= 0x80) {
        *out++ = static_cast<std::uint8_t>(length | 0x80);
        length >>= 7;
    }
    *out++ = static_cast<std::uint8_t>(length);
    return out;
}

// Reads the next LEB128 run length of a plan's records.
inline std::uint64_t next_length(const std::uint8_t*& p) noexcept {
    std::uint64_t length = *p++;
    if (length < 0x80) return length;
    length &= 0x7F;
    for (unsigned shift = 7;; shift += 7) {
        const std::uint64_t byte = *p++;
        length |= (byte & 0x7F) << shift;
        if (byte < 0x80) return length;
    }
}

// A changed run of a later row whose skip and length fit short_skip_bits and
// short_length_bits goes into the records as one 4-byte word: bit 0 set,
// the skip, the length, and the value in the top byte. Other records start
// with a LEB128 number whose bit 0 is clear (see plan_mask_encoding). The
// writing pass takes a short record with one load and no branch on the
// sizes of its numbers; a row of a label map up to 4096 pixels wide has
// nearly only these.
constexpr unsigned short_skip_bits = 12, short_length_bits = 11;

// Rows narrower than this have only short records (a skip is shorter than
// the row, a length at most as long).
constexpr std::size_t short_records_width = std::size_t{1} << short_length_bits;

// The skip and length fields of a short record, in place.
TARNELIS_ALWAYS_INLINE inline std::uint64_t short_record_fields(std::uint64_t skip, std::uint64_t length) noexcept {
    return skip << 1 | length << (1 + short_skip_bits);
}

// The skip and the length of a short record, from its first 4 bytes (or
// from fields short_record_fields gave).
TARNELIS_ALWAYS_INLINE inline std::uint64_t short_record_skip(std::uint64_t word) noexcept {
    return (word >> 1) & ((1u << short_skip_bits) - 1);
}
TARNELIS_ALWAYS_INLINE inline std::uint64_t short_record_length(std::uint64_t word) noexcept {
    return (word >> (1 + short_skip_bits)) & ((1u << short_length_bits) - 1);
}

// The OR of the skips and lengths of short records whose fields, in place,
// OR to `fields`.
inline std::uint64_t lengths_of_short_fields(std::uint64_t fields) noexcept {
    return short_record_skip(fields) | short_record_length(fields);
}

// Puts a short record of the fields short_record_fields gave.
TARNELIS_ALWAYS_INLINE inline std::uint8_t* put_short_record(std::uint8_t* out, std::uint64_t fields,
                                                             std::uint64_t value) noexcept {
    store_le64(out, 1 | fields | value << 24);
    return out + 4;
}

// Records a changed run of a later row: a short record, or (unless Short
// says the run surely fits one) its skip times 4 (LEB128), its length
// (LEB128) and its value. Needs RunRecords::max_bytes_per_length bytes of
// room; a short record writes 8 bytes and takes 4.
template <bool Short = false>
TARNELIS_ALWAYS_INLINE inline std::uint8_t* put_changed_run(std::uint8_t* out, std::uint64_t skip, std::uint64_t length,
                                                            std::uint64_t value) noexcept {
    if (Short || TARNELIS_LIKELY((skip >> short_skip_bits | length >> short_length_bits) == 0)) {
        return put_short_record(out, short_record_fields(skip, length), value);
    }
    out = put_length(out, skip << 2);
    out = put_length(out, length);
    *out++ = static_cast<std::uint8_t>(value);
    return out;
}

// next_length for lengths that are often two bytes long: those and lengths
// of one byte take no branch on their size. Reads the byte after a length of
// one byte, so the records must be followed by at least one byte.
inline std::uint64_t next_length_of_two_bytes(const std::uint8_t*& p) noexcept {
    const std::uint64_t first = p[0], second = p[1];
    if (!TARNELIS_LIKELY((first & second & 0x80) == 0)) return next_length(p);
    const std::uint64_t two = first >> 7;
    p += 1 + two;
    return (first & 0x7F) | ((second << 7) & (0 - two));
}

int symbol_bits_for(std::uint32_t distinct) noexcept { return distinct <= 1 ? 0 : get_bit_width(distinct - 1); }

// Exact payload bits of a mask (or of its first rows) from the first pass's
// counts, under the widths they call for. The widths only grow with later
// rows, so for the first rows it is a lower bound of their final share.
// `lengths` has the bit width of the longest run.
std::uint64_t payload_bits_of(std::uint32_t distinct, std::uint64_t lengths, std::uint64_t most_runs,
                              std::uint64_t rows, std::uint64_t row_zero_runs, std::uint64_t changed_runs) noexcept {
    const auto sw = static_cast<std::uint64_t>(symbol_bits_for(distinct));
    const auto cw = static_cast<std::uint64_t>(get_bit_width(static_cast<std::uint32_t>(lengths)));
    const auto lcw = static_cast<std::uint64_t>(get_bit_width(static_cast<std::uint32_t>(most_runs)));
    return 8 * std::uint64_t{distinct} + rows * lcw + row_zero_runs * (sw + cw) + changed_runs * (sw + 2 * cw);
}

// Writes row records through a PayloadWriter: the run count of a row goes
// into bits reserved in front of its runs once they are counted. A plain
// value like the writer it holds, for the same reason.
//
// The run methods come in two forms: Fast, for rows whose record surely fits
// the buffer with 8 bytes to spare (fast_row() says so) and whose run fields
// fit one put, writes each run with one unchecked store; the other form
// tests every store.
//
// Another thread may write into the mask while it is encoded. The writer then
// keeps within the buffer, and remembers two kinds of fault for changed():
// a pixel value that is not in the symbol table (on the paths that read the
// pixels, at the cost of an OR a run), and, for callers that pass lengths they did not plan (the
// rescanning pass), a run, skip or run count too long for its field, which
// would otherwise spill into the next field and leave an image that does not
// decode.
class RecordWriter {
public:
    // symbol_code[v]: the symbol index of value v, or absent_symbol when v is
    // not in the table.
    static constexpr std::uint16_t absent_symbol = 0x100;

    RecordWriter(const PayloadWriter& writer, const Header& header, const std::uint16_t* symbol_code)
        : writer(writer),
          code_(symbol_code),
          symbol_bits_(header.symbol_bit_width),
          count_bits_(header.count_bit_width),
          line_count_bits_(header.line_count_bit_width),
          plain_bits_(symbol_bits_ + count_bits_),
          diff_bits_(symbol_bits_ + 2 * count_bits_),
          width_(header.mask_width) {}

    // How many of the next rows can take the Fast form: rows whose records
    // surely fit the buffer with 8 bytes to spare, one run per pixel at
    // most, each row starting in a partial byte.
    std::uint64_t fast_rows(bool plain) const noexcept {
        const std::uint64_t run_bits = plain ? plain_bits_ : diff_bits_;
        if (run_bits > PayloadWriter::max_field_bits) return 0;
        const std::uint64_t row_bytes = (line_count_bits_ + width_ * run_bits) / 8 + 2;
        const std::uint64_t left = writer.bytes_left();
        return left > 8 ? (left - 8) / row_bytes : 0;
    }

    template <bool Fast>
    TARNELIS_ALWAYS_INLINE void begin_row() {
        row_start_ = writer.bit_position();
        if (Fast) {
            writer.put_unchecked(0, line_count_bits_);
        } else {
            writer.put(0, line_count_bits_);
        }
        runs_ = 0;
        skip_ = 0;
    }

    // begin_row for a row whose run count is known before its runs (a
    // later row replayed from the plan, whose records give the number of its
    // changed runs first): the count goes out in place and the row takes no
    // end_row().
    template <bool Fast>
    TARNELIS_ALWAYS_INLINE void begin_counted_row(std::uint64_t runs) {
        overflow_ |= runs >> line_count_bits_;
        if (Fast) {
            writer.put_unchecked(runs, line_count_bits_);
        } else {
            writer.put(runs, line_count_bits_);
        }
        skip_ = 0;
    }

    // Planned: the value comes from the plan's records, and so is in the
    // table; not testing it keeps the hot loop free of a dependency through
    // memory (the flag lived on the stack, one OR into it a run).
    template <bool Fast, bool Planned = false>
    TARNELIS_ALWAYS_INLINE void plain_run(std::uint8_t value, std::uint64_t length) {
        const std::uint64_t index = symbol_index<Planned>(value);
        if (Fast) {
            writer.put_unchecked(index | length << symbol_bits_, plain_bits_);
        } else if (plain_bits_ <= PayloadWriter::max_field_bits) {
            writer.put(index | length << symbol_bits_, plain_bits_);
        } else {
            writer.put(index, symbol_bits_);
            writer.put(length, count_bits_);
        }
        ++runs_;
    }

    // Runs that repeat the row above add to the skip of the next changed
    // run. The first pass's runs alternate, one unchanged run a skip, but a
    // mask that another thread writes into (since the plan was made, for the
    // rescanning pass) can make two of them meet; their sum must still fit
    // the count width. Planned: the skip is the plan's, whose widths it fits
    // (plan_mask_encoding counts each skip it records as a run length too).
    template <bool Planned = false>
    TARNELIS_ALWAYS_INLINE void unchanged_run(std::uint64_t length) noexcept {
        skip_ += length;
        if (!Planned) overflow_ |= skip_ >> count_bits_;
    }

    // Notes a run length (or skip length) that the caller did not take from
    // the plan and that may not fit the count width.
    TARNELIS_ALWAYS_INLINE void check_length(std::uint64_t length) noexcept { overflow_ |= length >> count_bits_; }

    // Planned as for plain_run.
    template <bool Fast, bool Planned = false>
    TARNELIS_ALWAYS_INLINE void changed_run(std::uint8_t value, std::uint64_t length) {
        const std::uint64_t index = symbol_index<Planned>(value);
        const std::uint64_t joined = skip_ | index << count_bits_ | length << (count_bits_ + symbol_bits_);
        if (Fast) {
            writer.put_unchecked(joined, diff_bits_);
        } else if (diff_bits_ <= PayloadWriter::max_field_bits) {
            writer.put(joined, diff_bits_);
        } else {
            writer.put(skip_, count_bits_);
            writer.put(index, symbol_bits_);
            writer.put(length, count_bits_);
        }
        skip_ = 0;
        ++runs_;
    }

    // Whether two changed runs fit one put together (two_changed_runs).
    bool two_runs_fit() const noexcept { return 2 * diff_bits_ <= PayloadWriter::max_field_bits; }

    // Two changed runs of the plan's records as one put, the first with the
    // skip so far plus skip0: half the stores and shifts of the bit packer
    // for rows of many short runs. Only in the Fast form, and when
    // two_runs_fit().
    TARNELIS_ALWAYS_INLINE void two_changed_runs(std::uint64_t skip0, std::uint8_t value0, std::uint64_t length0,
                                                 std::uint64_t skip1, std::uint8_t value1,
                                                 std::uint64_t length1) noexcept {
        const auto field = [&](std::uint64_t skip, std::uint8_t value, std::uint64_t length) TARNELIS_ALWAYS_INLINE {
            return skip | symbol_index<true>(value) << count_bits_ | length << (count_bits_ + symbol_bits_);
        };
        writer.put_unchecked(field(skip_ + skip0, value0, length0) | field(skip1, value1, length1) << diff_bits_,
                             2 * diff_bits_);
        skip_ = 0;
        runs_ += 2;
    }

    // Writes single_run_block runs of one pixel each, of the values
    // values[0 .. single_run_block): row-0 runs, or changed runs (the first
    // with the skip so far). Runs go out three to a put when they fit (noise
    // has runs of at most 18 bits), in straight-line code, else one by one.
    // Only in the Fast form, and for values from the plan's records.
    template <bool Plain>
    TARNELIS_ALWAYS_INLINE void single_runs(const std::uint8_t* values) noexcept {
        static_assert(single_run_block % 3 == 0, "blocks go out three runs at a time");
        const unsigned run_bits = Plain ? plain_bits_ : diff_bits_;
        const unsigned index_shift = Plain ? 0 : count_bits_;
        const std::uint64_t length_one = std::uint64_t{1} << (Plain ? symbol_bits_ : count_bits_ + symbol_bits_);
        const auto run = [&](std::size_t k) TARNELIS_ALWAYS_INLINE {
            return symbol_index<true>(values[k]) << index_shift | length_one;
        };
        std::uint64_t first = Plain ? 0 : skip_;
        if (3 * run_bits <= PayloadWriter::max_field_bits) {
            for (std::size_t k = 0; k < single_run_block; k += 3) {
                writer.put_unchecked(first | run(k) | run(k + 1) << run_bits | run(k + 2) << (2 * run_bits),
                                     3 * run_bits);
                first = 0;
            }
        } else {
            for (std::size_t k = 0; k < single_run_block; ++k) {
                writer.put_unchecked(first | run(k), run_bits);
                first = 0;
            }
        }
        skip_ = 0;
        runs_ += single_run_block;
    }

    void end_row() noexcept {
        overflow_ |= runs_ >> line_count_bits_;
        writer.patch(row_start_, runs_ & run_count_mask(), line_count_bits_);
    }

    // Whether a fault was seen that makes the written image wrong: the mask
    // changed while it was being encoded.
    bool changed() const noexcept { return overflow_ != 0 || (absent_ & absent_symbol) != 0; }

    // The whole record of a row one pixel wide, below row 0: run count 0
    // when the pixel repeats the one above, else run count 1 and the changed
    // run (skip 0, index, length 1). Needs line_count_bits_ 1.
    TARNELIS_ALWAYS_INLINE void single_pixel_row(std::uint8_t pixel, std::uint8_t above) {
        const std::uint64_t changed = pixel != above;
        const std::uint64_t record =
            1 | symbol_index<false>(pixel) << (1 + count_bits_) | std::uint64_t{1} << (1 + count_bits_ + symbol_bits_);
        const unsigned bits = 1 + static_cast<unsigned>(changed) * diff_bits_;
        const std::uint64_t value = record & (0 - changed);
        if (writer.bytes_left() >= 16) {
            writer.put_unchecked(value, bits);
        } else {
            writer.put(value, bits);
        }
    }

    PayloadWriter writer;

private:
    // Planned: the value is surely in the table (see plain_run).
    template <bool Planned>
    TARNELIS_ALWAYS_INLINE std::uint64_t symbol_index(std::uint8_t value) noexcept {
        const std::uint16_t code = code_[value];
        if (!Planned) absent_ |= code;
        return code & 0xFF;
    }
    std::uint64_t run_count_mask() const noexcept { return (std::uint64_t{1} << line_count_bits_) - 1; }

    const std::uint16_t* code_;
    std::uint16_t absent_ = 0;
    std::uint64_t overflow_ = 0;
    unsigned symbol_bits_;
    unsigned count_bits_;
    unsigned line_count_bits_;
    unsigned plain_bits_;
    unsigned diff_bits_;
    std::uint64_t width_;
    std::uint64_t row_start_ = 0;
    std::uint64_t runs_ = 0;
    std::uint64_t skip_ = 0;
};

// Writes row 0's runs from the plan's records (see plan_mask_encoding).
template <bool Fast>
TARNELIS_ALWAYS_INLINE inline void replay_plain_row(RecordWriter& records, const std::uint8_t*& p, std::size_t width) {
    for (std::size_t column = 0; column < width;) {
        const std::uint64_t length = next_length(p);
        if (length == 0) {
            if (Fast) {
                records.single_runs<true>(p);
            } else {
                for (std::size_t k = 0; k < single_run_block; ++k) records.plain_run<false, true>(p[k], 1);
            }
            p += single_run_block;
            column += single_run_block;
            continue;
        }
        records.plain_run<Fast, true>(*p++, length);
        column += static_cast<std::size_t>(length);
    }
}

// Writes a later row's record from the plan's records (see
// plan_mask_encoding): its run count, which is the number of its changed
// runs that the records give first, then the changed runs, each with its
// skip, and no branch on the kind of a run. The pixels are not read again, so a mask that
// another thread writes into meanwhile cannot make the runs disagree with
// the widths and the symbol table the plan took from them.
template <bool Fast>
TARNELIS_ALWAYS_INLINE inline void replay_diff_row(RecordWriter& records, const std::uint8_t*& p) {
    std::uint64_t runs = load_le32(p);  // the changed runs still to write
    p += 4;
    records.begin_counted_row<Fast>(runs);
    const bool pairs = Fast && records.two_runs_fit();
    while (runs != 0) {
        const std::uint32_t word = load_le32(p);
        if (TARNELIS_LIKELY((word & 1) != 0)) {
            // A short record; with another one after it, both at once.
            if (pairs && runs >= 2) {
                const std::uint32_t second = load_le32(p + 4);
                if ((second & 1) != 0) {
                    records.two_changed_runs(short_record_skip(word), static_cast<std::uint8_t>(word >> 24),
                                             short_record_length(word), short_record_skip(second),
                                             static_cast<std::uint8_t>(second >> 24), short_record_length(second));
                    p += 8;
                    runs -= 2;
                    continue;
                }
            }
            const std::uint64_t skip = short_record_skip(word);
            const std::uint64_t length = short_record_length(word);
            records.unchanged_run<true>(skip);
            records.changed_run<Fast, true>(static_cast<std::uint8_t>(word >> 24), length);
            p += 4;
            --runs;
            continue;
        }
        // Skips are often 64 pixels or longer, changed runs seldom:
        // numbers of one and two bytes are read without a branch on their
        // size.
        const std::uint64_t first = next_length_of_two_bytes(p);
        records.unchanged_run<true>(first >> 2);
        if ((first & 2) != 0) {
            if (Fast) {
                records.single_runs<false>(p);
            } else {
                for (std::size_t k = 0; k < single_run_block; ++k) records.changed_run<false, true>(p[k], 1);
            }
            p += single_run_block;
            runs -= single_run_block;
        } else {
            const std::uint64_t length = next_length_of_two_bytes(p);
            records.changed_run<Fast, true>(*p++, length);
            --runs;
        }
    }
}

template <bool Fast>
TARNELIS_ALWAYS_INLINE inline void rescan_plain_row(RecordWriter& records, const std::uint8_t* row, std::size_t width) {
    walk_plain_row(row, width, [&](std::uint8_t value, std::size_t length) TARNELIS_ALWAYS_INLINE {
        records.check_length(length);
        records.plain_run<Fast>(value, length);
    });
}

template <bool Fast>
TARNELIS_ALWAYS_INLINE inline void rescan_diff_row(RecordWriter& records, const std::uint8_t* row,
                                                   const std::uint8_t* above, std::size_t width) {
    walk_diff_row(
        row, above, width,
        [&](std::size_t length) TARNELIS_ALWAYS_INLINE {
            records.check_length(length);
            records.unchanged_run(length);
        },
        [&](std::uint8_t value, std::size_t length) TARNELIS_ALWAYS_INLINE {
            records.check_length(length);
            records.changed_run<Fast>(value, length);
        });
}

// Writes the records of rows 0 to height - 1 with write_runs(i, fast),
// which writes row i's record (its run count and runs) in the Fast form when
// `fast` is std::true_type. Rows go in stretches that surely fit the buffer, so the
// test is made once a stretch, not once a row.
template <typename WriteRuns>
TARNELIS_ALWAYS_INLINE inline void write_rows(RecordWriter& records, std::size_t height, WriteRuns&& write_runs) {
    if (records.fast_rows(true) > 0) {
        write_runs(std::size_t{0}, std::true_type{});
    } else {
        write_runs(std::size_t{0}, std::false_type{});
    }
    for (std::size_t i = 1; i < height;) {
        const std::uint64_t fast = std::min<std::uint64_t>(records.fast_rows(false), height - i);
        if (fast == 0) {
            write_runs(i, std::false_type{});
            ++i;
            continue;
        }
        for (const std::size_t stop = i + static_cast<std::size_t>(fast); i < stop; ++i) {
            write_runs(i, std::true_type{});
        }
    }
}

// Writes the records of a mask one pixel wide, data[0 .. height): row 0 is
// one run; every later row is a run count of 0, or of 1 and one changed run
// (skip 0, the pixel's index, length 1) when the pixel differs from the one
// above. Each row is one put with no branch on the pixels.
void write_single_column(RecordWriter& records, const std::uint8_t* data, std::size_t height);

[[noreturn]] void reject_changed_mask() { fail(Error::mask_changed); }

void write_single_column(RecordWriter& records, const std::uint8_t* data, std::size_t height) {
    records.begin_row<false>();
    records.plain_run<false>(data[0], 1);
    records.end_row();
    for (std::size_t i = 1; i < height; ++i) records.single_pixel_row(data[i], data[i - 1]);
}

// The first pass for a mask one pixel wide: every run is one pixel long and
// every row one run, so only the changed pixels need counting. The symbols
// are the values of all pixels (each pixel either is in row 0, starts a
// changed run, or repeats the pixel above).
void count_single_column(const std::uint8_t* data, std::size_t height, bool (&seen)[256], std::uint32_t& distinct,
                         std::uint64_t& changed) {
    changed = 0;
    for (std::size_t i = 1; i < height; ++i) changed += data[i] != data[i - 1];
    std::size_t i = 0;
    while (i < height && distinct < 256) {
        for (const std::size_t stop = std::min(height, i + 4096); i < stop; ++i) seen[data[i]] = true;
        distinct = 0;
        for (const bool s : seen) distinct += s;
    }
}

// Whether the first pass takes a later row's runs from bit masks of run
// starts (walk_changed_runs_by_starts) rather than scanning to each run's
// end: when the row above had many short runs, but not so many that the row
// is likely noise, which the scanning walker takes in blocks; or when it
// repeated the row above, so that the row likely repeats most of it too
// (the walk by starts passes 64 such columns with one test, where the scan
// to the end of each stretch costs a branch it mispredicts).
inline bool by_starts(std::uint64_t runs_above, std::size_t width) noexcept {
    return runs_above == 1 || (runs_above * 128 >= width && runs_above * 3 <= width);
}

// The counts and the record position of the first pass, handed to and from
// plan_diff_row_by_starts.
struct PlanCounts {
    RunRecords* records;
    RecordSpan record;
    // Where the first row's count of changed runs goes, if it has a place.
    // These, and the counts that change once a row, stay here rather than
    // in registers over the rows of plan_diff_row_by_starts, which need
    // every register for the work a run.
    bool counted;
    std::size_t count_at;
    std::uint64_t height, changed_before;
    // The values of the changed runs, marked, not counted: the caller
    // counts them with its own at the end. A set apart from the caller's,
    // so that no call takes the address of that one.
    bool seen[256];
    std::uint32_t distinct;
    std::uint64_t lengths, most_runs, row_zero_runs, changed_runs, rows, runs_in_row;
};

// The first pass over later rows of many short runs, from `row` on, while
// they are routed to it (defined below).
template <bool Narrow>
TARNELIS_NOINLINE void plan_diff_row_by_starts(const std::uint8_t* row, std::size_t width, PlanCounts& counts);

}  // namespace

EncodingPlan plan_mask_encoding(const std::uint8_t* data, const std::vector<std::int64_t>& shape) {
    check_mask_shape(shape);
    const auto height = static_cast<std::size_t>(shape[0]);
    const auto width = static_cast<std::size_t>(shape[1]);

    EncodingPlan plan;
    Header& header = plan.header_;
    header.magic = tarnelis_magic;
    header.version = tarnelis_version;
    header.mask_height = static_cast<std::uint32_t>(height);
    header.mask_width = static_cast<std::uint32_t>(width);
    if (height == 0 || width == 0) {
        plan.encoded_size_ = header_size;
        plan.runs_kept_ = true;
        return plan;
    }

    // One pass over the pixels: the counts behind the widths, and the run
    // lengths while they fit the budget. The counts and the record position
    // are locals, so the byte stores of the records cannot force them out
    // of registers.
    // `distinct` counts the values of `seen` except those marked by the
    // walk by run starts, so it is a lower bound until counted at the end.
    bool seen[256] = {};
    std::uint32_t distinct = 0;
    // `lengths` is the OR of every run length, which has the bit width of
    // the longest run, one instruction a run.
    std::uint64_t lengths = 0, most_runs = 0, row_zero_runs = 0, changed_runs = 0, rows = 0;
    std::uint64_t runs_in_row = 0;
    RunRecords records;
    // Enough for a label map (a run every eight pixels or fewer, mostly one
    // byte each) without growing; noise grows a few times.
    records.first_capacity = static_cast<std::size_t>(
        std::min<std::uint64_t>(std::uint64_t{height} * width / 8 + 4096, run_record_allowance));
    RecordSpan record{nullptr, nullptr};
    // The counts handed to plan_diff_row_by_starts, and the values it marks.
    PlanCounts counts{};
    counts.records = &records;

    const auto see = [&](std::uint8_t value) TARNELIS_ALWAYS_INLINE {
        distinct += !seen[value];
        seen[value] = true;
    };
    // The records hold what the file spells out, from the same reading of
    // the pixels as the counts, so the writing pass needs no pixel again.
    // Row 0: each run's length (LEB128) and value; a length of 0 stands for
    // single_run_block runs of one pixel, and their values follow. A later
    // row: the number of its changed runs (4 bytes), then each changed run
    // as a short record (put_changed_run), or its skip (the unchanged
    // pixels before it) times 4 (LEB128), its length (LEB128) and value; or
    // the skip times 4 plus 2, then the values of single_run_block runs of
    // one pixel. The rest of the row after the last changed run repeats the
    // row above.
    std::uint64_t skip = 0;  // unchanged pixels of the row since its last changed run
    // Whether a record of at most RunRecords::max_bytes_per_length bytes
    // fits: more room, or the end of recording.
    const auto room = [&]() TARNELIS_ALWAYS_INLINE {
        if (TARNELIS_LIKELY(record.next < record.end)) return true;
        if (!records.active) return false;
        const std::uint64_t lower_bound = payload_bits_of(distinct, lengths, std::max(most_runs, runs_in_row), rows + 1,
                                                          rows == 0 ? runs_in_row : row_zero_runs, changed_runs) /
                                          8;
        record = grow_records(records, record.next, lower_bound);
        return record.next != nullptr;
    };
    // Short records go out as one 8-byte store of a word made in registers
    // (byte stores, merged by the compiler, read the value back from the
    // stack as half of a 16-bit word: a failed store forwarding a run).
    const auto count_plain_run = [&](std::uint64_t length, std::uint64_t value) TARNELIS_ALWAYS_INLINE {
        lengths |= length;
        ++runs_in_row;
        if (!room()) return;
        std::uint8_t* next = record.next;
        if (length < 0x80) {
            store_le64(next, length | value << 8);
            next += 2;
        } else {
            next = put_length(next, length);
            *next++ = static_cast<std::uint8_t>(value);
        }
        record.next = next;
    };
    const auto count_unchanged_run = [&](std::uint64_t length) TARNELIS_ALWAYS_INLINE {
        lengths |= length;
        ++runs_in_row;
        skip += length;
    };
    // A recorded skip counts as a run length: it is one unchanged run, or
    // the sum of two that met while another thread wrote into the mask, and
    // so fits the count width either way.
    const auto count_changed_run = [&](std::uint64_t length, std::uint64_t value) TARNELIS_ALWAYS_INLINE {
        lengths |= length | skip;
        ++runs_in_row;
        ++changed_runs;
        if (room()) record.next = put_changed_run(record.next, skip, length, value);
        skip = 0;
    };
    const auto end_diff_row = [&]() TARNELIS_ALWAYS_INLINE {
        lengths |= skip;
        skip = 0;
    };

    // A block of one-pixel runs (noise): the counts at once, the record (its
    // first number, then the values) as one 16-byte copy when there is room.
    // The values are seen from the copy, the reading the record keeps.
    const auto count_single_runs = [&](const std::uint8_t* pixels, bool changed) TARNELIS_ALWAYS_INLINE {
        if (record.end - record.next >= 8 + 16) {
            std::uint8_t* next = record.next;
            next = put_length(next, changed ? skip << 2 | 2 : 0);
            std::memcpy(next, pixels, single_run_block);
            if (distinct < 256) {
                for (std::size_t k = 0; k < single_run_block; ++k) see(next[k]);
            }
            record.next = next + single_run_block;
            lengths |= 1 | skip;
            runs_in_row += single_run_block;
            changed_runs += changed ? single_run_block : 0;
            skip = 0;
        } else {
            for (std::size_t k = 0; k < single_run_block; ++k) {
                const std::uint8_t value = pixels[k];
                see(value);
                if (changed) {
                    count_changed_run(1, value);
                } else {
                    count_plain_run(1, value);
                }
            }
        }
    };

    if (width == 1) {
        // One pixel a row: every run is one pixel, every row one run.
        count_single_column(data, height, seen, distinct, changed_runs);
        lengths = most_runs = row_zero_runs = 1;
        rows = height;
    } else {
        bool noisy = true;  // whether the row before ended in one-pixel runs
        walk_plain_row(
            data, width,
            [&](std::uint8_t value, std::size_t length) TARNELIS_ALWAYS_INLINE {
                see(value);
                count_plain_run(length, value);
            },
            [&](const std::uint8_t* pixels) TARNELIS_ALWAYS_INLINE { count_single_runs(pixels, false); }, noisy);
        row_zero_runs = runs_in_row;
        most_runs = runs_in_row;
        rows = 1;
        for (std::size_t i = 1; i < height; ++i) {
            const std::uint8_t* const row = data + i * width;
            const std::uint8_t* const above = row - width;
            const std::uint64_t runs_above = runs_in_row;
            runs_in_row = 0;
            // The row's changed runs are counted into 4 bytes kept in front
            // of them (by their place: the records may move as they grow).
            const std::uint64_t changed_before = changed_runs;
            const bool counted = room();
            const std::size_t count_at = counted ? static_cast<std::size_t>(record.next - records.buffer.get()) : 0;
            if (counted) record.next += 4;
            if (runs_above == 1 && equal_bytes(row, above, width)) {
                // After a row that repeated the row above, likely another:
                // one unchanged run, as the walkers would find it.
                lengths |= width;
                runs_in_row = 1;
                noisy = false;
            } else if (by_starts(runs_above, width)) {
                // Many short runs: from bit masks of run starts, this row
                // and the next ones routed the same way, with their counts
                // of changed runs.
                counts.record = record;
                counts.counted = counted;
                counts.count_at = count_at;
                counts.distinct = distinct;
                counts.lengths = lengths;
                counts.most_runs = most_runs;
                counts.row_zero_runs = row_zero_runs;
                counts.changed_runs = changed_runs;
                counts.rows = rows;
                counts.height = height;
                if (width < short_records_width) {
                    plan_diff_row_by_starts<true>(row, width, counts);
                } else {
                    plan_diff_row_by_starts<false>(row, width, counts);
                }
                record = counts.record;
                lengths = counts.lengths;
                changed_runs = counts.changed_runs;
                runs_in_row = counts.runs_in_row;
                most_runs = counts.most_runs;
                rows = counts.rows;
                noisy = false;
                i = static_cast<std::size_t>(rows) - 1;  // the last row taken
                continue;
            } else {
                walk_diff_row(
                    row, above, width, [&](std::size_t length) TARNELIS_ALWAYS_INLINE { count_unchanged_run(length); },
                    [&](std::uint8_t value, std::size_t length) TARNELIS_ALWAYS_INLINE {
                        see(value);
                        count_changed_run(length, value);
                    },
                    [&](const std::uint8_t* pixels) TARNELIS_ALWAYS_INLINE { count_single_runs(pixels, true); }, noisy);
                end_diff_row();
            }
            if (counted && records.active) {
                store_le32(records.buffer.get() + count_at, static_cast<std::uint32_t>(changed_runs - changed_before));
            }
            most_runs = std::max(most_runs, runs_in_row);
            ++rows;
        }
    }

    distinct = 0;
    for (std::size_t value = 0; value < 256; ++value) {
        seen[value] = seen[value] || counts.seen[value];
        distinct += seen[value];
    }
    header.symbol_bit_width = static_cast<std::uint8_t>(symbol_bits_for(distinct));
    header.count_bit_width = static_cast<std::uint8_t>(get_bit_width(static_cast<std::uint32_t>(lengths)));
    header.line_count_bit_width = static_cast<std::uint8_t>(get_bit_width(static_cast<std::uint32_t>(most_runs)));
    header.unique_symbols_count = distinct;
    std::uint32_t next_index = 0;
    for (std::size_t value = 0; value < 256; ++value) {
        if (!seen[value]) continue;
        plan.symbols_[next_index++] = static_cast<std::uint8_t>(value);
    }
    plan.payload_bits_ = payload_bits_of(distinct, lengths, most_runs, rows, row_zero_runs, changed_runs);
    plan.encoded_size_ = header_size + (plan.payload_bits_ + 63) / 64 * payload_word_size;
    plan.runs_kept_ = records.active;
    if (records.active) {
        plan.run_length_bytes_ =
            record.next == nullptr ? 0 : static_cast<std::size_t>(record.next - records.buffer.get());
        if (record.next != nullptr) *record.next = 0;  // the byte after the last length
        plan.run_lengths_ = std::move(records.buffer);
    }
    return plan;
}

void encode_mask_into(const std::uint8_t* data, const EncodingPlan& plan, std::uint8_t* out, std::uint64_t out_size) {
    if (out_size != plan.encoded_size_) {
        fail(Error::output_size, "The output buffer holds " + std::to_string(out_size) +
                                     " bytes, but the encoded mask takes " + std::to_string(plan.encoded_size_) + ".");
    }
    // The plan's size is exact for the pixels it was made from: runs that
    // outgrow it (the writer throws std::length_error, having written
    // nothing past the buffer) mean another thread changed the pixels.
    const auto write = [&] {
        const Header& header = plan.header_;
        header_to_bytes(header, out);
        const std::size_t height = header.mask_height;
        const std::size_t width = header.mask_width;
        if (height == 0 || width == 0) return;

        PayloadWriter table_writer(out + header_size, static_cast<std::size_t>(out_size - header_size));
        for (std::uint32_t k = 0; k < header.unique_symbols_count; ++k) table_writer.put(plan.symbols_[k], 8);

        std::uint16_t symbol_code[256];
        std::fill(std::begin(symbol_code), std::end(symbol_code), RecordWriter::absent_symbol);
        for (std::uint32_t k = 0; k < header.unique_symbols_count; ++k) {
            symbol_code[plan.symbols_[k]] = static_cast<std::uint16_t>(k);
        }
        RecordWriter records(table_writer, header, symbol_code);
        if (width == 1) {
            write_single_column(records, data, height);
        } else if (plan.runs_kept_) {
            // Replay the recorded runs; the pixels are not read again.
            const std::uint8_t* runs = plan.run_lengths_.get();
            write_rows(records, height, [&](std::size_t i, auto fast) TARNELIS_ALWAYS_INLINE {
                constexpr bool Fast = decltype(fast)::value;
                if (i == 0) {
                    records.begin_row<Fast>();
                    replay_plain_row<Fast>(records, runs, width);
                    records.end_row();
                } else {
                    replay_diff_row<Fast>(records, runs);
                }
            });
        } else {
            // The run lengths outgrew their budget: scan the pixels again.
            write_rows(records, height, [&](std::size_t i, auto fast) TARNELIS_ALWAYS_INLINE {
                constexpr bool Fast = decltype(fast)::value;
                const std::uint8_t* const row = data + i * width;
                records.begin_row<Fast>();
                if (i == 0) {
                    rescan_plain_row<Fast>(records, row, width);
                } else {
                    rescan_diff_row<Fast>(records, row, row - width, width);
                }
                records.end_row();
            });
        }
        // Pixels that changed since the plan was made can give other runs, values
        // or lengths; the writer has kept within the buffer, but the image would
        // be wrong.
        if (records.changed() || records.writer.bit_position() != plan.payload_bits_) reject_changed_mask();
        records.writer.finish();
    };
    try {
        write();
    } catch (const std::length_error&) {
        reject_changed_mask();
    }
}

std::vector<std::uint8_t> encode_mask(const std::uint8_t* data, const std::vector<std::int64_t>& shape) {
    const EncodingPlan plan = plan_mask_encoding(data, shape);
    std::vector<std::uint8_t> image(static_cast<std::size_t>(plan.encoded_size()));
    encode_mask_into(data, plan, image.data(), image.size());
    return image;
}

namespace {

// The rare part of the room test of plan_diff_row_by_starts: more room, or
// the end of recording. Out of line, like grow_records.
TARNELIS_NOINLINE RecordSpan grow_planned_records(const PlanCounts& counts) {
    const std::uint64_t lower_bound =
        payload_bits_of(counts.distinct, counts.lengths, std::max(counts.most_runs, counts.runs_in_row),
                        counts.rows + 1, counts.rows == 0 ? counts.runs_in_row : counts.row_zero_runs,
                        counts.changed_runs) /
        8;
    return grow_records(*counts.records, counts.record.next, lower_bound);
}

// The first pass over later rows of many short runs, from bit masks of run
// starts (walk_changed_runs_by_starts; the changed runs of 64 columns that
// change are mostly one to three, so two starts and two ends of each go
// into the lists without a test), with the records as in
// plan_mask_encoding; Narrow: the row is narrower than short_records_width.
// Wider rows are walked as sparse ones (walk_changed_runs_by_starts): a row
// of an enlarged label map changes in scattered 64 columns.
// The unchanged stretches are the gaps between the changed runs: each
// changed run counts one run, and one more when a gap comes before it. A
// function of its own, so that the counts and the record position stay in
// registers over the row (in the caller they lived on the stack, each
// updated in memory once a run). It goes on to the next row while the
// caller would route that one here too, each row with its count of changed
// runs in front, so that a row of these costs no call.
template <bool Narrow>
TARNELIS_NOINLINE void plan_diff_row_by_starts(const std::uint8_t* row, std::size_t width, PlanCounts& counts) {
    std::uint64_t lengths = counts.lengths, changed_runs = counts.changed_runs, runs_in_row = 0;
    std::uint8_t* next = counts.record.next;
    std::uint8_t* end = counts.record.end;
    bool* const seen = counts.seen;
    bool active = counts.records->active;
    std::size_t last_end = 0;  // where the changed run before ended
    // The run count of a changed run [start, stop) and the gap before it;
    // its skip.
    const auto count_runs = [&](std::size_t start, std::size_t stop) TARNELIS_ALWAYS_INLINE {
        const std::uint64_t skip = start - last_end;
        last_end = stop;
        runs_in_row += 1 + std::uint64_t{skip != 0};
        return skip;
    };
    // count_runs, and the skip and length into `lengths`.
    const auto count = [&](std::size_t start, std::size_t stop) TARNELIS_ALWAYS_INLINE {
        const std::uint64_t skip = count_runs(start, stop);
        lengths |= (stop - start) | skip;
        return skip;
    };
    constexpr std::ptrdiff_t most_bytes = Narrow ? 4 : 11;  // of a record
    for (;;) {
        counts.changed_before = changed_runs;
        walk_changed_runs_by_starts<2, !Narrow>(
            row, row - width, width,
            [&](const std::uint32_t* starts, const std::uint32_t* stops, std::size_t n) TARNELIS_ALWAYS_INLINE {
                changed_runs += n;
                if (Narrow && TARNELIS_LIKELY(end - next > most_bytes * static_cast<std::ptrdiff_t>(n))) {
                    // Room for every record: no test a run. Every record is
                    // short, so the lengths are taken from the OR of the
                    // records' fields, once for the stretch.
                    std::uint64_t fields = 0;
                    for (std::size_t k = 0; k < n; ++k) {
                        const std::size_t start = starts[k], stop = stops[k];
                        const std::uint64_t skip = count_runs(start, stop);
                        const std::uint64_t value = row[start];
                        seen[value] = true;
                        const std::uint64_t these = short_record_fields(skip, stop - start);
                        fields |= these;
                        next = put_short_record(next, these, value);
                    }
                    lengths |= lengths_of_short_fields(fields);
                    return;
                }
                if (TARNELIS_LIKELY(end - next > most_bytes * static_cast<std::ptrdiff_t>(n))) {
                    // Room for every record: no test a run.
                    for (std::size_t k = 0; k < n; ++k) {
                        const std::size_t start = starts[k], stop = stops[k];
                        const std::uint64_t skip = count(start, stop);
                        const std::uint64_t value = row[start];
                        seen[value] = true;
                        next = put_changed_run<Narrow>(next, skip, stop - start, value);
                    }
                    return;
                }
                for (std::size_t k = 0; k < n; ++k) {
                    const std::size_t start = starts[k], stop = stops[k];
                    const std::uint64_t skip = count(start, stop);
                    const std::uint64_t value = row[start];
                    seen[value] = true;
                    bool room = next < end;
                    if (!room && active) {
                        counts.lengths = lengths;
                        counts.changed_runs = changed_runs;
                        counts.runs_in_row = runs_in_row;
                        counts.record.next = next;
                        const RecordSpan grown = grow_planned_records(counts);
                        next = grown.next;
                        end = grown.end;
                        room = active = next != nullptr;
                    }
                    if (room) next = put_changed_run(next, skip, stop - start, value);
                }
            });
        const std::uint64_t skip = width - last_end;  // the rest of the row
        runs_in_row += skip != 0;
        lengths |= skip;
        if (counts.counted && active) {
            store_le32(counts.records->buffer.get() + counts.count_at,
                       static_cast<std::uint32_t>(changed_runs - counts.changed_before));
        }
        counts.most_runs = std::max(counts.most_runs, runs_in_row);
        ++counts.rows;
        // The next row is the caller's when it has no room for its count, or
        // the caller would route it elsewhere: first to the test for a repeat
        // of this row when this row is one run.
        if (counts.rows == counts.height || runs_in_row == 1 || !by_starts(runs_in_row, width) || !(next < end)) break;
        row += width;
        counts.counted = true;
        counts.count_at = static_cast<std::size_t>(next - counts.records->buffer.get());
        next += 4;
        runs_in_row = 0;
        last_end = 0;
    }
    counts.lengths = lengths;
    counts.changed_runs = changed_runs;
    counts.runs_in_row = runs_in_row;
    counts.record.next = next;
    counts.record.end = end;
}

}  // namespace

}  // namespace tarnelis
