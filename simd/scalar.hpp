// The reference kernel: a plain loop per byte, on every target. The other
// kernels must agree with it on every window.
#pragma once

#include <string_view>

#include "simd/window.hpp"

namespace hz::simd {

// Each window function turns the 64 bytes at p into one mask by shifting a 0 or 1 test result to
// bit k and ORing it in, so all 64 bytes must be readable. The struct holds no state: enter passes
// an empty Scalar only to choose the type.
struct Scalar {
    static constexpr std::string_view name = "scalar";
    static bool runs_here() { return true; }
    // Calls entry(Scalar{}): the conversion compiled for this kernel.
    template <class Entry>
    static decltype(auto) enter(Entry& entry) {
        return entry(Scalar{});
    }
    static constexpr bool by_default = true;
    using Block = void;  // no block path
    static constexpr Uses uses = {Blocks::never, Blocks::never, Blocks::never, false, false};

    static std::uint64_t find(const unsigned char* p, const ByteSet& set) {
        std::uint64_t bits = 0;
        for (std::size_t k = 0; k < window; ++k) {
            // The high-bit test takes the raw byte, not v: with keep 0x7F, byte 0xA1 is compared
            // as 0x21 yet still counts as high.
            int v = p[k] & set.keep();
            bool hit = set.high_bit() && p[k] >= 0x80;
            for (int i = 0; i < set.count(); ++i)
                hit = hit || v == set.value(i);
            bits |= static_cast<std::uint64_t>(hit) << k;
        }
        return bits;
    }
    static std::uint64_t equal(const unsigned char* p, int value) {
        return find(p, ByteSet::of(value));
    }
    static std::uint64_t in_range(const unsigned char* p, ByteRange range) {
        std::uint64_t bits = 0;
        for (std::size_t k = 0; k < window; ++k) {
            // With keep 0x7F and flip 0, byte 0xA1 becomes 0x21 and lies in 0x21..0x7E.
            int b = (p[k] & range.keep) ^ range.flip;
            bits |= static_cast<std::uint64_t>(b >= range.lo && b <= range.hi) << k;
        }
        return bits;
    }
    static std::uint64_t high_bit(const unsigned char* p) {
        std::uint64_t bits = 0;
        for (std::size_t k = 0; k < window; ++k)
            bits |= static_cast<std::uint64_t>(p[k] >> 7) << k;
        return bits;
    }
    // Writes exactly n bytes, and none when n is 0, so it needs no copy_slack.
    static void copy(unsigned char* dst, const unsigned char* src, std::size_t n, Recode recode) {
        for (std::size_t k = 0; k < n; ++k)
            dst[k] = static_cast<unsigned char>((src[k] & recode.keep) ^ recode.flip);
    }
};

}  // namespace hz::simd
