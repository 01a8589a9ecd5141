/*
 * Loads image files through a raw descriptor, either whole (load_file) or just the header and
 * symbol table (summarise_file). Both measure the file once and pass that size to
 * read_file_header, whose checks must succeed before anything further is read. Failed system calls
 * surface as SystemError with the errno, failed size or header checks as FileCheckError.
 */
#include "files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "decoder.hpp"
#include "limits.hpp"

namespace pytarnelis_native {

InputFile::InputFile(const char* path) {
    do {
        fd_ = ::open(path, O_RDONLY | O_CLOEXEC);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) throw SystemError{errno};
    struct stat status;
    if (::fstat(fd_, &status) != 0) {
        // close() may overwrite errno, so it is saved first. The descriptor is closed by hand
        // because a destructor does not run when its constructor throws.
        const int error = errno;
        ::close(fd_);
        throw SystemError{error};
    }
    // Opening a directory read-only succeeds, so it has to be refused here.
    if (S_ISDIR(status.st_mode)) {
        ::close(fd_);
        throw SystemError{EISDIR};
    }
}

InputFile::~InputFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::uint64_t InputFile::size() const {
    // This moves the descriptor's offset, which is harmless because read_at passes pread an
    // explicit position.
    const off_t end = ::lseek(fd_, 0, SEEK_END);
    if (end < 0) throw SystemError{errno};
    return static_cast<std::uint64_t>(end);
}

void InputFile::read_at(std::uint8_t* out, std::uint64_t count, std::uint64_t offset) const {
    std::uint64_t done = 0;
    // pread may return fewer bytes than asked: for 20 bytes, a first result of 12 leaves 8 to read
    // at offset + 12.
    while (done < count) {
        const ssize_t got = ::pread(fd_, out + done, static_cast<std::size_t>(count - done),
                                    static_cast<off_t>(offset + done));
        if (got < 0) {
            if (errno == EINTR) continue;
            throw SystemError{errno};
        }
        if (got == 0) throw FileCheckError("File ended before its measured length");
        done += static_cast<std::uint64_t>(got);
    }
}

tarnelis::Header read_file_header(const InputFile& file, std::uint64_t size) {
    try {
        tarnelis::validate_buffer_size(size);
        std::uint8_t head[tarnelis::header_size];
        file.read_at(head, tarnelis::header_size, 0);
        const tarnelis::Header header = tarnelis::header_from_bytes(head);
        tarnelis::validate_header(header);
        return header;
    } catch (const FileCheckError&) {
        // FileCheckError is itself a std::invalid_argument, so this handler must stay ahead of the
        // next one to pass it on unchanged.
        throw;
    } catch (const std::invalid_argument& error) {
        throw FileCheckError(error.what());
    }
}

FileImage load_file(const char* path, std::uint64_t max_pixels) {
    const InputFile file(path);
    FileImage image;
    image.size = file.size();
    image.header = read_file_header(file, image.size);
    check_pixel_limit(image.header, max_pixels);
    // The bytes start uninitialised; read_at either fills them all or throws.
    image.bytes.reset(new std::uint8_t[static_cast<std::size_t>(image.size)]);
    file.read_at(image.bytes.get(), image.size, 0);
    // Decoding goes by the header among the bytes read, so header and payload
    // agree even if the file changed since its first 20 bytes were checked.
    try {
        image.header = tarnelis::read_checked_header(image.bytes.get(), image.size);
    } catch (const std::invalid_argument& error) {
        throw FileCheckError(error.what());
    }
    // The header may have changed between the two reads, so the limit is applied again to the one
    // that is returned.
    check_pixel_limit(image.header, max_pixels);
    return image;
}

FileSummary summarise_file(const char* path) {
    const InputFile file(path);
    const std::uint64_t size = file.size();
    FileSummary summary;
    summary.header = read_file_header(file, size);
    tarnelis::validate_payload_size(summary.header, size - tarnelis::header_size);
    // One byte per symbol: a count of 3 reads bytes 20 to 22.
    summary.labels.resize(summary.header.unique_symbols_count);
    file.read_at(reinterpret_cast<std::uint8_t*>(summary.labels.data()), summary.labels.size(),
                 tarnelis::header_size);
    return summary;
}

}  // namespace pytarnelis_native
