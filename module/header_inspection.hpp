// Front-ends of info() and info_buffer(): the header of a file or byte string
// as a dict, without reading the payload.
#pragma once

#include <pybind11/pybind11.h>

#include <stdexcept>
#include <string>

#include "format.hpp"

namespace tarnelis_module {

namespace py = pybind11;

// Returns the header dict of the named file. Throws std::invalid_argument
// "Error while reading file <name>: <reason>" when the file cannot be opened
// or read, or fails the size or header check. Reads at most 20 bytes.
py::dict read_header_from_file(const std::string& filename);

// Returns the header dict of a buffer. Throws std::invalid_argument with the
// check's own message, or py::error_already_set when the object refuses the
// buffer request.
py::dict read_header_from_buffer(const py::buffer& buffer);

// Returns a new invalid-argument error whose message is
// "Error while reading file " + filename + ": " + the caught message.
std::invalid_argument add_filename_to_error(const std::string& filename, std::invalid_argument& error);

// The five-entry dict of a header, in the module's key order.
py::dict header_to_dict(const tarnelis::Header& header);

}  // namespace tarnelis_module
