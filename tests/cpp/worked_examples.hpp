// Small masks with their complete tarnelis images, written out by hand from
// the format. The encoder must produce exactly these bytes and the decoder
// must turn them back into the masks.
#pragma once

#include <string>
#include <vector>

#include "reference_codec.hpp"
#include "test_support.hpp"

namespace tarnelis_test {

struct WorkedExample {
    std::string name;
    Mask mask;
    Bytes image;  // header + payload
};

// Header columns, in every entry below:
//   magic        ver sw cw lw unique       height       width
inline std::vector<WorkedExample> worked_examples() {
    std::vector<WorkedExample> examples = {
        {"rows_007_057", mask_from_rows({{0, 0, 7}, {0, 5, 7}}),
         hex("74 72 6E 6C 01 02 02 02 03 00 00 00 02 00 00 00 03 00 00 00"
             // table 0 5 7 | row 0: 2 runs (0,2) (2,1) | row 1: 1 changed run skip 1, index 1, length 1
             " 00 05 07 A2 55 01 00 00")},
        {"one_pixel_of_7", mask_from_rows({{7}}),
         hex("74 72 6E 6C 01 00 01 01 01 00 00 00 01 00 00 00 01 00 00 00"
             // table 7 | row 0: count 1, length 1 (no index bits)
             " 07 03 00 00 00 00 00 00")},
        {"one_pixel_of_9", mask_from_rows({{9}}),
         hex("74 72 6E 6C 01 00 01 01 01 00 00 00 01 00 00 00 01 00 00 00"
             " 09 03 00 00 00 00 00 00")},
        {"rows_12_34", mask_from_rows({{1, 2}, {3, 4}}),
         hex("74 72 6E 6C 01 02 01 02 04 00 00 00 02 00 00 00 02 00 00 00"
             // table 1 2 3 4 | row 0: 2 runs | row 1: 2 changed runs, both skip 0
             " 01 02 03 04 B2 B2 03 00")},
        {"rows_112_132", mask_from_rows({{1, 1, 2}, {1, 3, 2}}),
         hex("74 72 6E 6C 01 02 02 02 03 00 00 00 02 00 00 00 03 00 00 00"
             " 01 02 03 62 95 01 00 00")},
        {"rows_5555_5555_5995", mask_from_rows({{5, 5, 5, 5}, {5, 5, 5, 5}, {5, 9, 9, 5}}),
         hex("74 72 6E 6C 01 01 03 02 02 00 00 00 03 00 00 00 04 00 00 00"
             // row 1 is only a run count of 0
             " 05 09 21 A5 00 00 00 00")},
        {"rows_01_10", mask_from_rows({{0, 1}, {1, 0}}),
         hex("74 72 6E 6C 01 01 01 02 02 00 00 00 02 00 00 00 02 00 00 00"
             " 00 01 BA 26 00 00 00 00")},
        {"column_9_9_3", mask_from_rows({{9}, {9}, {3}}),
         hex("74 72 6E 6C 01 01 01 01 02 00 00 00 03 00 00 00 01 00 00 00"
             " 03 09 97 00 00 00 00 00")},
        {"rows_12121_32121", mask_from_rows({{1, 2, 1, 2, 1}, {3, 2, 1, 2, 1}}),
         hex("74 72 6E 6C 01 02 03 03 03 00 00 00 02 00 00 00 05 00 00 00"
             // count width 3 comes from row 1's unwritten trailing unchanged run of 4
             " 01 02 03 25 85 14 12 18")},
        {"rows_1111_2121", mask_from_rows({{1, 1, 1, 1}, {2, 1, 2, 1}}),
         hex("74 72 6E 6C 01 01 03 03 02 00 00 00 02 00 00 00 04 00 00 00"
             // line-count width 3 holds row 1's four runs, of which two are written
             " 01 02 41 61 32 00 00 00")},
        {"row_227", mask_from_rows({{2, 2, 7}}),
         hex("74 72 6E 6C 01 01 02 02 02 00 00 00 01 00 00 00 03 00 00 00"
             " 02 07 72 00 00 00 00 00")},
        {"constant_3x5_of_4", mask_from_rows({{4, 4, 4, 4, 4}, {4, 4, 4, 4, 4}, {4, 4, 4, 4, 4}}),
         hex("74 72 6E 6C 01 00 03 01 01 00 00 00 03 00 00 00 05 00 00 00"
             // table 4 | row 0: count 1, length 5 | rows 1, 2: count 0
             " 04 0B 00 00 00 00 00 00")},
        {"constant_3x4_of_6", mask_from_rows({{6, 6, 6, 6}, {6, 6, 6, 6}, {6, 6, 6, 6}}),
         hex("74 72 6E 6C 01 00 03 01 01 00 00 00 03 00 00 00 04 00 00 00"
             // table 6 | bits: count 1, length 4 = 100b, count 0, count 0 -> 0000 1001
             " 06 09 00 00 00 00 00 00")},
        {"column_1_2_2", mask_from_rows({{1}, {2}, {2}}),
         hex("74 72 6E 6C 01 01 01 01 02 00 00 00 03 00 00 00 01 00 00 00"
             // table 1 2 | row 0: 1, index 0, 1 | row 1: 1, skip 0, index 1, 1 | row 2: 0
             // bits 1 0 1 | 1 0 1 1 | 0 -> 0110 1101; row 2 decodes to 2, not 1
             " 01 02 6D 00 00 00 00 00")},
        {"row_0_to_6_crosses_a_word", mask_from_rows({{0, 1, 2, 3, 4, 5, 6}}),
         hex("74 72 6E 6C 01 03 01 03 07 00 00 00 01 00 00 00 07 00 00 00"
             // run count at stream bits 56-58; the second run's index at bits 63-65
             " 00 01 02 03 04 05 06 C7 D4 E5 76 00 00 00 00 00")},
        {"rows_72_66_74_fill_one_word", mask_from_rows({{7, 2}, {6, 6}, {7, 4}}),
         hex("74 72 6E 6C 01 02 02 02 04 00 00 00 03 00 00 00 02 00 00 00"
             // exactly 64 bits of fields: no zero fill
             " 02 04 06 07 1E 85 CA 51")},
    };

    // One row holding 0 .. 255 in order: table 00 01 .. FF, run count 256 in
    // 9 bits, then 256 runs of (index i in 8 bits, length 1 in 1 bit); 2313
    // bits of fields after the table, 552 payload bytes in all.
    WorkedExample all_values{"row_of_all_256_values", {}, {}};
    all_values.mask.height = 1;
    all_values.mask.width = 256;
    reference::BitStream fields;
    for (int v = 0; v < 256; ++v) {
        all_values.mask.pixels.push_back(static_cast<std::uint8_t>(v));
        fields.put(static_cast<std::uint64_t>(v), 8);
    }
    fields.put(256, 9);
    for (int v = 0; v < 256; ++v) {
        fields.put(static_cast<std::uint64_t>(v), 8);
        fields.put(1, 1);
    }
    all_values.image = concat(hex("74 72 6E 6C 01 08 01 09 00 01 00 00 01 00 00 00 00 01 00 00"), fields.words());
    examples.push_back(all_values);
    return examples;
}

}  // namespace tarnelis_test
