// Writing a whole file in place, for the low-level module's write().
#pragma once

#include <cstdint>

#include "file_error.hpp"

namespace tarnelis_files {

// Creates or truncates the file at `path` (as for RegularFile) and writes
// data[0..size) to it. Devices (/dev/null, NUL, ...) are written too, never
// waited on; a named pipe or socket is refused with EINVAL and its `kind`
// before a byte is written. Throws FileError when the file cannot be
// created, written in full or closed (EAGAIN for a device that would block).
void write_whole_file(const char* path, const std::uint8_t* data, std::uint64_t size);

}  // namespace tarnelis_files
