// A read-only view of a Python buffer as one C-ordered block of bytes.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

namespace tarnelis_module {

namespace py = pybind11;

// Holds the caller's buffer from construction to destruction. Buffers that
// are not C-contiguous (reversed, strided, Fortran-ordered) are copied into a
// C-ordered block first, so data() always points at size() bytes that lie
// inside memory this view owns or holds.
class ByteView {
public:
    // Requests the buffer with shape, strides and format, without write
    // access. Throws py::error_already_set when the object refuses, and
    // std::bad_alloc when a copy cannot be made.
    explicit ByteView(const py::handle& object);
    ~ByteView();
    ByteView(const ByteView&) = delete;
    ByteView& operator=(const ByteView&) = delete;

    const std::uint8_t* data() const noexcept { return data_; }
    // Length in bytes (element count times element size).
    std::uint64_t size() const noexcept { return static_cast<std::uint64_t>(view_.len); }
    int ndim() const noexcept { return view_.ndim; }
    std::int64_t item_size() const noexcept { return view_.itemsize; }
    // The extents, one per dimension.
    std::vector<std::int64_t> shape() const;

private:
    Py_buffer view_{};
    std::vector<std::uint8_t> contiguous_copy_;
    const std::uint8_t* data_ = nullptr;
};

}  // namespace tarnelis_module
