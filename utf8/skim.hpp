// The fast paths of the UTF-8 source on any processor: what of UTF-8 text
// needs no decision, taken without the character-by-character routine.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace hz::utf8 {

inline constexpr std::uint64_t high_bits = 0x8080808080808080ULL;

// The number of bytes before the first with bit 7 set of the eight loaded
// into `word`, which holds one (`high` is word & high_bits).
inline std::size_t ascii_before(std::uint64_t high) {
    if constexpr (std::endian::native == std::endian::little)
        return static_cast<std::size_t>(std::countr_zero(high)) / 8;
    else
        return static_cast<std::size_t>(std::countl_zero(high)) / 8;
}

// Takes from p, one at a time, the commonest characters of Chinese text:
// three bytes, E1..EC or EE..EF and two continuation bytes, which need no
// more checks, and in GB 2312. Stops at anything else or where the room at
// o runs short. Says whether the general path is due at p.
[[gnu::always_inline]] inline bool common_characters(const unsigned char*& p,
                                                     const unsigned char* end, unsigned char*& o,
                                                     const unsigned char* o_end,
                                                     const std::uint16_t* to_gb) {
    while (end - p >= 3 && o_end - o >= 2 && (p[0] & 0xF0) == 0xE0 && p[0] != 0xE0 &&
           p[0] != 0xED && (p[1] & 0xC0) == 0x80 && (p[2] & 0xC0) == 0x80) {
        const char32_t c = (p[0] & 0x0Fu) << 12 | (p[1] & 0x3Fu) << 6 | (p[2] & 0x3Fu);
        const std::uint16_t pair = to_gb[c];
        if (pair == 0) break;
        o[0] = static_cast<unsigned char>(pair >> 8);
        o[1] = static_cast<unsigned char>(pair & 0xFF);
        o += 2;
        p += 3;
    }
    return p != end && *p >= 0x80 && o_end - o >= 2;
}

// Takes from p what needs no decision: ASCII eight bytes at a time, then a
// run of common_characters. Stops at anything else, or where the room at o
// runs short, for the general path; o has room for 8 bytes. Says whether
// the general path is due at p: not after ASCII, which the caller's loop
// takes again at once. Inlined, so that p and o stay in registers.
[[gnu::always_inline]] inline bool skim(const unsigned char*& p, const unsigned char* end,
                                        unsigned char*& o, const unsigned char* o_end,
                                        const std::uint16_t* to_gb) {
    if (end - p >= 8) {
        // All eight are copied, and those from the first byte with bit 7
        // set on are written again later.
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        std::memcpy(o, p, 8);
        const std::uint64_t high = word & high_bits;
        if (high == 0) {
            p += 8;
            o += 8;
            return false;
        }
        const std::size_t ascii = ascii_before(high);
        p += ascii;
        o += ascii;
    } else if (*p < 0x80) {
        *o++ = *p++;
        return false;
    }
    return common_characters(p, end, o, o_end, to_gb);
}

}  // namespace hz::utf8
