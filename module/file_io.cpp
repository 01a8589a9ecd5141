/*
 * Runs file reads and writes through tarnelis_files and translates its exceptions. Read failures
 * become std::invalid_argument with the bare reason, leaving the caller to add the file name.
 * Write failures become a Python OSError that already holds the name, so write_file needs the
 * interpreter lock.
 */
#include "file_io.hpp"

#include <cerrno>
#include <stdexcept>

#include <pybind11/pybind11.h>

#include "file_writer.hpp"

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
        // Happens, for example, when the file shrinks between size() and this read.
        throw std::invalid_argument("File ended before its measured length");
    }
}

void write_file(const FileName& name, const std::uint8_t* data, std::uint64_t size) {
    try {
        tarnelis_files::write_whole_file(name.path.c_str(), data, size);
    } catch (const tarnelis_files::FileError& error) {
        if (error.kind == nullptr) {
            // The next call takes the error number from errno and picks the subclass by it: ENOENT
            // gives FileNotFoundError.
            errno = error.error;
            PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.text.ptr());
        } else {
            // OSError is built from this tuple as number, message, file name. If the tuple cannot
            // be built, the error Py_BuildValue set is thrown below instead.
            PyObject* args = Py_BuildValue("(isO)", error.error, error.kind, name.text.ptr());
            if (args != nullptr) {
                PyErr_SetObject(PyExc_OSError, args);
                Py_DECREF(args);
            }
        }
        throw py::error_already_set();
    }
}

}  // namespace tarnelis_module
