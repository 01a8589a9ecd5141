// The bit scans and byte swaps of builtins.hpp: the compiler's forms and the
// plain C++ forms (what a compiler without builtins gets) agree with each
// other and with a bit-by-bit count, and byte order follows the host.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "builtins.hpp"
#include "byte_order.hpp"

namespace {

unsigned bitwise_trailing_zeros(std::uint64_t x) {
    unsigned n = 0;
    while ((x & 1) == 0) {
        x >>= 1;
        ++n;
    }
    return n;
}

unsigned bitwise_leading_zeros32(std::uint32_t x) {
    unsigned n = 0;
    for (std::uint32_t bit = 0x80000000u; (x & bit) == 0; bit >>= 1) ++n;
    return n;
}

// Every single bit, every pair of a low and a high bit, all ones, and random
// words with their low bits cleared to each position.
std::vector<std::uint64_t> nonzero_words() {
    std::vector<std::uint64_t> words{~std::uint64_t{0}, 0x8000000000000001ull, 0x0123456789ABCDEFull};
    for (unsigned i = 0; i < 64; ++i) {
        words.push_back(std::uint64_t{1} << i);
        words.push_back(std::uint64_t{1} << i | std::uint64_t{1} << 63);
    }
    std::mt19937_64 random(11);
    for (unsigned i = 0; i < 64; ++i) {
        const std::uint64_t word = random() | std::uint64_t{1} << 63;
        words.push_back(word >> i << i);
    }
    return words;
}

TEST(Builtins, TrailingZerosOfEveryBitPositionAgreeWithABitwiseCount) {
    for (const std::uint64_t x : nonzero_words()) {
        const unsigned expected = bitwise_trailing_zeros(x);
        EXPECT_EQ(tarnelis::count_trailing_zeros64(x), expected) << std::hex << x;
        EXPECT_EQ(tarnelis::portable::count_trailing_zeros64(x), expected) << std::hex << x;
        const auto low = static_cast<std::uint32_t>(x);
        if (low != 0) {
            EXPECT_EQ(tarnelis::count_trailing_zeros32(low), bitwise_trailing_zeros(low)) << std::hex << low;
        }
    }
}

TEST(Builtins, LeadingZerosOfEveryBitPositionAgreeWithABitwiseCount) {
    for (const std::uint64_t x : nonzero_words()) {
        for (const auto half : {static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(x >> 32)}) {
            if (half == 0) {
                continue;
            }
            EXPECT_EQ(tarnelis::count_leading_zeros32(half), bitwise_leading_zeros32(half)) << std::hex << half;
            EXPECT_EQ(tarnelis::portable::count_leading_zeros32(half), bitwise_leading_zeros32(half))
                << std::hex << half;
        }
    }
}

TEST(Builtins, ByteSwapsReverseTheBytes) {
    EXPECT_EQ(tarnelis::byte_swap64(0x0102030405060708ull), 0x0807060504030201ull);
    EXPECT_EQ(tarnelis::portable::byte_swap64(0x0102030405060708ull), 0x0807060504030201ull);
    EXPECT_EQ(tarnelis::byte_swap32(0x01020304u), 0x04030201u);
    EXPECT_EQ(tarnelis::portable::byte_swap32(0x01020304u), 0x04030201u);
    for (const std::uint64_t x : nonzero_words()) {
        EXPECT_EQ(tarnelis::byte_swap64(x), tarnelis::portable::byte_swap64(x));
        EXPECT_EQ(tarnelis::byte_swap32(static_cast<std::uint32_t>(x)),
                  tarnelis::portable::byte_swap32(static_cast<std::uint32_t>(x)));
    }
}

TEST(ByteOrder, LoadsAndStoresAreLittleEndianOnEveryHost) {
    const std::uint8_t bytes[8] = {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
    EXPECT_EQ(tarnelis::load_le64(bytes), 0x0102030405060708ull);
    EXPECT_EQ(tarnelis::load_le32(bytes), 0x05060708u);
    std::uint8_t out[8] = {};
    tarnelis::store_le64(out, 0x0102030405060708ull);
    EXPECT_EQ(std::memcmp(out, bytes, 8), 0);
    std::uint8_t out32[4] = {};
    tarnelis::store_le32(out32, 0x05060708u);
    EXPECT_EQ(std::memcmp(out32, bytes, 4), 0);
    // The host's own order, as the compile-time test claims it.
    const std::uint32_t one = 1;
    std::uint8_t first = 0;
    std::memcpy(&first, &one, 1);
#ifdef TARNELIS_BIG_ENDIAN
    EXPECT_EQ(first, 0);
#else
    EXPECT_EQ(first, 1);
#endif
}

}  // namespace
