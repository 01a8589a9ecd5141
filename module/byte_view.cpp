#include "byte_view.hpp"

#include <cstring>

namespace tarnelis_module {

ByteView::ByteView(const py::handle& object) {
    if (PyObject_GetBuffer(object.ptr(), &view_, PyBUF_RECORDS_RO) != 0) {
        throw py::error_already_set();
    }
    contiguous_ = PyBuffer_IsContiguous(&view_, 'C') != 0;
    if (contiguous_) data_ = static_cast<const std::uint8_t*>(view_.buf);
}

ByteView::~ByteView() { PyBuffer_Release(&view_); }

std::vector<std::int64_t> ByteView::shape() const {
    std::vector<std::int64_t> extents;
    extents.reserve(static_cast<std::size_t>(view_.ndim));
    for (int i = 0; i < view_.ndim; ++i) extents.push_back(view_.shape[i]);
    return extents;
}

void ByteView::copy_prefix(std::uint8_t* out, std::size_t count) const noexcept {
    if (count == 0) return;
    const auto* const base = static_cast<const std::uint8_t*>(view_.buf);
    if (contiguous_) {
        std::memcpy(out, base, count);
        return;
    }
    // Byte i is byte i mod itemsize of element i div itemsize; the element's
    // C-order index is split into one index per dimension, last fastest.
    // A buffer that is not C-contiguous has at least one dimension, and the
    // request asked for its strides.
    const std::size_t item = static_cast<std::size_t>(view_.itemsize);
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t element = i / item;
        const std::uint8_t* address = base + i % item;
        for (int d = view_.ndim - 1; d >= 0; --d) {
            const auto extent = static_cast<std::size_t>(view_.shape[d]);
            address += static_cast<Py_ssize_t>(element % extent) * view_.strides[d];
            element /= extent;
        }
        out[i] = *address;
    }
}

const std::uint8_t* ByteView::data() {
    if (data_ != nullptr || view_.len == 0) return data_;
    contiguous_copy_.resize(static_cast<std::size_t>(view_.len));
    if (PyBuffer_ToContiguous(contiguous_copy_.data(), &view_, view_.len, 'C') != 0) {
        throw py::error_already_set();
    }
    data_ = contiguous_copy_.data();
    return data_;
}

}  // namespace tarnelis_module
