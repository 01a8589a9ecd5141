// Reading tarnelis files with plain system calls, so that the package can do
// it without the interpreter lock. Nothing here touches a Python object.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "format.hpp"

namespace pytarnelis_native {

// A system call failed; `error` is its errno. The caller turns it into the
// matching OSError with the file name.
struct SystemError {
    int error;
};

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
};

// An open file for reading, closed when this object goes away.
class InputFile {
public:
    // Opens `path` for reading. Throws SystemError when it cannot be opened
    // or is a directory.
    explicit InputFile(const char* path);
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    // Returns the file's length. Throws SystemError.
    std::uint64_t size() const;
    // Fills out[0..count) from offset `offset`. Throws SystemError on a read
    // error, FileCheckError when the file ends first.
    void read_at(std::uint8_t* out, std::uint64_t count, std::uint64_t offset) const;

private:
    int fd_ = -1;
};

// Returns the checked header of the open file of `size` bytes: the size
// check, then the signature and version. Throws FileCheckError or
// SystemError. Reads the first 20 bytes only.
tarnelis::Header read_file_header(const InputFile& file, std::uint64_t size);

// Returns the whole file at `path` after its size and header checks, with
// every byte read. Throws SystemError, FileCheckError, std::bad_alloc, and
// PixelLimitError (before reading beyond the header) when the mask has more
// than `max_pixels` pixels. Safe to run without the interpreter lock.
FileImage load_file(const char* path, std::uint64_t max_pixels);

// Returns the header and the symbol table of the file at `path`, reading no
// row. Throws SystemError, FileCheckError, and std::invalid_argument when the
// payload is too short for what the header calls for. Safe to run without the
// interpreter lock.
FileSummary summarise_file(const char* path);

}  // namespace pytarnelis_native
