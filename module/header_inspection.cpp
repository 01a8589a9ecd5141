/*
 * Reads a header from a file or a buffer, checks it and returns it as a dict. Both routes check
 * the total size first, then parse the fixed-size prefix, then validate the fields. Only the file
 * route adds the file name to a failed check's message.
 */
#include "header_inspection.hpp"

#include <cstdint>

#include "file_io.hpp"

namespace tarnelis_module {

std::invalid_argument add_filename_to_error(const std::string& filename, std::invalid_argument& error) {
    return std::invalid_argument("Error while reading file " + filename + ": " + error.what());
}

py::dict header_to_dict(const tarnelis::Header& header) {
    py::dict result;
    result["symbol_bit_width"] = py::int_(header.symbol_bit_width);
    result["count_bit_width"] = py::int_(header.count_bit_width);
    result["unique_symbols_count"] = py::int_(header.unique_symbols_count);
    result["line_count_bit_width"] = py::int_(header.line_count_bit_width);
    // Height comes first, as in an array's shape: 3 rows of 5 pixels give (3, 5).
    result["shape"] = py::make_tuple(header.mask_height, header.mask_width);
    return result;
}

tarnelis::Header read_checked_header(const ByteView& view) {
    // Must precede copy_prefix, which requires that the view hold at least the bytes asked for.
    tarnelis::validate_buffer_size(view.size());
    std::uint8_t bytes[tarnelis::header_size];
    view.copy_prefix(bytes, sizeof bytes);
    const tarnelis::Header header = tarnelis::header_from_bytes(bytes);
    tarnelis::validate_header(header);
    return header;
}

py::dict read_header_from_file(const FileName& filename) {
    // Declared outside the try block so that it outlives the file, which is closed before the dict
    // is built.
    tarnelis::Header header;
    try {
        const InputFile file(filename.path);
        tarnelis::validate_buffer_size(file.size());
        std::uint8_t bytes[tarnelis::header_size];
        file.read_at(0, bytes, sizeof bytes);
        header = tarnelis::header_from_bytes(bytes);
        tarnelis::validate_header(header);
    } catch (std::invalid_argument& error) {
        // Does not return, so the header is filled in and checked whenever the last line runs.
        throw_reading_error(filename, error);
    }
    return header_to_dict(header);
}

py::dict read_header_from_buffer(const py::buffer& buffer) {
    const ByteView view(buffer);
    return header_to_dict(read_checked_header(view));
}

}  // namespace tarnelis_module
