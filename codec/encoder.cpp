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

// Appends run lengths as LEB128 numbers to a buffer that stays within a
// budget: at most run_record_allowance bytes beyond what the payload of the
// rows seen so far takes at least. Past it, the buffer is freed and the
// recorder stops (the writing pass then scans the pixels again).
class RunRecorder {
public:
    bool active() const noexcept { return active_; }

    // `payload_bytes_so_far` is only called when the buffer must grow.
    template <typename PayloadBytesSoFar>
    void put(std::uint64_t length, PayloadBytesSoFar&& payload_bytes_so_far) {
        if (used_ + max_bytes_per_length > buffer_.size() && !grow(payload_bytes_so_far())) return;
        std::uint8_t* out = buffer_.data() + used_;
        while (length >= 0x80) {
            *out++ = static_cast<std::uint8_t>(length | 0x80);
            length >>= 7;
        }
        *out++ = static_cast<std::uint8_t>(length);
        used_ = static_cast<std::size_t>(out - buffer_.data());
    }

    // Moves the recorded bytes out (empty when the recorder gave up).
    std::vector<std::uint8_t> take() noexcept {
        buffer_.resize(used_);
        return std::move(buffer_);
    }

private:
    static constexpr std::size_t max_bytes_per_length = 5;  // lengths are below 2^31

    bool grow(std::uint64_t payload_bytes_so_far) {
        const std::uint64_t limit = run_record_allowance + payload_bytes_so_far;
        const std::uint64_t wanted = std::max<std::uint64_t>(4096, 2 * std::uint64_t{buffer_.size()});
        const std::uint64_t capacity = std::min(wanted, limit);
        if (used_ + max_bytes_per_length > capacity) {
            std::vector<std::uint8_t>().swap(buffer_);
            active_ = false;
            used_ = 0;
            return false;
        }
        std::vector<std::uint8_t> bigger;
        bigger.reserve(static_cast<std::size_t>(capacity));
        bigger.assign(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(used_));
        bigger.resize(static_cast<std::size_t>(capacity));
        buffer_.swap(bigger);
        return true;
    }

    std::vector<std::uint8_t> buffer_;  // [0, used_) recorded; the rest spare
    std::size_t used_ = 0;
    bool active_ = true;
};

// Counts of the first pass, from which the widths and the payload size follow.
struct Tally {
    std::array<bool, 256> seen{};
    std::uint32_t distinct = 0;
    std::uint64_t longest_run = 0;     // unchanged runs included
    std::uint64_t most_runs = 0;       // in one row, unchanged runs included
    std::uint64_t row_zero_runs = 0;
    std::uint64_t changed_runs = 0;    // of all later rows
    std::uint64_t rows = 0;            // rows tallied so far

    void see(std::uint8_t value) noexcept {
        distinct += !seen[value];
        seen[value] = true;
    }

    int symbol_bits() const noexcept { return distinct <= 1 ? 0 : get_bit_width(distinct - 1); }
    int count_bits() const noexcept { return get_bit_width(static_cast<std::uint32_t>(longest_run)); }
    int line_count_bits() const noexcept { return get_bit_width(static_cast<std::uint32_t>(most_runs)); }

    // Exact payload bits of the rows tallied so far under the widths they
    // call for; the widths only grow with later rows, so it is also a lower
    // bound of their share of the final payload.
    std::uint64_t payload_bits() const noexcept {
        const std::uint64_t sw = static_cast<std::uint64_t>(symbol_bits());
        const std::uint64_t cw = static_cast<std::uint64_t>(count_bits());
        return 8 * std::uint64_t{distinct} + rows * static_cast<std::uint64_t>(line_count_bits()) +
               row_zero_runs * (sw + cw) + changed_runs * (sw + 2 * cw);
    }
};

// Reads the next LEB128 run length from a plan's records.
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

// Writes the row records of a plan through a PayloadWriter: the run count of
// a row goes into bits reserved in front of its runs once they are counted.
class RecordWriter {
public:
    RecordWriter(PayloadWriter& writer, const EncodingPlan& plan)
        : writer_(writer),
          index_(plan.symbol_index.data()),
          symbol_bits_(plan.header.symbol_bit_width),
          count_bits_(plan.header.count_bit_width),
          line_count_bits_(plan.header.line_count_bit_width),
          plain_joined_(symbol_bits_ + count_bits_ <= PayloadWriter::max_field_bits),
          diff_joined_(symbol_bits_ + 2 * count_bits_ <= PayloadWriter::max_field_bits) {}

    void begin_row() {
        row_start_ = writer_.bit_position();
        writer_.put(0, line_count_bits_);
        runs_ = 0;
        skip_ = 0;
    }

    void plain_run(std::uint8_t value, std::uint64_t length) {
        const std::uint64_t index = index_[value];
        if (plain_joined_) {
            writer_.put(index | length << symbol_bits_, symbol_bits_ + count_bits_);
        } else {
            writer_.put(index, symbol_bits_);
            writer_.put(length, count_bits_);
        }
        ++runs_;
    }

    void unchanged_run(std::uint64_t length) noexcept { skip_ = length; }

    void changed_run(std::uint8_t value, std::uint64_t length) {
        const std::uint64_t index = index_[value];
        if (diff_joined_) {
            writer_.put(skip_ | index << count_bits_ | length << (count_bits_ + symbol_bits_),
                        2 * count_bits_ + symbol_bits_);
        } else {
            writer_.put(skip_, count_bits_);
            writer_.put(index, symbol_bits_);
            writer_.put(length, count_bits_);
        }
        skip_ = 0;
        ++runs_;
    }

    void end_row() noexcept { writer_.patch(row_start_, runs_, line_count_bits_); }

private:
    PayloadWriter& writer_;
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
    // lengths while they fit the budget.
    Tally tally;
    RunRecorder recorder;
    const auto payload_bytes_so_far = [&tally] { return tally.payload_bits() / 8; };
    std::uint64_t runs_in_row = 0;
    const auto count_run = [&](std::uint64_t length) {
        tally.longest_run = std::max<std::uint64_t>(tally.longest_run, length);
        ++runs_in_row;
        if (recorder.active()) recorder.put(length, payload_bytes_so_far);
    };
    walk_plain_row(data, width, [&](std::uint8_t value, std::size_t length) {
        tally.see(value);
        count_run(length);
    });
    tally.row_zero_runs = runs_in_row;
    tally.most_runs = runs_in_row;
    tally.rows = 1;
    for (std::size_t i = 1; i < height; ++i) {
        runs_in_row = 0;
        walk_diff_row(
            data + i * width, data + (i - 1) * width, width, [&](std::size_t length) { count_run(length); },
            [&](std::uint8_t value, std::size_t length) {
                tally.see(value);
                ++tally.changed_runs;
                count_run(length);
            });
        tally.most_runs = std::max(tally.most_runs, runs_in_row);
        ++tally.rows;
    }

    header.symbol_bit_width = static_cast<std::uint8_t>(tally.symbol_bits());
    header.count_bit_width = static_cast<std::uint8_t>(tally.count_bits());
    header.line_count_bit_width = static_cast<std::uint8_t>(tally.line_count_bits());
    header.unique_symbols_count = tally.distinct;
    std::uint32_t next_index = 0;
    for (std::size_t value = 0; value < 256; ++value) {
        if (!tally.seen[value]) continue;
        plan.symbols[next_index] = static_cast<std::uint8_t>(value);
        plan.symbol_index[value] = static_cast<std::uint8_t>(next_index++);
    }
    plan.payload_bits = tally.payload_bits();
    plan.encoded_size = header_size + (plan.payload_bits + 63) / 64 * payload_word_size;
    plan.runs_kept = recorder.active();
    plan.run_lengths = recorder.take();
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

    PayloadWriter writer(out + header_size, static_cast<std::size_t>(out_size - header_size));
    for (std::uint32_t k = 0; k < header.unique_symbols_count; ++k) writer.put(plan.symbols[k], 8);

    RecordWriter records(writer, plan);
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
        walk_plain_row(data, width, [&](std::uint8_t value, std::size_t length) { records.plain_run(value, length); });
        records.end_row();
        for (std::size_t i = 1; i < height; ++i) {
            records.begin_row();
            walk_diff_row(
                data + i * width, data + (i - 1) * width, width,
                [&](std::size_t length) { records.unchanged_run(length); },
                [&](std::uint8_t value, std::size_t length) { records.changed_run(value, length); });
            records.end_row();
        }
    }
    // Pixels that changed since the plan was made can give other runs; the
    // writer has kept within the buffer, but the image would be wrong.
    if (writer.bit_position() != plan.payload_bits) reject_changed_mask();
    writer.finish();
}

std::vector<std::uint8_t> encode_mask(const std::uint8_t* data, const std::vector<std::int64_t>& shape) {
    const EncodingPlan plan = plan_mask_encoding(data, shape);
    std::vector<std::uint8_t> image(static_cast<std::size_t>(plan.encoded_size));
    encode_mask_into(data, plan, image.data(), image.size());
    return image;
}

}  // namespace tarnelis
