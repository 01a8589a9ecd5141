// PayloadWriter: least-significant-bit-first packing, the same stream as the
// reference's bit-by-bit one for any sequence of fields, reserved fields
// patched later, the tail of an exactly sized buffer, and no store outside
// the buffer.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <vector>

#include "payload_writer.hpp"
#include "reference_codec.hpp"
#include "test_support.hpp"

namespace {

using tarnelis::PayloadWriter;
using tarnelis_test::Bytes;

constexpr std::size_t guard = 16;
constexpr std::uint8_t guard_value = 0xA5;

struct Field {
    std::uint64_t value;
    unsigned bits;
    bool reserved;  // written as zeros first, patched at the end
};

// Writes `fields` with both writers, the PayloadWriter into a buffer of
// exactly the stream's whole 8-byte words between guard bytes, and compares.
void expect_same_stream(const std::vector<Field>& fields, bool unchecked_where_room) {
    reference::BitStream bits;
    std::uint64_t total = 0;
    for (const Field& f : fields) {
        bits.put(f.value, static_cast<int>(f.bits));
        total += f.bits;
    }
    const Bytes expected = bits.words();
    const std::size_t size = expected.size();

    Bytes block(guard + size + guard, guard_value);
    PayloadWriter writer(block.data() + guard, size);
    std::vector<std::uint64_t> starts;
    for (const Field& f : fields) {
        starts.push_back(writer.bit_position());
        const std::uint64_t value = f.reserved ? 0 : f.value;
        if (unchecked_where_room && writer.bytes_left() >= 16) {
            writer.put_unchecked(value, f.bits);
        } else {
            writer.put(value, f.bits);
        }
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].reserved) writer.patch(starts[i], fields[i].value, fields[i].bits);
    }
    EXPECT_EQ(writer.bit_position(), total);
    EXPECT_EQ(writer.finish(), (total + 7) / 8);
    EXPECT_EQ(Bytes(block.begin() + guard, block.end() - guard), expected);
    for (std::size_t i = 0; i < guard; ++i) {
        EXPECT_EQ(block[i], guard_value);
        EXPECT_EQ(block[guard + size + i], guard_value);
    }
}

TEST(PayloadWriter, WritesWhatTheBitByBitStreamHoldsForRandomFields) {
    std::mt19937_64 random(7);
    for (int round = 0; round < 400; ++round) {
        std::vector<Field> fields;
        const int count = static_cast<int>(random() % 60);
        for (int i = 0; i < count; ++i) {
            Field f;
            f.bits = static_cast<unsigned>(random() % 57);
            f.reserved = f.bits <= 32 && random() % 4 == 0;
            f.value = f.bits == 0 ? 0 : random() >> (64 - f.bits);
            fields.push_back(f);
        }
        SCOPED_TRACE("round " + std::to_string(round));
        expect_same_stream(fields, round % 2 == 0);
    }
}

// Fields go out least significant bit first, each byte filled from bit 0
// up, fields back to back across byte boundaries.
TEST(PayloadWriter, PacksFieldsLeastSignificantBitFirst) {
    const struct {
        const char* name;
        std::vector<Field> fields;
        Bytes bytes;  // the stream's bytes, the last one zero-filled above its bits
    } cases[] = {
        {"three bits then five complete a byte", {{5, 3, false}, {31, 5, false}}, {0xFD}},
        {"ten bits", {{1023, 10, false}}, {0xFF, 0x03}},
        {"a field crossing a byte boundary", {{3, 2, false}, {0x2AB, 10, false}}, {0xAF, 0x0A}},
        {"width 0 writes nothing", {{0, 0, false}, {1, 1, false}, {0, 0, false}}, {0x01}},
        {"56 bits after seven",
         {{0x7F, 7, false}, {0x00ABCDEF12345678ull, 56, false}},
         {0x7F, 0x3C, 0x2B, 0x1A, 0x89, 0xF7, 0xE6, 0x55}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes block(16, 0);
        PayloadWriter writer(block.data(), block.size());
        for (const Field& f : c.fields) writer.put(f.value, f.bits);
        ASSERT_EQ(writer.finish(), c.bytes.size());
        EXPECT_EQ(Bytes(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(c.bytes.size())), c.bytes);
        expect_same_stream(c.fields, false);
    }
}

TEST(PayloadWriter, StreamEndingOnAWordBoundaryUsesTheLastByteAndNoMore) {
    // Eight fields of 8 bits: exactly one word, no zero fill.
    std::vector<Field> fields;
    for (std::uint64_t v = 1; v <= 8; ++v) fields.push_back({v * 17, 8, false});
    expect_same_stream(fields, true);
    // A run count reserved in the last bits of the buffer, patched afterwards.
    fields.back().reserved = true;
    expect_same_stream(fields, false);
}

TEST(PayloadWriter, FieldPastTheBufferIsRefusedWithoutWritingPastIt) {
    Bytes block(guard + 8 + guard, guard_value);
    PayloadWriter writer(block.data() + guard, 8);
    writer.put(0x1234567, 60 - 32);
    writer.put(0xFFFFFFF, 28);  // ends at bit 56: fits
    EXPECT_THROW(writer.put(0xFF, 9), std::length_error);
    for (std::size_t i = 0; i < guard; ++i) EXPECT_EQ(block[guard + 8 + i], guard_value);
}

}  // namespace
