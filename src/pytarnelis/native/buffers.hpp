// Views of Python buffers for the package's native helper: the bytes of
// encoded data, the pixels of a mask to encode, and the caller's output array.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>

#include "tarnelis/format.hpp"

namespace pytarnelis_native {

namespace py = pybind11;

// A buffer as one C-ordered block of bytes, held from construction to
// destruction. Buffers that are not C-contiguous are copied into a block this
// object owns, so data() always points at size() bytes that stay valid while
// the object lives, with or without the interpreter lock.
class ByteBlock {
public:
    // Requests the buffer read-only; `object` must support the buffer
    // protocol. Throws py::error_already_set when the object refuses. Needs
    // the interpreter lock.
    explicit ByteBlock(py::handle object);
    ~ByteBlock();
    ByteBlock(const ByteBlock&) = delete;
    ByteBlock& operator=(const ByteBlock&) = delete;

    // Returns the first of size() bytes in C order, copying a buffer that is
    // not C-contiguous once. Throws std::bad_alloc or py::error_already_set
    // when the copy fails. Needs the interpreter lock on its first call.
    const std::uint8_t* data();
    // Length in bytes, whatever the element size.
    std::uint64_t size() const noexcept { return static_cast<std::uint64_t>(view_.len); }
    int ndim() const noexcept { return view_.ndim; }
    std::int64_t extent(int axis) const noexcept { return view_.shape[axis]; }
    std::int64_t item_size() const noexcept { return view_.itemsize; }
    // True when the elements are one-byte integers or booleans ('B', 'b', '?' or 'c').
    bool one_byte_integers() const noexcept;

private:
    Py_buffer view_{};
    std::unique_ptr<std::uint8_t[]> copy_;
    const std::uint8_t* data_ = nullptr;
};

// The array a decoder writes into: either the caller's `out` array, checked to
// be a writeable C-contiguous two-dimensional array of one-byte elements, or a
// new uint8 array. Holds the caller's buffer until destruction, so its memory
// can neither move nor be freed while the lock is released.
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

}  // namespace pytarnelis_native
