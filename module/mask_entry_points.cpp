#include "mask_entry_points.hpp"

#include <memory>
#include <stdexcept>
#include <vector>

#include "byte_view.hpp"
#include "decoder.hpp"
#include "encoder.hpp"
#include "file_io.hpp"
#include "format.hpp"
#include "header_inspection.hpp"

namespace tarnelis_module {

namespace {

// The shape of the mask a buffer shows, after the check of its element size.
std::vector<std::int64_t> mask_shape(const ByteView& view) {
    std::vector<std::int64_t> shape = view.shape();
    if (shape.size() == 2 && view.item_size() != 1) {
        throw std::invalid_argument("Mask elements must be 1 byte wide (uint8, int8 or bool), got " +
                                    std::to_string(view.item_size()) + "-byte elements.");
    }
    return shape;
}

// Allocates the result array with the interpreter lock held, then decodes
// into its memory with the lock released.
MaskArray decode_into_array(const std::uint8_t* payload, std::uint64_t payload_size,
                            const tarnelis::Header& header) {
    tarnelis::validate_before_decoding(payload, payload_size, header);
    MaskArray result({static_cast<py::ssize_t>(header.mask_height),
                      static_cast<py::ssize_t>(header.mask_width)});
    std::uint8_t* const output = result.mutable_data();
    {
        py::gil_scoped_release unlocked;
        tarnelis::decode_mask(payload, payload_size, header, output);
    }
    return result;
}

}  // namespace

// Masks that are not C-contiguous are read through a C-ordered copy (the
// view's), so the pixels follow the array's logical order. The first pass
// over the pixels gives the image's exact size; the second writes the image
// straight into its final home, so no finished image is ever copied.
void write_mask_to_file(const std::string& filename, py::buffer mask) {
    const ByteView view(mask);
    const tarnelis::EncodingPlan plan = tarnelis::plan_mask_encoding(view.data(), mask_shape(view));
    const auto size = static_cast<std::size_t>(plan.encoded_size());
    const std::unique_ptr<std::uint8_t[]> image(new std::uint8_t[size]);
    tarnelis::encode_mask_into(view.data(), plan, image.get(), size);
    write_file(filename, image.get(), size);
}

py::bytes write_mask_to_bytes(py::buffer mask) {
    const ByteView view(mask);
    const tarnelis::EncodingPlan plan = tarnelis::plan_mask_encoding(view.data(), mask_shape(view));
    PyObject* bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(plan.encoded_size()));
    if (bytes == nullptr) {
        PyErr_Clear();
        throw std::runtime_error("Could not allocate bytes object!");
    }
    // Owned from here on, so a failure below releases it.
    py::bytes result = py::reinterpret_steal<py::bytes>(bytes);
    tarnelis::encode_mask_into(view.data(), plan, reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(bytes)),
                               plan.encoded_size());
    return result;
}

MaskArray read_mask_from_file(const std::string& filename) {
    std::vector<std::uint8_t> image;
    tarnelis::Header header;
    try {
        const InputFile file(filename);
        const std::uint64_t size = file.size();
        tarnelis::validate_buffer_size(size);
        image.resize(static_cast<std::size_t>(size));
        file.read_prefix(image.data(), size);
        header = tarnelis::header_from_bytes(image.data());
        tarnelis::validate_header(header);
    } catch (std::invalid_argument& error) {
        throw add_filename_to_error(filename, error);
    }
    return decode_into_array(image.data() + tarnelis::header_size, image.size() - tarnelis::header_size,
                             header);
}

MaskArray read_mask_from_buffer(const py::buffer& buffer) {
    const ByteView view(buffer);
    const tarnelis::Header header = tarnelis::read_checked_header(view.data(), view.size());
    return decode_into_array(view.data() + tarnelis::header_size, view.size() - tarnelis::header_size,
                             header);
}

}  // namespace tarnelis_module
