// pytarnelis._native: the package's binding of the codec. Unlike the
// low-level module it encodes masks as users have them (any integer dtype
// within 0..255, booleans as 0 and 1), reads files without the interpreter
// lock, decodes straight into the caller's array, enforces the pixel limit
// before allocating, and raises the package's exceptions. pytarnelis/_codec.py
// and its neighbours call it; they hold no rule of their own.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "buffer_view.hpp"
#include "file_path.hpp"
#include "images.hpp"
#include "native_module.hpp"
#include "output_array.hpp"
#include "tarnelis/decoder.hpp"
#include "tarnelis/encoder.hpp"
#include "tarnelis/format.hpp"
#include "tarnelis/label_table.hpp"
#include "tarnelis/limits.hpp"
#include "tarnelis/optimizer.hpp"
#include "tarnelis/payload_extent.hpp"

namespace py = pybind11;

namespace tarnelis_bindings {

namespace {

// pytarnelis.TarnelisError and pytarnelis.DecompressionBombError, kept for
// the life of the process (never released, so nothing runs at shutdown).
PyObject* tarnelis_error = nullptr;
PyObject* bomb_error = nullptr;
// pytarnelis.Info, and the interned names of its fields in their order.
PyObject* info_class = nullptr;
constexpr const char* info_fields[] = {"shape", "labels", "symbol_bit_width", "count_bit_width", "line_count_bit_width",
                                       "nbytes"};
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

// ---- Encoding masks as users have them ----

std::string shape_repr(const py::array& array) {
    std::string text = "(";
    for (py::ssize_t i = 0; i < array.ndim(); ++i) {
        if (i > 0) text += ", ";
        text += std::to_string(array.shape(i));
    }
    return text + (array.ndim() == 1 ? ",)" : ")");
}

std::string dtype_name(const py::array& array) { return py::str(array.dtype()).cast<std::string>(); }

// The one-byte C-ordered array `mask` is stored as, or a ValueError that says
// why it cannot be and what to do: integer arrays wider than one byte are
// converted when every value lies in 0..255; anything else is refused.
py::array as_byte_mask(py::handle mask) {
    py::array array = py::array::ensure(mask);
    if (!array) throw py::error_already_set();
    if (array.ndim() != 2) throw py::value_error("Mask must be 2D, got an array of shape " + shape_repr(array) + ".");
    const char kind = array.dtype().kind();
    const bool integers = kind == 'u' || kind == 'i';
    if (kind == 'b' || (integers && array.itemsize() == 1)) {
        return py::array::ensure(array, py::array::c_style);
    }
    if (!integers) {
        throw py::value_error("Cannot encode a mask of dtype " + dtype_name(array) +
                              ": masks hold integers 0..255 (uint8, int8, bool, or any integer dtype whose values "
                              "lie in 0..255). Convert label values explicitly, e.g. mask.round().astype(np.uint8) "
                              "after checking they lie in 0..255.");
    }
    const py::dtype bytes = py::dtype::of<std::uint8_t>();
    if (array.size() == 0) return py::array::ensure(array.attr("astype")(bytes), py::array::c_style);
    const py::object low = array.attr("min")(), high = array.attr("max")();
    if (PyObject_RichCompareBool(low.ptr(), py::int_(0).ptr(), Py_LT) == 1) {
        throw py::value_error("Cannot encode a mask of dtype " + dtype_name(array) + " with minimum " +
                              py::str(low).cast<std::string>() +
                              ": masks hold values 0..255. Shift or relabel the values into 0..255 first (for int8 "
                              "data, pass the int8 array itself, whose bytes are stored as they are).");
    }
    if (PyObject_RichCompareBool(high.ptr(), py::int_(255).ptr(), Py_GT) == 1) {
        throw py::value_error(
            "Cannot encode a mask of dtype " + dtype_name(array) + " with maximum " +
            py::str(high).cast<std::string>() +
            ": masks hold values 0..255, and mask.astype(np.uint8) would silently merge labels above 255. Relabel to "
            "at most 256 distinct values (skimage.segmentation.relabel_sequential) if there are that few, or store "
            "the label map with the chunked-store codec pytarnelis.zarr.TarnelisCodec (zarr), which takes labels of "
            "any integer width.");
    }
    // The cast keeps the layout (a transposing cast is several times slower);
    // the one-byte result is then put in C order, at an eighth of the traffic.
    return py::array::ensure(array.attr("astype")(bytes), py::array::c_style);
}

// Encodes a 2-D mask: `mask` is anything numpy.asarray takes. A bool mask is
// stored as value != 0 even when it is a view of other bytes
// (uint8_mask.view(bool)), so booleans are 0 or 1 in every image. Plans the
// image without the lock, then writes it without the lock straight into a
// bytes object of its exact size; with `optimize`, the optimizing encoder's
// image, built without the lock and copied once.
py::bytes encode(py::handle mask, bool optimize) {
    py::array array = as_byte_mask(mask);
    const bool booleans = array.dtype().kind() == 'b';
    const std::vector<std::int64_t> shape{array.shape(0), array.shape(1)};
    const auto count = static_cast<std::size_t>(array.size());
    const auto* pixels = static_cast<const std::uint8_t*>(array.data());
    std::unique_ptr<std::uint8_t[]> normalized;
    std::vector<std::uint8_t> optimized;
    tarnelis::EncodingPlan plan;
    {
        py::gil_scoped_release unlocked;
        if (booleans && std::any_of(pixels, pixels + count, [](std::uint8_t b) { return b > 1; })) {
            normalized.reset(new std::uint8_t[count]);
            for (std::size_t i = 0; i < count; ++i) normalized[i] = pixels[i] != 0;
            pixels = normalized.get();
        }
        if (optimize) {
            optimized = tarnelis::encode_mask_optimized(pixels, shape);
        } else {
            plan = tarnelis::plan_mask_encoding(pixels, shape);
        }
    }
    if (optimize) return py::bytes(reinterpret_cast<const char*>(optimized.data()), optimized.size());
    const std::uint64_t size = plan.encoded_size();
    py::bytes image =
        py::reinterpret_steal<py::bytes>(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
    if (!image) throw py::error_already_set();
    auto* const out = reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(image.ptr()));
    {
        py::gil_scoped_release unlocked;
        tarnelis::encode_mask_into(pixels, plan, out, size);
    }
    return image;
}

// ---- Decoding, files and headers ----

py::object decode(py::handle data, py::handle out, py::handle max_pixels) {
    const std::uint64_t limit = pixel_limit(max_pixels);
    OutputArray output(out);
    const CheckedBuffer image(data);
    check_before_decoding(image.payload, image.payload_size, image.header);
    tarnelis::check_pixel_limit(image.header, limit);
    decode_unlocked(image.payload, image.payload_size, image.header, output.prepare(image.header),
                    output.holds_booleans());
    return output.result();
}

// Reads the whole file at `path` as `read` reads it: without the lock,
// regular files only, never waiting on a pipe or device; the file system's
// failures as OSError, the size and header checks as TarnelisError with the
// file name in front.
FileImage load_named_file(const FilePath& file, std::uint64_t max_pixels) {
    try {
        py::gil_scoped_release unlocked;
        return load_file(file.c_str(), max_pixels);
    } catch (const tarnelis_files::FileError& error) {
        file.raise_os_error(error);
    } catch (const FileCheckError& error) {
        file.raise_reading_error(tarnelis_error, error.what());
    }
}

py::object read_path(py::handle path, py::handle out, py::handle max_pixels) {
    const std::uint64_t limit = pixel_limit(max_pixels);
    const FilePath file = FilePath::from_path_like(path);
    OutputArray output(out);
    const FileImage image = load_named_file(file, limit);
    {
        py::gil_scoped_release unlocked;
        tarnelis::validate_before_decoding(image.payload(), image.payload_size(), image.header);
    }
    decode_unlocked(image.payload(), image.payload_size(), image.header, output.prepare(image.header),
                    output.holds_booleans());
    return output.result();
}

// Returns the whole file at `path` as bytes after its size and header
// checks, for callers that look at the image itself (the command line's
// verify and stats); no pixel is decoded.
py::bytes read_image(py::handle path) {
    const FileImage image = load_named_file(FilePath::from_path_like(path), tarnelis::no_pixel_limit);
    return py::bytes(reinterpret_cast<const char*>(image.bytes.get()), static_cast<py::ssize_t>(image.size));
}

// A window of the file at `path`, its values through `labels`: the file is
// read whole (it is the encoded image), the window decoded alone.
py::object read_window(py::handle path, py::handle out, std::uint64_t limit, py::handle crop, py::handle labels) {
    const FileImage image = load_named_file(FilePath::from_path_like(path), tarnelis::no_pixel_limit);
    return decode_window_into(image.payload(), image.payload_size(), image.header, out, limit, crop, labels);
}

// Returns a new pytarnelis.Info for the header and its symbol table of an
// image of `size` bytes. The frozen dataclass's fields are set through the
// generic attribute setter, as its own __init__ does, without the cost of a
// Python-level call.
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
    const CheckedBuffer image(data);
    tarnelis::validate_payload_size(image.header, image.payload_size);
    return make_info(image.header, image.payload, image.header.unique_symbols_count, image.view.size());
}

py::object info(py::handle path) {
    const FilePath file = FilePath::from_path_like(path);
    FileSummary summary;
    try {
        py::gil_scoped_release unlocked;
        summary = summarise_file(file.c_str());
    } catch (const tarnelis_files::FileError& error) {
        file.raise_os_error(error);
    } catch (const FileCheckError& error) {
        file.raise_reading_error(tarnelis_error, error.what());
    }
    return make_info(summary.header, reinterpret_cast<const std::uint8_t*>(summary.labels.data()),
                     summary.labels.size(), summary.size);
}

// Returns how many payload bits the symbol table and the row records of the
// image `data` take (where the zero fill starts).
std::uint64_t payload_bits_used(py::handle data) {
    const CheckedBuffer image(data);
    if (image.payload_size >= unlocked_check_payload_size) {
        py::gil_scoped_release unlocked;
        return tarnelis::payload_bits_used(image.payload, image.payload_size, image.header);
    }
    return tarnelis::payload_bits_used(image.payload, image.payload_size, image.header);
}

// Fills `out` (a writable C-contiguous buffer of pixels x item_size bytes)
// with the table entries the index planes select, without the lock. Returns
// False at the first index outside the table. The caller has checked the
// sizes; they are checked again here before anything is read.
bool expand_labels(py::handle table, std::uint64_t count, unsigned item_size, py::sequence planes, py::handle out) {
    BufferView table_view(table);
    std::vector<std::unique_ptr<BufferView>> plane_views;
    std::vector<const std::uint8_t*> plane_data;
    for (py::handle plane : planes) {
        plane_views.push_back(std::make_unique<BufferView>(plane));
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

// Returns the labels of a packed label table as `count` item_size-byte
// little-endian values, and what the unpacking found: 0 ok, 1 the quotients do
// not hold the steps, 2 the labels do not fit item_size bytes. The caller has
// framed the streams; their sizes are checked again here before anything is read.
py::tuple unpack_labels(py::handle firsts, py::handle low, py::handle quotients, std::uint64_t count,
                        unsigned item_size, unsigned width, std::uint64_t group) {
    BufferView firsts_view(firsts), low_view(low), quotient_view(quotients);
    const std::uint64_t groups = group == 0 ? 0 : (count + group - 1) / group;
    if ((item_size != 2 && item_size != 4 && item_size != 8) || group == 0 || width >= 8 * item_size ||
        firsts_view.size() != groups * item_size || low_view.size() != ((count - groups) * width + 7) / 8) {
        throw py::value_error("packed label table streams do not fit their count");
    }
    const std::uint8_t* const firsts_data = firsts_view.data();
    const std::uint8_t* const low_data = low_view.data();
    const std::uint8_t* const quotient_data = quotient_view.data();
    py::bytes out(nullptr, static_cast<py::ssize_t>(count * item_size));
    auto* target = reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(out.ptr()));
    tarnelis::PackedTable found{};
    {
        py::gil_scoped_release unlocked;
        found = tarnelis::unpack_label_table(firsts_data, low_data, quotient_data, quotient_view.size(), count,
                                             item_size, width, group, target);
    }
    return py::make_tuple(out, static_cast<int>(found));
}

}  // namespace

}  // namespace tarnelis_bindings

using namespace tarnelis_bindings;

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
    // Invalid data is a TarnelisError, a limit a DecompressionBombError, a
    // mask that cannot be encoded or a wrong argument a ValueError.
    py::register_local_exception_translator([](std::exception_ptr pending) {
        try {
            if (pending) std::rethrow_exception(pending);
        } catch (const tarnelis::CodecError& error) {
            switch (error.kind()) {
                case tarnelis::ErrorKind::limit: PyErr_SetString(bomb_error, error.what()); break;
                case tarnelis::ErrorKind::invalid_data: PyErr_SetString(tarnelis_error, error.what()); break;
                default: PyErr_SetString(PyExc_ValueError, error.what()); break;
            }
        } catch (const std::invalid_argument& error) {
            PyErr_SetString(tarnelis_error, error.what());
        }
    });

    m.def("encode", &encode, py::arg("mask"), py::arg("optimize") = false,
          "Return the encoded image of a 2-D mask (anything numpy.asarray takes); with optimize, the\n"
          "smallest image the optimizing encoder finds.");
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
    m.def("expand_labels", &expand_labels, py::arg("table"), py::arg("count"), py::arg("item_size"), py::arg("planes"),
          py::arg("out"),
          "Fill out with the label-table entries that the index planes select; False for an index outside it.");
    m.def("unpack_labels", &unpack_labels, py::arg("firsts"), py::arg("low"), py::arg("quotients"), py::arg("count"),
          py::arg("item_size"), py::arg("width"), py::arg("group"),
          "Return (labels, status) of a packed label table: status 0 ok, 1 steps missing, 2 labels too wide.");
    m.def("info_buffer", &info_buffer, py::arg("data"), "Return the pytarnelis.Info of bytes-like data.");
}
