// File access for the front-ends, with the system's reason on every failure.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarnelis_module {

// An open file for reading, closed when this object goes away.
class InputFile {
public:
    // Opens `filename` for reading. Throws std::invalid_argument carrying the
    // system's reason ("No such file or directory", "Is a directory", ...).
    explicit InputFile(const std::string& filename);
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    // Returns the file's length in bytes. Throws std::invalid_argument with
    // the system's reason when it cannot be measured.
    std::uint64_t size() const;

    // Fills out[0..count) from the file's start. Throws std::invalid_argument
    // with the system's reason on a read error, or when the file ends first.
    void read_prefix(std::uint8_t* out, std::uint64_t count) const;

private:
    int fd_ = -1;
};

// Creates or truncates `filename` and writes data[0..size) to it. Throws
// py::error_already_set holding the matching OSError (FileNotFoundError,
// IsADirectoryError, PermissionError, ...) with the file name when the file
// cannot be created, written in full or closed.
void write_file(const std::string& filename, const std::uint8_t* data, std::uint64_t size);

}  // namespace tarnelis_module
