// PayloadWriter: the same stream as BitWriter for any sequence of fields,
// reserved fields patched later, the tail of an exactly sized buffer, and no
// store outside the buffer.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <vector>

#include "bit_writer.hpp"
#include "payload_writer.hpp"
#include "test_support.hpp"

namespace {

using tarnelis::BitWriter;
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
    BitWriter reference;
    std::uint64_t total = 0;
    for (const Field& f : fields) {
        reference.add_integer(f.value, static_cast<std::int32_t>(f.bits));
        total += f.bits;
    }
    if (reference.bit_position > 0) reference.bytes.push_back(reference.current_byte);
    const std::size_t size = (total + 63) / 64 * 8;
    reference.bytes.resize(size, 0);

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
    EXPECT_EQ(Bytes(block.begin() + guard, block.end() - guard), reference.bytes);
    for (std::size_t i = 0; i < guard; ++i) {
        EXPECT_EQ(block[i], guard_value);
        EXPECT_EQ(block[guard + size + i], guard_value);
    }
}

TEST(PayloadWriter, WritesWhatBitWriterWritesForRandomFields) {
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
