// The package's native module, its queries on encoded masks (regions,
// overlap, windows, COCO run-length encoding) in native_queries.cpp: each
// checks its arguments, releases the interpreter lock for the codec's work,
// and hands NumPy arrays and plain Python objects to pytarnelis/_queries.py
// and pytarnelis/coco.py.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>

#include "tarnelis/format.hpp"
#include "tarnelis/queries.hpp"

namespace tarnelis_bindings {

namespace py = pybind11;

// Parses `crop` (None for the whole mask, else four ints row0, col0, row1,
// col1) against the mask's shape. Throws py::value_error or py::type_error.
tarnelis::Window window_of(py::handle crop, const tarnelis::Header& header);

// Fills `map` from `labels` (None: every value as itself; else bytes of 256
// entries, each 0 or 1).
void value_map_of(py::handle labels, std::uint8_t (&map)[256]);

// Decodes `window` of the image into `out` (or a new uint8 array) through
// `map`, after the pixel limit on the window. The payload and header have
// passed the header checks.
py::object decode_window_into(const std::uint8_t* payload, std::uint64_t payload_size, const tarnelis::Header& header,
                              py::handle out, std::uint64_t max_pixels, py::handle crop, py::handle labels);

// Adds regions, overlap, decode_window, coco_counts and paint_coco to the module.
void add_queries(py::module_& m);

}  // namespace tarnelis_bindings
