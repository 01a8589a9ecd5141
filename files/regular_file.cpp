/*
 * Opens a path without waiting, keeps the descriptor only if fstat reports a regular file, and
 * then serves its length and byte ranges. Refusals happen in the constructor, so size and read_at
 * need no type check of their own. System call failures are thrown as FileError, whose reason()
 * supplies the text.
 */
#include "regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarnelis_files {

const char* FileError::reason() const noexcept { return kind != nullptr ? kind : std::strerror(error); }

const char* kind_of_special_file(mode_t mode) noexcept {
    if (S_ISFIFO(mode)) return "Is a named pipe, not a regular file";
    if (S_ISSOCK(mode)) return "Is a socket, not a regular file";
    if (S_ISCHR(mode)) return "Is a character device, not a regular file";
    if (S_ISBLK(mode)) return "Is a block device, not a regular file";
    return "Is not a regular file";
}

int open_without_waiting(const char* path, int flags) noexcept {
    int fd;
    do {
        fd = ::open(path, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

RegularFile::RegularFile(const char* path) {
    const int fd = open_without_waiting(path, O_RDONLY);
    if (fd < 0) throw FileError{errno, nullptr};
    struct stat status;
    // Saves errno at once, because the close below may overwrite it.
    const int error = ::fstat(fd, &status) != 0 ? errno : 0;
    if (error != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        if (error != 0) throw FileError{error, nullptr};
        if (S_ISDIR(status.st_mode)) throw FileError{EISDIR, nullptr};
        throw FileError{EINVAL, kind_of_special_file(status.st_mode)};
    }
    fd_ = fd;
}

RegularFile::~RegularFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::uint64_t RegularFile::size() const {
    // Moves the descriptor's file position, which read_at does not depend on: pread takes its own
    // offset.
    const off_t end = ::lseek(fd_, 0, SEEK_END);
    if (end < 0) throw FileError{errno, nullptr};
    return static_cast<std::uint64_t>(end);
}

void RegularFile::read_at(std::uint64_t offset, std::uint8_t* out, std::uint64_t count) const {
    std::uint64_t done = 0;
    // pread may return less than asked: with count 10 and 6 bytes read, the next pass asks for 4
    // at offset + 6. A count of 0 reads nothing.
    while (done < count) {
        const ssize_t got = ::pread(fd_, out + done, static_cast<std::size_t>(count - done),
                                    static_cast<off_t>(offset + done));
        if (got < 0) {
            if (errno == EINTR) continue;
            throw FileError{errno, nullptr};
        }
        // Zero means end of file; without this throw the loop would never finish.
        if (got == 0) throw FileEndedEarly{};
        done += static_cast<std::uint64_t>(got);
    }
}

}  // namespace tarnelis_files
