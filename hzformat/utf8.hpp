// The UTF-8 form of a character: writing one, and reading one with every
// malformation told apart.
#pragma once

#include <cstddef>

namespace hz::utf8 {

// Writes the UTF-8 form of `c` (below 0x110000) at dst; returns its length.
constexpr std::size_t encode(char32_t c, unsigned char* dst) {
    if (c < 0x80) {
        dst[0] = static_cast<unsigned char>(c);
        return 1;
    }
    if (c < 0x800) {
        dst[0] = static_cast<unsigned char>(0xC0 | c >> 6);
        dst[1] = static_cast<unsigned char>(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        dst[0] = static_cast<unsigned char>(0xE0 | c >> 12);
        dst[1] = static_cast<unsigned char>(0x80 | (c >> 6 & 0x3F));
        dst[2] = static_cast<unsigned char>(0x80 | (c & 0x3F));
        return 3;
    }
    dst[0] = static_cast<unsigned char>(0xF0 | c >> 18);
    dst[1] = static_cast<unsigned char>(0x80 | (c >> 12 & 0x3F));
    dst[2] = static_cast<unsigned char>(0x80 | (c >> 6 & 0x3F));
    dst[3] = static_cast<unsigned char>(0x80 | (c & 0x3F));
    return 4;
}

// The sequence at p, of which the bytes up to `end` are buffered: its
// length when it is one well-formed character (stored in c); minus the
// length of its longest well-formed start when it is malformed (-1 for a
// byte that starts nothing, such as a stray continuation byte, an overlong
// lead or a surrogate's); 0 when the bytes up to `end` are a well-formed
// start that more input may complete.
int next(const unsigned char* p, const unsigned char* end, char32_t& c);

}  // namespace hz::utf8
