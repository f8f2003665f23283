/*
 * Holds the single encoding table in static storage, so callers never free it.
 */
#include "hzformat/gb2312.hpp"

namespace hz::gb2312 {

namespace {

struct Inverse {
    // Zeroed first, as the fill skips characters without a pair.
    std::uint16_t pair[0x10000] = {};
    Inverse() { fill_from_unicode(pair); }
};

}  // namespace

const std::uint16_t* from_unicode() {
    static const Inverse inverse;
    return inverse.pair;
}

}  // namespace hz::gb2312
