// A read-only view of a Python buffer as one C-ordered block of bytes, for
// both modules.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace tarnelis_bindings {

namespace py = pybind11;

// Holds the caller's buffer from construction to destruction, so its memory
// can neither move nor be freed while the lock is released. Its bytes are
// taken in C order (the order tobytes() gives), whatever the layout: size(),
// shape() and copy_prefix() never copy the buffer, so callers check what they
// can before data() copies a buffer that is not C-contiguous (reversed,
// strided, Fortran-ordered, broadcast).
class BufferView {
public:
    // Requests the buffer with shape, strides and format, without write
    // access. Throws py::error_already_set when the object refuses. Needs the
    // interpreter lock.
    explicit BufferView(py::handle object);
    ~BufferView();
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;

    // Length in bytes (element count times element size).
    std::uint64_t size() const noexcept { return static_cast<std::uint64_t>(view_.len); }
    int ndim() const noexcept { return view_.ndim; }
    std::int64_t item_size() const noexcept { return view_.itemsize; }
    std::int64_t extent(int axis) const noexcept { return view_.shape[axis]; }
    // The extents, one per dimension.
    std::vector<std::int64_t> shape() const;
    // True when the elements are one-byte integers or booleans ('B', 'b', '?' or 'c').
    bool one_byte_integers() const noexcept;

    // Copies the first `count` bytes in C order to out[0..count); `count` must
    // not exceed size(). Reads only those bytes of the buffer, whatever its
    // layout; throws nothing.
    void copy_prefix(std::uint8_t* out, std::size_t count) const noexcept;

    // Returns the address of size() bytes in C order: the buffer's own memory
    // when it is C-contiguous, otherwise a copy made on the first call and
    // owned by this view. Throws std::bad_alloc or py::error_already_set when
    // the copy cannot be made. Needs the interpreter lock on its first call.
    const std::uint8_t* data();

private:
    Py_buffer view_{};
    std::unique_ptr<std::uint8_t[]> copy_;
    const std::uint8_t* data_ = nullptr;
};

// Whether a struct-module format string names one-byte integers or booleans.
bool is_one_byte_integer_format(const char* format) noexcept;

}  // namespace tarnelis_bindings
