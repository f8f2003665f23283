#include "hzformat/gb2312.hpp"

namespace hz::gb2312 {

namespace {

struct Inverse {
    std::uint16_t pair[0x10000] = {};
    Inverse() {
        for (int row = 0; row < rows; ++row) {
            for (int cell = 0; cell < cells; ++cell) {
                char32_t c = to_unicode[row * cells + cell];
                if (c != 0)
                    pair[c] =
                        static_cast<std::uint16_t>((lead_min + row) << 8 | (trail_min + cell));
            }
        }
        // The forms of A1A4 and A1AA in older GB 2312 tables.
        pair[0x30FB] = 0xA1A4;
        pair[0x2015] = 0xA1AA;
    }
};

}  // namespace

const std::uint16_t* from_unicode() {
    static const Inverse inverse;
    return inverse.pair;
}

}  // namespace hz::gb2312
