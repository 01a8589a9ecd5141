/*
 * Turns an Error code into its text and kind through one static table, and throws it as a
 * CodecError. message_of and kind_of both search with entry_of, so a code's text and kind come
 * from the same row. Both fail overloads end in a throw, and callers lean on that: code after a
 * fail call assumes the bad case has already left the function. CodecError is built on
 * std::invalid_argument, so a handler for that standard type catches codec errors too, whatever
 * their kind.
 */
#include "tarnelis/errors.hpp"

namespace tarnelis {

namespace {

// The code is the search key and the other two fields are what it yields. Messages point to string
// literals, which live as long as the program, so the pointer can be handed out without a copy.
struct Entry {
    Error error;
    ErrorKind kind;
    const char* message;
};

// Being constexpr, the table is ready before any constructor of a global object runs. Row order
// matters in two ways only: the first row is the fallback of entry_of, and if a code stood here
// twice, the earlier row would win.
constexpr Entry table[] = {
    {Error::header_missing, ErrorKind::invalid_data, "Data is not a valid tarnelis file. Header is missing."},
    {Error::not_aligned, ErrorKind::invalid_data, "Data is not aligned."},
    {Error::not_tarnelis, ErrorKind::invalid_data, "File is not a valid tarnelis file."},
    {Error::other_version, ErrorKind::invalid_data, "This file was created with a different version of tarnelis."},
    {Error::payload_not_words, ErrorKind::invalid_data,
     "Invalid tarnelis data: the payload is not a whole number of 8-byte words."},
    {Error::table_past_payload, ErrorKind::invalid_data,
     "Invalid tarnelis data: the payload is too short for the symbol table."},
    {Error::width_above_64, ErrorKind::invalid_data, "Invalid tarnelis data: a field width is above 64 bits."},
    {Error::no_run_count_bits, ErrorKind::invalid_data,
     "Invalid tarnelis data: the run-count width is 0, so row 0 can hold no runs."},
    {Error::no_run_length_bits, ErrorKind::invalid_data,
     "Invalid tarnelis data: the run-length width is 0, so no run can cover a pixel."},
    {Error::records_past_payload, ErrorKind::invalid_data,
     "Invalid tarnelis data: the payload is too short for the symbol table and the row records."},
    {Error::row0_past_payload, ErrorKind::invalid_data,
     "Invalid tarnelis data: the payload is too short for row 0 to cover the mask width."},
    {Error::truncated, ErrorKind::invalid_data, "Data is truncated: the payload ends before its last field."},
    {Error::symbol_outside_table, ErrorKind::invalid_data,
     "Invalid tarnelis data: a symbol index is outside the symbol table."},
    {Error::too_many_runs, ErrorKind::invalid_data,
     "Invalid tarnelis data: a row has more runs than the mask is wide."},
    {Error::row0_too_long, ErrorKind::invalid_data,
     "Invalid tarnelis data: the runs of row 0 are longer than the mask is wide."},
    {Error::row0_too_short, ErrorKind::invalid_data,
     "Invalid tarnelis data: the runs of row 0 do not fill the mask width."},
    {Error::changed_run_past_width, ErrorKind::invalid_data,
     "Invalid tarnelis data: a changed run ends past the mask width."},
    {Error::mask_not_2d, ErrorKind::invalid_mask, "Mask must be 2D"},
    {Error::negative_dimensions, ErrorKind::invalid_mask, "Mask dimensions must not be negative."},
    {Error::mask_too_large, ErrorKind::invalid_mask,
     "Mask exceeds the tarnelis limits (fewer than 2^32 rows and 2^31 columns)."},
    {Error::mask_changed, ErrorKind::invalid_mask, "The mask changed while it was being encoded."},
    {Error::pixel_limit, ErrorKind::limit, "Mask exceeds the pixel limit and could be a decompression bomb."},
    {Error::costly_comparison, ErrorKind::limit,
     "Comparing these masks costs more than the pixel limit allows, as in a decompression bomb."},
    {Error::coco_bad_character, ErrorKind::invalid_argument, "COCO counts hold a character outside '0'..'o'"},
    {Error::coco_unfinished, ErrorKind::invalid_argument, "COCO counts end in the middle of a value"},
    {Error::coco_value_too_long, ErrorKind::invalid_argument, "COCO counts hold a value longer than 64 bits"},
    {Error::coco_negative_count, ErrorKind::invalid_argument, "COCO counts hold a negative count"},
    {Error::coco_counts_over, ErrorKind::invalid_argument, "COCO counts add up to more pixels than the size holds"},
    {Error::coco_counts_under, ErrorKind::invalid_argument, "COCO counts add up to fewer pixels than the size holds"},
    {Error::output_size, ErrorKind::invalid_argument, "The output buffer does not have the encoded mask's size."},
};

// Linear search by code. The reference points into the static table, so it stays valid after the
// call.
const Entry& entry_of(Error error) noexcept {
    for (const Entry& entry : table) {
        if (entry.error == error) return entry;
    }
    return table[0];  // not reached: every error has its entry (tested)
}

}  // namespace

const char* message_of(Error error) noexcept { return entry_of(error).message; }

// Depends on the code alone: an error thrown with its own message text still has the kind its row
// gives.
ErrorKind kind_of(Error error) noexcept { return entry_of(error).kind; }

CodecError::CodecError(Error error) : std::invalid_argument(message_of(error)), code_(error) {}

// Replaces only the text: what() returns this message, while message_of for the same code still
// gives the general one.
CodecError::CodecError(Error error, const std::string& message) : std::invalid_argument(message), code_(error) {}

void fail(Error error) { throw CodecError(error); }

// For messages that carry values of the case at hand, such as the mask size and limit in
// check_pixel_limit.
void fail(Error error, const std::string& message) { throw CodecError(error, message); }

}  // namespace tarnelis
