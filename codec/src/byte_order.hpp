// Little-endian loads and stores at any alignment. The compilers we build with
// turn the memcpy into a single move on little-endian hosts, and add a byte
// swap on big-endian ones.
#pragma once

#include <cstdint>
#include <cstring>

#include "builtins.hpp"

namespace tarnelis {

inline std::uint64_t load_le64(const std::uint8_t* p) noexcept {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
#ifdef TARNELIS_BIG_ENDIAN
    v = byte_swap64(v);
#endif
    return v;
}

inline std::uint32_t load_le32(const std::uint8_t* p) noexcept {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
#ifdef TARNELIS_BIG_ENDIAN
    v = byte_swap32(v);
#endif
    return v;
}

inline void store_le64(std::uint8_t* p, std::uint64_t v) noexcept {
#ifdef TARNELIS_BIG_ENDIAN
    v = byte_swap64(v);
#endif
    std::memcpy(p, &v, 8);
}

inline void store_le32(std::uint8_t* p, std::uint32_t v) noexcept {
#ifdef TARNELIS_BIG_ENDIAN
    v = byte_swap32(v);
#endif
    std::memcpy(p, &v, 4);
}

}  // namespace tarnelis
