// A read-only view of a Python buffer as one C-ordered block of bytes.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarnelis_module {

namespace py = pybind11;

// Holds the caller's buffer from construction to destruction. Its bytes are
// taken in C order (the order tobytes() gives), whatever the layout: size(),
// shape() and copy_prefix() never copy the buffer, so callers check what they
// can before data() copies a buffer that is not C-contiguous (reversed,
// strided, Fortran-ordered, broadcast).
class ByteView {
public:
    // Requests the buffer with shape, strides and format, without write
    // access. Throws py::error_already_set when the object refuses.
    explicit ByteView(const py::handle& object);
    ~ByteView();
    ByteView(const ByteView&) = delete;
    ByteView& operator=(const ByteView&) = delete;

    // Length in bytes (element count times element size).
    std::uint64_t size() const noexcept { return static_cast<std::uint64_t>(view_.len); }
    int ndim() const noexcept { return view_.ndim; }
    std::int64_t item_size() const noexcept { return view_.itemsize; }
    // The extents, one per dimension.
    std::vector<std::int64_t> shape() const;

    // Copies the first `count` bytes in C order to out[0..count); `count` must
    // not exceed size(). Reads only those bytes of the buffer, whatever its
    // layout; throws nothing.
    void copy_prefix(std::uint8_t* out, std::size_t count) const noexcept;

    // Returns the address of size() bytes in C order: the buffer's own memory
    // when it is C-contiguous, otherwise a copy made on the first call and
    // owned by this view. Throws std::bad_alloc when the copy cannot be made,
    // py::error_already_set when Python refuses it.
    const std::uint8_t* data();

private:
    Py_buffer view_{};
    bool contiguous_ = false;
    std::vector<std::uint8_t> contiguous_copy_;
    const std::uint8_t* data_ = nullptr;
};

}  // namespace tarnelis_module
