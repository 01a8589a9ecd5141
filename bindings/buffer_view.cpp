#include "buffer_view.hpp"

#include <cstring>

namespace tarnelis_bindings {

bool is_one_byte_integer_format(const char* format) noexcept {
    if (format == nullptr) return true;  // plain bytes
    if (*format == '@' || *format == '=' || *format == '<' || *format == '>' || *format == '!') ++format;
    return format[0] != '\0' && format[1] == '\0' && std::strchr("Bb?c", format[0]) != nullptr;
}

BufferView::BufferView(py::handle object) {
    if (PyObject_GetBuffer(object.ptr(), &view_, PyBUF_RECORDS_RO) != 0) throw py::error_already_set();
    if (PyBuffer_IsContiguous(&view_, 'C')) data_ = static_cast<const std::uint8_t*>(view_.buf);
}

BufferView::~BufferView() { PyBuffer_Release(&view_); }

std::vector<std::int64_t> BufferView::shape() const {
    std::vector<std::int64_t> extents;
    extents.reserve(static_cast<std::size_t>(view_.ndim));
    for (int i = 0; i < view_.ndim; ++i) extents.push_back(view_.shape[i]);
    return extents;
}

bool BufferView::one_byte_integers() const noexcept {
    return view_.itemsize == 1 && is_one_byte_integer_format(view_.format);
}

void BufferView::copy_prefix(std::uint8_t* out, std::size_t count) const noexcept {
    if (count == 0) return;
    const auto* const base = static_cast<const std::uint8_t*>(view_.buf);
    if (data_ != nullptr) {
        std::memcpy(out, data_, count);
        return;
    }
    // Byte i is byte i mod itemsize of element i div itemsize; the element's
    // C-order index is split into one index per dimension, last fastest.
    // A buffer that is not C-contiguous has at least one dimension, and the
    // request asked for its strides.
    const auto item = static_cast<std::size_t>(view_.itemsize);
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

const std::uint8_t* BufferView::data() {
    if (data_ != nullptr || view_.len == 0) return data_;
    copy_.reset(new std::uint8_t[static_cast<std::size_t>(view_.len)]);
    if (PyBuffer_ToContiguous(copy_.get(), &view_, view_.len, 'C') != 0) throw py::error_already_set();
    data_ = copy_.get();
    return data_;
}

}  // namespace tarnelis_bindings
