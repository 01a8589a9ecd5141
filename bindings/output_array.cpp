/*
 * Gives decoded pixels a destination: the caller's array, validated in two stages, or a newly
 * allocated one. The constructor tests everything that does not depend on the mask, and prepare
 * compares the shape once a header is known. Both paths leave the object to hand back in result_,
 * while has_view_ tells them apart and decides whether a buffer must be released.
 */
#include "output_array.hpp"

#include <pybind11/numpy.h>

#include <string>

#include "buffer_view.hpp"

namespace tarnelis_bindings {

namespace {

std::string shape_text(std::int64_t height, std::int64_t width) {
    return "(" + std::to_string(height) + ", " + std::to_string(width) + ")";
}

}  // namespace

OutputArray::OutputArray(py::handle out) {
    if (out.is_none()) return;
    // The request asks for a writeable buffer with format and strides, so read-only arrays fail
    // here while strided ones succeed and reach the contiguity test below.
    if (PyObject_GetBuffer(out.ptr(), &view_, PyBUF_RECORDS) != 0) {
        // Read-only arrays and objects without a buffer end up here.
        const bool has_buffer = PyObject_CheckBuffer(out.ptr());
        PyErr_Clear();
        throw py::value_error(has_buffer ? "out must be writeable"
                                         : "out must be a NumPy array of uint8, int8 or bool, got " +
                                               std::string(Py_TYPE(out.ptr())->tp_name));
    }
    has_view_ = true;
    if (view_.itemsize != 1 || !is_one_byte_integer_format(view_.format)) {
        throw py::value_error("out must have one-byte elements (uint8, int8 or bool), got format '" +
                              std::string(view_.format ? view_.format : "B") + "' with " +
                              std::to_string(view_.itemsize) + "-byte elements");
    }
    if (view_.ndim != 2) {
        throw py::value_error("out must be 2-D, got " + std::to_string(view_.ndim) + " dimensions");
    }
    if (!PyBuffer_IsContiguous(&view_, 'C')) throw py::value_error("out must be C-contiguous");
    result_ = py::reinterpret_borrow<py::object>(out);
}

bool OutputArray::holds_booleans() const noexcept {
    if (!has_view_ || view_.format == nullptr) return false;
    const std::string format(view_.format);
    // The type code comes last, so a byte-order prefix, as in "<?", does not hide it.
    return !format.empty() && format.back() == '?';
}

OutputArray::~OutputArray() {
    if (has_view_) PyBuffer_Release(&view_);
}

std::uint8_t* OutputArray::prepare(const tarnelis::Header& header) {
    if (!has_view_) {
        py::array_t<std::uint8_t> array(
            {static_cast<py::ssize_t>(header.mask_height), static_cast<py::ssize_t>(header.mask_width)});
        // Taken before the move, which hands over the reference to the array and leaves its pixels
        // in place, so the pointer stays valid.
        std::uint8_t* const pixels = array.mutable_data();
        result_ = std::move(array);
        return pixels;
    }
    if (view_.shape[0] != static_cast<py::ssize_t>(header.mask_height) ||
        view_.shape[1] != static_cast<py::ssize_t>(header.mask_width)) {
        throw py::value_error("out has shape " + shape_text(view_.shape[0], view_.shape[1]) +
                              " but the mask has shape " + shape_text(header.mask_height, header.mask_width));
    }
    return static_cast<std::uint8_t*>(view_.buf);
}

}  // namespace tarnelis_bindings
