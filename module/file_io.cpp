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

}  // namespace

InputFile::InputFile(const std::string& filename) {
    do {
        fd_ = ::open(filename.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) throw_system_reason(errno);
    struct stat status;
    if (::fstat(fd_, &status) != 0) {
        const int error = errno;
        ::close(fd_);
        throw_system_reason(error);
    }
    if (S_ISDIR(status.st_mode)) {
        ::close(fd_);
        throw_system_reason(EISDIR);
    }
}

InputFile::~InputFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::uint64_t InputFile::size() const {
    const off_t end = ::lseek(fd_, 0, SEEK_END);
    if (end < 0) throw_system_reason(errno);
    return static_cast<std::uint64_t>(end);
}

void InputFile::read_prefix(std::uint8_t* out, std::uint64_t count) const {
    std::uint64_t done = 0;
    while (done < count) {
        const ssize_t got = ::pread(fd_, out + done, static_cast<std::size_t>(count - done),
                                    static_cast<off_t>(done));
        if (got < 0) {
            if (errno == EINTR) continue;
            throw_system_reason(errno);
        }
        if (got == 0) throw std::invalid_argument("File ended before its measured length");
        done += static_cast<std::uint64_t>(got);
    }
}

void write_file(const std::string& filename, const std::uint8_t* data, std::uint64_t size) {
    auto fail = [&filename](int error) {
        errno = error;
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, filename.c_str());
        throw py::error_already_set();
    };
    int fd;
    do {
        fd = ::open(filename.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) fail(errno);
    std::uint64_t done = 0;
    while (done < size) {
        const ssize_t put = ::write(fd, data + done, static_cast<std::size_t>(size - done));
        if (put < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            ::close(fd);
            fail(error);
        }
        done += static_cast<std::uint64_t>(put);
    }
    if (::close(fd) != 0 && errno != EINTR) fail(errno);
}

}  // namespace tarnelis_module
