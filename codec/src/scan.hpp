// Word-at-a-time scans over pixel rows, used by the encoder to find where a
// run ends, and the tests and fills of the rows of two-byte keys the overlap
// of two masks paints. On x86-64 they compare 16-byte vectors with SSE2
// (part of the x86-64 baseline); elsewhere 8 bytes at a time as 64-bit
// words. Each reads exactly p[0..n) (and a[0..n)) and nothing else, unless
// its name says padded; first_difference also prefetches ahead of a, which
// touches no memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#include <xmmintrin.h>
#define TARNELIS_SCAN_SSE2 1
// glibc picks its memcmp for the processor at load time (AVX2, EVEX);
// other C libraries (musl, emscripten's) may compare byte by byte.
#if defined(__GLIBC__)
#define TARNELIS_SCAN_LIBC_MEMCMP 1
#endif
#endif

#include "builtins.hpp"
#include "byte_order.hpp"

namespace tarnelis {
namespace scan_detail {

// 0x80 in every byte of x that is zero, 0 elsewhere (exact, no false hits).
inline std::uint64_t zero_bytes(std::uint64_t x) noexcept {
    constexpr std::uint64_t low7 = 0x7F7F7F7F7F7F7F7Full;
    const std::uint64_t t = (x & low7) + low7;
    return ~(t | x | low7);
}

constexpr std::size_t prefetch_distance = 4096;
constexpr std::size_t memcmp_block = 512;
constexpr std::uint64_t high_bits = 0x8080808080808080ull;
constexpr std::uint64_t ones = 0x0101010101010101ull;

// Whether p[0..n) all hold p[0], key by key.
inline bool uniform_keys(const std::uint16_t* p, std::size_t n) noexcept {
    for (std::size_t i = 1; i < n; ++i) {
        if (p[i] != p[0]) return false;
    }
    return true;
}

}  // namespace scan_detail

// Returns the first i < n with a[i] != b[i], or n when the stretches are equal.
// Long equal stretches (rows that repeat the row above) are the common case,
// so the SSE2 loop tests 64 bytes per branch.
inline std::size_t first_difference(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) noexcept {
    std::size_t i = 0;
#ifdef TARNELIS_SCAN_SSE2
#ifdef TARNELIS_SCAN_LIBC_MEMCMP
    // Whole blocks through the C library's memcmp, which uses the widest
    // vectors the processor has (AVX2 and beyond, chosen when the program
    // loads): a repeated row then costs half the time of the SSE2 loop. The
    // block holding the first difference is searched again below.
    for (; i + scan_detail::memcmp_block <= n; i += scan_detail::memcmp_block) {
        const std::uintptr_t ahead = reinterpret_cast<std::uintptr_t>(a) + i + scan_detail::prefetch_distance;
        for (std::size_t line = 0; line < scan_detail::memcmp_block; line += 64) {
            _mm_prefetch(reinterpret_cast<const char*>(ahead + line), _MM_HINT_T0);
        }
        if (std::memcmp(a + i, b + i, scan_detail::memcmp_block) != 0) break;
    }
    // A long rest after whole blocks, as the last block's worth of bytes
    // (an overlap with blocks already compared): a row that repeats the row
    // above ends in one more memcmp instead of the loop below.
    if (n - i >= scan_detail::memcmp_block / 4 && n >= scan_detail::memcmp_block && i + scan_detail::memcmp_block > n &&
        std::memcmp(a + n - scan_detail::memcmp_block, b + n - scan_detail::memcmp_block, scan_detail::memcmp_block) ==
            0) {
        return n;
    }
#endif
    for (; i + 64 <= n; i += 64) {
        // The row being scanned streams in from memory; asking for it 4 KiB
        // ahead keeps more loads in flight than the hardware prefetcher does
        // (about a quarter off the encode time of a 4000 x 4000 label map).
        // A prefetch never faults, so running past the mask is harmless.
        const std::uintptr_t ahead = reinterpret_cast<std::uintptr_t>(a) + i + scan_detail::prefetch_distance;
        _mm_prefetch(reinterpret_cast<const char*>(ahead), _MM_HINT_T0);
        const auto load = [](const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
        const __m128i e0 = _mm_cmpeq_epi8(load(a + i), load(b + i));
        const __m128i e1 = _mm_cmpeq_epi8(load(a + i + 16), load(b + i + 16));
        const __m128i e2 = _mm_cmpeq_epi8(load(a + i + 32), load(b + i + 32));
        const __m128i e3 = _mm_cmpeq_epi8(load(a + i + 48), load(b + i + 48));
        const __m128i all = _mm_and_si128(_mm_and_si128(e0, e1), _mm_and_si128(e2, e3));
        if (_mm_movemask_epi8(all) != 0xFFFF) {
            const std::uint64_t equal = static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(e0))) |
                                        static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(e1))) << 16 |
                                        static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(e2))) << 32 |
                                        static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(e3))) << 48;
            return i + count_trailing_zeros64(~equal);
        }
    }
    for (; i + 16 <= n; i += 16) {
        const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
        const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
        const unsigned differ = ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(a0, b0))) & 0xFFFFu;
        if (differ != 0) return i + count_trailing_zeros32(differ);
    }
#endif
    for (; i + 8 <= n; i += 8) {
        const std::uint64_t x = load_le64(a + i) ^ load_le64(b + i);
        if (x != 0) return i + count_trailing_zeros64(x) / 8;
    }
    for (; i < n; ++i) {
        if (a[i] != b[i]) return i;
    }
    return n;
}

// Returns whether a[0..n) equals b[0..n): for a row that likely repeats the
// row above, where the caller needs no position. The C library's memcmp
// where it uses the widest vectors, else first_difference.
inline bool equal_bytes(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) noexcept {
#ifdef TARNELIS_SCAN_LIBC_MEMCMP
    return std::memcmp(a, b, n) == 0;
#else
    return first_difference(a, b, n) == n;
#endif
}

// Returns the first i < n with p[i] != value, or n.
inline std::size_t run_end(const std::uint8_t* p, std::size_t n, std::uint8_t value) noexcept {
    std::size_t i = 0;
#ifdef TARNELIS_SCAN_SSE2
    const __m128i v = _mm_set1_epi8(static_cast<char>(value));
    for (; i + 32 <= n; i += 32) {
        const __m128i p0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const __m128i p1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 16));
        const unsigned m0 = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(p0, v)));
        const unsigned m1 = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(p1, v)));
        const std::uint32_t differ = ~(m0 | (m1 << 16));
        if (differ != 0) return i + count_trailing_zeros32(differ);
    }
#endif
    const std::uint64_t pattern = scan_detail::ones * value;
    for (; i + 8 <= n; i += 8) {
        const std::uint64_t x = load_le64(p + i) ^ pattern;
        if (x != 0) return i + count_trailing_zeros64(x) / 8;
    }
    for (; i < n; ++i) {
        if (p[i] != value) return i;
    }
    return n;
}

// run_end where the 15 bytes past p[n) may be read too (the caller pads its
// buffer): whole vectors, never a tail, and a stretch that ends within 16
// bytes, the common case in label maps, costs one compare.
TARNELIS_ALWAYS_INLINE inline std::size_t padded_run_end(const std::uint8_t* p, std::size_t n,
                                                         std::uint8_t value) noexcept {
    std::size_t i = 0;
#ifdef TARNELIS_SCAN_SSE2
    const __m128i v = _mm_set1_epi8(static_cast<char>(value));
    for (;; i += 16) {
        const __m128i p0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const unsigned differ = ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(p0, v))) & 0xFFFFu;
        if (differ != 0) {
            i += count_trailing_zeros32(differ);
            break;
        }
        if (i + 16 >= n) return n;
    }
#else
    const std::uint64_t pattern = scan_detail::ones * value;
    for (;; i += 8) {
        const std::uint64_t x = load_le64(p + i) ^ pattern;
        if (x != 0) {
            i += count_trailing_zeros64(x) / 8;
            break;
        }
        if (i + 8 >= n) return n;
    }
#endif
    return i < n ? i : n;
}

// Returns the first i < n with p[i] != value, or n: run_end for 16-bit keys.
inline std::size_t run_end16(const std::uint16_t* p, std::size_t n, std::uint16_t value) noexcept {
    std::size_t i = 0;
#ifdef TARNELIS_SCAN_SSE2
    const __m128i v = _mm_set1_epi16(static_cast<short>(value));
    for (; i + 16 <= n; i += 16) {
        const __m128i p0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const __m128i p1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 8));
        const unsigned m0 = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi16(p0, v)));
        const unsigned m1 = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi16(p1, v)));
        const std::uint32_t differ = ~(m0 | (m1 << 16));
        if (differ != 0) return i + count_trailing_zeros32(differ) / 2;
    }
#endif
    for (; i + 4 <= n; i += 4) {
        if (p[i] != value) return i;
        if (p[i + 1] != value) return i + 1;
        if (p[i + 2] != value) return i + 2;
        if (p[i + 3] != value) return i + 3;
    }
    for (; i < n; ++i) {
        if (p[i] != value) return i;
    }
    return n;
}

// padded_run_end for 16-bit keys: the 15 keys past p[n) may be read too.
TARNELIS_ALWAYS_INLINE inline std::size_t padded_run_end16(const std::uint16_t* p, std::size_t n,
                                                           std::uint16_t value) noexcept {
    std::size_t i = 0;
#ifdef TARNELIS_SCAN_SSE2
    const __m128i v = _mm_set1_epi16(static_cast<short>(value));
    for (;; i += 16) {
        const __m128i p0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const __m128i p1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 8));
        const unsigned m0 = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi16(p0, v)));
        const unsigned m1 = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi16(p1, v)));
        const std::uint32_t differ = ~(m0 | (m1 << 16));
        if (differ != 0) {
            i += count_trailing_zeros32(differ) / 2;
            break;
        }
        if (i + 16 >= n) return n;
    }
#else
    // Four keys as one word, compared lane by lane (any byte order).
    const std::uint64_t pattern = 0x0001000100010001ull * value;
    for (;; i += 4) {
        std::uint64_t word;
        std::memcpy(&word, p + i, 8);
        if (word != pattern) {
            while (p[i] == value) ++i;
            break;
        }
        if (i + 4 >= n) return n;
    }
#endif
    return i < n ? i : n;
}

// Whether p[0..n) all hold p[0], for 1 <= n <= 16, where the keys up to
// p[16) may be read too (the caller pads its buffer): two compares of
// eight keys, and no branch on n.
TARNELIS_ALWAYS_INLINE inline bool padded_uniform16(const std::uint16_t* p, std::size_t n) noexcept {
#ifdef TARNELIS_SCAN_SSE2
    const __m128i p0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i p1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8));
    const __m128i v = _mm_set1_epi16(static_cast<short>(p[0]));
    // Two bits per key, key i at bits 2i and 2i + 1.
    const unsigned m0 = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi16(p0, v)));
    const unsigned m1 = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi16(p1, v)));
    const std::uint64_t equal = m0 | std::uint64_t{m1} << 16;
    const std::uint64_t wanted = (std::uint64_t{1} << (2 * n)) - 1;
    return (~equal & wanted) == 0;
#else
    return scan_detail::uniform_keys(p, n);
#endif
}

// Stores `value` over p[0..n), 4 <= n <= 16: four words of four keys, at
// 0, f, n - 4 - f and n - 4, where f = 3 (n - 4) / 8 is at most 4 and
// leaves no gap between them, so that none passes p[n) and no branch
// chooses where they go.
TARNELIS_ALWAYS_INLINE inline void fill16_upto16(std::uint16_t* p, std::size_t n, std::uint16_t value) noexcept {
    const std::size_t f = 3 * (n - 4) / 8;
#ifdef TARNELIS_SCAN_SSE2
    const __m128i v = _mm_set1_epi16(static_cast<short>(value));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p + f), v);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p + (n - 4 - f)), v);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p + (n - 4)), v);
#else
    const std::uint64_t pattern = 0x0001000100010001ull * value;
    std::memcpy(p, &pattern, 8);
    std::memcpy(p + f, &pattern, 8);
    std::memcpy(p + (n - 4 - f), &pattern, 8);
    std::memcpy(p + (n - 4), &pattern, 8);
#endif
}

// Whether p[0..n) all hold p[0], for 16 <= n <= 32: four compares of
// eight keys, at 0, 8, n - 16 and n - 8, none past p[n).
TARNELIS_ALWAYS_INLINE inline bool uniform16_upto32(const std::uint16_t* p, std::size_t n) noexcept {
#ifdef TARNELIS_SCAN_SSE2
    const auto load = [](const std::uint16_t* q) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q)); };
    const __m128i v = _mm_set1_epi16(static_cast<short>(p[0]));
    const __m128i first = _mm_and_si128(_mm_cmpeq_epi16(load(p), v), _mm_cmpeq_epi16(load(p + 8), v));
    const __m128i last = _mm_and_si128(_mm_cmpeq_epi16(load(p + n - 16), v), _mm_cmpeq_epi16(load(p + n - 8), v));
    return _mm_movemask_epi8(_mm_and_si128(first, last)) == 0xFFFF;
#else
    return scan_detail::uniform_keys(p, n);
#endif
}

// Stores `value` over p[0..n), n >= 8: whole vectors of eight keys (words
// of four), the last one ending at p[n).
TARNELIS_ALWAYS_INLINE inline void fill16(std::uint16_t* p, std::size_t n, std::uint16_t value) noexcept {
#ifdef TARNELIS_SCAN_SSE2
    const __m128i v = _mm_set1_epi16(static_cast<short>(value));
    for (std::size_t i = 0; i + 8 < n; i += 8) _mm_storeu_si128(reinterpret_cast<__m128i*>(p + i), v);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + n - 8), v);
#else
    // Four keys per word, each in the host's order, as the keys are.
    const std::uint64_t pattern = 0x0001000100010001ull * value;
    for (std::size_t i = 0; i + 4 < n; i += 4) std::memcpy(p + i, &pattern, 8);
    std::memcpy(p + n - 4, &pattern, 8);
#endif
}

// Stores `value` over p[0..n), 16 <= n <= 32: four vectors of eight keys,
// at 0, 8, n - 16 and n - 8, none past p[n) (elsewhere as fill16).
TARNELIS_ALWAYS_INLINE inline void fill16_upto32(std::uint16_t* p, std::size_t n, std::uint16_t value) noexcept {
#ifdef TARNELIS_SCAN_SSE2
    const __m128i v = _mm_set1_epi16(static_cast<short>(value));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 8), v);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + n - 16), v);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + n - 8), v);
#else
    fill16(p, n, value);
#endif
}

// Returns the first i < n where row[i] != value or above[i] == value: the end
// of a changed run of `value` (pixels equal to value that differ from the
// pixel above), or n.
inline std::size_t changed_run_end(const std::uint8_t* row, const std::uint8_t* above, std::size_t n,
                                   std::uint8_t value) noexcept {
    std::size_t i = 0;
#ifdef TARNELIS_SCAN_SSE2
    const __m128i v = _mm_set1_epi8(static_cast<char>(value));
    for (; i + 16 <= n; i += 16) {
        const __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(above + i));
        // Lanes that continue the run: row == value and above != value.
        const __m128i continues = _mm_andnot_si128(_mm_cmpeq_epi8(a, v), _mm_cmpeq_epi8(r, v));
        const unsigned stop = ~static_cast<unsigned>(_mm_movemask_epi8(continues)) & 0xFFFFu;
        if (stop != 0) return i + count_trailing_zeros32(stop);
    }
#endif
    const std::uint64_t pattern = scan_detail::ones * value;
    for (; i + 8 <= n; i += 8) {
        const std::uint64_t row_differs =
            ~scan_detail::zero_bytes(load_le64(row + i) ^ pattern) & scan_detail::high_bits;
        const std::uint64_t above_equals = scan_detail::zero_bytes(load_le64(above + i) ^ pattern);
        const std::uint64_t stop = row_differs | above_equals;
        if (stop != 0) return i + count_trailing_zeros64(stop) / 8;
    }
    for (; i < n; ++i) {
        if (row[i] != value || above[i] == value) return i;
    }
    return n;
}

// Returns whether a[0..64) equals b[0..64): one test for 64 columns of a
// row of many runs, most of whose 64 columns repeat the row above.
inline bool sixty_four_equal(const std::uint8_t* a, const std::uint8_t* b) noexcept {
#ifdef TARNELIS_SCAN_SSE2
    const auto equal = [&](std::size_t i) {
        return _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i)),
                              _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i)));
    };
    const __m128i all = _mm_and_si128(_mm_and_si128(equal(0), equal(16)), _mm_and_si128(equal(32), equal(48)));
    return _mm_movemask_epi8(all) == 0xFFFF;
#else
    std::uint64_t differ = 0;
    for (std::size_t i = 0; i < 64; i += 8) differ |= load_le64(a + i) ^ load_le64(b + i);
    return differ == 0;
#endif
}

// Tests for noisy stretches, where every pixel is a run of its own: the
// encoder then takes 15 or 16 runs per test instead of one.

// Returns whether each of p[1..16) differs from the pixel before it, so that
// (with a run starting at p[0]) p[0] to p[14] are runs of one pixel each.
// Reads exactly p[0..16).
inline bool sixteen_plain_starts(const std::uint8_t* p) noexcept {
#ifdef TARNELIS_SCAN_SSE2
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Lane j of `before` is p[j - 1]; lane 0 is not looked at.
    const __m128i before = _mm_slli_si128(c, 1);
    return (_mm_movemask_epi8(_mm_cmpeq_epi8(c, before)) & 0xFFFE) == 0;
#else
    for (std::size_t i = 1; i < 16; ++i) {
        if (p[i] == p[i - 1]) return false;
    }
    return true;
#endif
}

// Returns whether each of row[0..16) differs from the pixel above, and each
// of row[1..16) starts a changed run: the pixel before it is unchanged or has
// another value. Then (with a run starting at row[0]) row[0] to row[14] are
// changed runs of one pixel each. Reads exactly row[0..16) and above[0..16).
inline bool sixteen_changed_starts(const std::uint8_t* row, const std::uint8_t* above) noexcept {
#ifdef TARNELIS_SCAN_SSE2
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row));
    const __m128i unchanged = _mm_cmpeq_epi8(c, _mm_loadu_si128(reinterpret_cast<const __m128i*>(above)));
    // Lane j of these is about pixel j - 1; lane 0 is not looked at.
    const __m128i before = _mm_slli_si128(c, 1);
    const __m128i before_unchanged = _mm_slli_si128(unchanged, 1);
    // A changed lane continues a run when the pixel before is changed too
    // and has the same value.
    const __m128i continues = _mm_andnot_si128(before_unchanged, _mm_cmpeq_epi8(c, before));
    return _mm_movemask_epi8(unchanged) == 0 && (_mm_movemask_epi8(continues) & 0xFFFE) == 0;
#else
    for (std::size_t i = 0; i < 16; ++i) {
        if (row[i] == above[i]) return false;
        if (i > 0 && row[i] == row[i - 1]) return false;  // both changed, same value
    }
    return true;
#endif
}

// Run starts of a later row, 64 columns at a time, for rows of many short
// runs: there a scan to each run's end costs a mispredicted branch per run,
// while bit masks cost one per 64 columns.
struct DiffRunStarts {
    // Bit j: whether column c + j starts a run of the row's diff record, an
    // unchanged stretch (pixels equal to the pixel above) or a changed run
    // (one value, every pixel differing from the one above).
    std::uint64_t starts;
    // Bit j: whether row[c + j] == above[c + j].
    std::uint64_t unchanged;
};

// Returns the run starts and unchanged pixels of columns c .. c + min(64,
// width - c) - 1, with bits past them 0. Bit 0 of starts is set at column 0
// (c == 0) and otherwise as column c - 1 asks. Reads only row[0 .. width)
// and above[0 .. width) (the last columns of a row as part of the 16 that
// end with them); c < width.
// With Full set, the caller guarantees 0 < c and c + 64 <= width, and the
// tests for the first and the last columns of a row drop out.
template <bool Full = false>
inline DiffRunStarts diff_run_starts64(const std::uint8_t* row, const std::uint8_t* above, std::size_t c,
                                       std::size_t width) noexcept {
    const std::size_t n = Full || width - c >= 64 ? 64 : width - c;
    std::uint64_t unchanged = 0;  // bit j: row[c + j] == above[c + j]
    std::uint64_t repeats = 0;    // bit j: row[c + j] == row[c + j - 1] (bit 0 from column c - 1)
    std::size_t j = 0;
#ifdef TARNELIS_SCAN_SSE2
    const auto load = [](const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
    const auto bits = [](__m128i x, __m128i y, std::size_t shift) {
        return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, y)))) << shift;
    };
    if (Full || n == 64) {
        // The common case, in straight-line code; at column 0 lane 0 of
        // the pixels before is a zero byte, whose bit is overruled below.
        for (std::size_t k = 0; k < 64; k += 16) {
            const __m128i r = load(row + c + k);
            const __m128i before = !Full && c == 0 && k == 0 ? _mm_slli_si128(r, 1) : load(row + c + k - 1);
            unchanged |= bits(r, load(above + c + k), k);
            repeats |= bits(r, before, k);
        }
        j = 64;
    }
    for (; j + 16 <= n; j += 16) {
        const __m128i r = load(row + c + j);
        // Lane k of `before` is row[c + j + k - 1]; at column 0 lane 0 is a
        // zero byte, whose bit is overruled below.
        const __m128i before = c + j == 0 ? _mm_slli_si128(r, 1) : load(row + c + j - 1);
        unchanged |= bits(r, load(above + c + j), j);
        repeats |= bits(r, before, j);
    }
    if (j < n && c + j >= 16) {
        // The last few columns of a row: the 16 columns that end with them,
        // whose lanes before column c + j are dropped.
        const std::size_t from = c + n - 16, drop = 16 - (n - j);
        const __m128i r = load(row + from);
        unchanged |= bits(r, load(above + from), 0) >> drop << j;
        repeats |= bits(r, load(row + from - 1), 0) >> drop << j;
        j = n;
    }
#endif
    for (; j < n; ++j) {
        const std::size_t i = c + j;
        unchanged |= std::uint64_t{row[i] == above[i]} << j;
        if (i > 0) repeats |= std::uint64_t{row[i] == row[i - 1]} << j;
    }
    // Whether the pixel before each column is unchanged; at column 0 the
    // bit is overruled below.
    const std::uint64_t before_unchanged =
        unchanged << 1 | (Full || c > 0 ? std::uint64_t{row[c - 1] == above[c - 1]} : 0);
    const std::uint64_t in_row = n == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1;
    std::uint64_t starts = ((unchanged ^ before_unchanged) | (~unchanged & ~repeats)) & in_row;
    if (!Full && c == 0) starts |= 1;
    return {starts, unchanged};
}

}  // namespace tarnelis
