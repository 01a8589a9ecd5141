// The array a decoder writes into, for the package's native module.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>

#include "tarnelis/format.hpp"

namespace tarnelis_bindings {

namespace py = pybind11;

// Either the caller's `out` array, checked to be a writeable C-contiguous
// two-dimensional array of one-byte elements, or a new uint8 array. Holds the
// caller's buffer until destruction, so its memory can neither move nor be
// freed while the lock is released.
class OutputArray {
public:
    // Checks `out` (None for a new array) for everything but its shape.
    // Throws py::value_error naming what is wrong, before anything is decoded.
    explicit OutputArray(py::handle out);
    ~OutputArray();
    OutputArray(const OutputArray&) = delete;
    OutputArray& operator=(const OutputArray&) = delete;

    // Returns the first byte of height x width bytes to decode into: the
    // caller's array after checking its shape (py::value_error otherwise), or
    // a new uint8 array. Needs the interpreter lock; call it once.
    std::uint8_t* prepare(const tarnelis::Header& header);

    // The caller's `out` or the new array.
    py::object result() const { return result_; }

    // Whether the caller's `out` holds booleans, whose bytes must be 0 or 1.
    bool holds_booleans() const noexcept;

private:
    Py_buffer view_{};
    bool has_view_ = false;
    py::object result_;
};

}  // namespace tarnelis_bindings
