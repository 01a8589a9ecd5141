// The C interface (tarnelis.h) over the C++ codec: every call catches what
// the codec throws and returns its code, so no exception crosses into C.
#include "tarnelis.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "tarnelis/decoder.hpp"
#include "tarnelis/encoder.hpp"
#include "tarnelis/errors.hpp"
#include "tarnelis/format.hpp"
#include "tarnelis/limits.hpp"
#include "tarnelis/optimizer.hpp"
#include "tarnelis/payload_extent.hpp"
#include "tarnelis/queries.hpp"

namespace {

using tarnelis::Error;

// guarded() casts an Error's number straight to a status and tarnelis_error_message() casts it
// back, so both enumerations must number their errors alike. Two of the values pinned here,
// header_missing and output_size, are also the bounds of the range that the message lookup
// accepts.
static_assert(static_cast<int>(Error::header_missing) == TARNELIS_ERROR_HEADER_MISSING, "error codes");
static_assert(static_cast<int>(Error::changed_run_past_width) == TARNELIS_ERROR_CHANGED_RUN_PAST_WIDTH, "error codes");
static_assert(static_cast<int>(Error::costly_comparison) == TARNELIS_ERROR_COSTLY_COMPARISON, "error codes");
static_assert(static_cast<int>(Error::output_size) == TARNELIS_ERROR_OUTPUT_SIZE, "error codes");

// Runs `body`, turning what it throws into a status.
template <typename Body>
tarnelis_status guarded(Body&& body) noexcept {
    // The function is noexcept, so an exception that got past these handlers would end the
    // process. Unwinding destroys the body's locals first: a row copy or a vector is already freed
    // when the status is returned.
    try {
        return body();
    } catch (const tarnelis::CodecError& error) {
        return static_cast<tarnelis_status>(error.code());
    } catch (const std::bad_alloc&) {
        // Raised by new[] and by growing vectors. std::malloc reports failure with a null pointer
        // instead, so the calls that use it test for that themselves.
        return TARNELIS_ERROR_OUT_OF_MEMORY;
    } catch (...) {
        return TARNELIS_ERROR_INTERNAL;
    }
}

// The payload of data whose header passed the checks.
struct Image {
    // Borrowed from the caller's data, just past the header; valid only as long as that buffer is.
    const std::uint8_t* payload;
    std::uint64_t payload_size;
    tarnelis::Header header;
};

// The header is read before the size is reduced, because the subtraction needs size >=
// header_size. The payload is not examined here: each caller goes on to validate it or passes it
// to a function that measures it.
Image checked_image(const std::uint8_t* data, std::size_t size) {
    const tarnelis::Header header = tarnelis::read_header_signature_first(data, size);
    return {data + tarnelis::header_size, size - tarnelis::header_size, header};
}

// The mask's rows as one contiguous block: the caller's own memory when
// row_stride == width, else a copy.
const std::uint8_t* contiguous_rows(const std::uint8_t* pixels, std::uint64_t height, std::uint64_t width,
                                    std::size_t row_stride, std::unique_ptr<std::uint8_t[]>& copy) {
    // With at most one row there is no gap between rows, so any stride counts as contiguous. The
    // result points either at `pixels` or into `copy`, so `copy` has to outlive its use.
    if (row_stride == width || height <= 1) return pixels;
    // Left uninitialized, since the loop writes every byte. For height 3, width 5 and stride 8,
    // the rows at offsets 0, 8 and 16 move to 0, 5 and 10.
    copy.reset(new std::uint8_t[static_cast<std::size_t>(height * width)]);
    for (std::uint64_t r = 0; r < height; ++r) {
        std::memcpy(copy.get() + r * width, pixels + r * row_stride, static_cast<std::size_t>(width));
    }
    return copy.get();
}

// The stride is tested first, so a stride below the width is an error even for a mask without
// rows. Null pixels are accepted when either dimension is 0, as there is nothing to read.
tarnelis_status check_mask_arguments(const std::uint8_t* pixels, std::uint32_t height, std::uint32_t width,
                                     std::size_t row_stride) {
    if (row_stride < width) return TARNELIS_ERROR_BAD_STRIDE;
    if (pixels == nullptr && height != 0 && width != 0) return TARNELIS_ERROR_NULL_ARGUMENT;
    if (width > tarnelis::max_mask_width) return TARNELIS_ERROR_MASK_TOO_LARGE;
    return TARNELIS_OK;
}

// Encodes into a vector (the optimizing encoder's way) or through the plan
// into `out` (the default encoder's, writing straight into the caller's
// buffer).
tarnelis_status encode_into(const std::uint8_t* pixels, std::uint32_t height, std::uint32_t width,
                            std::size_t row_stride, bool optimize, std::uint8_t* out, std::size_t out_capacity,
                            std::size_t* out_size) {
    if (out == nullptr || out_size == nullptr) return TARNELIS_ERROR_NULL_ARGUMENT;
    const tarnelis_status arguments = check_mask_arguments(pixels, height, width, row_stride);
    if (arguments != TARNELIS_OK) return arguments;
    return guarded([&] {
        // Declared inside the body so that it lives until the encoder has finished with `rows`,
        // and is released on every way out, exceptions included.
        std::unique_ptr<std::uint8_t[]> copy;
        const std::uint8_t* const rows = contiguous_rows(pixels, height, width, row_stride, copy);
        const std::vector<std::int64_t> shape{height, width};
        if (optimize) {
            const std::vector<std::uint8_t> image = tarnelis::encode_mask_optimized(rows, shape);
            // The size is known only once the whole image has been built, so a buffer that is too
            // small is found after the encoding work. The caller's buffer and *out_size are still
            // untouched then.
            if (image.size() > out_capacity) return TARNELIS_ERROR_BUFFER_TOO_SMALL;
            std::memcpy(out, image.data(), image.size());
            *out_size = image.size();
            return TARNELIS_OK;
        }
        // The plan gives the exact size before a byte is written, so a buffer that is too small is
        // refused without encoding into it. The plan belongs to these rows: the same ones must go
        // to encode_mask_into.
        const tarnelis::EncodingPlan plan = tarnelis::plan_mask_encoding(rows, shape);
        if (plan.encoded_size() > out_capacity) return TARNELIS_ERROR_BUFFER_TOO_SMALL;
        tarnelis::encode_mask_into(rows, plan, out, plan.encoded_size());
        *out_size = static_cast<std::size_t>(plan.encoded_size());
        return TARNELIS_OK;
    });
}

}  // namespace

extern "C" {

const char* tarnelis_version_string(void) { return TARNELIS_LIBRARY_VERSION; }

unsigned tarnelis_version_number(void) {
    // Two decimal digits each for minor and patch: major 2, minor 5, patch 7 gives 20507. Numbers
    // compare in version order as long as minor and patch stay below 100.
    return TARNELIS_LIBRARY_VERSION_MAJOR * 10000 + TARNELIS_LIBRARY_VERSION_MINOR * 100 +
           TARNELIS_LIBRARY_VERSION_PATCH;
}

int tarnelis_format_version(void) { return tarnelis::tarnelis_version; }

const char* tarnelis_error_message(tarnelis_status status) {
    // These statuses are worded here; the others fall through to the codec's own messages.
    switch (status) {
        case TARNELIS_OK: return "No error.";
        case TARNELIS_ERROR_NULL_ARGUMENT: return "A pointer the call needs is null.";
        case TARNELIS_ERROR_BAD_STRIDE: return "The row stride is smaller than the mask's width.";
        case TARNELIS_ERROR_BUFFER_TOO_SMALL: return "The output buffer is too small for the result.";
        case TARNELIS_ERROR_SHAPE_MISMATCH: return "The masks differ in shape.";
        case TARNELIS_ERROR_OUT_OF_MEMORY: return "Memory could not be allocated.";
        case TARNELIS_ERROR_INTERNAL: return "Internal error.";
        default: break;
    }
    const int code = static_cast<int>(status);
    // The range is checked before the cast, so message_of() is never asked about a number outside
    // the codec's errors, whatever integer a C caller passes.
    if (code >= static_cast<int>(Error::header_missing) && code <= static_cast<int>(Error::output_size)) {
        return tarnelis::message_of(static_cast<Error>(code));
    }
    return "Unknown tarnelis status.";
}

tarnelis_status tarnelis_read_info(const uint8_t* data, size_t size, tarnelis_info* info) {
    // Null data with size 0 is let through, so empty input is judged by the header check and not
    // reported as a null argument.
    if (info == nullptr || (data == nullptr && size != 0)) return TARNELIS_ERROR_NULL_ARGUMENT;
    return guarded([&] {
        const Image image = checked_image(data, size);
        // Compares the payload's size with what the header calls for, and must come before the
        // symbols are copied from the payload below. The records are not decoded, so success here
        // does not promise that the mask decodes.
        tarnelis::validate_payload_size(image.header, image.payload_size);
        tarnelis_info result{};
        result.height = image.header.mask_height;
        result.width = image.header.mask_width;
        result.symbol_bit_width = image.header.symbol_bit_width;
        result.count_bit_width = image.header.count_bit_width;
        result.line_count_bit_width = image.header.line_count_bit_width;
        result.symbol_count = image.header.unique_symbols_count;
        // The symbol table opens the payload. At most 256 entries are copied, while symbol_count
        // keeps the header's number; entries past the copied ones stay zero from the
        // initialization of `result`.
        const std::uint32_t copied = std::min<std::uint32_t>(result.symbol_count, 256);
        if (copied != 0) std::memcpy(result.symbols, image.payload, copied);
        *info = result;
        return TARNELIS_OK;
    });
}

size_t tarnelis_encode_bound(uint64_t height, uint64_t width) {
    if (height > tarnelis::max_mask_height || width > tarnelis::max_mask_width) return 0;
    if (height == 0 || width == 0) return tarnelis::header_size;
    // A run count, a run length and a skip each hold at most the width, a
    // symbol index at most 255, and a row has at most `width` runs: the
    // symbol table, then per row a run count and at most width runs of a
    // skip, an index and a length. A mask of noise beside one row-long run
    // comes close to it.
    unsigned field_bits = 0;
    while (field_bits < 64 && (width >> field_bits) != 0) ++field_bits;
    // For width 5 the loop gives field_bits = 3, so a row takes at most 3 + 5 * (2 * 3 + 8) = 73
    // bits.
    const std::uint64_t row_bits = field_bits + width * (2 * field_bits + 8);
    // Solved for height by division, so that neither the product nor the additions below can wrap.
    // The 64 set aside covers the + 63 of the rounding. As with the other limits, 0 means that
    // there is no bound to give.
    if (height > (UINT64_MAX - 256 * 8 - 64) / row_bits) return 0;
    const std::uint64_t payload_bits = 256 * 8 + height * row_bits;
    // Rounded up to whole words: 4 rows of 73 bits and the table make 2340 bits, which take 37
    // words of 64 bits.
    const std::uint64_t bytes = tarnelis::header_size + (payload_bits + 63) / 64 * tarnelis::payload_word_size;
    if (bytes > SIZE_MAX) return 0;
    return static_cast<size_t>(bytes);
}

tarnelis_status tarnelis_encode(const uint8_t* pixels, uint32_t height, uint32_t width, size_t row_stride, uint8_t* out,
                                size_t out_capacity, size_t* out_size) {
    return encode_into(pixels, height, width, row_stride, false, out, out_capacity, out_size);
}

tarnelis_status tarnelis_encode_optimized(const uint8_t* pixels, uint32_t height, uint32_t width, size_t row_stride,
                                          uint8_t* out, size_t out_capacity, size_t* out_size) {
    return encode_into(pixels, height, width, row_stride, true, out, out_capacity, out_size);
}

tarnelis_status tarnelis_decode(const uint8_t* data, size_t size, uint64_t max_pixels, uint8_t* out,
                                size_t out_capacity, size_t row_stride) {
    if (data == nullptr && size != 0) return TARNELIS_ERROR_NULL_ARGUMENT;
    return guarded([&] {
        const Image image = checked_image(data, size);
        // The data and the pixel limit are judged before the output arguments, so invalid data is
        // reported as such even when the buffer or the stride is wrong too.
        tarnelis::validate_before_decoding(image.payload, image.payload_size, image.header);
        tarnelis::check_pixel_limit(image.header, max_pixels);
        const std::uint64_t height = image.header.mask_height, width = image.header.mask_width;
        // An empty mask succeeds with any stride and a null `out`. Returning here also keeps
        // height - 1 from wrapping and, with the stride check that follows, row_stride from being
        // 0 in the division.
        if (height == 0 || width == 0) return TARNELIS_OK;
        if (row_stride < width) return TARNELIS_ERROR_BAD_STRIDE;
        if (out == nullptr) return TARNELIS_ERROR_NULL_ARGUMENT;
        // Needs (height - 1) * row_stride + width bytes, as the last row has no gap after it, and
        // divides so that no product can overflow. For height 3, width 5, stride 8: capacity 21
        // gives 16 / 8 = 2 and passes, 20 gives 15 / 8 = 1 and fails. The min stops the
        // subtraction from wrapping; a single row in a buffer narrower than it is caught by the
        // second test.
        if ((height - 1) > (out_capacity - std::min<std::uint64_t>(out_capacity, width)) / row_stride ||
            out_capacity < width) {
            return TARNELIS_ERROR_BUFFER_TOO_SMALL;
        }
        if (row_stride == width) {
            tarnelis::decode_mask(image.payload, image.payload_size, image.header, out);
            return TARNELIS_OK;
        }
        // The decoder writes whole rows back to back, each from the row above
        // it: the mask is decoded into memory of its own, then its rows are
        // copied, so the bytes between the caller's rows are never written.
        std::unique_ptr<std::uint8_t[]> rows(new std::uint8_t[static_cast<std::size_t>(height * width)]);
        // On this path a decoding error leaves `out` untouched, since the copying starts only
        // after the whole mask has been decoded.
        tarnelis::decode_mask(image.payload, image.payload_size, image.header, rows.get());
        for (std::uint64_t r = 0; r < height; ++r) {
            std::memcpy(out + r * row_stride, rows.get() + r * width, static_cast<std::size_t>(width));
        }
        return TARNELIS_OK;
    });
}

tarnelis_status tarnelis_decode_alloc(const uint8_t* data, size_t size, uint64_t max_pixels, uint8_t** pixels,
                                      uint32_t* height, uint32_t* width) {
    if (pixels == nullptr || height == nullptr || width == nullptr) return TARNELIS_ERROR_NULL_ARGUMENT;
    *pixels = nullptr;
    tarnelis_info info;
    tarnelis_status status = tarnelis_read_info(data, size, &info);
    if (status != TARNELIS_OK) return status;
    status = guarded([&] {
        // Checked before the allocation, so a header that declares more pixels than the caller
        // allows costs no memory. tarnelis_decode() applies the same limit again.
        tarnelis::check_pixel_limit(tarnelis::read_header_signature_first(data, size), max_pixels);
        return TARNELIS_OK;
    });
    if (status != TARNELIS_OK) return status;
    const std::uint64_t count = std::uint64_t{info.height} * info.width;
    // Matters where size_t is narrower than 64 bits: the cast in the malloc below would otherwise
    // cut the count short.
    if (count > SIZE_MAX) return TARNELIS_ERROR_OUT_OF_MEMORY;
    // malloc(0) may return null, which would look like a failure, so an empty mask gets one byte
    // and the caller a pointer to free. It is malloc because tarnelis_free() calls std::free.
    auto* const buffer = static_cast<std::uint8_t*>(std::malloc(count == 0 ? 1 : static_cast<std::size_t>(count)));
    if (buffer == nullptr) return TARNELIS_ERROR_OUT_OF_MEMORY;
    status = tarnelis_decode(data, size, max_pixels, buffer, static_cast<std::size_t>(count), info.width);
    if (status != TARNELIS_OK) {
        // The caller has not been given the buffer yet: *pixels is still null, and *height and
        // *width are unwritten.
        std::free(buffer);
        return status;
    }
    *pixels = buffer;
    *height = info.height;
    *width = info.width;
    return TARNELIS_OK;
}

tarnelis_status tarnelis_encode_alloc(const uint8_t* pixels, uint32_t height, uint32_t width, size_t row_stride,
                                      int optimize, uint8_t** out, size_t* out_size) {
    if (out == nullptr || out_size == nullptr) return TARNELIS_ERROR_NULL_ARGUMENT;
    *out = nullptr;
    const tarnelis_status arguments = check_mask_arguments(pixels, height, width, row_stride);
    if (arguments != TARNELIS_OK) return arguments;
    return guarded([&] {
        std::unique_ptr<std::uint8_t[]> copy;
        const std::uint8_t* const rows = contiguous_rows(pixels, height, width, row_stride, copy);
        const std::vector<std::int64_t> shape{height, width};
        const std::vector<std::uint8_t> image =
            optimize ? tarnelis::encode_mask_optimized(rows, shape) : tarnelis::encode_mask(rows, shape);
        // The vector's memory cannot be handed to C, so the image is copied into a malloc block
        // that tarnelis_free() can release. Nothing after the allocation throws, so the block
        // cannot leak.
        auto* const buffer = static_cast<std::uint8_t*>(std::malloc(image.size()));
        if (buffer == nullptr) return TARNELIS_ERROR_OUT_OF_MEMORY;
        std::memcpy(buffer, image.data(), image.size());
        *out = buffer;
        *out_size = image.size();
        return TARNELIS_OK;
    });
}

// Releases what the two _alloc calls return. Null is allowed and does nothing.
void tarnelis_free(void* buffer) { std::free(buffer); }

tarnelis_status tarnelis_regions(const uint8_t* data, size_t size, tarnelis_region regions[256], size_t* count) {
    if (regions == nullptr || count == nullptr || (data == nullptr && size != 0)) return TARNELIS_ERROR_NULL_ARGUMENT;
    return guarded([&] {
        const Image image = checked_image(data, size);
        const tarnelis::RegionStats stats = tarnelis::measure_regions(image.payload, image.payload_size, image.header);
        // Filled only after the measuring succeeded, one entry per label; entries from *count on
        // keep what they held. The boxes lie flat, four numbers per label, and the centroids two:
        // label 2 reads bbox[8] to bbox[11] and centroid[4] and [5].
        for (std::size_t k = 0; k < stats.labels.size(); ++k) {
            tarnelis_region& region = regions[k];
            region.label = stats.labels[k];
            region.area = stats.area[k];
            region.min_row = static_cast<std::uint32_t>(stats.bbox[4 * k]);
            region.min_col = static_cast<std::uint32_t>(stats.bbox[4 * k + 1]);
            region.max_row = static_cast<std::uint32_t>(stats.bbox[4 * k + 2]);
            region.max_col = static_cast<std::uint32_t>(stats.bbox[4 * k + 3]);
            region.centroid_row = stats.centroid[2 * k];
            region.centroid_col = stats.centroid[2 * k + 1];
        }
        *count = stats.labels.size();
        return TARNELIS_OK;
    });
}

tarnelis_status tarnelis_overlap(const uint8_t* a, size_t a_size, const uint8_t* b, size_t b_size, uint64_t max_pixels,
                                 uint64_t counts[65536]) {
    if (counts == nullptr || (a == nullptr && a_size != 0) || (b == nullptr && b_size != 0)) {
        return TARNELIS_ERROR_NULL_ARGUMENT;
    }
    return guarded([&] {
        // Each image's own checks first, a's reason when both are invalid,
        // as the Python package reports them.
        const Image first = checked_image(a, a_size);
        tarnelis::validate_before_decoding(first.payload, first.payload_size, first.header);
        Image second{};
        try {
            second = checked_image(b, b_size);
            tarnelis::validate_before_decoding(second.payload, second.payload_size, second.header);
        } catch (const tarnelis::CodecError&) {
            // The second image has failed, but the first has not had its records checked yet. If
            // they are invalid, this call throws and its error replaces the second's; otherwise
            // the rethrow reports the second's.
            tarnelis::check_records(first.payload, first.payload_size, first.header);
            throw;
        }
        if (first.header.mask_height != second.header.mask_height ||
            first.header.mask_width != second.header.mask_width) {
            return TARNELIS_ERROR_SHAPE_MISMATCH;
        }
        const tarnelis::OverlapTable table =
            tarnelis::measure_overlap({first.payload, first.payload_size, first.header},
                                      {second.payload, second.payload_size, second.header}, max_pixels);
        // Cleared only once the measuring has succeeded, so a failed call leaves the caller's
        // table as it was. Label pairs that the compact table lacks stay 0.
        std::fill(counts, counts + 65536, std::uint64_t{0});
        const std::size_t nb = table.labels_b.size();
        for (std::size_t i = 0; i < table.labels_a.size(); ++i) {
            for (std::size_t j = 0; j < nb; ++j) {
                // Spreads the compact table, nb columns wide, over one indexed by the labels
                // themselves: label 3 in a and label 7 in b land at 3 * 256 + 7 = 775.
                counts[table.labels_a[i] * 256 + table.labels_b[j]] = table.counts[i * nb + j];
            }
        }
        return TARNELIS_OK;
    });
}

}  // extern "C"
