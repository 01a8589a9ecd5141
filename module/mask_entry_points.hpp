// Front-ends of write(), encode(), read() and decode(): masks between NumPy
// arrays, bytes, files and the codec.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

#include "file_name.hpp"

namespace tarnelis_module {

namespace py = pybind11;

using MaskArray = py::array_t<std::uint8_t, py::array::forcecast>;

// Encodes the mask and writes the image to `filename` (created or
// truncated). The mask is encoded before the file is touched, so a rejected
// mask leaves the file system as it was. Throws std::invalid_argument for a
// mask the encoder refuses, py::error_already_set with an OSError when the
// file cannot be written.
void write_mask_to_file(const FileName& filename, py::buffer mask);

// Returns the encoded image as a new bytes object. Throws as encode_mask does.
py::bytes write_mask_to_bytes(py::buffer mask);

// Returns a new (mask_height, mask_width) uint8 array decoded from the file.
// Only a regular file is read, and its payload only after the size check,
// the header check (on its first 20 bytes) and validate_payload_size have
// passed. Open and read failures and the size and header checks carry the
// file-name prefix; the checks of the payload do not. A mask too large to
// allocate raises MemoryError.
MaskArray read_mask_from_file(const FileName& filename);

// Returns a new (mask_height, mask_width) uint8 array decoded from a buffer.
// The length, the first 20 bytes and validate_payload_size are checked before
// a buffer that is not C-contiguous is copied.
MaskArray read_mask_from_buffer(const py::buffer& buffer);

}  // namespace tarnelis_module
