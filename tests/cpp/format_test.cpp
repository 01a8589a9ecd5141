// Header record layout and the two checks every reader applies first.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>

#include "builtins.hpp"
#include "tarnelis/format.hpp"
#include "test_support.hpp"

namespace {

using tarnelis::Header;
using tarnelis_test::Bytes;
using tarnelis_test::hex;
using tarnelis_test::invalid_argument_message;

// The texts are spelled out instead of taken from the library's own table, so a change of wording
// there fails these tests.
const char* const header_missing = "Data is not a valid tarnelis file. Header is missing.";
const char* const not_aligned = "Data is not aligned.";
const char* const bad_signature = "File is not a valid tarnelis file.";
const char* const bad_version = "This file was created with a different version of tarnelis.";

// Header of the 2 x 3 mask with rows 0 0 7 and 0 5 7.
const char* const worked_header =
    "74 72 6E 6C"    // magic "trnl"
    " 01"            // version
    " 02 02 02"      // symbol, count and line-count widths
    " 03 00 00 00"   // unique_symbols_count 3
    " 02 00 00 00"   // mask_height 2
    " 03 00 00 00";  // mask_width 3

std::string size_check(std::uint64_t size) {
    return invalid_argument_message([&] { tarnelis::validate_buffer_size(size); });
}

// header_from_bytes is given no length, so the caller must pass at least 20 bytes.
std::string header_check(const Bytes& bytes) {
    return invalid_argument_message([&] { tarnelis::validate_header(tarnelis::header_from_bytes(bytes.data())); });
}

// Below 20 bytes the header is missing; from 20 on, (size - 20) % 8 must be 0. So 27 leaves 7
// bytes and is refused, while 28 leaves one whole word and passes. UINT64_MAX - 3 is 2^64 - 4, and
// taking off 20 gives 2^64 - 24, a multiple of 8, so sizes near the top of the range follow the
// same rule.
TEST(BufferSizeCheck, AcceptsExactlyTwentyPlusWholeWords) {
    // clang-format off
    const struct {
        std::uint64_t size;
        const char* message;
    } cases[] = {
        {0, header_missing},   {1, header_missing},   {10, header_missing},
        {19, header_missing},  {20, "<no exception>"}, {21, not_aligned},
        {27, not_aligned},     {28, "<no exception>"}, {29, not_aligned},
        {35, not_aligned},     {36, "<no exception>"}, {20 + 8 * 1000003ull, "<no exception>"},
        {UINT64_MAX, not_aligned},  // (2^64 - 1 - 20) % 8 == 3
        {UINT64_MAX - 3, "<no exception>"},
    };
    // clang-format on
    for (const auto& c : cases) {
        EXPECT_EQ(size_check(c.size), c.message) << "size " << c.size;
    }
}

TEST(HeaderCheck, WorkedExampleHeaderPassesBothChecks) {
    const Bytes bytes = hex(worked_header);
    ASSERT_EQ(bytes.size(), 20u);
    // 28 is the 20-byte header plus one 8-byte payload word.
    EXPECT_EQ(size_check(28), "<no exception>");
    EXPECT_EQ(header_check(bytes), "<no exception>");
}

TEST(HeaderCheck, RejectsWrongSignatureBeforeLookingAtVersion) {
    // The four magic bytes in opposite order, with a good version: a check that compared them in
    // the wrong byte order would let this through.
    const Bytes reversed = hex("6C 6E 72 74 01 02 02 02 03 00 00 00 02 00 00 00 03 00 00 00");
    EXPECT_EQ(header_check(reversed), bad_signature);

    // Wrong signature and wrong version: the signature is reported.
    const Bytes both_wrong = hex("74 72 6E 6D 02 02 02 02 03 00 00 00 02 00 00 00 03 00 00 00");
    EXPECT_EQ(header_check(both_wrong), bad_signature);

    const Bytes zeros(20, 0);
    EXPECT_EQ(header_check(zeros), bad_signature);
}

TEST(HeaderCheck, RejectsEveryVersionButOne) {
    // Byte 4 is the version. The values lie just below and just above the accepted 1, plus the
    // largest a byte can hold.
    for (const int version : {0, 2, 255}) {
        Bytes bytes = hex(worked_header);
        bytes[4] = static_cast<std::uint8_t>(version);
        EXPECT_EQ(header_check(bytes), bad_version) << "version " << version;
    }
}

TEST(HeaderCheck, IgnoresEveryFieldAfterTheVersion) {
    // Widths 255 and arbitrary counts and dimensions are not the checks' business.
    Bytes bytes = hex("74 72 6E 6C 01 FF FF FF FF FF FF FF 00 00 00 00 12 34 56 78");
    EXPECT_EQ(header_check(bytes), "<no exception>");

    std::mt19937 random(20240601);
    for (int trial = 0; trial < 200; ++trial) {
        // Bytes 0 to 4, the magic and the version, keep their good values through all trials, so a
        // refusal could only come from a later field. The fixed seed makes a failing trial
        // repeatable.
        for (std::size_t i = 5; i < 20; ++i) bytes[i] = static_cast<std::uint8_t>(random());
        EXPECT_EQ(header_check(bytes), "<no exception>") << tarnelis_test::to_hex(bytes);
    }
}

TEST(HeaderRecord, ReadsEveryFieldLittleEndian) {
    // Neighbouring bytes differ, so a swapped or shifted field shows up: 04 03 02 01 must read as
    // 0x01020304. The width FF EE DD CC becomes 0xCCDDEEFF, whose top bit is set, so it also shows
    // the field is read as unsigned.
    const Bytes bytes = hex("74 72 6E 6C 01 05 06 07 04 03 02 01 08 07 06 05 FF EE DD CC");
    const Header h = tarnelis::header_from_bytes(bytes.data());
    EXPECT_EQ(h.magic, 0x6C6E7274u);
    EXPECT_EQ(h.version, 1);
    EXPECT_EQ(h.symbol_bit_width, 5);
    EXPECT_EQ(h.count_bit_width, 6);
    EXPECT_EQ(h.line_count_bit_width, 7);
    EXPECT_EQ(h.unique_symbols_count, 0x01020304u);
    EXPECT_EQ(h.mask_height, 0x05060708u);
    EXPECT_EQ(h.mask_width, 0xCCDDEEFFu);
}

TEST(HeaderRecord, MemoryImageIsTheTwentyFileBytes) {
    // The fields fill the record without padding: 4 bytes of magic, four single bytes, then three
    // 4-byte numbers make 20. The memcmp calls on Header in this file's tests depend on that,
    // since padding bytes would have no defined value.
    EXPECT_EQ(sizeof(Header), 20u);
    EXPECT_EQ(offsetof(Header, magic), 0u);
    EXPECT_EQ(offsetof(Header, version), 4u);
    EXPECT_EQ(offsetof(Header, symbol_bit_width), 5u);
    EXPECT_EQ(offsetof(Header, count_bit_width), 6u);
    EXPECT_EQ(offsetof(Header, line_count_bit_width), 7u);
    EXPECT_EQ(offsetof(Header, unique_symbols_count), 8u);
    EXPECT_EQ(offsetof(Header, mask_height), 12u);
    EXPECT_EQ(offsetof(Header, mask_width), 16u);
#ifndef TARNELIS_BIG_ENDIAN
    const Bytes bytes = hex(worked_header);
    const Header h = tarnelis::header_from_bytes(bytes.data());
    // The memory image equals the file bytes only where integers are stored low byte first, hence
    // the exclusion of big-endian builds.
    EXPECT_EQ(std::memcmp(&h, bytes.data(), 20), 0);
#endif
}

TEST(HeaderRecord, BytesToRecordToBytesIsIdentityAndWritesExactlyTwentyBytes) {
    std::mt19937 random(7);
    for (int trial = 0; trial < 500; ++trial) {
        Bytes original(20);
        // Random bytes rarely form a valid header, so this also shows that the conversions carry
        // values over without checking them.
        for (auto& b : original) b = static_cast<std::uint8_t>(random());
        const Header h = tarnelis::header_from_bytes(original.data());

        Bytes out(24, 0xEE);  // two guard bytes on each side
        // Starting 2 bytes in leaves room for the guards, 2 + 20 + 2 = 24, and also puts the
        // record at an address that is not a multiple of four, so neither conversion may rely on
        // alignment.
        tarnelis::header_to_bytes(h, out.data() + 2);
        EXPECT_EQ(Bytes(out.begin() + 2, out.begin() + 22), original);
        EXPECT_EQ(out[0], 0xEE);
        EXPECT_EQ(out[1], 0xEE);
        EXPECT_EQ(out[22], 0xEE);
        EXPECT_EQ(out[23], 0xEE);

        const Header again = tarnelis::header_from_bytes(out.data() + 2);
        EXPECT_EQ(std::memcmp(&again, &h, sizeof(Header)), 0);
    }
}

}  // namespace
