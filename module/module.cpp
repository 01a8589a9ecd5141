// The _pytarnelis extension module: registrations only. The front-ends live
// in header_inspection.cpp and mask_entry_points.cpp.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "tarnelis/format.hpp"
#include "header_inspection.hpp"
#include "mask_entry_points.hpp"

namespace py = pybind11;
using namespace tarnelis_module;

// The name must match the built extension, because Python looks for PyInit__pytarnelis on import.
// No exception translator is registered here, so a std::invalid_argument from a front-end reaches
// Python as ValueError through pybind11's default mapping.
PYBIND11_MODULE(_pytarnelis, m) {
    m.doc() = "Tarnelis module";

    m.def("write", &write_mask_to_file, "Write mask to file", py::arg("filename"), py::arg("mask"));
    m.def("encode", &write_mask_to_bytes, "Encodes mask into bytes object", py::arg("mask"));
    m.def("read", &read_mask_from_file, "Read mask from file", py::arg("filename"),
          py::return_value_policy::move);
    m.def("decode", &read_mask_from_buffer, "Decodes mask from buffer", py::arg("buffer"),
          py::return_value_policy::move);
    m.def("info", &read_header_from_file, "Read mask header from file", py::arg("filename"));
    m.def("info_buffer", &read_header_from_buffer, "Read mask header from buffer", py::arg("buffer"));

    // No constructor is bound, so Python code cannot create a Header, and its attributes cannot be
    // assigned. The type is registered without py::module_local, so another pybind11 module
    // sharing the same internals could not also register tarnelis::Header globally in one process.
    py::class_<tarnelis::Header>(m, "Header")
        .def_readonly("symbol_bit_width", &tarnelis::Header::symbol_bit_width)
        .def_readonly("count_bit_width", &tarnelis::Header::count_bit_width)
        .def_readonly("unique_symbols_count", &tarnelis::Header::unique_symbols_count)
        .def_readonly("line_count_bit_width", &tarnelis::Header::line_count_bit_width)
        .def_readonly("mask_height", &tarnelis::Header::mask_height)
        .def_readonly("mask_width", &tarnelis::Header::mask_width);
}
