// Reading files with plain system calls, shared by both Python modules.
// Nothing here touches a Python object, so it runs with or without the
// interpreter lock.
//
// Only regular files are read: a named pipe, socket or device is refused by
// what it is, instead of being waited on, and nothing is opened in a way
// that can block (O_NONBLOCK has no effect on regular files).
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace tarnelis_files {

// Why a file cannot be opened or read.
struct FileError {
    // The errno value; EINVAL for a file that is not a regular file.
    int error;
    // For a file that is not a regular file, what it is ("Is a named pipe,
    // not a regular file"); otherwise null.
    const char* kind;

    // The reason as text: `kind`, or the system's message for `error`.
    const char* reason() const noexcept;
};

// The file ended before the bytes asked for (it shrank after it was measured).
struct FileEndedEarly {};

// What a file that is neither a regular file nor a directory is, for messages.
const char* kind_of_special_file(mode_t mode) noexcept;

// Opens `path` with `flags` | O_NONBLOCK | O_NOCTTY | O_CLOEXEC (mode 0666 for
// a new file), retrying on EINTR. Returns the descriptor, or -1 with errno set.
int open_without_waiting(const char* path, int flags) noexcept;

// An open regular file for reading, closed when this object goes away.
class RegularFile {
public:
    // Opens the file at `path` (file-system bytes) for reading without
    // waiting on it. Throws FileError: the system's errno when it cannot be
    // opened, EISDIR for a directory, EINVAL with `kind` set for anything else
    // that is not a regular file.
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
    int fd_ = -1;
};

}  // namespace tarnelis_files
