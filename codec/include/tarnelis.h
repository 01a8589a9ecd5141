/*
 * tarnelis: a compact, exact format for two-dimensional masks of 8-bit
 * values (segmentation masks, label maps), and its codec.
 *
 * The C interface of the library: plain C11, no exception, abort or
 * allocation the caller did not ask for crosses it. Every function returns
 * a tarnelis_status (TARNELIS_OK or the reason it refused), writes only the
 * memory it is given, and may run on any thread at once with any other
 * call: the library holds no state.
 *
 * A mask is `height` rows of `width` bytes, row r starting at
 * pixels + r * row_stride (row_stride >= width). An encoded image is a
 * 20-byte header and a payload of whole 8-byte words.
 *
 *     tarnelis_info info;
 *     if (tarnelis_read_info(data, size, &info) == TARNELIS_OK) {
 *         uint8_t* mask = malloc((size_t)info.height * info.width);
 *         tarnelis_status status = tarnelis_decode(data, size, TARNELIS_DEFAULT_MAX_PIXELS,
 *                                                  mask, (size_t)info.height * info.width, info.width);
 *         ...
 *     }
 */
#ifndef TARNELIS_H
#define TARNELIS_H

#include <stddef.h>
#include <stdint.h>

#if defined(TARNELIS_STATIC)
#define TARNELIS_API
#elif defined(_WIN32) || defined(__CYGWIN__)
#if defined(TARNELIS_BUILDING)
#define TARNELIS_API __declspec(dllexport)
#else
#define TARNELIS_API __declspec(dllimport)
#endif
#elif defined(__GNUC__) || defined(__clang__)
#define TARNELIS_API __attribute__((visibility("default")))
#else
#define TARNELIS_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The one version of the format the library reads and writes: the byte
 * after the signature. */
#define TARNELIS_FORMAT_VERSION 1

/* The pixel limit of the Python package's decode: masks above it are
 * refused as possible decompression bombs unless the caller says otherwise. */
#define TARNELIS_DEFAULT_MAX_PIXELS ((uint64_t)1 << 30)
/* No limit at all. */
#define TARNELIS_NO_PIXEL_LIMIT UINT64_MAX

/* Why a call refused. The codes from 1 to 29 name what is wrong with the
 * data, a mask or a limit, with the same messages as the Python package;
 * the codes from 100 on are the C interface's own. */
typedef enum tarnelis_status {
    TARNELIS_OK = 0,
    /* The checks every reader applies to the whole data, in this order. */
    TARNELIS_ERROR_HEADER_MISSING = 1,
    TARNELIS_ERROR_NOT_ALIGNED = 2,
    TARNELIS_ERROR_NOT_TARNELIS = 3,
    TARNELIS_ERROR_OTHER_VERSION = 4,
    /* The payload cannot hold what the header calls for. */
    TARNELIS_ERROR_PAYLOAD_NOT_WORDS = 5,
    TARNELIS_ERROR_TABLE_PAST_PAYLOAD = 6,
    TARNELIS_ERROR_WIDTH_ABOVE_64 = 7,
    TARNELIS_ERROR_NO_RUN_COUNT_BITS = 8,
    TARNELIS_ERROR_NO_RUN_LENGTH_BITS = 9,
    TARNELIS_ERROR_RECORDS_PAST_PAYLOAD = 10,
    TARNELIS_ERROR_ROW0_PAST_PAYLOAD = 11,
    TARNELIS_ERROR_TRUNCATED = 12,
    /* A record breaks the format. */
    TARNELIS_ERROR_SYMBOL_OUTSIDE_TABLE = 13,
    TARNELIS_ERROR_TOO_MANY_RUNS = 14,
    TARNELIS_ERROR_ROW0_TOO_LONG = 15,
    TARNELIS_ERROR_ROW0_TOO_SHORT = 16,
    TARNELIS_ERROR_CHANGED_RUN_PAST_WIDTH = 17,
    /* A mask handed to an encoder. */
    TARNELIS_ERROR_MASK_NOT_2D = 18,
    TARNELIS_ERROR_NEGATIVE_DIMENSIONS = 19,
    TARNELIS_ERROR_MASK_TOO_LARGE = 20,
    TARNELIS_ERROR_MASK_CHANGED = 21,
    /* A limit the caller set. */
    TARNELIS_ERROR_PIXEL_LIMIT = 22,
    TARNELIS_ERROR_COSTLY_COMPARISON = 23,
    /* 24 to 29: COCO run lengths, which this interface does not read. */
    TARNELIS_ERROR_OUTPUT_SIZE = 30,
    /* The C interface's own. */
    TARNELIS_ERROR_NULL_ARGUMENT = 100,
    TARNELIS_ERROR_BAD_STRIDE = 101,
    TARNELIS_ERROR_BUFFER_TOO_SMALL = 102,
    TARNELIS_ERROR_SHAPE_MISMATCH = 103,
    TARNELIS_ERROR_OUT_OF_MEMORY = 104,
    TARNELIS_ERROR_INTERNAL = 105
} tarnelis_status;

/* The library's version as "major.minor.patch"; a static string. */
TARNELIS_API const char* tarnelis_version_string(void);
/* The library's version as major * 10000 + minor * 100 + patch. */
TARNELIS_API unsigned tarnelis_version_number(void);
/* The format version the library reads and writes: TARNELIS_FORMAT_VERSION
 * of the header it was built with. */
TARNELIS_API int tarnelis_format_version(void);

/* What `status` means, as one sentence; a static string for every value,
 * "Unknown tarnelis status." for values no function returns. */
TARNELIS_API const char* tarnelis_error_message(tarnelis_status status);

/* The header of an encoded image, and its symbol table (the values the
 * mask holds, ascending, as an encoder writes them). */
typedef struct tarnelis_info {
    uint32_t height;
    uint32_t width;
    uint8_t symbol_bit_width;
    uint8_t count_bit_width;
    uint8_t line_count_bit_width;
    uint32_t symbol_count; /* entries of the table; at most 256 in any image an encoder writes */
    uint8_t symbols[256];  /* its first min(symbol_count, 256) entries; the rest 0 */
} tarnelis_info;

/* Reads the header and the symbol table of the `size` bytes at `data`
 * without decoding a row. Refuses, in this order: data that does not start
 * with the signature "trnl" (4 bytes or more), shorter than a header, whose
 * length is not 20 + 8k bytes, of another format version, or whose payload
 * cannot hold the symbol table and a record for every row. Reads data[0 ..
 * size) only; writes *info only when it returns TARNELIS_OK. */
TARNELIS_API tarnelis_status tarnelis_read_info(const uint8_t* data, size_t size, tarnelis_info* info);

/* The largest number of bytes tarnelis_encode and tarnelis_encode_optimized
 * can write for a mask of this shape: an upper bound to allocate, valid for
 * every mask of the shape (the exact size depends on the pixels). 0 when no
 * mask of that shape can be encoded (height of 2^32 or more, width of 2^31
 * or more) or when the bound does not fit a size_t. */
TARNELIS_API size_t tarnelis_encode_bound(uint64_t height, uint64_t width);

/* Encodes the mask into out[0 .. out_capacity) and sets *out_size to the
 * bytes written. The default encoder writes the same bytes for the same mask
 * in every release; the optimizing one writes an image of the same format,
 * never larger and often smaller, in more time. Refuses a null pointer
 * (pixels may be null for a mask without pixels), a row_stride below width,
 * a shape the format cannot hold (TARNELIS_ERROR_MASK_TOO_LARGE), and an
 * out_capacity below the image's size (TARNELIS_ERROR_BUFFER_TOO_SMALL: an
 * out_capacity of tarnelis_encode_bound(height, width) never is). Reads the
 * mask's pixels only; writes out[0 .. *out_size) and *out_size. */
TARNELIS_API tarnelis_status tarnelis_encode(const uint8_t* pixels, uint32_t height, uint32_t width, size_t row_stride,
                                             uint8_t* out, size_t out_capacity, size_t* out_size);
TARNELIS_API tarnelis_status tarnelis_encode_optimized(const uint8_t* pixels, uint32_t height, uint32_t width,
                                                       size_t row_stride, uint8_t* out, size_t out_capacity,
                                                       size_t* out_size);

/* Decodes the `size` bytes at `data` into a mask of info.height rows of
 * info.width bytes at out, row r at out + r * row_stride. Refuses what
 * tarnelis_read_info refuses, a mask of more than max_pixels pixels
 * (TARNELIS_ERROR_PIXEL_LIMIT: pass TARNELIS_DEFAULT_MAX_PIXELS, or
 * TARNELIS_NO_PIXEL_LIMIT for none), a row_stride below the width, an
 * out_capacity below (height - 1) * row_stride + width bytes, and any record
 * that breaks the format, with the code that says which. Every check that
 * needs no pixel runs before a byte of out is written; a record found broken
 * later leaves out partly written. Reads data[0 .. size); writes only the
 * mask's rows within out, never the bytes between rows: with a row_stride
 * other than the width the mask is decoded into height x width bytes of the
 * call's own first, then copied row by row. */
TARNELIS_API tarnelis_status tarnelis_decode(const uint8_t* data, size_t size, uint64_t max_pixels, uint8_t* out,
                                             size_t out_capacity, size_t row_stride);

/* The same with a buffer this call allocates: on TARNELIS_OK, *pixels holds
 * *height x *width bytes (row stride *width) to be released with
 * tarnelis_free, else *pixels is NULL. */
TARNELIS_API tarnelis_status tarnelis_decode_alloc(const uint8_t* data, size_t size, uint64_t max_pixels,
                                                   uint8_t** pixels, uint32_t* height, uint32_t* width);

/* Encodes into a buffer this call allocates: on TARNELIS_OK, *out holds
 * *out_size bytes to be released with tarnelis_free, else *out is NULL. */
TARNELIS_API tarnelis_status tarnelis_encode_alloc(const uint8_t* pixels, uint32_t height, uint32_t width,
                                                   size_t row_stride, int optimize, uint8_t** out, size_t* out_size);

/* Releases a buffer of tarnelis_decode_alloc or tarnelis_encode_alloc;
 * NULL is ignored. */
TARNELIS_API void tarnelis_free(void* buffer);

/* What one label of a mask covers. */
typedef struct tarnelis_region {
    uint8_t label;
    uint64_t area;             /* its pixels */
    uint32_t min_row, min_col; /* its bounding box, the maxima exclusive */
    uint32_t max_row, max_col;
    double centroid_row, centroid_col;
} tarnelis_region;

/* Measures every label of an encoded mask from its runs, without decoding
 * it: the cost follows the runs stored, never the pixels claimed. Writes
 * one region per label present, ascending, into regions[0 .. *count)
 * (regions has room for 256) and sets *count. Refuses exactly the data
 * tarnelis_decode refuses, with the same codes. */
TARNELIS_API tarnelis_status tarnelis_regions(const uint8_t* data, size_t size, tarnelis_region regions[256],
                                              size_t* count);

/* The contingency table of two masks of one shape: counts[i * 256 + j] is
 * the number of pixels whose value is i in the first mask and j in the
 * second. Refuses either image as tarnelis_decode does (the first one's
 * reason when both are invalid), masks of different shapes
 * (TARNELIS_ERROR_SHAPE_MISMATCH), and a comparison that would cost more than
 * comparing masks of max_pixels pixels could (TARNELIS_ERROR_COSTLY_COMPARISON;
 * masks of up to max_pixels / 64 pixels always pass). Writes counts[0 ..
 * 65536) only. */
TARNELIS_API tarnelis_status tarnelis_overlap(const uint8_t* a, size_t a_size, const uint8_t* b, size_t b_size,
                                              uint64_t max_pixels, uint64_t counts[65536]);

#ifdef __cplusplus
}
#endif

#endif /* TARNELIS_H */
