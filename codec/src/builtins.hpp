// Bit scans, byte swaps, the host's byte order and a forced-inline marker,
// under names of our own: GCC and Clang builtins, MSVC intrinsics, or plain
// C++ on any other compiler. Everything compiler-specific in the codec is
// here; the rest of the codec calls these.
#pragma once

#include <cstdint>

#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#include <stdlib.h>
#define TARNELIS_MSVC 1
#endif

// The host stores integers big-endian first (s390x, ...). Every compiler we
// build with for such a host defines __BYTE_ORDER__; MSVC targets only
// little-endian machines.
#if defined(__BYTE_ORDER__) && defined(__ORDER_BIG_ENDIAN__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
#define TARNELIS_BIG_ENDIAN 1
#endif

// For hot loops that must be one function with their counters in registers.
#if defined(__GNUC__) || defined(__clang__)
#define TARNELIS_ALWAYS_INLINE __attribute__((always_inline))
#else
#define TARNELIS_ALWAYS_INLINE
#endif

// For a hot loop kept out of a large caller, so that the loop's values get
// the registers of a function of their own.
#if defined(__GNUC__) || defined(__clang__)
#define TARNELIS_NOINLINE __attribute__((noinline))
#elif defined(TARNELIS_MSVC)
#define TARNELIS_NOINLINE __declspec(noinline)
#else
#define TARNELIS_NOINLINE
#endif

// A test that is nearly always true, so that the compiler lays the other
// side out of the hot loop and gives the loop's values the registers.
#if defined(__GNUC__) || defined(__clang__)
#define TARNELIS_LIKELY(condition) __builtin_expect(static_cast<bool>(condition), 1)
#else
#define TARNELIS_LIKELY(condition) (condition)
#endif

namespace tarnelis {

// The plain C++ forms, used where no builtin is known and tested against the
// builtins on every platform.
namespace portable {

// clang-format off
constexpr unsigned count_trailing_zeros64(std::uint64_t x) noexcept {
    unsigned n = 0;
    if ((x & 0xFFFFFFFFull) == 0) { n += 32; x >>= 32; }
    if ((x & 0xFFFFull) == 0) { n += 16; x >>= 16; }
    if ((x & 0xFFull) == 0) { n += 8; x >>= 8; }
    if ((x & 0xFull) == 0) { n += 4; x >>= 4; }
    if ((x & 0x3ull) == 0) { n += 2; x >>= 2; }
    if ((x & 0x1ull) == 0) n += 1;
    // clang-format on
    return n;
}

// clang-format off
constexpr unsigned count_leading_zeros32(std::uint32_t x) noexcept {
    unsigned n = 0;
    if ((x & 0xFFFF0000u) == 0) { n += 16; x <<= 16; }
    if ((x & 0xFF000000u) == 0) { n += 8; x <<= 8; }
    if ((x & 0xF0000000u) == 0) { n += 4; x <<= 4; }
    if ((x & 0xC0000000u) == 0) { n += 2; x <<= 2; }
    if ((x & 0x80000000u) == 0) n += 1;
    // clang-format on
    return n;
}

constexpr std::uint64_t byte_swap64(std::uint64_t x) noexcept {
    x = (x & 0x00000000FFFFFFFFull) << 32 | (x & 0xFFFFFFFF00000000ull) >> 32;
    x = (x & 0x0000FFFF0000FFFFull) << 16 | (x & 0xFFFF0000FFFF0000ull) >> 16;
    x = (x & 0x00FF00FF00FF00FFull) << 8 | (x & 0xFF00FF00FF00FF00ull) >> 8;
    return x;
}

constexpr std::uint32_t byte_swap32(std::uint32_t x) noexcept {
    x = (x & 0x0000FFFFu) << 16 | (x & 0xFFFF0000u) >> 16;
    x = (x & 0x00FF00FFu) << 8 | (x & 0xFF00FF00u) >> 8;
    return x;
}

}  // namespace portable

// The index of the lowest set bit of x; x != 0.
inline unsigned count_trailing_zeros64(std::uint64_t x) noexcept {
#if defined(__GNUC__) || defined(__clang__)
    return static_cast<unsigned>(__builtin_ctzll(x));
#elif defined(TARNELIS_MSVC) && (defined(_M_X64) || defined(_M_ARM64))
    unsigned long index;
    _BitScanForward64(&index, x);
    return static_cast<unsigned>(index);
#else
    return portable::count_trailing_zeros64(x);
#endif
}

// The index of the lowest set bit of x; x != 0.
inline unsigned count_trailing_zeros32(std::uint32_t x) noexcept {
#if defined(__GNUC__) || defined(__clang__)
    return static_cast<unsigned>(__builtin_ctz(x));
#elif defined(TARNELIS_MSVC)
    unsigned long index;
    _BitScanForward(&index, x);
    return static_cast<unsigned>(index);
#else
    return portable::count_trailing_zeros64(x);
#endif
}

// The number of zero bits above the highest set bit of x; x != 0.
inline unsigned count_leading_zeros32(std::uint32_t x) noexcept {
#if defined(__GNUC__) || defined(__clang__)
    return static_cast<unsigned>(__builtin_clz(x));
#elif defined(TARNELIS_MSVC)
    unsigned long index;
    _BitScanReverse(&index, x);
    return 31u - static_cast<unsigned>(index);
#else
    return portable::count_leading_zeros32(x);
#endif
}

// The number of bits up to and including the highest set bit of `value`;
// 0 for 0. A field of that many bits holds `value`.
inline int get_bit_width(std::uint32_t value) noexcept {
    return value == 0 ? 0 : 32 - static_cast<int>(count_leading_zeros32(value));
}

inline std::uint64_t byte_swap64(std::uint64_t x) noexcept {
#if defined(__GNUC__) || defined(__clang__)
    return __builtin_bswap64(x);
#elif defined(TARNELIS_MSVC)
    return _byteswap_uint64(x);
#else
    return portable::byte_swap64(x);
#endif
}

inline std::uint32_t byte_swap32(std::uint32_t x) noexcept {
#if defined(__GNUC__) || defined(__clang__)
    return __builtin_bswap32(x);
#elif defined(TARNELIS_MSVC)
    return static_cast<std::uint32_t>(_byteswap_ulong(x));
#else
    return portable::byte_swap32(x);
#endif
}

}  // namespace tarnelis
