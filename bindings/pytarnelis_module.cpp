// The low-level module _pytarnelis: six functions and the Header class, with
// the format's order of checks, ValueError for every failed check, the
// file-name prefix on the checks of a named file, and dict results. Its
// front-ends are below; they share the buffer view, file names and image
// checks with the package's native module.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "buffer_view.hpp"
#include "file_path.hpp"
#include "file_writer.hpp"
#include "images.hpp"
#include "regular_file.hpp"
#include "tarnelis/decoder.hpp"
#include "tarnelis/encoder.hpp"
#include "tarnelis/errors.hpp"
#include "tarnelis/format.hpp"

namespace py = pybind11;

namespace tarnelis_bindings {

namespace {

using MaskArray = py::array_t<std::uint8_t, py::array::forcecast>;

// Throws, in place of a failed check or system call while reading the named
// file, the ValueError "Error while reading file <name>: <reason>". Names that
// are valid UTF-8 go through add_filename_to_error; others are built as
// Python text, so the message keeps the name exactly as passed.
[[noreturn]] void throw_reading_error(const FilePath& name, std::invalid_argument& error) {
    Py_ssize_t length = 0;
    if (const char* utf8 = PyUnicode_AsUTF8AndSize(name.name.ptr(), &length)) {
        throw add_filename_to_error(std::string(utf8, static_cast<std::size_t>(length)), error);
    }
    PyErr_Clear();  // lone surrogates (bytes that are not UTF-8) have no UTF-8 form
    name.raise_reading_error(PyExc_ValueError, error.what());
}

// An open regular file for reading whose failures are std::invalid_argument
// carrying the system's reason, or what the file is when it is not a regular
// file, as the front-ends report them after the file name.
class InputFile {
public:
    explicit InputFile(const std::string& path) try : file_(path.c_str()) {
    } catch (const tarnelis_files::FileError& error) {
        throw std::invalid_argument(error.reason());
    }

    std::uint64_t size() const {
        try {
            return file_.size();
        } catch (const tarnelis_files::FileError& error) {
            throw std::invalid_argument(error.reason());
        }
    }

    void read_at(std::uint64_t offset, std::uint8_t* out, std::uint64_t count) const {
        try {
            file_.read_at(offset, out, count);
        } catch (const tarnelis_files::FileError& error) {
            throw std::invalid_argument(error.reason());
        } catch (const tarnelis_files::FileEndedEarly&) {
            throw std::invalid_argument(file_ended_early);
        }
    }

private:
    tarnelis_files::RegularFile file_;
};

py::dict header_to_dict(const tarnelis::Header& header) {
    py::dict result;
    result["symbol_bit_width"] = py::int_(header.symbol_bit_width);
    result["count_bit_width"] = py::int_(header.count_bit_width);
    result["unique_symbols_count"] = py::int_(header.unique_symbols_count);
    result["line_count_bit_width"] = py::int_(header.line_count_bit_width);
    result["shape"] = py::make_tuple(header.mask_height, header.mask_width);
    return result;
}

// The header of the bytes a view shows, after the size check and the header
// check in the format's order. Reads the first 20 bytes only, and only once
// the size check has passed.
tarnelis::Header read_checked_header(const BufferView& view) {
    tarnelis::validate_buffer_size(view.size());
    std::uint8_t bytes[tarnelis::header_size];
    view.copy_prefix(bytes, sizeof bytes);
    return tarnelis::read_checked_header(bytes, view.size());
}

py::dict read_header_from_file(const FilePath& filename) {
    tarnelis::Header header;
    try {
        const InputFile file(filename.path);
        const std::uint64_t size = file.size();
        tarnelis::validate_buffer_size(size);
        std::uint8_t bytes[tarnelis::header_size];
        file.read_at(0, bytes, sizeof bytes);
        header = tarnelis::read_checked_header(bytes, size);
    } catch (std::invalid_argument& error) {
        throw_reading_error(filename, error);
    }
    return header_to_dict(header);
}

py::dict read_header_from_buffer(const py::buffer& buffer) {
    const BufferView view(buffer);
    return header_to_dict(read_checked_header(view));
}

// Refuses, before a buffer that is not C-contiguous is copied, every mask
// the encoder would refuse for its shape, and masks of elements wider than
// one byte; the messages are the encoder's.
void check_mask_view(const BufferView& view, const std::vector<std::int64_t>& shape) {
    if (shape.size() != 2) tarnelis::fail(tarnelis::Error::mask_not_2d);
    if (view.item_size() != 1) {
        throw std::invalid_argument("Mask elements must be 1 byte wide (uint8, int8 or bool), got " +
                                    std::to_string(view.item_size()) + "-byte elements.");
    }
    tarnelis::check_mask_shape(shape);
}

// Plans the encoding of the mask a buffer shows. Masks that are not
// C-contiguous are read through a C-ordered copy (the view's, made only after
// the checks), so the pixels follow the array's logical order.
tarnelis::EncodingPlan plan_buffer_encoding(BufferView& view) {
    const std::vector<std::int64_t> shape = view.shape();
    check_mask_view(view, shape);
    return tarnelis::plan_mask_encoding(view.data(), shape);
}

// Checks row 0, allocates the result array with the interpreter lock held,
// then decodes into its memory with the lock released. The caller has run
// validate_payload_size. A pixel count that no array can hold is refused as
// a failed allocation (MemoryError), like one that the system cannot serve.
MaskArray decode_into_array(const std::uint8_t* payload, std::uint64_t payload_size, const tarnelis::Header& header) {
    check_before_decoding(payload, payload_size, header);
    const std::uint64_t pixel_count = static_cast<std::uint64_t>(header.mask_height) * header.mask_width;
    if (pixel_count > static_cast<std::uint64_t>(PY_SSIZE_T_MAX)) throw std::bad_alloc();
    MaskArray result({static_cast<py::ssize_t>(header.mask_height), static_cast<py::ssize_t>(header.mask_width)});
    std::uint8_t* const output = result.mutable_data();
    {
        py::gil_scoped_release unlocked;
        tarnelis::decode_mask(payload, payload_size, header, output);
    }
    return result;
}

// The first pass over the pixels gives the image's exact size; the second
// writes the image straight into its final home, so no finished image is
// ever copied.
void write_mask_to_file(const FilePath& filename, py::buffer mask) {
    BufferView view(mask);
    const tarnelis::EncodingPlan plan = plan_buffer_encoding(view);
    const auto size = static_cast<std::size_t>(plan.encoded_size());
    const std::unique_ptr<std::uint8_t[]> image(new std::uint8_t[size]);
    tarnelis::encode_mask_into(view.data(), plan, image.get(), size);
    try {
        tarnelis_files::write_whole_file(filename.c_str(), image.get(), size);
    } catch (const tarnelis_files::FileError& error) {
        filename.raise_os_error(error);
    }
}

py::bytes write_mask_to_bytes(py::buffer mask) {
    BufferView view(mask);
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

MaskArray read_mask_from_file(const FilePath& filename) {
    std::unique_ptr<InputFile> file;
    std::uint64_t size = 0;
    tarnelis::Header header;
    try {
        file = std::make_unique<InputFile>(filename.path);
        size = file->size();
        tarnelis::validate_buffer_size(size);
        std::uint8_t bytes[tarnelis::header_size];
        file->read_at(0, bytes, sizeof bytes);
        header = tarnelis::read_checked_header(bytes, size);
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
    BufferView view(buffer);
    const tarnelis::Header header = read_checked_header(view);
    const std::uint64_t payload_size = view.size() - tarnelis::header_size;
    // Checked before a buffer that is not C-contiguous is copied.
    tarnelis::validate_payload_size(header, payload_size);
    return decode_into_array(view.data() + tarnelis::header_size, payload_size, header);
}

}  // namespace

}  // namespace tarnelis_bindings

using namespace tarnelis_bindings;

PYBIND11_MODULE(_pytarnelis, m) {
    m.doc() = "Tarnelis module";

    m.def("write", &write_mask_to_file, "Write mask to file", py::arg("filename"), py::arg("mask"));
    m.def("encode", &write_mask_to_bytes, "Encodes mask into bytes object", py::arg("mask"));
    m.def("read", &read_mask_from_file, "Read mask from file", py::arg("filename"), py::return_value_policy::move);
    m.def("decode", &read_mask_from_buffer, "Decodes mask from buffer", py::arg("buffer"),
          py::return_value_policy::move);
    m.def("info", &read_header_from_file, "Read mask header from file", py::arg("filename"));
    m.def("info_buffer", &read_header_from_buffer, "Read mask header from buffer", py::arg("buffer"));

    py::class_<tarnelis::Header>(m, "Header")
        .def_readonly("symbol_bit_width", &tarnelis::Header::symbol_bit_width)
        .def_readonly("count_bit_width", &tarnelis::Header::count_bit_width)
        .def_readonly("unique_symbols_count", &tarnelis::Header::unique_symbols_count)
        .def_readonly("line_count_bit_width", &tarnelis::Header::line_count_bit_width)
        .def_readonly("mask_height", &tarnelis::Header::mask_height)
        .def_readonly("mask_width", &tarnelis::Header::mask_width);
}
