/*
 * A C11 user of the tarnelis library, driven by tests/c/test_c_library.py:
 * for every mask of a folder it encodes the raw pixels and compares the
 * bytes with what the Python package wrote, decodes them back (with and
 * without a row stride), measures the regions and the overlap against its
 * own count of the pixels; for every hostile file it prints the status and
 * message tarnelis_decode gives, for the driver to compare with the
 * package's error; and it checks the codes of a caller's mistakes.
 *
 *     consumer_c FOLDER      (FOLDER/manifest.txt: "mask NAME HEIGHT WIDTH" or "bad NAME")
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tarnelis.h"

/* Mismatches are counted here instead of ending the run, so one pass can report several, and main
   turns the count into its exit status. check_misuse goes first because it needs no folder. main
   then walks the manifest: a mask line loads the raw pixels and two encoded images, which go
   through check_encoding and check_decoding, the default image also through check_queries. A bad
   line is decoded once and its outcome printed to stdout, while failure reports go to stderr. A
   missing or unreadable file ends the run with 2, which keeps it apart from the 1 of a failed
   check. */
static int failures = 0;

/* The do-while wrapper makes the macro a single statement, so it can stand as the body of an
   unbraced for, as it does in the padding loop below. The message arguments are evaluated just
   when the condition is false, and the first of them must be a format string. */
#define CHECK(condition, ...)                                      \
    do {                                                           \
        if (!(condition)) {                                        \
            fprintf(stderr, "FAILED %s:%d: ", __FILE__, __LINE__); \
            fprintf(stderr, __VA_ARGS__);                          \
            fprintf(stderr, "\n");                                 \
            ++failures;                                            \
        }                                                          \
    } while (0)

/* Returns a malloc'd buffer that the caller frees, with the file's length in *size. There is no
   error return: a file that cannot be opened or read exits the program, so callers use the pointer
   untested. */
static uint8_t* read_file(const char* folder, const char* name, const char* suffix, size_t* size) {
    char path[4096];
    snprintf(path, sizeof path, "%s/%s%s", folder, name, suffix);
    FILE* file = fopen(path, "rb");
    if (file == NULL) {
        fprintf(stderr, "cannot open %s\n", path);
        exit(2);
    }
    fseek(file, 0, SEEK_END);
    const long length = ftell(file);
    fseek(file, 0, SEEK_SET);
    /* A mask without pixels has an empty .raw file. malloc(0) may return NULL, which the next test
       would take for a failure, so one byte is requested instead. */
    uint8_t* bytes = malloc(length > 0 ? (size_t)length : 1);
    if (bytes == NULL || (length > 0 && fread(bytes, 1, (size_t)length, file) != (size_t)length)) {
        fprintf(stderr, "cannot read %s\n", path);
        exit(2);
    }
    fclose(file);
    *size = (size_t)length;
    return bytes;
}

/* The lengths are compared first, so memcmp never runs past the shorter buffer. Two empty buffers
   are equal without a memcmp call, which may not be given a null pointer even for zero bytes. */
static int same_bytes(const uint8_t* a, size_t a_size, const uint8_t* b, size_t b_size) {
    return a_size == b_size && (a_size == 0 || memcmp(a, b, a_size) == 0);
}

/* Encodes the mask both ways, with and without a stride, and compares the
 * bytes with the package's. */
static void check_encoding(const char* name, const uint8_t* pixels, uint32_t height, uint32_t width,
                           const uint8_t* expected, size_t expected_size, int optimize) {
    const size_t bound = tarnelis_encode_bound(height, width);
    CHECK(bound >= expected_size, "%s: bound %zu below the image's %zu bytes", name, bound, expected_size);
    uint8_t* out = malloc(bound);
    size_t size = 0;
    /* Passing the width as the stride means that the rows lie back to back. The optimize flag must
       match the file that expected came from, as the two encoders are held to separate files. */
    tarnelis_status status = optimize ? tarnelis_encode_optimized(pixels, height, width, width, out, bound, &size)
                                      : tarnelis_encode(pixels, height, width, width, out, bound, &size);
    CHECK(status == TARNELIS_OK, "%s: encode: %s", name, tarnelis_error_message(status));
    CHECK(same_bytes(out, size, expected, expected_size), "%s: %s bytes differ from the package's", name,
          optimize ? "optimized" : "default");

    /* The same rows with three bytes of padding after each. */
    const size_t stride = (size_t)width + 3;
    /* With width 5 the stride is 8, so row 2 starts at byte 16 here and at byte 10 in pixels. The
       extra byte keeps the request above zero when the height is 0. */
    uint8_t* padded = malloc((size_t)height * stride + 1);
    /* The filler stands out from most labels, so an encoder that took padding for pixels would be
       likely to give different bytes. */
    memset(padded, 0xEE, (size_t)height * stride + 1);
    for (uint32_t r = 0; r < height; ++r) memcpy(padded + r * stride, pixels + (size_t)r * width, width);
    /* out and size still hold the first call's correct result. Clearing size keeps a call that
       returns OK without writing anything from passing on those leftovers. */
    size = 0;
    status = optimize ? tarnelis_encode_optimized(padded, height, width, stride, out, bound, &size)
                      : tarnelis_encode(padded, height, width, stride, out, bound, &size);
    CHECK(status == TARNELIS_OK && same_bytes(out, size, expected, expected_size), "%s: strided encode differs", name);

    /* A buffer one byte short of the image is refused. */
    if (expected_size > 0) {
        /* One byte less than the image is the largest capacity that must fail. The test for an
           empty image above keeps the subtraction from wrapping to the largest size_t. */
        status = optimize ? tarnelis_encode_optimized(pixels, height, width, width, out, expected_size - 1, &size)
                          : tarnelis_encode(pixels, height, width, width, out, expected_size - 1, &size);
        CHECK(status == TARNELIS_ERROR_BUFFER_TOO_SMALL, "%s: a short buffer gave %d", name, (int)status);
    }

    uint8_t* allocated = NULL;
    status = tarnelis_encode_alloc(pixels, height, width, width, optimize, &allocated, &size);
    CHECK(status == TARNELIS_OK && same_bytes(allocated, size, expected, expected_size), "%s: encode_alloc differs",
          name);
    /* This buffer was allocated by the library and goes back through the library's own function;
       the two below came from malloc here. */
    tarnelis_free(allocated);
    free(padded);
    free(out);
}

/* Decodes one image into packed rows, into spaced rows and into a buffer of the library's own, and
   compares each result with pixels. main calls it for the default and the optimized image, so both
   must give the same mask. The refusals are tried after the caller-supplied buffers have been
   compared, so whatever they leave there does not matter. */
static void check_decoding(const char* name, const uint8_t* pixels, uint32_t height, uint32_t width,
                           const uint8_t* image, size_t image_size) {
    /* The cast comes before the product: 65536 x 65536 would wrap to 0 in 32 bits. */
    const size_t count = (size_t)height * width;
    tarnelis_info info;
    tarnelis_status status = tarnelis_read_info(image, image_size, &info);
    CHECK(status == TARNELIS_OK && info.height == height && info.width == width, "%s: read_info", name);

    uint8_t* out = malloc(count + 1);
    status = tarnelis_decode(image, image_size, TARNELIS_NO_PIXEL_LIMIT, out, count, width);
    CHECK(status == TARNELIS_OK && (count == 0 || memcmp(out, pixels, count) == 0), "%s: decode", name);

    /* Rows 5 bytes apart: the padding between them is never written. */
    const size_t stride = (size_t)width + 5;
    /* The last row needs no padding after it: 3 rows of width 4 at stride 9 take 2 * 9 + 4 = 22
       bytes. Height 0 is handled apart because height - 1 would wrap. */
    const size_t capacity = height == 0 ? 0 : (size_t)(height - 1) * stride + width;
    /* The decoder is told capacity, one byte less than is allocated. The spare byte keeps its 0xEE
       unless a write runs past the end. */
    uint8_t* padded = malloc(capacity + 1);
    memset(padded, 0xEE, capacity + 1);
    status = tarnelis_decode(image, image_size, TARNELIS_NO_PIXEL_LIMIT, padded, capacity, stride);
    CHECK(status == TARNELIS_OK, "%s: strided decode: %s", name, tarnelis_error_message(status));
    for (uint32_t r = 0; r < height && width > 0; ++r) {
        CHECK(memcmp(padded + r * stride, pixels + (size_t)r * width, width) == 0, "%s: strided row %u", name, r);
        /* The last row is left out because its padding would lie beyond capacity, and reading it
           would leave the allocation. */
        if (r + 1 < height) {
            for (size_t k = width; k < stride; ++k) CHECK(padded[r * stride + k] == 0xEE, "%s: padding written", name);
        }
    }
    CHECK(padded[capacity] == 0xEE, "%s: a byte past the buffer was written", name);
    if (count > 0) {
        /* A mask with pixels has a capacity and a count of at least 1, so neither subtraction in
           this block wraps. */
        status = tarnelis_decode(image, image_size, TARNELIS_NO_PIXEL_LIMIT, padded, capacity - 1, stride);
        CHECK(status == TARNELIS_ERROR_BUFFER_TOO_SMALL, "%s: a short buffer gave %d", name, (int)status);
        /* The limit is one pixel below the mask's count while the buffer is large enough, so the
           limit alone can be the reason for the refusal. */
        status = tarnelis_decode(image, image_size, count - 1, out, count, width);
        CHECK(status == TARNELIS_ERROR_PIXEL_LIMIT, "%s: the pixel limit gave %d", name, (int)status);
        /* The bad stride is expected to be refused even for a single row, where no second row
           would overlap the first. Width 1 is left out, since its stride would be 0. */
        if (width > 1) {
            status = tarnelis_decode(image, image_size, TARNELIS_NO_PIXEL_LIMIT, out, count, width - 1);
            CHECK(status == TARNELIS_ERROR_BAD_STRIDE, "%s: a stride below the width gave %d", name, (int)status);
        }
    }

    uint8_t* allocated = NULL;
    uint32_t h = 0, w = 0;
    status = tarnelis_decode_alloc(image, image_size, TARNELIS_DEFAULT_MAX_PIXELS, &allocated, &h, &w);
    CHECK(status == TARNELIS_OK && h == height && w == width && (count == 0 || memcmp(allocated, pixels, count) == 0),
          "%s: decode_alloc", name);
    tarnelis_free(allocated);
    free(padded);
    free(out);
}

/* Regions and the overlap of the mask with itself, against a count of its
 * pixels. */
static void check_queries(const char* name, const uint8_t* pixels, uint32_t height, uint32_t width,
                          const uint8_t* image, size_t image_size) {
    uint64_t area[256] = {0};
    uint32_t min_row[256], min_col[256], max_row[256] = {0}, max_col[256] = {0};
    /* The minima start at the largest value so that a label's first pixel lowers them. Labels that
       do not occur keep it, but the comparison below skips them. */
    for (int v = 0; v < 256; ++v) min_row[v] = min_col[v] = UINT32_MAX;
    for (uint32_t r = 0; r < height; ++r) {
        for (uint32_t c = 0; c < width; ++c) {
            const uint8_t v = pixels[(size_t)r * width + c];
            ++area[v];
            if (r < min_row[v]) min_row[v] = r;
            if (c < min_col[v]) min_col[v] = c;
            /* The maxima are one past the last row and column: a lone pixel at row 2, column 4 has
               the box (2, 4) to (3, 5). */
            if (r + 1 > max_row[v]) max_row[v] = r + 1;
            if (c + 1 > max_col[v]) max_col[v] = c + 1;
        }
    }
    /* The call takes no capacity, so the array has room for the 256 values a byte can have. */
    tarnelis_region regions[256];
    size_t count = 0;
    tarnelis_status status = tarnelis_regions(image, image_size, regions, &count);
    CHECK(status == TARNELIS_OK, "%s: regions: %s", name, tarnelis_error_message(status));
    /* k advances just for labels that occur, which requires the regions in ascending label order
       with none for an absent label. Labels 0, 5 and 7 must be regions 0, 1 and 2. */
    size_t k = 0;
    for (int v = 0; v < 256; ++v) {
        if (area[v] == 0) continue;
        CHECK(k < count && regions[k].label == v && regions[k].area == area[v], "%s: region of %d", name, v);
        /* Entries from count on were not reported by the call, so they are not read. */
        if (k < count) {
            CHECK(regions[k].min_row == min_row[v] && regions[k].min_col == min_col[v] &&
                      regions[k].max_row == max_row[v] && regions[k].max_col == max_col[v],
                  "%s: box of %d", name, v);
        }
        ++k;
    }
    /* The loop notices a missing region; this also notices surplus ones after the last label. */
    CHECK(k == count, "%s: %zu regions for %zu labels", name, count, k);

    /* One 64-bit count for each pair of labels, 256 * 256 in all, or 512 KiB, which is kept off
       the stack. */
    uint64_t* counts = malloc(65536 * sizeof *counts);
    status = tarnelis_overlap(image, image_size, image, image_size, TARNELIS_DEFAULT_MAX_PIXELS, counts);
    CHECK(status == TARNELIS_OK, "%s: overlap: %s", name, tarnelis_error_message(status));
    /* After a failed call the table may be unset, so it is read just when the status is OK. */
    for (int i = 0; i < 256 && status == TARNELIS_OK; ++i) {
        for (int j = 0; j < 256; ++j) {
            /* Against itself, a pixel pairs its label with the same label, so the diagonal holds
               the areas and the rest is 0. Label 5 is counted at 5 * 256 + 5 = 1285. */
            CHECK(counts[i * 256 + j] == (i == j ? area[i] : 0), "%s: overlap (%d, %d)", name, i, j);
        }
    }
    free(counts);
}

/* A caller's mistakes get their own codes, and nothing is written. */
static void check_misuse(void) {
    const uint8_t mask[6] = {0, 0, 7, 0, 5, 7};
    uint8_t out[64];
    size_t size = 0;
    CHECK(tarnelis_encode(NULL, 2, 3, 3, out, sizeof out, &size) == TARNELIS_ERROR_NULL_ARGUMENT, "null pixels");
    CHECK(tarnelis_encode(mask, 2, 3, 3, NULL, 0, &size) == TARNELIS_ERROR_NULL_ARGUMENT, "null out");
    CHECK(tarnelis_encode(mask, 2, 3, 2, out, sizeof out, &size) == TARNELIS_ERROR_BAD_STRIDE, "stride 2");
    /* The array has six bytes, so the size must be refused before a pixel is read. The stride
       equals the width to rule out a stride error. */
    CHECK(tarnelis_encode(mask, 1, 0x80000000u, 0x80000000u, out, sizeof out, &size) == TARNELIS_ERROR_MASK_TOO_LARGE,
          "width 2^31");
    /* The fields take 42 bits, which fill up to one 8-byte word after the 20-byte header: 28
       bytes. The calls below use this image from out. */
    CHECK(tarnelis_encode(mask, 2, 3, 3, out, sizeof out, &size) == TARNELIS_OK && size == 28, "the 2 x 3 example");
    uint8_t other[64];
    size_t other_size = 0;
    /* The same six bytes as another shape: the pixel counts agree, so the overlap has to compare
       height and width. */
    CHECK(tarnelis_encode(mask, 3, 2, 2, other, sizeof other, &other_size) == TARNELIS_OK, "a 3 x 2 mask");
    uint64_t* counts = malloc(65536 * sizeof *counts);
    CHECK(tarnelis_overlap(out, size, other, other_size, TARNELIS_NO_PIXEL_LIMIT, counts) ==
              TARNELIS_ERROR_SHAPE_MISMATCH,
          "masks of two shapes");
    free(counts);
    tarnelis_info info;
    CHECK(tarnelis_read_info(out, size, NULL) == TARNELIS_ERROR_NULL_ARGUMENT, "null info");
    CHECK(tarnelis_encode_bound(0x100000000ull, 1) == 0, "a height of 2^32 has no bound");
    /* The symbols are in ascending order, 0, 5, 7, so index 1 is 5. */
    CHECK(tarnelis_read_info(out, size, &info) == TARNELIS_OK && info.symbol_count == 3 && info.symbols[1] == 5,
          "the example's symbols");
    CHECK(strcmp(tarnelis_error_message(TARNELIS_ERROR_NOT_ALIGNED), "Data is not aligned.") == 0, "a message");
    CHECK(strcmp(tarnelis_error_message((tarnelis_status)999), "Unknown tarnelis status.") == 0, "an unknown code");
    /* Compares the linked library with the header this program was compiled against. */
    CHECK(tarnelis_format_version() == TARNELIS_FORMAT_VERSION, "format version");
    CHECK(tarnelis_version_number() > 0 && strlen(tarnelis_version_string()) >= 5, "library version");
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: consumer_c FOLDER\n");
        return 2;
    }
    const char* folder = argv[1];
    check_misuse();
    size_t manifest_size = 0;
    char* manifest = (char*)read_file(folder, "manifest.txt", "", &manifest_size);
    /* strtok needs a terminated string, and read_file returns the bare bytes of the file. */
    manifest = realloc(manifest, manifest_size + 1);
    manifest[manifest_size] = '\0';
    int masks = 0, bad = 0;
    /* strtok cuts the manifest in place and keeps its position in hidden state, so the loop body
       must not call strtok on another string, and the manifest is freed after the loop. */
    for (char* line = strtok(manifest, "\n"); line != NULL; line = strtok(NULL, "\n")) {
        char kind[16], name[256];
        unsigned height = 0, width = 0;
        /* The field limits leave room for the terminator in both arrays. A bad line yields two
           fields and leaves the sizes 0; a line with fewer is skipped. */
        if (sscanf(line, "%15s %255s %u %u", kind, name, &height, &width) < 2) continue;
        if (strcmp(kind, "mask") == 0) {
            size_t raw_size, image_size, optimized_size;
            uint8_t* pixels = read_file(folder, name, ".raw", &raw_size);
            uint8_t* image = read_file(folder, name, ".trn", &image_size);
            uint8_t* optimized = read_file(folder, name, ".opt.trn", &optimized_size);
            CHECK(raw_size == (size_t)height * width, "%s: raw size", name);
            check_encoding(name, pixels, height, width, image, image_size, 0);
            check_encoding(name, pixels, height, width, optimized, optimized_size, 1);
            check_decoding(name, pixels, height, width, image, image_size);
            check_decoding(name, pixels, height, width, optimized, optimized_size);
            check_queries(name, pixels, height, width, image, image_size);
            free(pixels);
            free(image);
            free(optimized);
            ++masks;
        } else if (strcmp(kind, "bad") == 0) {
            size_t size;
            uint8_t* data = read_file(folder, name, ".bad", &size);
            uint8_t* pixels = NULL;
            uint32_t h = 0, w = 0;
            const tarnelis_status status =
                tarnelis_decode_alloc(data, size, TARNELIS_DEFAULT_MAX_PIXELS, &pixels, &h, &w);
            /* Either outcome is accepted here, as the driver judges the status. What is checked is
               that the status and the pointer agree: a buffer on success, none on a refusal. */
            CHECK(status != TARNELIS_OK || pixels != NULL, "%s: decoded to nothing", name);
            CHECK(status == TARNELIS_OK || pixels == NULL, "%s: a refusal left a buffer", name);
            printf("bad %s %d %s\n", name, (int)status, tarnelis_error_message(status));
            tarnelis_free(pixels);
            free(data);
            ++bad;
        }
    }
    free(manifest);
    printf("checked %d masks and %d hostile files: %d failures\n", masks, bad, failures);
    return failures == 0 ? 0 : 1;
}
