// decode_mask on masks one pixel wide, which take their own path (one peek
// per row): every record it meets decodes, or is refused, as the general
// row decoder would, and records it does not take (a run count above 1) go
// to the general decoder.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "reference_codec.hpp"
#include "test_support.hpp"

namespace {

using tarnelis_test::Bytes;

struct Field {
    std::uint64_t value;
    int bits;
};

// A 3 x 1 file with the symbol table 3, 5, 9 (symbol_bit_width 2),
// count_bit_width 1 and line_count_bit_width 2; row 0 is the run (9, 1),
// row 1 is `row_one` (run count, then skip, index, length per run) and row 2
// repeats row 1 (run count 0).
Bytes column_file(const std::vector<Field>& row_one) {
    reference::HeaderFields h;
    h.mask_height = 3;
    h.mask_width = 1;
    h.unique_symbols_count = 3;
    h.symbol_bit_width = 2;
    h.count_bit_width = 1;
    h.line_count_bit_width = 2;
    reference::BitStream stream;
    for (const std::uint64_t symbol : {3, 5, 9}) stream.put(symbol, 8);  // symbol table
    stream.put(1, 2);                                                    // row 0: one run
    stream.put(2, 2);                                                    //   index of 9
    stream.put(1, 1);                                                    //   length 1
    for (const Field& f : row_one) stream.put(f.value, f.bits);
    stream.put(0, 2);  // row 2: run count 0
    return reference::image(h, stream.words());
}

TEST(SingleColumnDecode, RecordsDecodeOrAreRefusedAsByTheGeneralDecoder) {
    struct Case {
        const char* name;
        std::vector<Field> row_one;
        Bytes pixels;         // when it decodes
        const char* message;  // when it is refused
    };
    const Case cases[] = {
        {"run count 0 repeats the pixel above", {{0, 2}}, {9, 9, 9}, nullptr},
        {"one changed run", {{1, 2}, {0, 1}, {0, 2}, {1, 1}}, {9, 3, 3}, nullptr},
        {"a changed run of length 0 writes nothing", {{1, 2}, {0, 1}, {1, 2}, {0, 1}}, {9, 9, 9}, nullptr},
        {"skip 1 and length 0 stays within the row", {{1, 2}, {1, 1}, {1, 2}, {0, 1}}, {9, 9, 9}, nullptr},
        {"two runs of length 0 go to the general decoder",
         {{2, 2}, {0, 1}, {1, 2}, {0, 1}, {0, 1}, {1, 2}, {0, 1}},
         {},
         "Invalid tarnelis data: a row has more runs than the mask is wide."},
        {"skip 1 and length 1 ends past the row",
         {{1, 2}, {1, 1}, {0, 2}, {1, 1}},
         {},
         "Invalid tarnelis data: a changed run ends past the mask width."},
        {"index 3 is outside a table of 3",
         {{1, 2}, {0, 1}, {3, 2}, {1, 1}},
         {},
         "Invalid tarnelis data: a symbol index is outside the symbol table."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes image = column_file(c.row_one);
        if (c.message == nullptr) {
            EXPECT_EQ(tarnelis_test::decode(image), c.pixels);
        } else {
            EXPECT_EQ(tarnelis_test::invalid_argument_message([&] { tarnelis_test::decode(image); }), c.message);
        }
    }
}

TEST(SingleColumnDecode, ColumnEndingBeforeItsLastRecordIsRefused) {
    // 70 rows, run-count width 1: the table and one run count per row fit
    // the two words of payload, so the size check passes, but every row
    // holds a (zero-length) run of 3 bits. The column path stops where it can
    // no longer peek, and the general decoder finds the end of the payload.
    reference::HeaderFields h;
    h.mask_height = 70;
    h.mask_width = 1;
    h.unique_symbols_count = 1;
    h.count_bit_width = 1;
    h.line_count_bit_width = 1;
    reference::BitStream stream;
    stream.put(7, 8);  // symbol table
    stream.put(1, 1);  // row 0: one run
    stream.put(1, 1);  //   length 1
    // Rows 1 to 39: run count 1, skip 0, length 0; the payload ends in row 40.
    for (int r = 1; r < 40; ++r) {
        stream.put(1, 1);
        stream.put(0, 1);
        stream.put(0, 1);
    }
    const Bytes payload = stream.words();
    ASSERT_EQ(payload.size(), 16u);
    EXPECT_EQ(tarnelis_test::invalid_argument_message(
                  [&] { tarnelis_test::decode(reference::image(h, payload), tarnelis_test::Checks::none); }),
              "Data is truncated: the payload ends before its last field.");
}

}  // namespace
