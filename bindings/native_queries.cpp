/*
 * Runs region, overlap, window and COCO queries on encoded masks and turns the results into NumPy
 * arrays, bytes and dicts. The queries that call the codec share one course: Python arguments are
 * read under the interpreter lock, the codec works on raw pointers with the lock released, and
 * Python objects are built once it is held again. Locals keep the input buffers held meanwhile,
 * since the codec reads them while other threads may run. Windows of an image in memory and of one
 * read from a file meet in decode_window_into. An overlap query returns an object that owns its
 * table and makes arrays or the IoU on request.
 */
#include "native_module.hpp"

#include <pybind11/numpy.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "buffer_view.hpp"
#include "images.hpp"
#include "output_array.hpp"
#include "tarnelis/coco_rle.hpp"
#include "tarnelis/decoder.hpp"
#include "tarnelis/encoder.hpp"
#include "tarnelis/errors.hpp"
#include "tarnelis/limits.hpp"

namespace tarnelis_bindings {

namespace {

// Copies the values into a new array of `shape`. The copy is sized by the vector, so the product
// of `shape` must equal values.size(): three labels with four bbox values each need 12 values for
// {3, 4}.
template <typename T>
py::array_t<T> array_of(const std::vector<T>& values, std::vector<py::ssize_t> shape) {
    py::array_t<T> array(shape);
    // An empty vector's data() may be null, which memcpy does not accept even for zero bytes.
    if (!values.empty()) std::memcpy(array.mutable_data(), values.data(), values.size() * sizeof(T));
    return array;
}

// Reads one crop bound as a non-negative integer; `what` names it in the error. Negative values
// are refused, not counted from the end as in a Python slice. The upper limit depends on the mask,
// so window_of checks it.
std::uint64_t as_bound(py::handle value, const char* what) {
    // Python's bool is a subclass of int and passes PyLong_Check, so True and False need their own
    // test.
    if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr())) {
        throw py::type_error(std::string("crop values must be ints, got ") + Py_TYPE(value.ptr())->tp_name + " for " +
                             what);
    }
    const long long v = PyLong_AsLongLong(value.ptr());
    // -1 is both a valid result and the error mark, so only PyErr_Occurred tells them apart. An
    // int too large for long long lies outside any mask; its pending OverflowError is cleared so
    // that the ValueError replaces it.
    if (v == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        throw py::value_error(std::string("crop ") + what + " is outside the mask");
    }
    if (v < 0) throw py::value_error(std::string("crop ") + what + " is outside the mask");
    return static_cast<std::uint64_t>(v);
}

// Measures from the encoded payload, without a decoded mask in between. The statistics are plain
// vectors filled while the lock is released; array_of copies them into arrays afterwards, because
// creating Python objects needs the lock.
py::object regions(py::handle data) {
    const CheckedBuffer image(data);
    tarnelis::RegionStats stats;
    {
        py::gil_scoped_release unlocked;
        stats = tarnelis::measure_regions(image.payload, image.payload_size, image.header);
    }
    const py::ssize_t n = static_cast<py::ssize_t>(stats.labels.size());
    // bbox and centroid are flat vectors with four and two values per label in the order of
    // `labels`, so row i of each array describes labels[i].
    return py::make_tuple(py::make_tuple(image.header.mask_height, image.header.mask_width),
                          array_of(stats.labels, {n}), array_of(stats.area, {n}), array_of(stats.bbox, {n, 4}),
                          array_of(stats.centroid, {n, 2}));
}

// counts[i, j] / (area_a[i] + area_b[j] - counts[i, j]) in one pass: on the
// small tables of instance masks the three NumPy operations this replaces
// cost more than the overlap itself. The union is taken in uint64, exact
// even where the sum of the areas wraps, then divided as double.
py::array_t<double> iou_of(const std::uint64_t* c, const std::uint64_t* a, const std::uint64_t* b, py::ssize_t rows,
                           py::ssize_t columns) {
    py::array_t<double> out({rows, columns});
    double* const iou = out.mutable_data();
    for (py::ssize_t i = 0; i < rows; ++i) {
        for (py::ssize_t j = 0; j < columns; ++j) {
            const std::uint64_t both = c[i * columns + j];
            // With areas 5 and 4 and 3 shared pixels the union is 6 and the IoU 0.5. Unsigned
            // arithmetic is modulo 2^64, so a wrapped sum comes right again: for areas 2^63 and
            // 2^63 sharing 2^63, the sum is 0, and subtracting 2^63 gives 2^63.
            const std::uint64_t either = a[i] + b[j] - both;
            iou[i * columns + j] = static_cast<double>(both) / static_cast<double>(either);
        }
    }
    return out;
}

// The table overlap counted, held as the query made it: its arrays are made
// only when asked for, as views of the table's own memory (the object is
// their base), and its IoU is taken from that memory without them. A caller
// who writes into the arrays writes into the table, so iou() sees it as
// iou_table on the arrays would.
class OverlapCounts {
public:
    // Takes the vectors over by move, so a large table is not copied on its way into the Python
    // object.
    explicit OverlapCounts(tarnelis::OverlapTable&& table) : table_(std::move(table)) {}

    py::ssize_t rows() const { return static_cast<py::ssize_t>(table_.labels_a.size()); }
    py::ssize_t columns() const { return static_cast<py::ssize_t>(table_.labels_b.size()); }

    // (labels_a, labels_b, counts, area_a, area_b), each call new arrays over the same memory.
    static py::tuple arrays(py::object self) {
        // Static, with the Python object as its argument, because the views need that object as
        // their base: a reference to the C++ instance alone could not keep the memory alive after
        // the caller drops the table.
        OverlapCounts& held = self.cast<OverlapCounts&>();
        const py::ssize_t na = held.rows(), nb = held.columns();
        tarnelis::OverlapTable& t = held.table_;
        return py::make_tuple(view_of(t.labels_a, {na}, self), view_of(t.labels_b, {nb}, self),
                              view_of(t.counts, {na, nb}, self), view_of(t.area_a, {na}, self),
                              view_of(t.area_b, {nb}, self));
    }

    py::array_t<double> iou() const {
        return iou_of(table_.counts.data(), table_.area_a.data(), table_.area_b.data(), rows(), columns());
    }

private:
    template <typename T>
    static py::array_t<T> view_of(std::vector<T>& values, std::vector<py::ssize_t> shape, py::handle owner) {
        // An empty vector has no memory to share and its data() may be null, so a fresh array of
        // the same shape, such as (0, 3), stands in for the view.
        if (values.empty()) return py::array_t<T>(std::move(shape));
        // Passing a base makes pybind11 wrap the pointer; without one it would copy the values.
        // The vectors must therefore not be resized once an array exists, as its pointer would
        // dangle.
        return py::array_t<T>(std::move(shape), values.data(), owner);
    }

    tarnelis::OverlapTable table_;
};

// Checks both images, then their shapes, then counts the label pairs. The images' buffers stay
// held until the count is done.
py::object overlap(py::handle a, py::handle b, std::uint64_t limit) {
    // Each image's checks before the shapes, as decode would refuse them;
    // a's error first when both are invalid.
    const CheckedBuffer first(a);
    check_before_decoding(first.payload, first.payload_size, first.header);
    // On the heap because the second view must be constructed inside the try block, where its
    // errors are caught, yet outlive it for the count below.
    std::unique_ptr<CheckedBuffer> held;
    try {
        held.reset(new CheckedBuffer(b));
        check_before_decoding(held->payload, held->payload_size, held->header);
    } catch (const std::invalid_argument&) {
        // The second image was refused, but the first may still have bad row records, which the
        // checks so far have not reported. If check_records throws, that error replaces the
        // pending one; otherwise the bare throw passes the second image's error on. Either way,
        // leaving the block takes the lock back before the exception reaches Python.
        py::gil_scoped_release unlocked;
        tarnelis::check_records(first.payload, first.payload_size, first.header);
        throw;
    }
    const CheckedBuffer& second = *held;
    if (first.header.mask_height != second.header.mask_height || first.header.mask_width != second.header.mask_width) {
        throw py::value_error("the masks differ in shape: (" + std::to_string(first.header.mask_height) + ", " +
                              std::to_string(first.header.mask_width) + ") and (" +
                              std::to_string(second.header.mask_height) + ", " +
                              std::to_string(second.header.mask_width) + ")");
    }
    tarnelis::OverlapTable table;
    {
        py::gil_scoped_release unlocked;
        table = tarnelis::measure_overlap({first.payload, first.payload_size, first.header},
                                          {second.payload, second.payload_size, second.header}, limit);
    }
    // The temporary is moved into a new Python-owned object. Views are created only from that
    // object, after the table has reached its final place.
    return py::cast(OverlapCounts(std::move(table)));
}

// The IoU for counts and areas held as separate arrays. c_style and forcecast make pybind11
// convert the arguments to C-ordered uint64 where needed, which the flat index i * columns + j in
// iou_of relies on.
py::array_t<double> iou_table(const py::array_t<std::uint64_t, py::array::c_style | py::array::forcecast>& counts,
                              const py::array_t<std::uint64_t, py::array::c_style | py::array::forcecast>& area_a,
                              const py::array_t<std::uint64_t, py::array::c_style | py::array::forcecast>& area_b) {
    // iou_of does no bounds checks, so the lengths of both area arrays must match the table before
    // its pointers are used.
    if (counts.ndim() != 2 || area_a.ndim() != 1 || area_b.ndim() != 1 || area_a.shape(0) != counts.shape(0) ||
        area_b.shape(0) != counts.shape(1)) {
        throw py::value_error("counts must be a table of len(area_a) rows and len(area_b) columns");
    }
    return iou_of(counts.data(), area_a.data(), area_b.data(), counts.shape(0), counts.shape(1));
}

py::object decode_window(py::handle data, py::handle out, std::uint64_t limit, py::handle crop, py::handle labels) {
    // Holds the buffer until the window is decoded; decode_window_into gets bare pointers into it.
    const CheckedBuffer image(data);
    return decode_window_into(image.payload, image.payload_size, image.header, out, limit, crop, labels);
}

// The counts of `label` (or of every non-zero value present, for -1) as
// {label: compressed counts}, from the decoded mask; the limit applies to
// the mask.
py::object coco_counts(py::handle data, int label, std::uint64_t limit) {
    // The label indexes the 256-entry `wanted` array, so its range is settled before anything
    // else.
    if (label < -1 || label > 255) throw py::value_error("label must be -1 (every label) or lie in 0..255");
    const CheckedBuffer image(data);
    check_before_decoding(image.payload, image.payload_size, image.header);
    // The whole mask is decoded here, so the limit must be applied before height * width bytes are
    // allocated.
    tarnelis::check_pixel_limit(image.header, limit);
    const std::uint64_t height = image.header.mask_height, width = image.header.mask_width;
    bool wanted[256] = {};
    std::string texts[256];
    {
        py::gil_scoped_release unlocked;
        std::vector<std::uint8_t> pixels(static_cast<std::size_t>(height * width));
        tarnelis::decode_mask(image.payload, image.payload_size, image.header, pixels.data());
        // An explicit label gets an entry even when no pixel has it, and this is the way to ask
        // for 0. With -1, zero is left out: pixels 0, 3, 3, 7 give entries for 3 and 7.
        if (label >= 0) {
            wanted[label] = true;
        } else {
            for (std::uint8_t v : pixels) wanted[v] = true;  // present values
            wanted[0] = false;
        }
        tarnelis::coco_texts(pixels.data(), height, width, wanted, texts);
    }
    py::dict result;
    // Going up through the values puts the labels in the dict in ascending order.
    for (unsigned v = 0; v < 256; ++v) {
        if (!wanted[v]) continue;
        result[py::int_(v)] = py::bytes(texts[v]);
        std::string().swap(texts[v]);  // held once: as bytes, not also as a string
    }
    return py::make_tuple(py::make_tuple(height, width), result);
}

// Builds the label image of `height` x `width` from (counts, label) pairs,
// painted in order, and returns its encoded bytes. Each counts is bytes
// (compressed) or a 1-D C-contiguous uint64 array (plain counts). Every
// RLE's counts are checked to fill the size before anything is allocated
// for the mask.
py::object paint_coco(std::uint64_t height, std::uint64_t width, py::list rles, py::list labels, std::uint64_t limit) {
    // Keeps the casts to 32 bits below lossless and height * width within 64 bits: the largest
    // product, (2^32 - 1)^2, is just under 2^64.
    if (height > UINT32_MAX || width > UINT32_MAX) throw py::value_error("the size is larger than a mask can be");
    // Labels and RLEs are paired by position, and the painter gets the labels as a bare pointer
    // with no length of its own.
    if (rles.size() != labels.size()) {
        throw py::value_error(std::to_string(rles.size()) + " RLEs but " + std::to_string(labels.size()) + " labels");
    }
    // A header that carries only the size, since check_pixel_limit takes a header and no image
    // exists yet.
    tarnelis::Header shape{};
    shape.mask_height = static_cast<std::uint32_t>(height);
    shape.mask_width = static_cast<std::uint32_t>(width);
    tarnelis::check_pixel_limit(shape, limit);
    const std::uint64_t size = height * width;
    std::vector<std::uint8_t> label_values;
    label_values.reserve(labels.size());
    for (py::handle label : labels) {
        if (!PyLong_Check(label.ptr()) || PyBool_Check(label.ptr())) throw py::type_error("a label must be an int");
        const long value = PyLong_AsLong(label.ptr());
        // An int too large for long makes PyLong_AsLong return -1 with an error set, so it lands
        // here too; clearing that error lets the ValueError take its place.
        if (value < 0 || value > 255) {
            PyErr_Clear();
            throw py::value_error("a label must lie in 0..255");
        }
        label_values.push_back(static_cast<std::uint8_t>(value));
    }
    // Views of every RLE's counts, held for the call.
    std::vector<tarnelis::CocoCounts> all_counts;
    // Keeps a reference to each counts array, because the CocoCounts entries hold only pointers
    // into their data.
    std::vector<py::array_t<std::uint64_t>> arrays;
    all_counts.reserve(rles.size());
    for (py::handle counts : rles) {
        tarnelis::CocoCounts rle;
        if (PyBytes_Check(counts.ptr())) {
            rle.text = PyBytes_AS_STRING(counts.ptr());
            rle.text_size = static_cast<std::size_t>(PyBytes_GET_SIZE(counts.ptr()));
        } else {
            // Tests the dtype without converting: a list or an int64 array is refused, not copied
            // into a temporary.
            if (!py::isinstance<py::array_t<std::uint64_t>>(counts)) {
                throw py::type_error("COCO counts must be bytes or a uint64 array");
            }
            auto array = py::reinterpret_borrow<py::array_t<std::uint64_t>>(counts);
            if (array.ndim() != 1 || !(array.flags() & py::array::c_style)) {
                throw py::value_error("plain COCO counts must be a 1-D C-contiguous uint64 array");
            }
            rle.counts = array.data();
            rle.count_size = static_cast<std::size_t>(array.size());
            arrays.push_back(array);
        }
        all_counts.push_back(rle);
    }
    // Failures are CodecErrors: the translator raises ValueError for counts
    // that do not fill the size, as for a mask the encoder refuses.
    std::vector<std::uint8_t> image;
    {
        py::gil_scoped_release unlocked;
        tarnelis::check_coco_totals(all_counts, size);
        std::vector<std::uint8_t> pixels(static_cast<std::size_t>(size));
        {
            // COCO runs go down the columns, so painting happens in a column-by-column image. It
            // starts at 0, which pixels outside every painted run keep. The inner scope frees it
            // before encoding, which needs only the row-ordered copy.
            std::vector<std::uint8_t> column_order(static_cast<std::size_t>(size), 0);
            tarnelis::paint_coco_layers(all_counts, label_values.data(), column_order.data(), size);
            for (std::uint64_t c = 0; c < width; ++c) {
                const std::uint8_t* const column = column_order.data() + c * height;
                // Transposes to row order. For height 2 and width 3, the pixel at row 1, column 1
                // moves from index 1 * 2 + 1 = 3 to 1 * 3 + 1 = 4.
                for (std::uint64_t r = 0; r < height; ++r) pixels[r * width + c] = column[r];
            }
        }
        image =
            tarnelis::encode_mask(pixels.data(), {static_cast<std::int64_t>(height), static_cast<std::int64_t>(width)});
    }
    return py::bytes(reinterpret_cast<const char*>(image.data()), image.size());
}

}  // namespace

// The end bounds are exclusive: on a 4 x 6 mask, (1, 2, 3, 6) covers rows 1 and 2 and columns 2 to
// 5. Equal bounds are allowed and give an empty window.
tarnelis::Window window_of(py::handle crop, const tarnelis::Header& header) {
    const std::uint64_t height = header.mask_height, width = header.mask_width;
    if (crop.is_none()) return {0, 0, height, width};
    py::tuple bounds = py::reinterpret_borrow<py::tuple>(crop);
    const std::uint64_t row0 = as_bound(bounds[0], "row0"), col0 = as_bound(bounds[1], "col0");
    const std::uint64_t row1 = as_bound(bounds[2], "row1"), col1 = as_bound(bounds[3], "col1");
    if (row0 > row1 || row1 > height || col0 > col1 || col1 > width) {
        throw py::value_error("crop (" + std::to_string(row0) + ", " + std::to_string(col0) + ", " +
                              std::to_string(row1) + ", " + std::to_string(col1) +
                              ") is not a window of the mask of shape (" + std::to_string(height) + ", " +
                              std::to_string(width) +
                              "): it needs 0 <= row0 <= row1 <= height and 0 <= col0 <= "
                              "col1 <= width");
    }
    return {row0, col0, row1, col1};
}

void value_map_of(py::handle labels, std::uint8_t (&map)[256]) {
    if (labels.is_none()) {
        for (unsigned v = 0; v < 256; ++v) map[v] = static_cast<std::uint8_t>(v);
        return;
    }
    // Any non-zero entry becomes 1, so the map selects labels and does not rename them. at()
    // throws for fewer than 256 entries, where plain indexing would read past the end.
    const std::string entries = py::reinterpret_borrow<py::bytes>(labels);
    for (unsigned v = 0; v < 256; ++v) map[v] = static_cast<std::uint8_t>(entries.at(v) != 0);
}

// The order matters: the header checks come before the crop is compared with the mask's shape, and
// the limit before the output is prepared, so a refused request allocates no pixels.
py::object decode_window_into(const std::uint8_t* payload, std::uint64_t payload_size, const tarnelis::Header& header,
                              py::handle out, std::uint64_t max_pixels, py::handle crop, py::handle labels) {
    OutputArray output(out);
    check_before_decoding(payload, payload_size, header);
    const tarnelis::Window window = window_of(crop, header);
    std::uint8_t map[256];
    value_map_of(labels, map);
    // A bool output gets value != 0, as decode gives it.
    if (output.holds_booleans()) {
        // Folding this into the map spares a second pass over the pixels. Without `labels`, value
        // 7 is written as 7 to a uint8 output but as 1 to a bool one.
        for (std::uint8_t& entry : map) entry = entry != 0;
    }
    // A copy of the header with the window's size, so the limit and the output follow the window:
    // a 10 x 10 crop of a 1000 x 1000 mask counts as 100 pixels. Decoding still gets the original
    // header, which describes the payload.
    tarnelis::Header shape = header;
    shape.mask_height = static_cast<std::uint32_t>(window.height());
    shape.mask_width = static_cast<std::uint32_t>(window.width());
    tarnelis::check_pixel_limit(shape, max_pixels);
    std::uint8_t* const pixels = output.prepare(shape);
    {
        py::gil_scoped_release unlocked;
        tarnelis::decode_window(payload, payload_size, header, window, map, pixels);
    }
    return output.result();
}

// Called while the module is being set up. The functions have internal linkage, so this is how
// they become reachable from Python.
void add_queries(py::module_& m) {
    m.def("regions", &regions, py::arg("data"),
          "Return (shape, labels, area, bbox, centroid) of bytes-like data, from its runs.");
    // The class must be registered for py::cast in overlap to work. It has no constructor here, so
    // Python code gets instances from overlap and cannot build one itself.
    py::class_<OverlapCounts>(m, "OverlapCounts",
                              "The contingency table overlap counts, its arrays made only when asked for.")
        .def("arrays", &OverlapCounts::arrays,
             "Return (labels_a, labels_b, counts, area_a, area_b), arrays over the table's memory.")
        .def("iou", &OverlapCounts::iou, "Return counts / (area_a[:, None] + area_b - counts) as float64.");
    m.def("overlap", &overlap, py::arg("a"), py::arg("b"), py::arg("limit"),
          "Return the OverlapCounts of two images of one shape; masks of more pixels than limit\n"
          "are compared while that costs what comparing masks within it could.");
    m.def("iou_table", &iou_table, py::arg("counts"), py::arg("area_a"), py::arg("area_b"),
          "Return counts / (area_a[:, None] + area_b - counts) as float64, the union taken in uint64.");
    m.def("decode_window", &decode_window, py::arg("data"), py::arg("out"), py::arg("limit"), py::arg("crop"),
          py::arg("labels"),
          "Decode a window of bytes-like data, its values through a 256-byte map, into out or a new array.");
    m.def("coco_counts", &coco_counts, py::arg("data"), py::arg("label"), py::arg("limit"),
          "Return ((height, width), {label: compressed COCO counts}) for one label, or every non-zero one (-1).");
    m.def("paint_coco", &paint_coco, py::arg("height"), py::arg("width"), py::arg("rles"), py::arg("labels"),
          py::arg("limit"), "Return the encoded label image painted from COCO counts, in order.");
}

}  // namespace tarnelis_bindings
