/*
 * Turns a Python file name argument into a pair of path bytes and text, and puts that text into
 * reading errors. The bytes serve system calls and the text serves messages, so a name that is not
 * UTF-8 survives in both. Both functions call the Python API and need the interpreter lock.
 */
#include "file_name.hpp"

#include <cstring>

#include "header_inspection.hpp"

namespace tarnelis_module {

[[noreturn]] void throw_reading_error(const FileName& name, std::invalid_argument& error) {
    Py_ssize_t length = 0;
    if (const char* utf8 = PyUnicode_AsUTF8AndSize(name.text.ptr(), &length)) {
        throw add_filename_to_error(std::string(utf8, static_cast<std::size_t>(length)), error);
    }
    // Lone surrogates (bytes that are not UTF-8) have no UTF-8 form.
    PyErr_Clear();
    PyObject* message = PyUnicode_FromFormat("Error while reading file %U: %s", name.text.ptr(), error.what());
    if (message == nullptr) throw py::error_already_set();
    PyErr_SetObject(PyExc_ValueError, message);
    // The pending error holds its own reference to the message, so this one is released.
    Py_DECREF(message);
    throw py::error_already_set();
}

}  // namespace tarnelis_module

namespace pybind11::detail {

bool type_caster<tarnelis_module::FileName>::load(handle source, bool) {
    PyObject* const argument = source.ptr();
    const char* bytes = nullptr;
    Py_ssize_t size = 0;
    // Keeps the encoded bytes alive, since `bytes` points into them until the path is copied.
    object encoded;
    object text;
    if (PyUnicode_Check(argument)) {
        encoded = reinterpret_steal<object>(PyUnicode_EncodeFSDefault(argument));
        if (!encoded) throw error_already_set();
        bytes = PyBytes_AS_STRING(encoded.ptr());
        size = PyBytes_GET_SIZE(encoded.ptr());
        text = reinterpret_borrow<object>(source);
    } else if (PyBytes_Check(argument)) {
        bytes = PyBytes_AS_STRING(argument);
        size = PyBytes_GET_SIZE(argument);
    } else if (PyByteArray_Check(argument)) {
        bytes = PyByteArray_AS_STRING(argument);
        size = PyByteArray_GET_SIZE(argument);
    } else {
        return false;
    }
    // The path is later passed on as a C string, which ends at the first NUL: "a\0b" would name
    // the file "a".
    if (std::memchr(bytes, '\0', static_cast<std::size_t>(size)) != nullptr) {
        PyErr_SetString(PyExc_ValueError, "embedded null byte");
        throw error_already_set();
    }
    value.path.assign(bytes, static_cast<std::size_t>(size));
    if (!text) {
        text = reinterpret_steal<object>(PyUnicode_DecodeFSDefaultAndSize(bytes, size));
        if (!text) throw error_already_set();
    }
    value.text = std::move(text);
    return true;
}

}  // namespace pybind11::detail
