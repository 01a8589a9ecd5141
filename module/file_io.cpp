#include "file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <pybind11/pybind11.h>

namespace tarnelis_module {

namespace py = pybind11;

namespace {

[[noreturn]] void throw_system_reason(int error) { throw std::invalid_argument(std::strerror(error)); }

// What a file that is neither a regular file nor a directory is, for messages.
const char* kind_of_special_file(mode_t mode) {
    if (S_ISFIFO(mode)) return "Is a named pipe, not a regular file";
    if (S_ISSOCK(mode)) return "Is a socket, not a regular file";
    if (S_ISCHR(mode)) return "Is a character device, not a regular file";
    if (S_ISBLK(mode)) return "Is a block device, not a regular file";
    return "Is not a regular file";
}

// Opens with O_NONBLOCK, so neither a named pipe without a writer (or
// reader) nor a device makes open() wait; on regular files the flag has no
// effect.
int open_without_waiting(const std::string& path, int flags) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

}  // namespace

InputFile::InputFile(const std::string& path) {
    const int fd = open_without_waiting(path, O_RDONLY);
    if (fd < 0) throw_system_reason(errno);
    struct stat status;
    const int error = ::fstat(fd, &status) != 0 ? errno : 0;
    if (error != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        if (error != 0) throw_system_reason(error);
        if (S_ISDIR(status.st_mode)) throw_system_reason(EISDIR);
        throw std::invalid_argument(kind_of_special_file(status.st_mode));
    }
    fd_ = fd;
}

InputFile::~InputFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::uint64_t InputFile::size() const {
    const off_t end = ::lseek(fd_, 0, SEEK_END);
    if (end < 0) throw_system_reason(errno);
    return static_cast<std::uint64_t>(end);
}

void InputFile::read_at(std::uint64_t offset, std::uint8_t* out, std::uint64_t count) const {
    std::uint64_t done = 0;
    while (done < count) {
        const ssize_t got = ::pread(fd_, out + done, static_cast<std::size_t>(count - done),
                                    static_cast<off_t>(offset + done));
        if (got < 0) {
            if (errno == EINTR) continue;
            throw_system_reason(errno);
        }
        if (got == 0) throw std::invalid_argument("File ended before its measured length");
        done += static_cast<std::uint64_t>(got);
    }
}

void write_file(const FileName& name, const std::uint8_t* data, std::uint64_t size) {
    int fd = -1;
    auto fail = [&name, &fd](int error, const char* reason = nullptr) {
        if (fd >= 0) ::close(fd);
        if (reason == nullptr) {
            errno = error;
            PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.text.ptr());
        } else {
            PyObject* args = Py_BuildValue("(isO)", error, reason, name.text.ptr());
            if (args != nullptr) {
                PyErr_SetObject(PyExc_OSError, args);
                Py_DECREF(args);
            }
        }
        throw py::error_already_set();
    };
    fd = open_without_waiting(name.path, O_WRONLY | O_CREAT | O_TRUNC);
    if (fd < 0) fail(errno);
    struct stat status;
    if (::fstat(fd, &status) != 0) fail(errno);
    // A pipe or socket would take the image only as fast as its reader
    // drains it, and only part of it without waiting.
    if (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode)) {
        fail(EINVAL, kind_of_special_file(status.st_mode));
    }
    std::uint64_t done = 0;
    while (done < size) {
        const ssize_t put = ::write(fd, data + done, static_cast<std::size_t>(size - done));
        if (put < 0) {
            if (errno == EINTR) continue;
            fail(errno);
        }
        done += static_cast<std::uint64_t>(put);
    }
    const int closed = ::close(fd);
    fd = -1;
    if (closed != 0 && errno != EINTR) fail(errno);
}

}  // namespace tarnelis_module
