#include "hzformat/utf8.hpp"

namespace hz::utf8 {

int next(const unsigned char* p, const unsigned char* end, char32_t& c) {
    const unsigned b0 = p[0];
    if (b0 < 0x80) {
        c = b0;
        return 1;
    }
    // The length by the lead byte, and the range of the second byte that
    // keeps out overlong forms, surrogates and values past U+10FFFF.
    int length;
    unsigned lo = 0x80, hi = 0xBF;
    if (b0 < 0xC2) {
        return -1;
    } else if (b0 < 0xE0) {
        length = 2;
        c = b0 & 0x1F;
    } else if (b0 < 0xF0) {
        length = 3;
        c = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 < 0xF5) {
        length = 4;
        c = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return -1;
    }
    for (int i = 1; i < length; ++i) {
        if (p + i == end) return 0;
        const unsigned b = p[i];
        if (b < lo || b > hi) return -i;
        c = c << 6 | (b & 0x3F);
        lo = 0x80;
        hi = 0xBF;
    }
    return length;
}

}  // namespace hz::utf8
