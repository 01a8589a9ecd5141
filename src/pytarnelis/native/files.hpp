// Reading tarnelis files with plain system calls, so that the package can do
// it without the interpreter lock. Nothing here touches a Python object.
// A file that cannot be read, or is not a regular file, throws
// tarnelis_files::FileError, which the caller raises as an OSError.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "tarnelis/format.hpp"
#include "regular_file.hpp"

namespace pytarnelis_native {

// The file's size or header check failed. The caller adds the file name to
// the message, as the low-level module does for the same checks.
class FileCheckError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// A whole tarnelis file in memory, with its checked header.
struct FileImage {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::uint64_t size = 0;
    tarnelis::Header header{};
};

// The header of a file and its symbol table (the mask's distinct values).
struct FileSummary {
    tarnelis::Header header{};
    std::string labels;
    std::uint64_t size = 0;  // the file's length in bytes
};

// Returns the checked header of the open file of `size` bytes: the size
// check, then the signature and version. Throws FileCheckError or
// tarnelis_files::FileError. Reads the first 20 bytes only.
tarnelis::Header read_file_header(const tarnelis_files::RegularFile& file, std::uint64_t size);

// Returns the whole file at `path` after its size and header checks, with
// every byte read. Throws tarnelis_files::FileError, FileCheckError, std::bad_alloc, and
// CodecError of Error::pixel_limit (before reading beyond the header) when the mask has more
// than `max_pixels` pixels. Safe to run without the interpreter lock.
FileImage load_file(const char* path, std::uint64_t max_pixels);

// Returns the header and the symbol table of the file at `path`, reading no
// row. Throws tarnelis_files::FileError, FileCheckError, and std::invalid_argument when the
// payload is too short for what the header calls for. Safe to run without the
// interpreter lock.
FileSummary summarise_file(const char* path);

}  // namespace pytarnelis_native
