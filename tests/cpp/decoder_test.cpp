// decode_mask and validate_payload_size: unusual but valid payloads decode,
// and every kind of malformed payload is refused with std::invalid_argument
// without reading past the payload or writing outside the output area.
//
// Every decode here goes through tarnelis_test::decode, which hands the
// codec a heap copy of exactly the payload (AddressSanitizer flags any
// over-read) and an output area of exactly H * W bytes between guard bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "reference_codec.hpp"
#include "tarnelis/decoder.hpp"
#include "test_support.hpp"
#include "worked_examples.hpp"

namespace {

using reference::HeaderFields;
using tarnelis_test::Bytes;
using tarnelis_test::Checks;
using tarnelis_test::decode;
using tarnelis_test::hex;
using tarnelis_test::Mask;

constexpr std::uint64_t all_ones = ~std::uint64_t{0};

struct Field {
    std::uint64_t value;
    int bits;
};

// A file from header fields and payload fields, the payload zero-filled to
// whole words.
Bytes file(const HeaderFields& h, const std::vector<Field>& fields) {
    reference::BitStream stream;
    for (const Field& f : fields) stream.put(f.value, f.bits);
    return reference::image(h, stream.words());
}

HeaderFields header(std::uint32_t height, std::uint32_t width, std::uint32_t symbols, int sw, int cw, int lw) {
    HeaderFields h;
    h.mask_height = height;
    h.mask_width = width;
    h.unique_symbols_count = symbols;
    h.symbol_bit_width = static_cast<std::uint8_t>(sw);
    h.count_bit_width = static_cast<std::uint8_t>(cw);
    h.line_count_bit_width = static_cast<std::uint8_t>(lw);
    return h;
}

TEST(DecodeMask, SixtyFourBitCountFieldsAreReadWhole) {
    // The 2 x 1 mask with rows 3 and 5, written with count_bit_width 64.
    const Bytes image =
        hex("74 72 6E 6C"   // magic
            " 01"           // version
            " 01"           // symbol_bit_width 1
            " 40"           // count_bit_width 64
            " 01"           // line_count_bit_width 1
            " 02 00 00 00"  // unique_symbols_count 2
            " 02 00 00 00"  // mask_height 2
            " 01 00 00 00"  // mask_width 1
            // bits 0-15 table 3, 5; bit 16 run count 1; bit 17 index 0;
            // bits 18-81 length 1; bit 82 run count 1; bits 83-146 skip 0;
            // bit 147 index 1; bits 148-211 length 1; then zero fill
            " 03 05 05 00 00 00 00 00 00 00 04 00 00 00 00 00 00 00 18 00"
            " 00 00 00 00 00 00 00 00 00 00 00 00");
    ASSERT_EQ(image.size(), 52u);
    EXPECT_EQ(decode(image), (Bytes{3, 5}));
}

TEST(DecodeMask, ZeroLengthRunsWriteNothing) {
    // 1 x 3, table 4 8: runs (index 0, length 0) (index 1, length 2) (index 0, length 1).
    // clang-format off
    const Bytes row = file(header(1, 3, 2, 1, 2, 2), {
                                                        {4, 8}, {8, 8},  // symbol table
                                                        {3, 2},          // run count
                                                        {0, 1}, {0, 2},  // index 0, length 0
                                                        {1, 1}, {2, 2},  // index 1, length 2
                                                        {0, 1}, {1, 2},  // index 0, length 1
                                                    });
    // clang-format on
    EXPECT_EQ(decode(row), (Bytes{8, 8, 4}));

    // 2 x 3: row 0 all 4; row 1 changed runs (skip 1, length 0), (skip 0,
    // value 8, length 1), (skip 0, length 0).
    // clang-format off
    const Bytes rows = file(header(2, 3, 2, 1, 2, 2), {
                                                          {4, 8}, {8, 8},          // symbol table
                                                          {1, 2}, {0, 1}, {3, 2},  // row 0: one run of 4s
                                                          {3, 2},                  // row 1: three changed runs
                                                          {1, 2}, {1, 1}, {0, 2},  // skip 1, index 1, length 0
                                                          {0, 2}, {1, 1}, {1, 2},  // skip 0, index 1, length 1
                                                          {0, 2}, {0, 1}, {0, 2},  // skip 0, index 0, length 0
                                                      });
    // clang-format on
    EXPECT_EQ(decode(rows), (Bytes{4, 4, 4, 4, 8, 4}));
}

TEST(DecodeMask, NothingAfterTheLastFieldIsRead) {
    for (const auto& example : tarnelis_test::worked_examples()) {
        SCOPED_TRACE(example.name);
        for (const std::uint8_t fill : {0x00, 0xFF}) {
            for (const int extra_words : {1, 2, 10}) {
                EXPECT_EQ(decode(tarnelis_test::concat(example.image, Bytes(8 * extra_words, fill))),
                          example.mask.pixels)
                    << extra_words << " extra words of " << int{fill};
            }
        }
    }
    // The zero fill itself is never looked at: the 2 x 3 worked example with
    // stream bits 42-63 set.
    const Bytes ones_fill =
        hex("74 72 6E 6C 01 02 02 02 03 00 00 00 02 00 00 00 03 00 00 00"
            " 00 05 07 A2 55 FD FF FF");
    EXPECT_EQ(decode(ones_fill), (Bytes{0, 0, 7, 0, 5, 7}));
}

TEST(DecodeMask, EmptyMaskReadsAndWritesNothing) {
    // No rows or no columns: whatever the widths claim, there is nothing to
    // decode, with or without payload, as long as the symbol table fits.
    for (const auto& dims : std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, 5}, {4, 0}, {0, 0}}) {
        EXPECT_EQ(decode(reference::header_bytes(header(dims.first, dims.second, 0, 255, 255, 255))), Bytes{});
        EXPECT_EQ(decode(reference::image(header(dims.first, dims.second, 8, 255, 255, 255), Bytes(8, 0xFF))), Bytes{});
    }
}

TEST(DecodeMaskRejects, EmptyMaskWhoseSymbolTableDoesNotFit) {
    // A header alone that claims symbols: info would read the table past the
    // data, so every reader refuses it, empty mask or not.
    for (const auto& dims : std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, 4}, {300, 0}, {0, 0}}) {
        for (const std::uint32_t symbols : {1u, 9u, 300u, 20000000u, 0xFFFFFFFFu}) {
            const std::uint64_t payload = symbols <= 8 ? 0 : 8;  // a word short of the table, or none
            const HeaderFields h = header(dims.first, dims.second, symbols, 0, 0, 0);
            const Bytes image = reference::image(h, Bytes(payload, 0));
            EXPECT_THROW(tarnelis::validate_payload_size(tarnelis::header_from_bytes(image.data()), payload),
                         std::invalid_argument);
            EXPECT_THROW(decode(image, Checks::front_end), std::invalid_argument);
        }
    }
}

// Each malformed file must be refused, whichever checks run before
// decode_mask: the front-ends' validate_before_decoding, only
// validate_payload_size, or none at all (decode_mask protects itself).
void expect_refused(const Bytes& image) {
    for (const Checks checks : {Checks::front_end, Checks::payload_size, Checks::none}) {
        EXPECT_THROW(decode(image, checks), std::invalid_argument) << "checks " << static_cast<int>(checks);
    }
}

TEST(DecodeMaskRejects, HeaderWithoutPayload) {
    const Bytes image = hex("74 72 6E 6C 01 00 01 01 01 00 00 00 01 00 00 00 01 00 00 00");  // 1 x 1 of 9, no payload
    expect_refused(image);
}

std::vector<Mask> random_masks_for_truncation() {
    std::mt19937 random(314);
    std::vector<Mask> masks;
    for (const auto& shape : std::vector<std::pair<int, int>>{{20, 30}, {1, 300}, {300, 1}, {17, 9}}) {
        Mask mask;
        mask.height = shape.first;
        mask.width = shape.second;
        for (int i = 0; i < shape.first * shape.second; ++i) {
            mask.pixels.push_back(static_cast<std::uint8_t>(random() % 3 == 0 ? random() % 6 : 1));
        }
        masks.push_back(mask);
    }
    return masks;
}

TEST(DecodeMaskRejects, EveryWholeWordTruncation) {
    std::vector<Bytes> images;
    for (const auto& example : tarnelis_test::worked_examples()) images.push_back(example.image);
    for (const Mask& mask : random_masks_for_truncation()) images.push_back(tarnelis_test::encode(mask));

    for (const Bytes& image : images) {
        // The encoder's last word always holds field bits, so every shorter
        // whole-word prefix is missing a field.
        for (std::size_t size = 20; size < image.size(); size += 8) {
            SCOPED_TRACE(tarnelis_test::to_hex(Bytes(image.begin(), image.begin() + 20)) + " cut to " +
                         std::to_string(size) + " of " + std::to_string(image.size()) + " bytes");
            expect_refused(Bytes(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(size)));
        }
    }
}

TEST(DecodeMaskRejects, WidthAboveSixtyFour) {
    // The 1 x 1 mask of 9 with one width raised; its payload is otherwise valid.
    const Bytes valid = hex("74 72 6E 6C 01 00 01 01 01 00 00 00 01 00 00 00 01 00 00 00 09 03 00 00 00 00 00 00");
    ASSERT_EQ(decode(valid), Bytes{9});
    for (const std::size_t offset : {5u, 6u, 7u}) {  // symbol, count, line-count width
        for (const int width : {65, 128, 255}) {
            SCOPED_TRACE("byte " + std::to_string(offset) + " = " + std::to_string(width));
            Bytes image = valid;
            image[offset] = static_cast<std::uint8_t>(width);
            image.resize(20 + 64, 0xFF);  // enough bits for any reading of the fields
            expect_refused(image);
        }
    }
}

TEST(DecodeMaskRejects, SymbolIndexOutsideTheTable) {
    // Empty table: 1 x 1, run count 1, no index bits (index 0), length 1.
    expect_refused(file(header(1, 1, 0, 0, 1, 1), {{1, 1}, {1, 1}}));
    // Table 4 8, row 0 run with index 2.
    // clang-format off
    expect_refused(file(header(1, 1, 2, 2, 1, 1), {
                                                      {4, 8}, {8, 8},  // symbol table
                                                      {1, 1},          // run count
                                                      {2, 2}, {1, 1},  // index 2, length 1
                                                  }));
    // clang-format on
    // Table 4 8, row 0 fine, row 1 changed run with index 3.
    // clang-format off
    expect_refused(file(header(2, 1, 2, 2, 1, 1), {
                                                      {4, 8}, {8, 8},          // symbol table
                                                      {1, 1}, {0, 2}, {1, 1},  // row 0: index 0, length 1
                                                      {1, 1},                  // row 1: one changed run
                                                      {0, 1}, {3, 2}, {1, 1},  // skip 0, index 3, length 1
                                                  }));
    // clang-format on
}

TEST(DecodeMaskRejects, BadRunsOfRowZeroWhereverThePeeksEnd) {
    // A 1 x 300 mask, table 1 4 7, index width 2, length width 2, run-count
    // width 9: 150 runs of 2 pixels. The first runs are taken with peeks,
    // the last ones (within 8 bytes of the payload's end) field by field; a
    // bad run is refused in either part.
    const auto row_zero = [](std::size_t bad_run, std::uint64_t bad_index, std::uint64_t bad_length) {
        std::vector<Field> fields{{1, 8}, {4, 8}, {7, 8}, {150, 9}};  // symbol table, run count
        for (std::size_t k = 0; k < 150; ++k) {
            const bool bad = k == bad_run;
            fields.push_back({bad ? bad_index : k % 3, 2});  // index
            fields.push_back({bad ? bad_length : 2, 2});     // length
        }
        return file(header(1, 300, 3, 2, 2, 9), fields);
    };
    Bytes expected(300);
    for (std::size_t c = 0; c < 300; ++c) expected[c] = static_cast<std::uint8_t>(1 + 3 * (c / 2 % 3));
    EXPECT_EQ(decode(row_zero(0, 0, 2)), expected);
    for (const std::size_t bad_run : {std::size_t{10}, std::size_t{148}}) {
        SCOPED_TRACE("bad run " + std::to_string(bad_run));
        expect_refused(row_zero(bad_run, 3, 2));  // index outside the table
        expect_refused(row_zero(bad_run, 0, 1));  // one pixel short
        expect_refused(row_zero(bad_run, 0, 3));  // one pixel long
    }
}

TEST(DecodeMaskRejects, RowZeroRunsNotCoveringTheRowExactly) {
    // 1 x 3 of 4s, one-entry table, so no index bits.
    expect_refused(file(header(1, 3, 1, 0, 2, 1), {{4, 8}, {1, 1}, {2, 2}}));          // one run of 2: short
    expect_refused(file(header(1, 3, 1, 0, 2, 1), {{4, 8}, {0, 1}}));                  // no runs at all
    expect_refused(file(header(1, 3, 1, 0, 3, 1), {{4, 8}, {1, 1}, {4, 3}}));          // one run of 4: long
    expect_refused(file(header(1, 3, 1, 0, 2, 2), {{4, 8}, {2, 2}, {2, 2}, {2, 2}}));  // 2 + 2
    // Lengths 2^64 - 1 and 4 add up to 3 modulo 2^64.
    expect_refused(file(header(1, 3, 1, 0, 64, 2), {{4, 8}, {2, 2}, {all_ones, 64}, {4, 64}}));
}

TEST(DecodeMaskRejects, ChangedRunEndingPastTheRow) {
    // 2 x 2 of 4s, one-entry table; row 0 is one run of 2; row 1 as listed.
    const auto two_rows = [](int cw, int lw, const std::vector<Field>& row1) {
        std::vector<Field> fields{{4, 8}, {1, static_cast<int>(lw)}, {2, cw}};
        fields.insert(fields.end(), row1.begin(), row1.end());
        return file(header(2, 2, 1, 0, cw, lw), fields);
    };
    // Sanity: the same layout with a run that fits decodes.
    EXPECT_EQ(decode(two_rows(2, 1, {{1, 1}, {1, 2}, {1, 2}})), (Bytes{4, 4, 4, 4}));

    expect_refused(two_rows(2, 1, {{1, 1}, {3, 2}, {0, 2}}));                  // skip 3, length 0: starts past the row
    expect_refused(two_rows(2, 1, {{1, 1}, {2, 2}, {1, 2}}));                  // skip 2, length 1
    expect_refused(two_rows(2, 1, {{1, 1}, {0, 2}, {3, 2}}));                  // skip 0, length 3
    expect_refused(two_rows(2, 2, {{2, 2}, {0, 2}, {1, 2}, {0, 2}, {2, 2}}));  // ends 1, then 1 + 2
    expect_refused(two_rows(2, 2, {{2, 2}, {1, 2}, {1, 2}, {1, 2}, {0, 2}}));  // ends 2, then skip 1
    // Skip 2^64 - 1 and length 2 add up to 1 modulo 2^64.
    expect_refused(two_rows(64, 1, {{1, 1}, {all_ones, 64}, {2, 64}}));
    expect_refused(two_rows(64, 1, {{1, 1}, {2, 64}, {all_ones, 64}}));
}

TEST(DecodeMaskRejects, BadChangedRunsInRowsTakenWithoutATestPerRun) {
    // A 20 x 128 mask, table 0 and 5, index width 2 (room for a bad index),
    // length width 8, run-count width 5: row 0 one run of 0s, row 1 the
    // changed runs listed, rows 2 to 19 none. Row 1 has few enough runs to
    // be written front to back, far enough from the end of the output area
    // and of the payload to take each run without a test of either.
    // clang-format off
    const auto mask_with_row_1 = [](const std::vector<Field>& runs) {
        std::vector<Field> fields{{0, 8}, {5, 8},           // symbol table
                                  {1, 5}, {0, 2}, {128, 8},  // row 0: index 0, length 128
                                  {runs.size() / 3, 5}};     // row 1: its run count, then the runs
        fields.insert(fields.end(), runs.begin(), runs.end());
        // clang-format on
        for (int r = 2; r < 20; ++r) fields.push_back({0, 5});
        return file(header(20, 128, 2, 2, 8, 5), fields);
    };
    // Sanity: runs shorter and longer than 32, after skips shorter and
    // longer than 32, decode.
    // clang-format off
    Bytes expected(20 * 128, 0);
    for (int r = 1; r < 20; ++r) {
        for (int c = 10; c < 15; ++c) expected[static_cast<std::size_t>(r * 128 + c)] = 5;
        for (int c = 55; c < 95; ++c) expected[static_cast<std::size_t>(r * 128 + c)] = 5;
    }
    EXPECT_EQ(decode(mask_with_row_1({{10, 8}, {1, 2}, {5, 8},      // skip 10, index 1, length 5
                                      {40, 8}, {1, 2}, {40, 8}})),  // skip 40, index 1, length 40
              expected);
    // clang-format on

    expect_refused(mask_with_row_1({{10, 8}, {1, 2}, {5, 8}, {40, 8}, {3, 2}, {40, 8}}));    // index 3
    expect_refused(mask_with_row_1({{10, 8}, {1, 2}, {5, 8}, {40, 8}, {1, 2}, {74, 8}}));    // ends at 129
    expect_refused(mask_with_row_1({{10, 8}, {1, 2}, {5, 8}, {114, 8}, {1, 2}, {0, 8}}));    // starts at 129
    expect_refused(mask_with_row_1({{10, 8}, {1, 2}, {5, 8}, {255, 8}, {1, 2}, {255, 8}}));  // far past the row

    // Rows of many runs, which start as a copy of the row above: a 20 x 8
    // mask laid out the same way, with length width 4.
    const auto narrow_mask_with_row_1 = [](const std::vector<Field>& runs) {
        std::vector<Field> fields{{0, 8}, {5, 8}, {1, 5}, {0, 2}, {8, 4}, {runs.size() / 3, 5}};
        fields.insert(fields.end(), runs.begin(), runs.end());
        for (int r = 2; r < 20; ++r) fields.push_back({0, 5});
        return file(header(20, 8, 2, 2, 4, 5), fields);
    };
    Bytes narrow(20 * 8, 0);
    for (int r = 1; r < 20; ++r)
        narrow[static_cast<std::size_t>(r * 8 + 1)] = narrow[static_cast<std::size_t>(r * 8 + 3)] = 5;
    EXPECT_EQ(decode(narrow_mask_with_row_1({{1, 4}, {1, 2}, {1, 4}, {1, 4}, {1, 2}, {1, 4}, {0, 4}, {0, 2}, {0, 4}})),
              narrow);
    expect_refused(narrow_mask_with_row_1({{1, 4}, {1, 2}, {1, 4}, {1, 4}, {2, 2}, {1, 4}, {0, 4}, {0, 2}, {0, 4}}));
    expect_refused(narrow_mask_with_row_1({{1, 4}, {1, 2}, {1, 4}, {1, 4}, {1, 2}, {1, 4}, {4, 4}, {1, 2}, {1, 4}}));
    expect_refused(narrow_mask_with_row_1({{1, 4}, {1, 2}, {1, 4}, {1, 4}, {1, 2}, {1, 4}, {15, 4}, {1, 2}, {15, 4}}));
}

TEST(DecodeMaskRejects, RunCountAboveTheWidth) {
    // Row 0 of a 1 x 2 mask with three runs, lengths 1, 1, 0.
    expect_refused(file(header(1, 2, 1, 0, 2, 2), {{4, 8}, {3, 2}, {1, 2}, {1, 2}, {0, 2}}));
    // Row 1 of a 2 x 1 mask with two changed runs, lengths 0 and 1.
    // clang-format off
    expect_refused(file(header(2, 1, 1, 0, 1, 2), {
                                                      {4, 8},                  // symbol table
                                                      {1, 2}, {1, 1},          // row 0: one run of 1
                                                      {2, 2},                  // row 1: two changed runs
                                                      {0, 1}, {0, 1},          // skip 0, length 0 (no index bits)
                                                      {0, 1}, {1, 1},          // skip 0, length 1
                                                  }));
    // clang-format on
    // No widths for index or length: 2^64 - 1 runs that take no bits must be
    // refused at once, not looped over.
    expect_refused(file(header(1, 1, 1, 0, 0, 64), {{4, 8}, {all_ones, 64}}));
}

TEST(DecodeMaskRejects, ZeroRunCountWidthWithPixels) {
    // The 1 x 1 mask of 9 with line_count_bit_width 0: row 0 could hold no run.
    expect_refused(hex("74 72 6E 6C 01 00 01 00 01 00 00 00 01 00 00 00 01 00 00 00 09 03 00 00 00 00 00 00"));
}

TEST(ValidatePayloadSize, RefusesAHugeMaskBeforeAnythingIsAllocated) {
    // 28 bytes claiming 100000 x 100000 (10^10 output bytes).
    const Bytes bomb =
        hex("74 72 6E 6C"   // magic
            " 01"           // version
            " 00 11 01"     // widths: symbol 0, count 17, line count 1
            " 01 00 00 00"  // unique_symbols_count 1
            " A0 86 01 00"  // mask_height 100000
            " A0 86 01 00"  // mask_width 100000
            // table 4; row 0: one run of 100000 (17 bits); then zero fill
            " 04 41 0D 03 00 00 00 00");
    ASSERT_NO_THROW(tarnelis::validate_buffer_size(bomb.size()));
    const tarnelis::Header h = tarnelis::header_from_bytes(bomb.data());
    ASSERT_NO_THROW(tarnelis::validate_header(h));
    EXPECT_THROW(tarnelis::validate_payload_size(h, bomb.size() - 20), std::invalid_argument);
    // The front-ends' order refuses it before allocating the output area.
    EXPECT_THROW(decode(bomb, Checks::payload_size), std::invalid_argument);
    EXPECT_THROW(decode(bomb, Checks::front_end), std::invalid_argument);

    // With a run-count width of 0 the rows would take no bits at all.
    Bytes no_run_counts = bomb;
    no_run_counts[7] = 0;  // line_count_bit_width
    EXPECT_THROW(tarnelis::validate_payload_size(tarnelis::header_from_bytes(no_run_counts.data()), 8),
                 std::invalid_argument);
    EXPECT_THROW(decode(no_run_counts, Checks::payload_size), std::invalid_argument);
}

TEST(ValidateBeforeDecoding, PassesEveryEncodedImage) {
    for (const auto& example : tarnelis_test::worked_examples()) {
        const Bytes& image = example.image;
        EXPECT_NO_THROW(tarnelis::validate_before_decoding(image.data() + 20, image.size() - 20,
                                                           tarnelis::header_from_bytes(image.data())))
            << example.name;
    }
}

TEST(ValidateBeforeDecoding, RefusesARaisedWidthBeforeTheOutputIsAllocated) {
    // The 2 x 3 worked example with mask_width raised: row 0's runs cover only
    // 3 columns. Up to 9 columns (3 runs of at most 3 pixels, as the 2-bit
    // fields allow) only the walk over row 0 can tell; wider rows are refused
    // from the header and the payload's length alone.
    for (const std::uint32_t width : {4u, 9u, 10u, 1000u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
        SCOPED_TRACE("width " + std::to_string(width));
        Bytes image = hex("74 72 6E 6C 01 02 02 02 03 00 00 00 02 00 00 00 03 00 00 00 00 05 07 A2 55 01 00 00");
        for (int i = 0; i < 4; ++i) image[16 + i] = static_cast<std::uint8_t>(width >> (8 * i));
        const tarnelis::Header h = tarnelis::header_from_bytes(image.data());
        if (width <= 9) {
            EXPECT_NO_THROW(tarnelis::validate_payload_size(h, 8));
        } else {
            EXPECT_THROW(tarnelis::validate_payload_size(h, 8), std::invalid_argument);
        }
        EXPECT_THROW(tarnelis::validate_before_decoding(image.data() + 20, 8, h), std::invalid_argument);
        EXPECT_THROW(decode(image, Checks::front_end), std::invalid_argument);
        if (width == 4) expect_refused(image);
    }
}

TEST(ValidatePayloadSize, RefusesRowZeroThatItsFieldsCannotCoverWithoutLookingAtThePayload) {
    // Each image passes the size and header checks; validate_payload_size,
    // which reads no payload byte and runs in constant time, refuses it.
    const std::vector<std::pair<const char*, Bytes>> cases = {
        // Regression: 28 bytes that cost seconds of walking runs of no bits.
        {"run fields of width 0, width 2^32 - 1",
         hex("74 72 6E 6C 01"               // magic, version
             " 00 00 20"                    // widths: symbol 0, count 0, line count 32
             " 01 00 00 00"                 // 1 symbol
             " 01 00 00 00"                 // height 1
             " FF FF FF FF"                 // width 2^32 - 1
             " 00 FF FF FF FF 00 00 00")},  // table 0; run count 2^32 - 1; zero fill
        {"run length width 0, width 1", file(header(1, 1, 1, 1, 0, 1), {{0, 8}, {1, 1}, {0, 1}})},
        // One-bit run lengths: 2^32 - 1 runs of one pixel are needed, 24 bits are left.
        {"one-bit runs, width 2^32 - 1", file(header(1, 0xFFFFFFFFu, 1, 0, 1, 32), {{0, 8}, {0xFFFFFFFFu, 32}})},
        // A 2-bit run count announces at most 3 runs of at most 3 pixels.
        {"run count too narrow for the width", file(header(1, 10, 1, 0, 2, 2), {{0, 8}, {3, 2}})},
        // The 8-bit table, 9 run counts of 3 bits and one 32-bit run need 67 bits of 64.
        {"no room for row 0's runs", file(header(9, 5, 1, 0, 32, 3), {{0, 8}, {1, 3}})},
    };
    for (const auto& [name, image] : cases) {
        SCOPED_TRACE(name);
        const tarnelis::Header h = tarnelis::read_checked_header(image.data(), image.size());
        EXPECT_THROW(tarnelis::validate_payload_size(h, image.size() - 20), std::invalid_argument);
        EXPECT_THROW(decode(image, Checks::front_end), std::invalid_argument);
    }
}

TEST(ValidateBeforeDecoding, RefusesARunCountTheRemainingBitsCannotHold) {
    // 1 x 2^32 - 1 with 32-bit run lengths: one run could cover the row, and
    // the payload has room for two. The run count claims 2^32 - 1 runs.
    const Bytes image = file(header(1, 0xFFFFFFFFu, 1, 0, 32, 32), {{0, 8}, {0xFFFFFFFFu, 32}, {7, 32}});
    const tarnelis::Header h = tarnelis::header_from_bytes(image.data());
    ASSERT_EQ(image.size(), 36u);
    EXPECT_NO_THROW(tarnelis::validate_payload_size(h, 16));
    EXPECT_EQ(
        tarnelis_test::invalid_argument_message([&] { tarnelis::validate_before_decoding(image.data() + 20, 16, h); }),
        "Data is truncated: the payload ends before its last field.");
    // A run count too small to cover the row is refused before its runs are read.
    const Bytes too_few = file(header(1, 7, 1, 0, 2, 3), {{0, 8}, {2, 3}, {3, 2}, {3, 2}});
    EXPECT_EQ(tarnelis_test::invalid_argument_message([&] {
                  tarnelis::validate_before_decoding(too_few.data() + 20, 8,
                                                     tarnelis::header_from_bytes(too_few.data()));
              }),
              "Invalid tarnelis data: the runs of row 0 do not fill the mask width.");
}

TEST(ValidateBeforeDecoding, KeepsZeroLengthRunsAndTrailingWords) {
    // 1 x 3 of 4 4 9 as the runs (4, 2), (4, 0), (9, 1), followed by a spare
    // word: liberal but valid.
    Bytes image =
        file(header(1, 3, 2, 1, 2, 2), {{4, 8}, {9, 8}, {3, 2}, {0, 1}, {2, 2}, {0, 1}, {0, 2}, {1, 1}, {1, 2}});
    image.resize(image.size() + 8, 0);
    const tarnelis::Header h = tarnelis::header_from_bytes(image.data());
    EXPECT_NO_THROW(tarnelis::validate_before_decoding(image.data() + 20, image.size() - 20, h));
    EXPECT_EQ(decode(image), (Bytes{4, 4, 9}));
}

TEST(ValidatePayloadSize, NeedsTheTableOneRunCountPerRowAndTheRunsOfRowZero) {
    // One 8-byte word of a 1-pixel-wide mask with one-bit run lengths and no
    // symbol-index bits: the 8-bit table entries, H run counts and row 0's one
    // run (1 bit) fit for 8 * symbols + H * lw + 1 <= 64.
    const auto check = [](std::uint32_t height, std::uint32_t symbols, int lw, std::uint64_t payload) {
        tarnelis::Header h{};
        h.magic = tarnelis::tarnelis_magic;
        h.version = 1;
        h.count_bit_width = 1;
        h.line_count_bit_width = static_cast<std::uint8_t>(lw);
        h.unique_symbols_count = symbols;
        h.mask_height = height;
        h.mask_width = 1;
        return tarnelis_test::invalid_argument_message([&] { tarnelis::validate_payload_size(h, payload); });
    };
    EXPECT_EQ(check(55, 1, 1, 8), "<no exception>");
    EXPECT_NE(check(56, 1, 1, 8), "<no exception>");  // no bit left for row 0's run
    EXPECT_NE(check(57, 1, 1, 8), "<no exception>");
    EXPECT_EQ(check(27, 1, 2, 8), "<no exception>");
    EXPECT_NE(check(28, 1, 2, 8), "<no exception>");
    EXPECT_EQ(check(1, 6, 8, 8), "<no exception>");
    EXPECT_NE(check(1, 7, 8, 8), "<no exception>");
    EXPECT_NE(check(1, 8, 1, 8), "<no exception>");  // the table alone fills the word
    EXPECT_NE(check(0xFFFFFFFFu, 1, 64, 8), "<no exception>");
    EXPECT_NE(check(1, 0xFFFFFFFFu, 1, 8), "<no exception>");
    EXPECT_NE(check(1, 1, 1, 0), "<no exception>");
}

}  // namespace
