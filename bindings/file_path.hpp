// File names as the operating system sees them, and the errors that name
// them, for both modules.
#pragma once

#include <pybind11/pybind11.h>

#include <stdexcept>
#include <string>

#include "file_error.hpp"

namespace tarnelis_bindings {

namespace py = pybind11;

// A file name argument: the bytes handed to the system calls and the Python
// object used in messages and in an OSError's filename.
struct FilePath {
    std::string path;  // no NUL byte: both conversions refuse such names
    py::object name;   // what the caller named the file by: a str, or bytes for a bytes path

    // A str, bytes or bytearray: a str is encoded the way Python's own file
    // functions encode it (the file-system encoding with surrogate escapes),
    // so names decoded from non-UTF-8 bytes name the same file; bytes are used
    // as they are. Returns false for anything else. A name containing a NUL
    // character raises ValueError "embedded null byte", and a str the
    // file-system encoding cannot represent raises UnicodeEncodeError, as
    // Python's open() does.
    static bool from_name(py::handle source, FilePath& out);

    // Anything os.fspath takes (str, bytes, os.PathLike), as open() takes it.
    // Raises what os.fspath and the file-system encoding raise.
    static FilePath from_path_like(py::handle source);

    const char* c_str() const noexcept { return path.c_str(); }

    // Raises the OSError subclass that matches the error's errno, with errno,
    // the reason and the file name set.
    [[noreturn]] void raise_os_error(const tarnelis_files::FileError& error) const;

    // Raises `type` (ValueError, TarnelisError) with the message
    // "Error while reading file <name>: <reason>", the name as the caller
    // passed it (a bytes name decoded as the file system decodes it).
    [[noreturn]] void raise_reading_error(PyObject* type, const char* reason) const;
};

// Returns a new invalid-argument error whose message is
// "Error while reading file " + filename + ": " + the caught message.
std::invalid_argument add_filename_to_error(const std::string& filename, std::invalid_argument& error);

}  // namespace tarnelis_bindings

namespace pybind11::detail {

// A FilePath argument of the low-level module: FilePath::from_name. The
// signature shows it as "str", as a std::string argument is shown; anything
// that is not str, bytes or bytearray does not match (TypeError).
template <>
struct type_caster<tarnelis_bindings::FilePath> {
    PYBIND11_TYPE_CASTER(tarnelis_bindings::FilePath, const_name("str"));
    bool load(handle source, bool) { return tarnelis_bindings::FilePath::from_name(source, value); }
};

}  // namespace pybind11::detail
