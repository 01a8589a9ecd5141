// The operating system's name for an open file: a descriptor on POSIX
// systems, a HANDLE (a pointer) on Windows.
#pragma once

namespace tarnelis_files {

#if defined(_WIN32)
using NativeHandle = void*;
#else
using NativeHandle = int;
#endif

}  // namespace tarnelis_files
