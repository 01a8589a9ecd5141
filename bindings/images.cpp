#include "images.hpp"

#include <algorithm>

#include "tarnelis/decoder.hpp"
#include "tarnelis/limits.hpp"

namespace tarnelis_bindings {

void check_before_decoding(const std::uint8_t* payload, std::uint64_t payload_size, const tarnelis::Header& header) {
    if (payload_size >= unlocked_check_payload_size) {
        py::gil_scoped_release unlocked;
        tarnelis::validate_before_decoding(payload, payload_size, header);
    } else {
        tarnelis::validate_before_decoding(payload, payload_size, header);
    }
}

CheckedBuffer::CheckedBuffer(py::handle data) : view(data) {
    // The signature and the length are checked before a buffer that is not
    // C-contiguous is copied.
    std::uint8_t head[tarnelis::header_size] = {};
    const auto head_size = static_cast<std::size_t>(std::min<std::uint64_t>(view.size(), tarnelis::header_size));
    view.copy_prefix(head, head_size);
    header = tarnelis::read_header_signature_first(head, head_size, view.size());
    payload = view.data() + tarnelis::header_size;
    payload_size = view.size() - tarnelis::header_size;
}

namespace {

// Fills out[0..count) from the file at `offset`; a file that ends first
// fails its size check.
void read_exactly(const tarnelis_files::RegularFile& file, std::uint64_t offset, std::uint8_t* out,
                  std::uint64_t count) {
    try {
        file.read_at(offset, out, count);
    } catch (const tarnelis_files::FileEndedEarly&) {
        throw FileCheckError(file_ended_early);
    }
}

// The checked header of `head` (the file's first bytes) for a file of
// `size` bytes, a failure as a FileCheckError.
tarnelis::Header checked_header(const std::uint8_t* head, std::size_t head_size, std::uint64_t size) {
    try {
        return tarnelis::read_header_signature_first(head, head_size, size);
    } catch (const std::invalid_argument& error) {
        throw FileCheckError(error.what());
    }
}

tarnelis::Header read_file_header(const tarnelis_files::RegularFile& file, std::uint64_t size) {
    std::uint8_t head[tarnelis::header_size] = {};
    const auto head_size = static_cast<std::size_t>(std::min<std::uint64_t>(size, tarnelis::header_size));
    read_exactly(file, 0, head, head_size);
    return checked_header(head, head_size, size);
}

}  // namespace

FileImage load_file(const char* path, std::uint64_t max_pixels) {
    const tarnelis_files::RegularFile file(path);
    FileImage image;
    image.size = file.size();
    image.header = read_file_header(file, image.size);
    tarnelis::check_pixel_limit(image.header, max_pixels);
    image.bytes.reset(new std::uint8_t[static_cast<std::size_t>(image.size)]);
    read_exactly(file, 0, image.bytes.get(), image.size);
    // Decoding goes by the header among the bytes read, so header and payload
    // agree even if the file changed since its first 20 bytes were checked.
    image.header = checked_header(image.bytes.get(), tarnelis::header_size, image.size);
    tarnelis::check_pixel_limit(image.header, max_pixels);
    return image;
}

FileSummary summarise_file(const char* path) {
    const tarnelis_files::RegularFile file(path);
    const std::uint64_t size = file.size();
    FileSummary summary;
    summary.header = read_file_header(file, size);
    summary.size = size;
    tarnelis::validate_payload_size(summary.header, size - tarnelis::header_size);
    summary.labels.resize(summary.header.unique_symbols_count);
    read_exactly(file, tarnelis::header_size, reinterpret_cast<std::uint8_t*>(summary.labels.data()),
                 summary.labels.size());
    return summary;
}

}  // namespace tarnelis_bindings
