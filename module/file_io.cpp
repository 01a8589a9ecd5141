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

InputFile::InputFile(const std::string& path) try : file_(path.c_str()) {
} catch (const tarnelis_files::FileError& error) {
    throw std::invalid_argument(error.reason());
}

std::uint64_t InputFile::size() const {
    try {
        return file_.size();
    } catch (const tarnelis_files::FileError& error) {
        throw std::invalid_argument(error.reason());
    }
}

void InputFile::read_at(std::uint64_t offset, std::uint8_t* out, std::uint64_t count) const {
    try {
        file_.read_at(offset, out, count);
    } catch (const tarnelis_files::FileError& error) {
        throw std::invalid_argument(error.reason());
    } catch (const tarnelis_files::FileEndedEarly&) {
        throw std::invalid_argument("File ended before its measured length");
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
    fd = tarnelis_files::open_without_waiting(name.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC);
    if (fd < 0) fail(errno);
    struct stat status;
    if (::fstat(fd, &status) != 0) fail(errno);
    // A pipe or socket would take the image only as fast as its reader
    // drains it, and only part of it without waiting.
    if (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode)) {
        fail(EINVAL, tarnelis_files::kind_of_special_file(status.st_mode));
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
