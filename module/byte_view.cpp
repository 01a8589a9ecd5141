#include "byte_view.hpp"

namespace tarnelis_module {

ByteView::ByteView(const py::handle& object) {
    if (PyObject_GetBuffer(object.ptr(), &view_, PyBUF_RECORDS_RO) != 0) {
        throw py::error_already_set();
    }
    if (PyBuffer_IsContiguous(&view_, 'C')) {
        data_ = static_cast<const std::uint8_t*>(view_.buf);
        return;
    }
    try {
        contiguous_copy_.resize(static_cast<std::size_t>(view_.len));
    } catch (...) {
        PyBuffer_Release(&view_);
        throw;
    }
    if (PyBuffer_ToContiguous(contiguous_copy_.data(), &view_, view_.len, 'C') != 0) {
        PyBuffer_Release(&view_);
        throw py::error_already_set();
    }
    data_ = contiguous_copy_.data();
}

ByteView::~ByteView() { PyBuffer_Release(&view_); }

std::vector<std::int64_t> ByteView::shape() const {
    std::vector<std::int64_t> extents;
    extents.reserve(static_cast<std::size_t>(view_.ndim));
    for (int i = 0; i < view_.ndim; ++i) extents.push_back(view_.shape[i]);
    return extents;
}

}  // namespace tarnelis_module
