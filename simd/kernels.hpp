// The kernels of the bulk steps: bit masks over a window of 64 buffered
// bytes (bit k for byte k), so that a conversion finds where each run ends
// with a count of trailing zeros rather than a test per byte, and copies of
// short runs in 16-byte blocks.
//
// Every kernel is a type with the same static members; `Scalar` is the
// reference and the others must agree with it on every window. A kernel
// reads whole windows (a reader keeps `hz::read_slack` bytes after its data),
// and a copy may write up to `copy_slack` bytes past its length, into room
// the caller has reserved.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
// AVX2 is compiled for functions of its own (HZ_TARGET_AVX2), whatever the
// target of the build, and run only where the processor has it; a build
// with HZ_SIMD set to scalar or sse2 leaves it out.
#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__)) && \
    !defined(HZ_SIMD_SCALAR) && !defined(HZ_SIMD_SSE2)
#define HZ_HAVE_AVX2 1
#define HZ_TARGET_AVX2 __attribute__((target("avx2,bmi,bmi2")))
#include <immintrin.h>
#else
#define HZ_TARGET_AVX2
#endif

namespace hz::simd {

inline constexpr std::size_t window = 64;
inline constexpr std::size_t copy_slack = 32;
inline constexpr std::uint64_t even_bits = 0x5555555555555555ULL;

// Bits of the window at and after bit `from`, which is below 64.
constexpr std::uint64_t from_bit(std::size_t from) {
    return ~0ULL << from;
}
// Bits for the first `count` bytes.
constexpr std::uint64_t first_bits(std::size_t count) {
    return count >= window ? ~0ULL : (1ULL << count) - 1;
}
// Bits of the pairs that start at `from`, `from` + 2, ... (`from` below 64);
// a shift rather than a choice, so that the parity costs no branch.
constexpr std::uint64_t pair_bits(std::size_t from) {
    return (even_bits << (from & 1)) & from_bit(from);
}
// Index of the lowest set bit, or 64.
inline std::size_t first_set(std::uint64_t bits) {
    return static_cast<std::size_t>(std::countr_zero(bits));
}

// Bytes a kernel looks for: one to three values (0..0x7F), compared after
// ANDing each byte with `keep`, and, when asked, every byte with bit 7 set
// whatever `keep` is.
class ByteSet {
  public:
    static constexpr ByteSet of(int value) { return ByteSet(value); }
    // The set with `value` added too, when `when` holds.
    constexpr ByteSet with(int value, bool when = true) const {
        ByteSet set = *this;
        if (when && count_ < max_values) set.values_[set.count_++] = value;
        return set;
    }
    constexpr ByteSet with_high_bit(bool when = true) const {
        ByteSet set = *this;
        set.high_ = when;
        return set;
    }
    constexpr ByteSet masked(int keep) const {
        ByteSet set = *this;
        set.keep_ = keep;
        return set;
    }

    static constexpr int max_values = 3;
    // Value i; the unused places repeat the first value, so that a kernel
    // may compare with all three.
    constexpr int value(int i) const { return values_[i]; }
    constexpr int count() const { return count_; }
    constexpr int keep() const { return keep_; }
    constexpr bool high_bit() const { return high_; }

  private:
    constexpr explicit ByteSet(int value) : values_{value, value, value} {}
    int values_[max_values];
    int count_ = 1;
    int keep_ = 0xFF;
    bool high_ = false;
};

// Bytes whose value, ANDed with `keep` and XORed with `flip`, lies in
// lo..hi, both in 0..0x7E.
struct ByteRange {
    int lo;
    int hi;
    int keep = 0xFF;
    int flip = 0;
};

// What a copy does to each byte: (b AND keep) XOR flip.
struct Recode {
    int keep = 0xFF;
    int flip = 0;
};

struct Scalar {
    static std::uint64_t find(const unsigned char* p, const ByteSet& set) {
        std::uint64_t bits = 0;
        for (std::size_t k = 0; k < window; ++k) {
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
    static void copy(unsigned char* dst, const unsigned char* src, std::size_t n, Recode recode) {
        for (std::size_t k = 0; k < n; ++k)
            dst[k] = static_cast<unsigned char>((src[k] & recode.keep) ^ recode.flip);
    }
};

#if defined(__SSE2__)
#define HZ_HAVE_SSE2 1

struct Sse2 {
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

#endif

#if defined(HZ_HAVE_AVX2)

// The window in two blocks of 32 bytes. Its members are compiled for AVX2
// and BMI alone, and inline only into functions compiled so.
struct Avx2 {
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

#else

// Where AVX2 is left out, its entries run the scalar kernel; they are never
// chosen.
using Avx2 = Scalar;

#endif

}  // namespace hz::simd
