// Reading regular files, shared by both Python modules. Nothing here touches
// a Python object, so it runs with or without the interpreter lock.
//
// Only regular files are read: a named pipe, socket or device is refused by
// what it is, instead of being waited on, and nothing is opened in a way that
// can block. posix.cpp and windows.cpp hold the two systems' ways of doing so.
#pragma once

#include <cstdint>

#include "file_error.hpp"
#include "native_handle.hpp"

namespace tarnelis_files {

// An open regular file for reading, closed when this object goes away.
class RegularFile {
public:
    // Opens the file at `path` for reading without waiting on it. `path` is
    // the file-system bytes on POSIX systems and UTF-8 on Windows (what
    // os.fsencode gives on each). Throws FileError: the system's reason when
    // it cannot be opened, EISDIR for a directory, EINVAL with `kind` set for
    // anything else that is not a regular file.
    explicit RegularFile(const char* path);
    ~RegularFile();
    RegularFile(const RegularFile&) = delete;
    RegularFile& operator=(const RegularFile&) = delete;

    // Returns the file's length in bytes. Throws FileError.
    std::uint64_t size() const;

    // Fills out[0..count) from the file's bytes at `offset`. Throws FileError
    // on a read error and FileEndedEarly when the file ends first. Writes only
    // out[0..count).
    void read_at(std::uint64_t offset, std::uint8_t* out, std::uint64_t count) const;

private:
    NativeHandle handle_;
};

}  // namespace tarnelis_files
