// Every way the codec refuses data, a mask or a caller's request, and its
// message: one table that every check throws from and every surface (the
// Python modules, the C interface) reads. A message is written once, here.
#pragma once

#include <stdexcept>
#include <string>

namespace tarnelis {

enum class Error : int {
    // The checks every reader applies to the whole data, in this order.
    header_missing = 1,
    not_aligned,
    not_tarnelis,
    other_version,
    // The payload cannot hold what the header calls for.
    payload_not_words,
    table_past_payload,
    width_above_64,
    no_run_count_bits,
    no_run_length_bits,
    records_past_payload,
    row0_past_payload,
    truncated,
    // A record breaks the format.
    symbol_outside_table,
    too_many_runs,
    row0_too_long,
    row0_too_short,
    changed_run_past_width,
    // Masks handed to an encoder.
    mask_not_2d,
    negative_dimensions,
    mask_too_large,
    mask_changed,
    // Limits a caller sets.
    pixel_limit,
    costly_comparison,
    // COCO run lengths.
    coco_bad_character,
    coco_unfinished,
    coco_value_too_long,
    coco_negative_count,
    coco_counts_over,
    coco_counts_under,
    // A caller's buffer.
    output_size,
};

// What kind of refusal an error is: the data is not a valid image, a mask
// cannot be encoded, a limit the caller set was reached, or the caller
// passed something wrong.
enum class ErrorKind { invalid_data, invalid_mask, limit, invalid_argument };

// The error's message: a sentence that says what is wrong. Never null.
const char* message_of(Error error) noexcept;
ErrorKind kind_of(Error error) noexcept;

// The exception every check of the codec throws. A std::invalid_argument
// (callers that do not tell errors apart still refuse the data) whose text is
// the table's message, or a longer one that says the same with the figures
// of the case (the sizes of a mask over a limit, say).
class CodecError : public std::invalid_argument {
public:
    explicit CodecError(Error error);
    CodecError(Error error, const std::string& message);
    Error code() const noexcept { return code_; }
    ErrorKind kind() const noexcept { return kind_of(code_); }

private:
    Error code_;
};

// Throws CodecError(error); out of line, so checks cost a compare and a
// branch that is never taken.
[[noreturn]] void fail(Error error);
[[noreturn]] void fail(Error error, const std::string& message);

}  // namespace tarnelis
