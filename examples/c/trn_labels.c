/* Prints the shape of a tarnelis mask and how many pixels each label has:
 *
 *     trn_labels mask.trn        ->  480 x 640: 0 x 247200, 3 x 60000
 *
 * Build against the installed library, e.g.
 *     cc trn_labels.c $(pkg-config --cflags --libs tarnelis) -o trn_labels
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "tarnelis.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: trn_labels FILE\n");
        return 2;
    }
    FILE* file = fopen(argv[1], "rb");
    if (file == NULL) {
        perror(argv[1]);
        return 2;
    }
    fseek(file, 0, SEEK_END);
    const long size = ftell(file);
    rewind(file);
    uint8_t* data = malloc(size > 0 ? (size_t)size : 1);
    if (data == NULL || fread(data, 1, (size_t)size, file) != (size_t)size) {
        fprintf(stderr, "%s: cannot read\n", argv[1]);
        return 2;
    }
    fclose(file);

    uint8_t* pixels = NULL;
    uint32_t height = 0, width = 0;
    /* The library allocates the mask; masks over 2^30 pixels are refused unread. */
    const tarnelis_status status =
        tarnelis_decode_alloc(data, (size_t)size, TARNELIS_DEFAULT_MAX_PIXELS, &pixels, &height, &width);
    free(data);
    if (status != TARNELIS_OK) {
        fprintf(stderr, "%s: %s (status %d)\n", argv[1], tarnelis_error_message(status), (int)status);
        return 1;
    }
    uint64_t counts[256] = {0};
    for (size_t k = 0; k < (size_t)height * width; ++k) ++counts[pixels[k]];
    tarnelis_free(pixels);

    printf("%u x %u:", (unsigned)height, (unsigned)width);
    const char* separator = " ";
    for (int label = 0; label < 256; ++label) {
        if (counts[label] == 0) continue;
        printf("%s%d x %llu", separator, label, (unsigned long long)counts[label]);
        separator = ", ";
    }
    printf("\n");
    return 0;
}
