/*
 * Gives a FileError its text, preferring `kind` to the errno message.
 */
#include "file_error.hpp"

#include <cstring>

namespace tarnelis_files {

const char* FileError::reason() const noexcept { return kind != nullptr ? kind : std::strerror(error); }

}  // namespace tarnelis_files
