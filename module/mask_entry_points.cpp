#include "mask_entry_points.hpp"

#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

#include "byte_view.hpp"
#include "tarnelis/decoder.hpp"
#include "tarnelis/encoder.hpp"
#include "file_io.hpp"
#include "tarnelis/format.hpp"
#include "header_inspection.hpp"

namespace tarnelis_module {

namespace {

// Refuses, before a buffer that is not C-contiguous is copied, every mask
// the encoder would refuse for its number of dimensions or its shape, and
// masks of elements wider than one byte; the messages are the encoder's.
void check_mask_view(const ByteView& view, const std::vector<std::int64_t>& shape) {
    if (shape.size() != 2) throw std::invalid_argument("Mask must be 2D");
    if (view.item_size() != 1) {
        throw std::invalid_argument("Mask elements must be 1 byte wide (uint8, int8 or bool), got " +
                                    std::to_string(view.item_size()) + "-byte elements.");
    }
    // Extents of a buffer are never negative.
    if (static_cast<std::uint64_t>(shape[0]) > tarnelis::max_mask_height ||
        static_cast<std::uint64_t>(shape[1]) > tarnelis::max_mask_width) {
        throw std::invalid_argument(
            "Mask of " + std::to_string(shape[0]) + " x " + std::to_string(shape[1]) +
            " pixels exceeds the tarnelis limits (fewer than 2^32 rows and 2^31 columns).");
    }
}

// Plans the encoding of the mask a buffer shows. Masks that are not
// C-contiguous are read through a C-ordered copy (the view's, made only after
// the checks), so the pixels follow the array's logical order.
tarnelis::EncodingPlan plan_buffer_encoding(ByteView& view) {
    const std::vector<std::int64_t> shape = view.shape();
    check_mask_view(view, shape);
    return tarnelis::plan_mask_encoding(view.data(), shape);
}

// Checks row 0, allocates the result array with the interpreter lock held,
// then decodes into its memory with the lock released. The caller has run
// validate_payload_size. A pixel count that no array can hold is refused as
// a failed allocation (MemoryError), like one that the system cannot serve.
MaskArray decode_into_array(const std::uint8_t* payload, std::uint64_t payload_size,
                            const tarnelis::Header& header) {
    // The row-0 check walks row 0's runs: its cost grows with the payload,
    // so for large payloads other threads run meanwhile.
    if (payload_size >= tarnelis::unlocked_check_payload_size) {
        py::gil_scoped_release unlocked;
        tarnelis::validate_before_decoding(payload, payload_size, header);
    } else {
        tarnelis::validate_before_decoding(payload, payload_size, header);
    }
    const std::uint64_t pixel_count = static_cast<std::uint64_t>(header.mask_height) * header.mask_width;
    if (pixel_count > static_cast<std::uint64_t>(PY_SSIZE_T_MAX)) throw std::bad_alloc();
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

// The first pass over the pixels gives the image's exact size; the second
// writes the image straight into its final home, so no finished image is
// ever copied.
void write_mask_to_file(const FileName& filename, py::buffer mask) {
    ByteView view(mask);
    const tarnelis::EncodingPlan plan = plan_buffer_encoding(view);
    const auto size = static_cast<std::size_t>(plan.encoded_size());
    const std::unique_ptr<std::uint8_t[]> image(new std::uint8_t[size]);
    tarnelis::encode_mask_into(view.data(), plan, image.get(), size);
    write_file(filename, image.get(), size);
}

py::bytes write_mask_to_bytes(py::buffer mask) {
    ByteView view(mask);
    const tarnelis::EncodingPlan plan = plan_buffer_encoding(view);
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

MaskArray read_mask_from_file(const FileName& filename) {
    std::unique_ptr<InputFile> file;
    std::uint64_t size = 0;
    tarnelis::Header header;
    try {
        file = std::make_unique<InputFile>(filename.path);
        size = file->size();
        tarnelis::validate_buffer_size(size);
        std::uint8_t bytes[tarnelis::header_size];
        file->read_at(0, bytes, sizeof bytes);
        header = tarnelis::header_from_bytes(bytes);
        tarnelis::validate_header(header);
    } catch (std::invalid_argument& error) {
        throw_reading_error(filename, error);
    }
    // Only a payload that can hold what the header claims is read.
    const std::uint64_t payload_size = size - tarnelis::header_size;
    tarnelis::validate_payload_size(header, payload_size);
    if (payload_size > static_cast<std::uint64_t>(PY_SSIZE_T_MAX)) throw std::bad_alloc();
    std::unique_ptr<std::uint8_t[]> payload(new std::uint8_t[static_cast<std::size_t>(payload_size)]);
    try {
        file->read_at(tarnelis::header_size, payload.get(), payload_size);
    } catch (std::invalid_argument& error) {
        throw_reading_error(filename, error);
    }
    file.reset();
    return decode_into_array(payload.get(), payload_size, header);
}

MaskArray read_mask_from_buffer(const py::buffer& buffer) {
    ByteView view(buffer);
    const tarnelis::Header header = read_checked_header(view);
    const std::uint64_t payload_size = view.size() - tarnelis::header_size;
    // Checked before a buffer that is not C-contiguous is copied.
    tarnelis::validate_payload_size(header, payload_size);
    return decode_into_array(view.data() + tarnelis::header_size, payload_size, header);
}

}  // namespace tarnelis_module
