// AVX2 and BMI, compiled for functions of their own (HZ_TARGET_AVX2)
// whatever the target of the build, and run only where the processor has
// them.
#pragma once

#include <immintrin.h>

#include <string_view>

#include "simd/window.hpp"

#define HZ_TARGET_AVX2 __attribute__((target("avx2,bmi,bmi2")))

namespace hz::simd {

// The window in two blocks of 32 bytes. Its members are compiled for AVX2
// and BMI alone, and inline only into functions compiled so: the entry of a
// conversion for this kernel is compiled for AVX2, with everything it calls
// inlined into it, kernel included.
struct Avx2 {
    static constexpr std::string_view name = "avx2";
    static bool runs_here() {
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
               __builtin_cpu_supports("bmi2");
    }
    template <class Entry>
    __attribute__((target("avx2,bmi,bmi2"), flatten)) static decltype(auto) enter(Entry& entry) {
        return entry(Avx2{});
    }

    HZ_TARGET_AVX2 static __m256i load(const unsigned char* p) {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    }
    HZ_TARGET_AVX2 static __m256i splat(int b) { return _mm256_set1_epi8(static_cast<char>(b)); }
    // One bit per byte from the top bits of the two blocks' test results.
    HZ_TARGET_AVX2 static std::uint64_t bits(__m256i low, __m256i high) {
        return static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(high)))
                   << 32 |
               static_cast<std::uint32_t>(_mm256_movemask_epi8(low));
    }

    HZ_TARGET_AVX2 static __m256i hits(__m256i v, __m256i k, __m256i a, __m256i b, __m256i c,
                                       __m256i top) {
        __m256i kept = _mm256_and_si256(v, k);
        __m256i any = _mm256_or_si256(_mm256_cmpeq_epi8(kept, a), _mm256_cmpeq_epi8(kept, b));
        return _mm256_or_si256(_mm256_or_si256(any, _mm256_cmpeq_epi8(kept, c)),
                               _mm256_and_si256(v, top));
    }
    HZ_TARGET_AVX2 static std::uint64_t find(const unsigned char* p, const ByteSet& set) {
        const __m256i k = splat(set.keep());
        const __m256i a = splat(set.value(0)), b = splat(set.value(1)), c = splat(set.value(2));
        const __m256i top = splat(set.high_bit() ? 0x80 : 0);
        return bits(hits(load(p), k, a, b, c, top), hits(load(p + 32), k, a, b, c, top));
    }
    HZ_TARGET_AVX2 static std::uint64_t equal(const unsigned char* p, int value) {
        const __m256i x = splat(value);
        return bits(_mm256_cmpeq_epi8(load(p), x), _mm256_cmpeq_epi8(load(p + 32), x));
    }
    HZ_TARGET_AVX2 static __m256i within(__m256i v, __m256i k, __m256i f, __m256i below,
                                         __m256i above) {
        v = _mm256_xor_si256(_mm256_and_si256(v, k), f);
        return _mm256_and_si256(_mm256_cmpgt_epi8(v, below), _mm256_cmpgt_epi8(above, v));
    }
    HZ_TARGET_AVX2 static std::uint64_t in_range(const unsigned char* p, ByteRange range) {
        const __m256i k = splat(range.keep), f = splat(range.flip);
        const __m256i below = splat(range.lo - 1), above = splat(range.hi + 1);
        return bits(within(load(p), k, f, below, above), within(load(p + 32), k, f, below, above));
    }
    HZ_TARGET_AVX2 static std::uint64_t high_bit(const unsigned char* p) {
        return bits(load(p), load(p + 32));
    }
    HZ_TARGET_AVX2 static void copy(unsigned char* dst, const unsigned char* src, std::size_t n,
                                    Recode recode) {
        const __m256i k = splat(recode.keep), f = splat(recode.flip);
        // One block at once, without a test: most runs are short.
        std::size_t at = 0;
        do {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + at),
                                _mm256_xor_si256(_mm256_and_si256(load(src + at), k), f));
            at += 32;
        } while (at < n);
    }
};

}  // namespace hz::simd
