// Why a file could not be opened, read or written, as the file-access layer
// reports it on every platform: an errno value (Windows error codes are
// turned into the errno value Python gives them), and for a file that is not
// a regular file, what it is.
#pragma once

namespace tarnelis_files {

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

// What a file that is not a regular file is, for FileError::kind.
inline constexpr const char* kind_named_pipe = "Is a named pipe, not a regular file";
inline constexpr const char* kind_socket = "Is a socket, not a regular file";
inline constexpr const char* kind_character_device = "Is a character device, not a regular file";
inline constexpr const char* kind_block_device = "Is a block device, not a regular file";
inline constexpr const char* kind_other = "Is not a regular file";

}  // namespace tarnelis_files
