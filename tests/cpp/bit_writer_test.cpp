// BitWriter: least-significant-bit-first packing, its state after each call,
// and its two range errors.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bit_writer.hpp"
#include "reference_codec.hpp"
#include "test_support.hpp"

namespace {

using tarnelis::BitWriter;
using tarnelis_test::Bytes;
using tarnelis_test::invalid_argument_message;

// The tests feed fields to add_integer and inspect the writer's public members directly. Since
// pending bits carry over from one write to the next, the table cases pair each Write with the
// complete State expected right after it. The refusal tests start from a writer with pending bits
// and compare its state again afterwards. The random test runs a bit-by-bit reference alongside
// and compares the whole output at the end of a sequence.
struct Write {
    std::uint64_t value;
    std::int32_t bits;
};

// bytes holds finished bytes; the pending bits sit at the low end of current_byte, and
// bit_position counts them. Writing 5 in 3 bits to a new writer gives no bytes, 0x05 and 3.
struct State {
    Bytes bytes;
    std::uint8_t current_byte;
    std::int32_t bit_position;
};

void expect_state(const BitWriter& writer, const State& expected) {
    EXPECT_EQ(writer.bytes, expected.bytes);
    EXPECT_EQ(writer.current_byte, expected.current_byte);
    EXPECT_EQ(writer.bit_position, expected.bit_position);
}

TEST(BitWriter, NewWriterIsEmpty) {
    const BitWriter writer;
    expect_state(writer, {{}, 0, 0});
}

TEST(BitWriter, StateAfterEachWrite) {
    const std::uint64_t all_ones = ~std::uint64_t{0};
    // In the boundary case, 3 fills two bits, then the low six bits of 0x2AB (0x2B) move up by two
    // and complete the byte: 0xAC | 0x03 = 0xAF. The four bits left over are 0x2AB >> 6 = 0x0A.
    const struct {
        const char* name;
        std::vector<std::pair<Write, State>> steps;
    } cases[] = {
        {"three bits then five complete a byte",
         {{{5, 3}, {{}, 0x05, 3}}, {{31, 5}, {{0xFD}, 0x00, 0}}}},
        {"ten bits leave two pending", {{{1023, 10}, {{0xFF}, 0x03, 2}}}},
        {"a field crossing a byte boundary",
         {{{3, 2}, {{}, 0x03, 2}}, {{0x2AB, 10}, {{0xAF}, 0x0A, 4}}}},
        {"eight bits go out at once", {{{255, 8}, {{0xFF}, 0x00, 0}}}},
        {"width 0 writes nothing", {{{0, 0}, {{}, 0, 0}}, {{1, 1}, {{}, 0x01, 1}}, {{0, 0}, {{}, 0x01, 1}}}},
        {"largest 64-bit value on an empty writer",
         {{{all_ones, 64}, {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0x00, 0}}}},
        {"64 bits after one pending bit",
         {{{1, 1}, {{}, 0x01, 1}},
          {{all_ones, 64}, {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0x01, 1}}}},
        {"64-bit value keeps its high bit after seven pending bits",
         {{{0, 7}, {{}, 0x00, 7}},
          {{0x8000000000000001ull, 64}, {{0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, 0x40, 7}}}},
        {"57 bits, just past the single-step size",
         {{{0, 3}, {{}, 0x00, 3}},
          {{(1ull << 57) - 1, 57}, {{0xF8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0x0F, 4}}}},
        {"56 bits after seven pending bits",
         {{{0x7F, 7}, {{}, 0x7F, 7}},
          {{0x00ABCDEF12345678ull, 56}, {{0x7F, 0x3C, 0x2B, 0x1A, 0x89, 0xF7, 0xE6}, 0x55, 7}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One writer serves all steps of a case, so a wrong state after one write can also show up
        // in the later ones.
        BitWriter writer;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("after write " + std::to_string(i + 1));
            writer.add_integer(c.steps[i].first.value, c.steps[i].first.bits);
            expect_state(writer, c.steps[i].second);
        }
    }
}

TEST(BitWriter, RangeErrorsHaveExactMessagesAndLeaveTheWriterUnchanged) {
    const std::uint64_t all_ones = ~std::uint64_t{0};
    const struct {
        std::uint64_t value;
        std::int32_t bits;
        const char* message;
    } cases[] = {
        {256, 8, "Value 256 does not fit in 8 bits."},
        {1, 0, "Value 1 does not fit in 0 bits."},
        {0, 65, "value_bits must be less than or equal to 64, got 65"},
        // The width test comes first, whatever the value.
        {all_ones, 65, "value_bits must be less than or equal to 64, got 65"},
        {0, 1000, "value_bits must be less than or equal to 64, got 1000"},
        {0, INT32_MAX, "value_bits must be less than or equal to 64, got 2147483647"},
        // The value is printed as an unsigned 64-bit number.
        {all_ones, 63, "Value 18446744073709551615 does not fit in 63 bits."},
        {1ull << 32, 32, "Value 4294967296 does not fit in 32 bits."},
        {8, 3, "Value 8 does not fit in 3 bits."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.value) + " in " + std::to_string(c.bits) + " bits");
        BitWriter writer;
        // This leaves 0xBC in bytes, 0x1A in current_byte and position 5, so a refused write that
        // had already touched any of the three would show.
        writer.add_integer(0x1ABC, 13);  // one whole byte and five pending bits
        const State before{writer.bytes, writer.current_byte, writer.bit_position};
        EXPECT_EQ(invalid_argument_message([&] { writer.add_integer(c.value, c.bits); }), c.message);
        expect_state(writer, before);
    }
}

TEST(BitWriter, NegativeWidthIsRefusedWithoutWriting) {
    // INT32_MIN is included because it has no positive counterpart in 32 bits.
    for (const std::int32_t bits : {-1, -64, INT32_MIN}) {
        BitWriter writer;
        writer.add_integer(5, 3);
        EXPECT_THROW(writer.add_integer(0, bits), std::invalid_argument) << bits;
        expect_state(writer, {{}, 0x05, 3});
    }
}

TEST(BitWriter, BoundaryValuesOfEveryWidthFit) {
    for (std::int32_t bits = 0; bits <= 64; ++bits) {
        // Shifting a 64-bit value by 64 is undefined, so that width gets its mask separately.
        // Width 0 gives 0 and width 3 gives 7.
        const std::uint64_t largest = bits == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
        BitWriter writer;
        EXPECT_NO_THROW(writer.add_integer(largest, bits)) << bits;
        // At width 64 no value is too large, and largest + 1 would wrap to 0, which fits.
        if (bits < 64) {
            EXPECT_THROW(writer.add_integer(largest + 1, bits), std::invalid_argument) << bits;
        }
    }
}

// Random sequences of fields of width 0 to 64 (values biased towards 0, all
// ones and single high bits) must pack exactly like the one-bit-at-a-time
// reference, and keep the bits of current_byte above bit_position zero.
TEST(BitWriter, MatchesBitByBitPackingForRandomWidths) {
    // The fixed seed and plain remainders repeat the same sequences on each run, so a failing
    // sequence number can be reproduced.
    std::mt19937_64 random(0x5EED);
    for (int sequence = 0; sequence < 300; ++sequence) {
        BitWriter writer;
        reference::BitStream expected;
        const int writes = 1 + static_cast<int>(random() % 60);
        for (int i = 0; i < writes; ++i) {
            const auto bits = static_cast<std::int32_t>(random() % 65);
            const std::uint64_t mask = bits == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
            std::uint64_t value = 0;
            switch (random() % 4) {
                case 0: value = 0; break;
                case 1: value = mask; break;
                // Sets just the top bit of the field. Width 0 has no top bit, and the shift count
                // would be -1.
                case 2: value = bits == 0 ? 0 : std::uint64_t{1} << (bits - 1); break;
                default: value = random() & mask; break;
            }
            writer.add_integer(value, bits);
            expected.put(value, bits);

            ASSERT_GE(writer.bit_position, 0);
            ASSERT_LT(writer.bit_position, 8);
            ASSERT_EQ(writer.current_byte >> writer.bit_position, 0) << "stray bits above bit_position";
            // No bit may be lost or added: after 13 bits there is one byte and position 5, and 8 +
            // 5 = 13.
            ASSERT_EQ(writer.bytes.size() * 8 + static_cast<std::size_t>(writer.bit_position), expected.size());
        }
        Bytes actual = writer.bytes;
        // Pending bits are not in bytes yet, so they are appended to the copy as a last,
        // zero-filled byte. At position 0 nothing is pending, and appending would add a byte too
        // many.
        if (writer.bit_position > 0) actual.push_back(writer.current_byte);
        ASSERT_EQ(actual, expected.bytes()) << "sequence " << sequence;
    }
}

}  // namespace
