// pytarnelis._native: the package's own binding of the codec. Unlike the
// low-level module it encodes and reads files without the interpreter lock,
// decodes straight into the caller's array and enforces the pixel limit before
// allocating. The Python layer (pytarnelis/_codec.py) turns paths, file
// objects and wide integer masks into the calls below.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "buffers.hpp"
#include "tarnelis/decoder.hpp"
#include "tarnelis/encoder.hpp"
#include "files.hpp"
#include "tarnelis/format.hpp"
#include "header_checks.hpp"
#include "tarnelis/label_table.hpp"
#include "tarnelis/limits.hpp"
#include "tarnelis/optimizer.hpp"
#include "tarnelis/payload_extent.hpp"
#include "query_bindings.hpp"

namespace py = pybind11;
using namespace pytarnelis_native;

namespace {

// pytarnelis.TarnelisError and pytarnelis.DecompressionBombError, kept for
// the life of the process (never released, so nothing runs at shutdown).
PyObject* tarnelis_error = nullptr;
PyObject* bomb_error = nullptr;
// pytarnelis.Info, and the interned names of its fields in their order.
PyObject* info_class = nullptr;
constexpr const char* info_fields[] = {"shape", "labels", "symbol_bit_width", "count_bit_width",
                                       "line_count_bit_width", "nbytes"};
PyObject* info_field_names[6] = {};

// Returns the limit `max_pixels` stands for: None is no limit. Throws
// py::type_error or py::value_error for anything but None or an int >= 0.
std::uint64_t pixel_limit(py::handle max_pixels) {
    if (max_pixels.is_none()) return tarnelis::no_pixel_limit;
    if (!PyLong_Check(max_pixels.ptr()) || PyBool_Check(max_pixels.ptr())) {
        throw py::type_error("max_pixels must be an int or None, got " +
                             std::string(Py_TYPE(max_pixels.ptr())->tp_name));
    }
    const unsigned long long limit = PyLong_AsUnsignedLongLong(max_pixels.ptr());
    if (limit == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        if (PyObject_RichCompareBool(max_pixels.ptr(), py::int_(0).ptr(), Py_LT) == 1) {
            throw py::value_error("max_pixels must not be negative");
        }
        return tarnelis::no_pixel_limit;  // beyond 2^64: no mask reaches it
    }
    return limit;
}

// Holds the file system path of a str, bytes or os.PathLike argument, and
// the name to put in an OSError (what os.fspath returns, as open() does).
struct FilePath {
    py::object name;
    py::bytes encoded;

    explicit FilePath(py::handle path) {
        PyObject* name_object = PyOS_FSPath(path.ptr());
        if (name_object == nullptr) throw py::error_already_set();
        name = py::reinterpret_steal<py::object>(name_object);
        PyObject* encoded_object = nullptr;
        if (!PyUnicode_FSConverter(name.ptr(), &encoded_object)) throw py::error_already_set();
        encoded = py::reinterpret_steal<py::bytes>(encoded_object);
    }
    const char* c_str() const { return PyBytes_AS_STRING(encoded.ptr()); }

    // Raises the OSError subclass that matches the error's errno, with errno,
    // the reason and the file name set.
    [[noreturn]] void raise_os_error(const tarnelis_files::FileError& error) const {
        PyObject* args = Py_BuildValue("(isO)", error.error, error.reason(), name.ptr());
        if (args != nullptr) {
            PyErr_SetObject(PyExc_OSError, args);
            Py_DECREF(args);
        }
        throw py::error_already_set();
    }

    // Raises TarnelisError for a failed size or header check, with the file
    // name in front as the low-level module words it.
    [[noreturn]] void raise_check_error(const FileCheckError& error) const {
        py::object shown = name;
        if (PyBytes_Check(name.ptr())) {
            shown = py::reinterpret_steal<py::object>(PyUnicode_DecodeFSDefault(PyBytes_AS_STRING(name.ptr())));
        }
        PyObject* message = PyUnicode_FromFormat("Error while reading file %S: %s", shown.ptr(), error.what());
        if (message == nullptr) throw py::error_already_set();
        PyErr_SetObject(tarnelis_error, message);
        Py_DECREF(message);
        throw py::error_already_set();
    }
};

// Decodes the payload into the output with the lock released. The output
// has been checked to hold exactly the header's height x width bytes. A bool
// output gets value != 0 for every pixel: a NumPy bool is one byte that must
// be 0 or 1, and data holding other values (labels, or a uint8 mask stored
// through a bool view) must not leave bytes there that no comparison expects.
void decode_unlocked(const std::uint8_t* payload, std::uint64_t payload_size, const tarnelis::Header& header,
                     std::uint8_t* pixels, bool booleans) {
    py::gil_scoped_release unlocked;
    tarnelis::decode_mask(payload, payload_size, header, pixels);
    const std::uint64_t count = std::uint64_t{header.mask_height} * header.mask_width;
    if (!booleans || count == 0) return;
    // decode_mask checked that the symbol table fits the payload; only values
    // from it reach the pixels.
    std::uint8_t largest = 0;
    for (std::uint32_t k = 0; k < header.unique_symbols_count; ++k) largest = std::max(largest, payload[k]);
    if (largest <= 1) return;
    for (std::uint64_t i = 0; i < count; ++i) pixels[i] = pixels[i] != 0;
}

// Plans the image without the lock, then writes it without the lock straight
// into a bytes object of its exact size, so the finished image is never
// copied and the extra memory is the plan alone.
// With `optimize`, the optimizing encoder's image, built without the lock
// and copied once into the bytes object.
py::object encode(py::handle mask, bool optimize) {
    if (!PyObject_CheckBuffer(mask.ptr())) return py::none();
    ByteBlock view(mask);
    if (view.ndim() != 2 || !view.one_byte_integers()) return py::none();
    const std::uint8_t* const pixels = view.data();
    const std::vector<std::int64_t> shape{view.extent(0), view.extent(1)};
    if (optimize) {
        std::vector<std::uint8_t> optimized;
        try {
            py::gil_scoped_release unlocked;
            optimized = tarnelis::encode_mask_optimized(pixels, shape);
        } catch (const std::invalid_argument& error) {
            throw py::value_error(error.what());
        }
        return py::bytes(reinterpret_cast<const char*>(optimized.data()), optimized.size());
    }
    tarnelis::EncodingPlan plan;
    try {
        py::gil_scoped_release unlocked;
        plan = tarnelis::plan_mask_encoding(pixels, shape);
    } catch (const std::invalid_argument& error) {
        throw py::value_error(error.what());
    }
    const std::uint64_t size = plan.encoded_size();
    py::bytes image = py::reinterpret_steal<py::bytes>(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
    if (!image) throw py::error_already_set();
    auto* const out = reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(image.ptr()));
    try {
        py::gil_scoped_release unlocked;
        tarnelis::encode_mask_into(pixels, plan, out, size);
    } catch (const std::invalid_argument& error) {
        throw py::value_error(error.what());
    }
    return image;
}

py::object decode(py::handle data, py::handle out, py::handle max_pixels) {
    const std::uint64_t limit = pixel_limit(max_pixels);
    OutputArray output(out);
    ByteBlock view(data);
    const std::uint8_t* const bytes = view.data();
    const tarnelis::Header header = read_header_signature_first(bytes, view.size());
    const std::uint8_t* const payload = bytes + tarnelis::header_size;
    const std::uint64_t payload_size = view.size() - tarnelis::header_size;
    // The row-0 check walks row 0's runs, so its cost grows with the payload:
    // for large payloads other threads run meanwhile.
    if (payload_size >= tarnelis::unlocked_check_payload_size) {
        py::gil_scoped_release unlocked;
        tarnelis::validate_before_decoding(payload, payload_size, header);
    } else {
        tarnelis::validate_before_decoding(payload, payload_size, header);
    }
    tarnelis::check_pixel_limit(header, limit);
    decode_unlocked(payload, payload_size, header, output.prepare(header), output.holds_booleans());
    return output.result();
}

py::object read_path(py::handle path, py::handle out, py::handle max_pixels) {
    const std::uint64_t limit = pixel_limit(max_pixels);
    const FilePath file(path);
    OutputArray output(out);
    FileImage image;
    try {
        py::gil_scoped_release unlocked;
        image = load_file(file.c_str(), limit);
        tarnelis::validate_before_decoding(image.bytes.get() + tarnelis::header_size,
                                           image.size - tarnelis::header_size, image.header);
    } catch (const tarnelis_files::FileError& error) {
        file.raise_os_error(error);
    } catch (const FileCheckError& error) {
        file.raise_check_error(error);
    }
    decode_unlocked(image.bytes.get() + tarnelis::header_size, image.size - tarnelis::header_size,
                    image.header, output.prepare(image.header), output.holds_booleans());
    return output.result();
}

// Returns the whole file at `path` as bytes after its size and header checks,
// read as `read` reads it: without the lock, regular files only, never
// waiting on a pipe or device. For callers that look at the image itself
// (the command line's verify and stats); no pixel is decoded.
py::bytes read_image(py::handle path) {
    const FilePath file(path);
    FileImage image;
    try {
        py::gil_scoped_release unlocked;
        image = load_file(file.c_str(), tarnelis::no_pixel_limit);
    } catch (const tarnelis_files::FileError& error) {
        file.raise_os_error(error);
    } catch (const FileCheckError& error) {
        file.raise_check_error(error);
    }
    return py::bytes(reinterpret_cast<const char*>(image.bytes.get()), static_cast<py::ssize_t>(image.size));
}

// A window of the file at `path`, its values through `labels`: the file is
// read whole (it is the encoded image), the window decoded alone.
py::object read_window(py::handle path, py::handle out, std::uint64_t limit, py::handle crop, py::handle labels) {
    const FilePath file(path);
    FileImage image;
    try {
        py::gil_scoped_release unlocked;
        image = load_file(file.c_str(), tarnelis::no_pixel_limit);
    } catch (const tarnelis_files::FileError& error) {
        file.raise_os_error(error);
    } catch (const FileCheckError& error) {
        file.raise_check_error(error);
    }
    return decode_window_into(image.bytes.get() + tarnelis::header_size, image.size - tarnelis::header_size,
                              image.header, out, limit, crop, labels);
}

// Returns a new pytarnelis.Info for the header and its symbol table of an
// image of `size` bytes. The
// frozen dataclass's fields are set through the generic attribute setter, as
// its own __init__ does, without the cost of a Python-level call.
py::object make_info(const tarnelis::Header& header, const std::uint8_t* labels, std::size_t count,
                     std::uint64_t size) {
    py::tuple label_tuple(count);
    for (std::size_t i = 0; i < count; ++i) label_tuple[i] = py::int_(labels[i]);
    const py::object values[6] = {
        py::make_tuple(header.mask_height, header.mask_width),
        std::move(label_tuple),
        py::int_(header.symbol_bit_width),
        py::int_(header.count_bit_width),
        py::int_(header.line_count_bit_width),
        py::int_(size),
    };
    auto* const type = reinterpret_cast<PyTypeObject*>(info_class);
    const py::tuple no_arguments;
    py::object info = py::reinterpret_steal<py::object>(PyBaseObject_Type.tp_new(type, no_arguments.ptr(), nullptr));
    if (!info) throw py::error_already_set();
    for (int i = 0; i < 6; ++i) {
        if (PyObject_GenericSetAttr(info.ptr(), info_field_names[i], values[i].ptr()) != 0) {
            throw py::error_already_set();
        }
    }
    return info;
}

py::object info_buffer(py::handle data) {
    ByteBlock view(data);
    const std::uint8_t* const bytes = view.data();
    const tarnelis::Header header = read_header_signature_first(bytes, view.size());
    tarnelis::validate_payload_size(header, view.size() - tarnelis::header_size);
    return make_info(header, bytes + tarnelis::header_size, header.unique_symbols_count, view.size());
}

py::object info(py::handle path) {
    const FilePath file(path);
    FileSummary summary;
    try {
        py::gil_scoped_release unlocked;
        summary = summarise_file(file.c_str());
    } catch (const tarnelis_files::FileError& error) {
        file.raise_os_error(error);
    } catch (const FileCheckError& error) {
        file.raise_check_error(error);
    }
    return make_info(summary.header, reinterpret_cast<const std::uint8_t*>(summary.labels.data()),
                     summary.labels.size(), summary.size);
}

// Returns how many payload bits the symbol table and the row records of the
// image `data` take (where the zero fill starts).
std::uint64_t payload_bits_used(py::handle data) {
    ByteBlock view(data);
    const std::uint8_t* const bytes = view.data();
    const tarnelis::Header header = read_header_signature_first(bytes, view.size());
    const std::uint64_t payload_size = view.size() - tarnelis::header_size;
    if (payload_size >= tarnelis::unlocked_check_payload_size) {
        py::gil_scoped_release unlocked;
        return tarnelis::payload_bits_used(bytes + tarnelis::header_size, payload_size, header);
    }
    return tarnelis::payload_bits_used(bytes + tarnelis::header_size, payload_size, header);
}

// Fills `out` (a writable C-contiguous buffer of pixels x item_size bytes)
// with the table entries the index planes select, without the lock. Returns
// False at the first index outside the table. The caller has checked the
// sizes; they are checked again here before anything is read.
bool expand_labels(py::handle table, std::uint64_t count, unsigned item_size, py::sequence planes, py::handle out) {
    ByteBlock table_view(table);
    std::vector<std::unique_ptr<ByteBlock>> plane_views;
    std::vector<const std::uint8_t*> plane_data;
    for (py::handle plane : planes) {
        plane_views.push_back(std::make_unique<ByteBlock>(plane));
        plane_data.push_back(plane_views.back()->data());
    }
    Py_buffer target{};
    if (PyObject_GetBuffer(out.ptr(), &target, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) != 0) throw py::error_already_set();
    const std::unique_ptr<Py_buffer, void (*)(Py_buffer*)> release(&target, PyBuffer_Release);
    const std::uint64_t pixels = item_size == 0 ? 0 : static_cast<std::uint64_t>(target.len) / item_size;
    const std::uint8_t* const table_data = table_view.data();
    if ((item_size != 2 && item_size != 4 && item_size != 8) || plane_data.empty() || plane_data.size() > 4 ||
        static_cast<std::uint64_t>(target.len) != pixels * item_size || table_view.size() != count * item_size) {
        throw py::value_error("label table, index planes and output do not fit one another");
    }
    for (const auto& view : plane_views) {
        if (view->size() != pixels) throw py::value_error("an index plane does not have one byte per pixel");
    }
    py::gil_scoped_release unlocked;
    return tarnelis::expand_label_indices(table_data, count, item_size, plane_data.data(),
                                          static_cast<unsigned>(plane_data.size()), pixels,
                                          static_cast<std::uint8_t*>(target.buf));
}

}  // namespace

PYBIND11_MODULE(_native, m) {
    m.doc() = "Native helper of pytarnelis: the codec without the interpreter lock. Use pytarnelis instead.";

    py::module_ errors = py::module_::import("pytarnelis._errors");
    tarnelis_error = py::object(errors.attr("TarnelisError")).release().ptr();
    bomb_error = py::object(errors.attr("DecompressionBombError")).release().ptr();
    info_class = py::object(py::module_::import("pytarnelis._info").attr("Info")).release().ptr();
    for (int i = 0; i < 6; ++i) {
        info_field_names[i] = PyUnicode_InternFromString(info_fields[i]);
        if (info_field_names[i] == nullptr) throw py::error_already_set();
    }

    // Only this module's functions: the low-level module keeps its ValueError.
    py::register_local_exception_translator([](std::exception_ptr pending) {
        try {
            if (pending) std::rethrow_exception(pending);
        } catch (const tarnelis::CodecError& error) {
            PyErr_SetString(error.kind() == tarnelis::ErrorKind::limit ? bomb_error : tarnelis_error, error.what());
        } catch (const std::invalid_argument& error) {
            PyErr_SetString(tarnelis_error, error.what());
        }
    });

    m.def("encode", &encode, py::arg("mask"), py::arg("optimize") = false,
          "Return the encoded image of a 2-D mask of one-byte integers, or None for any other object;\n"
          "with optimize, the smallest image the optimizing encoder finds.");
    m.def("decode", &decode, py::arg("data"), py::arg("out"), py::arg("max_pixels"),
          "Decode bytes-like data into out (or a new uint8 array) and return the array.");
    m.def("read", &read_path, py::arg("path"), py::arg("out"), py::arg("max_pixels"),
          "Decode the file at path into out (or a new uint8 array) and return the array.");
    m.def("read_image", &read_image, py::arg("path"),
          "Return the whole tarnelis file at path as bytes, after its size and header checks.");
    m.def("read_window", &read_window, py::arg("path"), py::arg("out"), py::arg("limit"), py::arg("crop"),
          py::arg("labels"), "Decode a window of the file at path, its values through a 256-byte map.");
    add_queries(m);
    m.def("info", &info, py::arg("path"), "Return the pytarnelis.Info of the file at path.");
    m.def("payload_bits_used", &payload_bits_used, py::arg("data"),
          "Return how many payload bits the symbol table and the row records of an image take.");
    m.def("expand_labels", &expand_labels, py::arg("table"), py::arg("count"), py::arg("item_size"),
          py::arg("planes"), py::arg("out"),
          "Fill out with the label-table entries that the index planes select; False for an index outside it.");
    m.def("info_buffer", &info_buffer, py::arg("data"), "Return the pytarnelis.Info of bytes-like data.");
}
