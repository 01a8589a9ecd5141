// File names as the operating system sees them.
#pragma once

#include <pybind11/pybind11.h>

#include <stdexcept>
#include <string>

namespace tarnelis_module {

namespace py = pybind11;

// A file name argument: the bytes handed to the system calls and the Python
// text used in messages. A `str` is encoded the way Python's own file
// functions encode it (the file-system encoding with surrogate escapes), so
// names decoded from non-UTF-8 bytes name the same file; `bytes` and
// `bytearray` are used as they are.
struct FileName {
    std::string path;  // no NUL byte: the conversion refuses such names
    py::object text;   // the name as a str, as the caller passed it
};

// Throws, in place of `error` (a failed check or system call while reading
// the named file), the ValueError "Error while reading file <name>: <reason>".
// Names that are valid UTF-8 go through add_filename_to_error; others are
// built as Python text, so the message keeps the name exactly as passed.
[[noreturn]] void throw_reading_error(const FileName& name, std::invalid_argument& error);

}  // namespace tarnelis_module

namespace pybind11::detail {

// Converts a str, bytes or bytearray argument; the signature shows it as
// "str", as a std::string argument is shown. Anything else does not match
// (TypeError). A name containing a NUL character raises ValueError
// "embedded null byte", and a str the file-system encoding cannot represent
// raises UnicodeEncodeError, as Python's open() does, before the front-end
// runs.
template <>
struct type_caster<tarnelis_module::FileName> {
    PYBIND11_TYPE_CASTER(tarnelis_module::FileName, const_name("str"));
    bool load(handle source, bool convert);
};

}  // namespace pybind11::detail
