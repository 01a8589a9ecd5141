// Front-ends of info() and info_buffer(): the header of a file or byte string
// as a dict, without reading the payload.
#pragma once

#include <pybind11/pybind11.h>

#include <stdexcept>
#include <string>

#include "byte_view.hpp"
#include "file_name.hpp"
#include "tarnelis/format.hpp"

namespace tarnelis_module {

namespace py = pybind11;

// Returns the header dict of the named file. Throws ValueError
// "Error while reading file <name>: <reason>" (a std::invalid_argument, or a
// Python error for a name that is not UTF-8) when the file cannot be opened
// or read, is not a regular file, or fails the size or header check. Reads at
// most 20 bytes.
py::dict read_header_from_file(const FileName& filename);

// Returns the header dict of a buffer. Throws std::invalid_argument with the
// check's own message, or py::error_already_set when the object refuses the
// buffer request. Reads the buffer's length and its first 20 bytes only,
// whatever its layout.
py::dict read_header_from_buffer(const py::buffer& buffer);

// Returns the header of the bytes a view shows, after the size check and the
// header check in their order. Throws what they throw. Reads the first 20
// bytes only, and only once the size check has passed.
tarnelis::Header read_checked_header(const ByteView& view);

// Returns a new invalid-argument error whose message is
// "Error while reading file " + filename + ": " + the caught message.
std::invalid_argument add_filename_to_error(const std::string& filename, std::invalid_argument& error);

// The five-entry dict of a header, in the module's key order.
py::dict header_to_dict(const tarnelis::Header& header);

}  // namespace tarnelis_module
