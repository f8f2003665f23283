// The window in four blocks of 16 bytes, for targets with SSE2.
#pragma once

#include <emmintrin.h>

#include <string_view>

#include "simd/window.hpp"

namespace hz::simd {

struct Sse2 {
    static constexpr std::string_view name = "sse2";
    static bool runs_here() { return true; }  // the build's target has it
    template <class Entry>
    static decltype(auto) enter(Entry& entry) {
        return entry(Sse2{});
    }
    static constexpr bool by_default = true;
    using Block = void;  // no block path
    static constexpr Uses uses = {Blocks::never, Blocks::never, Blocks::never, false, false};

    static __m128i load(const unsigned char* p) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    }
    static __m128i splat(int b) { return _mm_set1_epi8(static_cast<char>(b)); }

    // One bit per byte of the four blocks of the window.
    template <class Test>
    static std::uint64_t gather(const unsigned char* p, Test test) {
        std::uint64_t bits = 0;
        for (std::size_t block = 0; block < window / 16; ++block)
            bits |= static_cast<std::uint64_t>(
                        static_cast<unsigned>(_mm_movemask_epi8(test(load(p + 16 * block)))))
                    << (16 * block);
        return bits;
    }

    static std::uint64_t find(const unsigned char* p, const ByteSet& set) {
        const __m128i k = splat(set.keep());
        const __m128i a = splat(set.value(0)), b = splat(set.value(1)), c = splat(set.value(2));
        // Only the top bit of each byte reaches the mask: a byte itself stands
        // for "bit 7 set".
        const __m128i top = splat(set.high_bit() ? 0x80 : 0);
        return gather(p, [&](__m128i v) {
            __m128i kept = _mm_and_si128(v, k);
            __m128i hits = _mm_or_si128(_mm_cmpeq_epi8(kept, a), _mm_cmpeq_epi8(kept, b));
            return _mm_or_si128(_mm_or_si128(hits, _mm_cmpeq_epi8(kept, c)), _mm_and_si128(v, top));
        });
    }
    static std::uint64_t equal(const unsigned char* p, int value) {
        const __m128i x = splat(value);
        return gather(p, [&](__m128i v) { return _mm_cmpeq_epi8(v, x); });
    }
    // A byte of 0x80 or above after the AND and XOR is negative to the
    // signed compares and so out of range, as lo and hi are at most 0x7E.
    static std::uint64_t in_range(const unsigned char* p, ByteRange range) {
        const __m128i k = splat(range.keep), f = splat(range.flip);
        const __m128i below = splat(range.lo - 1), above = splat(range.hi + 1);
        return gather(p, [&](__m128i v) {
            v = _mm_xor_si128(_mm_and_si128(v, k), f);
            return _mm_and_si128(_mm_cmpgt_epi8(v, below), _mm_cmplt_epi8(v, above));
        });
    }
    static std::uint64_t high_bit(const unsigned char* p) {
        return gather(p, [](__m128i v) { return v; });
    }
    static void copy(unsigned char* dst, const unsigned char* src, std::size_t n, Recode recode) {
        const __m128i k = splat(recode.keep), f = splat(recode.flip);
        auto block = [&](std::size_t at) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + at),
                             _mm_xor_si128(_mm_and_si128(load(src + at), k), f));
        };
        // Most runs are short: two blocks at once, without a test between them.
        block(0);
        block(16);
        for (std::size_t at = 32; at < n; at += 16)
            block(at);
    }
};

}  // namespace hz::simd
