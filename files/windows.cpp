// The file-access layer on Windows: Win32 calls on wide-character paths.
// Handles are opened for binary access (Win32 never translates bytes) with
// sharing that lets others read, write, rename and delete the file meanwhile,
// as on POSIX systems. Where POSIX code opens with O_NONBLOCK and asks fstat
// what it opened, this asks GetFileType before any read or write: a named
// pipe, socket or console is never read or waited on, and opening a pipe
// whose instances are all busy is refused instead of waited for.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cerrno>
#include <cstddef>
#include <string>

#include "file_writer.hpp"
#include "regular_file.hpp"

namespace tarnelis_files {

namespace {

// One ReadFile or WriteFile call moves at most this many bytes (a DWORD count).
constexpr std::uint64_t max_transfer = std::uint64_t{1} << 30;

// The errno value Python's OSError gives the same Windows error code, so the
// same subclass (FileNotFoundError, PermissionError, ...) is raised.
int errno_from_windows(DWORD code) noexcept {
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_INVALID_NAME:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_NET_NAME:
        case ERROR_BAD_PATHNAME: return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
        case ERROR_WRITE_PROTECT:
        case ERROR_CURRENT_DIRECTORY: return EACCES;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS: return EEXIST;
        case ERROR_TOO_MANY_OPEN_FILES: return EMFILE;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY: return ENOMEM;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL: return ENOSPC;
        case ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
        case ERROR_DIRECTORY: return ENOTDIR;
        case ERROR_NO_DATA:
        case ERROR_BROKEN_PIPE: return EPIPE;
        case ERROR_INVALID_PARAMETER: return EINVAL;
        default: return EIO;
    }
}

[[noreturn]] void fail_with_last_error() { throw FileError{errno_from_windows(::GetLastError()), nullptr}; }

// `path` (UTF-8, what os.fsencode gives on Windows) as UTF-16. A name that is
// not UTF-8 names no file.
std::wstring wide_path(const char* path) {
    const int length = static_cast<int>(std::char_traits<char>::length(path));
    if (length == 0) throw FileError{ENOENT, nullptr};
    const int wide_length = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, length, nullptr, 0);
    if (wide_length <= 0) throw FileError{ENOENT, nullptr};
    std::wstring wide(static_cast<std::size_t>(wide_length), L'\0');
    ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, length, &wide[0], wide_length);
    return wide;
}

// After CreateFileW failed: the FileError for it. A directory is EISDIR, as on
// POSIX systems, and a pipe with every instance busy is refused as a pipe.
[[noreturn]] void fail_to_open(const std::wstring& path) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_PIPE_BUSY) throw FileError{EINVAL, kind_named_pipe};
    if (code == ERROR_ACCESS_DENIED) {
        const DWORD attributes = ::GetFileAttributesW(path.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            throw FileError{EISDIR, nullptr};
        }
    }
    throw FileError{errno_from_windows(code), nullptr};
}

// What an open handle is, as FileError::kind; null for a disk file or
// directory. FILE_TYPE_PIPE covers named and anonymous pipes and sockets.
const char* kind_of_handle(HANDLE handle) noexcept {
    switch (::GetFileType(handle)) {
        case FILE_TYPE_DISK: return nullptr;
        case FILE_TYPE_PIPE: return kind_named_pipe;
        case FILE_TYPE_CHAR: return kind_character_device;
        default: return kind_other;
    }
}

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

}  // namespace

RegularFile::RegularFile(const char* path) {
    const std::wstring wide = wide_path(path);
    // FILE_FLAG_BACKUP_SEMANTICS opens a directory too, so that it is told
    // apart below rather than by a bare "access denied".
    const HANDLE handle = ::CreateFileW(wide.c_str(), GENERIC_READ, share_all, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) fail_to_open(wide);
    FileError refused{0, kind_of_handle(handle)};
    if (refused.kind != nullptr) {
        refused.error = EINVAL;
    } else {
        BY_HANDLE_FILE_INFORMATION information;
        if (!::GetFileInformationByHandle(handle, &information)) {
            refused.error = errno_from_windows(::GetLastError());
        } else if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            refused.error = EISDIR;
        }
    }
    if (refused.error != 0) {
        ::CloseHandle(handle);
        throw refused;
    }
    handle_ = handle;
}

RegularFile::~RegularFile() { ::CloseHandle(static_cast<HANDLE>(handle_)); }

std::uint64_t RegularFile::size() const {
    LARGE_INTEGER size;
    if (!::GetFileSizeEx(static_cast<HANDLE>(handle_), &size)) fail_with_last_error();
    return static_cast<std::uint64_t>(size.QuadPart);
}

void RegularFile::read_at(std::uint64_t offset, std::uint8_t* out, std::uint64_t count) const {
    std::uint64_t done = 0;
    while (done < count) {
        const std::uint64_t at = offset + done;
        // On a handle opened for synchronous access, the offset in the
        // OVERLAPPED record is where the read starts, as with pread.
        OVERLAPPED where{};
        where.Offset = static_cast<DWORD>(at);
        where.OffsetHigh = static_cast<DWORD>(at >> 32);
        const DWORD want = static_cast<DWORD>(count - done < max_transfer ? count - done : max_transfer);
        DWORD got = 0;
        if (!::ReadFile(static_cast<HANDLE>(handle_), out + done, want, &got, &where)) {
            if (::GetLastError() == ERROR_HANDLE_EOF) throw FileEndedEarly{};
            fail_with_last_error();
        }
        if (got == 0) throw FileEndedEarly{};
        done += got;
    }
}

void write_whole_file(const char* path, const std::uint8_t* data, std::uint64_t size) {
    const std::wstring wide = wide_path(path);
    // Opened without truncation: a pipe must be refused before anything
    // happens to it, and only a disk file is then cut to length 0.
    const HANDLE handle =
        ::CreateFileW(wide.c_str(), GENERIC_WRITE, share_all, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) fail_to_open(wide);
    const auto fail = [handle](FileError error) {
        ::CloseHandle(handle);
        throw error;
    };
    const DWORD type = ::GetFileType(handle);
    if (type == FILE_TYPE_PIPE) fail({EINVAL, kind_named_pipe});
    if (type == FILE_TYPE_DISK && !::SetEndOfFile(handle)) fail({errno_from_windows(::GetLastError()), nullptr});
    std::uint64_t done = 0;
    while (done < size) {
        const DWORD want = static_cast<DWORD>(size - done < max_transfer ? size - done : max_transfer);
        DWORD put = 0;
        if (!::WriteFile(handle, data + done, want, &put, nullptr)) {
            fail({errno_from_windows(::GetLastError()), nullptr});
        }
        if (put == 0) fail({EIO, nullptr});
        done += put;
    }
    if (!::CloseHandle(handle)) fail_with_last_error();
}

}  // namespace tarnelis_files
