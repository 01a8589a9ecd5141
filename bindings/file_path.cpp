/*
 * Turns Python file names into the bytes for system calls plus an object for messages, and raises
 * Python errors that name the file. Both conversions fill path and name, which the raising methods
 * then read. Those methods set the Python error first and throw error_already_set after it, since
 * that exception takes over the pending error; all of this needs the interpreter lock.
 */
#include "file_path.hpp"

#include <cstring>

namespace tarnelis_bindings {

namespace {

constexpr const char* reading_error_prefix = "Error while reading file ";

}  // namespace

bool FilePath::from_name(py::handle source, FilePath& out) {
    PyObject* const argument = source.ptr();
    const char* bytes = nullptr;
    Py_ssize_t size = 0;
    // Owns the encoded str that bytes points into, so it must outlive the copy into path.
    py::object encoded;
    if (PyUnicode_Check(argument)) {
        encoded = py::reinterpret_steal<py::object>(PyUnicode_EncodeFSDefault(argument));
        if (!encoded) throw py::error_already_set();
        bytes = PyBytes_AS_STRING(encoded.ptr());
        size = PyBytes_GET_SIZE(encoded.ptr());
    } else if (PyBytes_Check(argument)) {
        bytes = PyBytes_AS_STRING(argument);
        size = PyBytes_GET_SIZE(argument);
    } else if (PyByteArray_Check(argument)) {
        bytes = PyByteArray_AS_STRING(argument);
        size = PyByteArray_GET_SIZE(argument);
    } else {
        return false;
    }
    // c_str() ends at the first NUL, so without this check a name such as "a\0b" would open the
    // file "a".
    if (std::memchr(bytes, '\0', static_cast<std::size_t>(size)) != nullptr) {
        PyErr_SetString(PyExc_ValueError, "embedded null byte");
        throw py::error_already_set();
    }
    out.path.assign(bytes, static_cast<std::size_t>(size));
    if (PyUnicode_Check(argument)) {
        out.name = py::reinterpret_borrow<py::object>(source);
    } else {
        // Bytes and bytearray names are shown as a str here, whereas from_path_like keeps a bytes
        // name as bytes.
        out.name = py::reinterpret_steal<py::object>(PyUnicode_DecodeFSDefaultAndSize(bytes, size));
        if (!out.name) throw py::error_already_set();
    }
    return true;
}

FilePath FilePath::from_path_like(py::handle source) {
    FilePath out;
    PyObject* name = PyOS_FSPath(source.ptr());
    if (name == nullptr) throw py::error_already_set();
    out.name = py::reinterpret_steal<py::object>(name);
    PyObject* encoded = nullptr;
    if (!PyUnicode_FSConverter(out.name.ptr(), &encoded)) throw py::error_already_set();
    // Owns the new reference from the converter, so it is released even if the assignment throws.
    const py::bytes held = py::reinterpret_steal<py::bytes>(encoded);
    out.path.assign(PyBytes_AS_STRING(encoded), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded)));
    return out;
}

void FilePath::raise_os_error(const tarnelis_files::FileError& error) const {
    // OSError picks its subclass from these arguments: ENOENT gives FileNotFoundError. If the
    // tuple cannot be built, that failure is the error thrown below.
    PyObject* args = Py_BuildValue("(isO)", error.error, error.reason(), name.ptr());
    if (args != nullptr) {
        PyErr_SetObject(PyExc_OSError, args);
        Py_DECREF(args);
    }
    throw py::error_already_set();
}

void FilePath::raise_reading_error(PyObject* type, const char* reason) const {
    py::object shown = name;
    // Formatting bytes with %S would show b'name' rather than the plain name.
    if (PyBytes_Check(name.ptr())) {
        shown = py::reinterpret_steal<py::object>(PyUnicode_DecodeFSDefault(PyBytes_AS_STRING(name.ptr())));
        if (!shown) throw py::error_already_set();
    }
    PyObject* message = PyUnicode_FromFormat("%s%S: %s", reading_error_prefix, shown.ptr(), reason);
    if (message == nullptr) throw py::error_already_set();
    PyErr_SetObject(type, message);
    Py_DECREF(message);
    throw py::error_already_set();
}

std::invalid_argument add_filename_to_error(const std::string& filename, std::invalid_argument& error) {
    return std::invalid_argument(reading_error_prefix + filename + ": " + error.what());
}

}  // namespace tarnelis_bindings
