// Files that are not regular files, made for the file-access tests on each
// system: a named pipe with a reader waiting on the other end, and the
// character device that discards what is written.
#pragma once

#include <stdexcept>
#include <string>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tarnelis_test {

// A named pipe that exists while this object does. `path` names it (UTF-8).
// Opening it never waits: its other end is held open here.
class NamedPipe {
public:
    // `directory` is a folder for the pipe on POSIX systems (UTF-8); Windows
    // keeps pipes in a namespace of their own and uses only `name`.
    NamedPipe(const std::string& directory, const std::string& name) {
#if defined(_WIN32)
        (void)directory;
        path = "\\\\.\\pipe\\" + name + "-" + std::to_string(::GetCurrentProcessId());
        const std::wstring wide(path.begin(), path.end());
        // Several instances, none of them waiting for a client: each open of
        // the name connects to one without blocking.
        for (HANDLE& server : servers_) {
            server = ::CreateNamedPipeW(wide.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_NOWAIT,
                                        PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
            if (server == INVALID_HANDLE_VALUE) throw std::runtime_error("CreateNamedPipeW failed");
        }
#else
        path = directory + "/" + name;
        if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
        // A reader, so that opening it for writing finds one.
        reader_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
        if (reader_ < 0) throw std::runtime_error("cannot open the pipe's reading end");
#endif
    }
    ~NamedPipe() {
#if defined(_WIN32)
        for (HANDLE server : servers_) ::CloseHandle(server);
#else
        ::close(reader_);
        ::unlink(path.c_str());
#endif
    }
    NamedPipe(const NamedPipe&) = delete;
    NamedPipe& operator=(const NamedPipe&) = delete;

    std::string path;

private:
#if defined(_WIN32)
    HANDLE servers_[4] = {};
#else
    int reader_ = -1;
#endif
};

// The device that takes every byte written and has none to read.
inline const char* null_device() {
#if defined(_WIN32)
    return "NUL";
#else
    return "/dev/null";
#endif
}

}  // namespace tarnelis_test
