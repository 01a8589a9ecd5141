#include "encoder.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "payload_writer.hpp"
#include "row_walk.hpp"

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

// Run lengths of the first pass, as LEB128 numbers (7 bits a byte, low group
// first), in a buffer that stays within a budget: at most
// run_record_allowance bytes beyond what the payload of the rows seen so far
// takes at least. Past it the buffer is freed and recording stops; the
// writing pass then scans the pixels again. The hot loop keeps the write
// position in a local (see plan_mask_encoding) and calls grow() only when
// fewer than max_bytes_per_length bytes are left.
struct RunRecords {
    static constexpr std::size_t max_bytes_per_length = 5;  // lengths are below 2^31

    std::vector<std::uint8_t> buffer;
    bool active = true;

    // Makes room for one more length after the first `used` bytes, or gives
    // up. Returns whether recording goes on.
    bool grow(std::size_t used, std::uint64_t payload_bytes_so_far) {
        const std::uint64_t limit = run_record_allowance + payload_bytes_so_far;
        const std::uint64_t wanted = std::max<std::uint64_t>(4096, 2 * std::uint64_t{buffer.size()});
        const std::uint64_t capacity = std::min(wanted, limit);
        if (used + max_bytes_per_length > capacity) {
            std::vector<std::uint8_t>().swap(buffer);
            active = false;
            return false;
        }
        std::vector<std::uint8_t> bigger;
        bigger.reserve(static_cast<std::size_t>(capacity));
        bigger.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(used));
        bigger.resize(static_cast<std::size_t>(capacity));
        buffer.swap(bigger);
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
    const std::size_t used = next == nullptr ? 0 : static_cast<std::size_t>(next - records.buffer.data());
    if (!records.grow(used, payload_bytes_so_far)) return {nullptr, nullptr};
    std::uint8_t* const data = records.buffer.data();
    return {data + used, data + records.buffer.size() - RunRecords::max_bytes_per_length};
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

int symbol_bits_for(std::uint32_t distinct) noexcept { return distinct <= 1 ? 0 : get_bit_width(distinct - 1); }

// Exact payload bits of a mask (or of its first rows) from the first pass's
// counts, under the widths they call for. The widths only grow with later
// rows, so for the first rows it is a lower bound of their final share.
std::uint64_t payload_bits_of(std::uint32_t distinct, std::uint64_t longest_run, std::uint64_t most_runs,
                              std::uint64_t rows, std::uint64_t row_zero_runs, std::uint64_t changed_runs) noexcept {
    const auto sw = static_cast<std::uint64_t>(symbol_bits_for(distinct));
    const auto cw = static_cast<std::uint64_t>(get_bit_width(static_cast<std::uint32_t>(longest_run)));
    const auto lcw = static_cast<std::uint64_t>(get_bit_width(static_cast<std::uint32_t>(most_runs)));
    return 8 * std::uint64_t{distinct} + rows * lcw + row_zero_runs * (sw + cw) + changed_runs * (sw + 2 * cw);
}

// Writes the row records of a plan through a PayloadWriter: the run count of
// a row goes into bits reserved in front of its runs once they are counted.
// A plain value like the writer it holds, for the same reason.
class RecordWriter {
public:
    RecordWriter(const PayloadWriter& writer, const EncodingPlan& plan)
        : writer(writer),
          index_(plan.symbol_index.data()),
          symbol_bits_(plan.header.symbol_bit_width),
          count_bits_(plan.header.count_bit_width),
          line_count_bits_(plan.header.line_count_bit_width),
          plain_joined_(symbol_bits_ + count_bits_ <= PayloadWriter::max_field_bits),
          diff_joined_(symbol_bits_ + 2 * count_bits_ <= PayloadWriter::max_field_bits) {}

    void begin_row() {
        row_start_ = writer.bit_position();
        writer.put(0, line_count_bits_);
        runs_ = 0;
        skip_ = 0;
    }

    void plain_run(std::uint8_t value, std::uint64_t length) {
        const std::uint64_t index = index_[value];
        if (plain_joined_) {
            writer.put(index | length << symbol_bits_, symbol_bits_ + count_bits_);
        } else {
            writer.put(index, symbol_bits_);
            writer.put(length, count_bits_);
        }
        ++runs_;
    }

    void unchanged_run(std::uint64_t length) noexcept { skip_ = length; }

    void changed_run(std::uint8_t value, std::uint64_t length) {
        const std::uint64_t index = index_[value];
        if (diff_joined_) {
            writer.put(skip_ | index << count_bits_ | length << (count_bits_ + symbol_bits_),
                       2 * count_bits_ + symbol_bits_);
        } else {
            writer.put(skip_, count_bits_);
            writer.put(index, symbol_bits_);
            writer.put(length, count_bits_);
        }
        skip_ = 0;
        ++runs_;
    }

    void end_row() noexcept { writer.patch(row_start_, runs_, line_count_bits_); }

    PayloadWriter writer;

private:
    const std::uint8_t* index_;
    unsigned symbol_bits_;
    unsigned count_bits_;
    unsigned line_count_bits_;
    bool plain_joined_;
    bool diff_joined_;
    std::uint64_t row_start_ = 0;
    std::uint64_t runs_ = 0;
    std::uint64_t skip_ = 0;
};

[[noreturn]] void reject_changed_mask() {
    throw std::invalid_argument("The mask changed while it was being encoded.");
}

}  // namespace

EncodingPlan plan_mask_encoding(const std::uint8_t* data, const std::vector<std::int64_t>& shape) {
    if (shape.size() != 2) throw std::invalid_argument("Mask must be 2D");
    check_mask_limits(shape[0], shape[1]);
    const auto height = static_cast<std::size_t>(shape[0]);
    const auto width = static_cast<std::size_t>(shape[1]);

    EncodingPlan plan;
    Header& header = plan.header;
    header.magic = tarnelis_magic;
    header.version = tarnelis_version;
    header.mask_height = static_cast<std::uint32_t>(height);
    header.mask_width = static_cast<std::uint32_t>(width);
    if (height == 0 || width == 0) {
        plan.encoded_size = header_size;
        plan.runs_kept = true;
        return plan;
    }

    // One pass over the pixels: the counts behind the widths, and the run
    // lengths while they fit the budget. The counts and the record position
    // are locals, so the byte stores of the records cannot force them out
    // of registers.
    bool seen[256] = {};
    std::uint32_t distinct = 0;
    std::uint64_t longest_run = 0, most_runs = 0, row_zero_runs = 0, changed_runs = 0, rows = 0;
    std::uint64_t runs_in_row = 0;
    RunRecords records;
    RecordSpan record{nullptr, nullptr};

    const auto see = [&](std::uint8_t value) TARNELIS_ALWAYS_INLINE {
        distinct += !seen[value];
        seen[value] = true;
    };
    const auto count_run = [&](std::uint64_t length) TARNELIS_ALWAYS_INLINE {
        longest_run = std::max<std::uint64_t>(longest_run, length);
        ++runs_in_row;
        if (record.next < record.end) {
            record.next = put_length(record.next, length);
        } else if (records.active) {
            const std::uint64_t lower_bound =
                payload_bits_of(distinct, longest_run, std::max(most_runs, runs_in_row), rows + 1,
                                rows == 0 ? runs_in_row : row_zero_runs, changed_runs) / 8;
            record = grow_records(records, record.next, lower_bound);
            if (record.next != nullptr) record.next = put_length(record.next, length);
        }
    };

    walk_plain_row(data, width, [&](std::uint8_t value, std::size_t length) TARNELIS_ALWAYS_INLINE {
        see(value);
        count_run(length);
    });
    row_zero_runs = runs_in_row;
    most_runs = runs_in_row;
    rows = 1;
    for (std::size_t i = 1; i < height; ++i) {
        runs_in_row = 0;
        walk_diff_row(
            data + i * width, data + (i - 1) * width, width,
            [&](std::size_t length) TARNELIS_ALWAYS_INLINE { count_run(length); },
            [&](std::uint8_t value, std::size_t length) TARNELIS_ALWAYS_INLINE {
                see(value);
                ++changed_runs;
                count_run(length);
            });
        most_runs = std::max(most_runs, runs_in_row);
        ++rows;
    }

    header.symbol_bit_width = static_cast<std::uint8_t>(symbol_bits_for(distinct));
    header.count_bit_width = static_cast<std::uint8_t>(get_bit_width(static_cast<std::uint32_t>(longest_run)));
    header.line_count_bit_width = static_cast<std::uint8_t>(get_bit_width(static_cast<std::uint32_t>(most_runs)));
    header.unique_symbols_count = distinct;
    std::uint32_t next_index = 0;
    for (std::size_t value = 0; value < 256; ++value) {
        if (!seen[value]) continue;
        plan.symbols[next_index] = static_cast<std::uint8_t>(value);
        plan.symbol_index[value] = static_cast<std::uint8_t>(next_index++);
    }
    plan.payload_bits = payload_bits_of(distinct, longest_run, most_runs, rows, row_zero_runs, changed_runs);
    plan.encoded_size = header_size + (plan.payload_bits + 63) / 64 * payload_word_size;
    plan.runs_kept = records.active;
    if (records.active) {
        records.buffer.resize(record.next == nullptr ? 0 : static_cast<std::size_t>(record.next - records.buffer.data()));
        plan.run_lengths = std::move(records.buffer);
    }
    return plan;
}

void encode_mask_into(const std::uint8_t* data, const EncodingPlan& plan, std::uint8_t* out,
                      std::uint64_t out_size) {
    if (out_size != plan.encoded_size) {
        throw std::invalid_argument("The output buffer holds " + std::to_string(out_size) +
                                    " bytes, but the encoded mask takes " + std::to_string(plan.encoded_size) + ".");
    }
    const Header& header = plan.header;
    header_to_bytes(header, out);
    const std::size_t height = header.mask_height;
    const std::size_t width = header.mask_width;
    if (height == 0 || width == 0) return;

    PayloadWriter table_writer(out + header_size, static_cast<std::size_t>(out_size - header_size));
    for (std::uint32_t k = 0; k < header.unique_symbols_count; ++k) table_writer.put(plan.symbols[k], 8);

    RecordWriter records(table_writer, plan);
    if (plan.runs_kept) {
        // Replay the recorded run lengths; a run's value, and whether a run
        // of a later row is changed, is its first pixel and whether that
        // pixel differs from the one above.
        const std::uint8_t* lengths = plan.run_lengths.data();
        const std::uint8_t* const lengths_end = lengths + plan.run_lengths.size();
        records.begin_row();
        for (std::size_t column = 0; column < width;) {
            if (lengths == lengths_end) reject_changed_mask();
            const std::uint64_t length = next_length(lengths);
            if (length == 0 || length > width - column) reject_changed_mask();
            records.plain_run(data[column], length);
            column += static_cast<std::size_t>(length);
        }
        records.end_row();
        for (std::size_t i = 1; i < height; ++i) {
            const std::uint8_t* const row = data + i * width;
            const std::uint8_t* const above = row - width;
            records.begin_row();
            for (std::size_t column = 0; column < width;) {
                if (lengths == lengths_end) reject_changed_mask();
                const std::uint64_t length = next_length(lengths);
                if (length == 0 || length > width - column) reject_changed_mask();
                const std::uint8_t value = row[column];
                if (value == above[column]) {
                    records.unchanged_run(length);
                } else {
                    records.changed_run(value, length);
                }
                column += static_cast<std::size_t>(length);
            }
            records.end_row();
        }
    } else {
        // The run lengths outgrew their budget: scan the pixels again.
        records.begin_row();
        walk_plain_row(data, width, [&](std::uint8_t value, std::size_t length) TARNELIS_ALWAYS_INLINE {
            records.plain_run(value, length);
        });
        records.end_row();
        for (std::size_t i = 1; i < height; ++i) {
            records.begin_row();
            walk_diff_row(
                data + i * width, data + (i - 1) * width, width,
                [&](std::size_t length) TARNELIS_ALWAYS_INLINE { records.unchanged_run(length); },
                [&](std::uint8_t value, std::size_t length) TARNELIS_ALWAYS_INLINE {
                    records.changed_run(value, length);
                });
            records.end_row();
        }
    }
    // Pixels that changed since the plan was made can give other runs; the
    // writer has kept within the buffer, but the image would be wrong.
    if (records.writer.bit_position() != plan.payload_bits) reject_changed_mask();
    records.writer.finish();
}

std::vector<std::uint8_t> encode_mask(const std::uint8_t* data, const std::vector<std::int64_t>& shape) {
    const EncodingPlan plan = plan_mask_encoding(data, shape);
    std::vector<std::uint8_t> image(static_cast<std::size_t>(plan.encoded_size));
    encode_mask_into(data, plan, image.data(), image.size());
    return image;
}

}  // namespace tarnelis
