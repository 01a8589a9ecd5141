// File access for the front-ends, with the system's reason on every failure.
//
// Only regular files are read: a named pipe, socket or device is refused
// with a message saying what it is, instead of waiting on it. write() also
// writes to devices (/dev/null, /dev/full, ...) without ever waiting on one,
// and refuses named pipes and sockets.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "file_name.hpp"
#include "regular_file.hpp"

namespace tarnelis_module {

// An open regular file for reading, closed when this object goes away.
class InputFile {
public:
    // Opens the file at `path` (file-system bytes) for reading without
    // waiting on it. Throws std::invalid_argument carrying the system's reason
    // ("No such file or directory", "Is a directory", ...) or, for anything
    // that is not a regular file, what it is ("Is a named pipe, not a regular
    // file").
    explicit InputFile(const std::string& path);

    // Returns the file's length in bytes. Throws std::invalid_argument with
    // the system's reason when it cannot be measured.
    std::uint64_t size() const;

    // Fills out[0..count) from the file's bytes at `offset`. Throws
    // std::invalid_argument with the system's reason on a read error, or when
    // the file ends first. Writes only out[0..count).
    void read_at(std::uint64_t offset, std::uint8_t* out, std::uint64_t count) const;

private:
    tarnelis_files::RegularFile file_;
};

// Creates or truncates the named file and writes data[0..size) to it. Throws
// py::error_already_set holding the matching OSError (FileNotFoundError,
// IsADirectoryError, PermissionError, ...) with the file name when the file
// cannot be created, written in full or closed; a named pipe or socket gives
// OSError EINVAL "Is a named pipe, not a regular file" (or socket) without a
// byte written, and a device that would block gives EAGAIN.
void write_file(const FileName& name, const std::uint8_t* data, std::uint64_t size);

}  // namespace tarnelis_module
