// Encoded images as both modules get them: bytes-like data or a whole file,
// checked before anything is allocated for the mask, and the checks before
// decoding run without the interpreter lock where they take long.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "buffer_view.hpp"
#include "regular_file.hpp"
#include "tarnelis/format.hpp"

namespace tarnelis_bindings {

namespace py = pybind11;

// Payloads from this size on may hold a row 0 long enough that its check is
// worth releasing the lock for; below it one lock hand-off would cost more
// than the check.
inline constexpr std::uint64_t unlocked_check_payload_size = 32 * 1024;

// tarnelis::validate_before_decoding, without the lock for payloads of
// unlocked_check_payload_size bytes or more. Needs the lock on entry.
void check_before_decoding(const std::uint8_t* payload, std::uint64_t payload_size, const tarnelis::Header& header);

// Bytes-like data checked in the package's order
// (read_header_signature_first): the view, its header and its payload.
struct CheckedBuffer {
    explicit CheckedBuffer(py::handle data);

    BufferView view;
    tarnelis::Header header{};
    const std::uint8_t* payload = nullptr;
    std::uint64_t payload_size = 0;
};

// What a file that shrank while it was read is refused with.
inline constexpr const char* file_ended_early = "File ended before its measured length";

// A file's size or header check failed. The caller puts the file name in
// front of the message, as for the same checks of the low-level module.
class FileCheckError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// A whole tarnelis file in memory, with its checked header.
struct FileImage {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::uint64_t size = 0;
    tarnelis::Header header{};
    const std::uint8_t* payload() const noexcept { return bytes.get() + tarnelis::header_size; }
    std::uint64_t payload_size() const noexcept { return size - tarnelis::header_size; }
};

// The header of a file and its symbol table (the mask's distinct values).
struct FileSummary {
    tarnelis::Header header{};
    std::string labels;
    std::uint64_t size = 0;  // the file's length in bytes
};

// Returns the whole file at `path` after its size and header checks in the
// package's order, with every byte read. Throws tarnelis_files::FileError,
// FileCheckError, std::bad_alloc, and CodecError (Error::pixel_limit, before
// reading beyond the header) when the mask has more than `max_pixels`
// pixels. Safe to run without the interpreter lock.
FileImage load_file(const char* path, std::uint64_t max_pixels);

// Returns the header and the symbol table of the file at `path`, reading no
// row. Throws tarnelis_files::FileError, FileCheckError, and CodecError when
// the payload is too short for what the header calls for. Safe to run
// without the interpreter lock.
FileSummary summarise_file(const char* path);

}  // namespace tarnelis_bindings
