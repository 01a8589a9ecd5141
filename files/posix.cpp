// The file-access layer on POSIX systems (Linux, macOS, ...): plain system
// calls. O_NONBLOCK keeps a named pipe or device from being waited on at
// open (it has no effect on regular files); fstat then tells what was opened.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "file_writer.hpp"
#include "regular_file.hpp"

namespace tarnelis_files {

namespace {

const char* kind_of_special_file(mode_t mode) noexcept {
    if (S_ISFIFO(mode)) return kind_named_pipe;
    if (S_ISSOCK(mode)) return kind_socket;
    if (S_ISCHR(mode)) return kind_character_device;
    if (S_ISBLK(mode)) return kind_block_device;
    return kind_other;
}

// Opens `path` with `flags` | O_NONBLOCK | O_NOCTTY | O_CLOEXEC (mode 0666 for
// a new file), retrying on EINTR. Returns the descriptor, or -1 with errno set.
int open_without_waiting(const char* path, int flags) noexcept {
    int fd;
    do {
        fd = ::open(path, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

}  // namespace

RegularFile::RegularFile(const char* path) {
    const int fd = open_without_waiting(path, O_RDONLY);
    if (fd < 0) throw FileError{errno, nullptr};
    struct stat status;
    const int error = ::fstat(fd, &status) != 0 ? errno : 0;
    if (error != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        if (error != 0) throw FileError{error, nullptr};
        if (S_ISDIR(status.st_mode)) throw FileError{EISDIR, nullptr};
        throw FileError{EINVAL, kind_of_special_file(status.st_mode)};
    }
    handle_ = fd;
}

RegularFile::~RegularFile() { ::close(handle_); }

std::uint64_t RegularFile::size() const {
    const off_t end = ::lseek(handle_, 0, SEEK_END);
    if (end < 0) throw FileError{errno, nullptr};
    return static_cast<std::uint64_t>(end);
}

void RegularFile::read_at(std::uint64_t offset, std::uint8_t* out, std::uint64_t count) const {
    std::uint64_t done = 0;
    while (done < count) {
        const ssize_t got =
            ::pread(handle_, out + done, static_cast<std::size_t>(count - done), static_cast<off_t>(offset + done));
        if (got < 0) {
            if (errno == EINTR) continue;
            throw FileError{errno, nullptr};
        }
        if (got == 0) throw FileEndedEarly{};
        done += static_cast<std::uint64_t>(got);
    }
}

void write_whole_file(const char* path, const std::uint8_t* data, std::uint64_t size) {
    const int fd = open_without_waiting(path, O_WRONLY | O_CREAT | O_TRUNC);
    if (fd < 0) throw FileError{errno, nullptr};
    const auto fail = [fd](FileError error) {
        ::close(fd);
        throw error;
    };
    struct stat status;
    if (::fstat(fd, &status) != 0) fail({errno, nullptr});
    // A pipe or socket would take the image only as fast as its reader
    // drains it, and only part of it without waiting.
    if (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode)) {
        fail({EINVAL, kind_of_special_file(status.st_mode)});
    }
    std::uint64_t done = 0;
    while (done < size) {
        const ssize_t put = ::write(fd, data + done, static_cast<std::size_t>(size - done));
        if (put < 0) {
            if (errno == EINTR) continue;
            fail({errno, nullptr});
        }
        done += static_cast<std::uint64_t>(put);
    }
    if (::close(fd) != 0 && errno != EINTR) throw FileError{errno, nullptr};
}

}  // namespace tarnelis_files
