// AVX2, BMI and the carry-less multiply, compiled for functions of their own
// (HZ_TARGET_AVX2) whatever the target of the build, and run only where the
// processor has them.
#pragma once

#include <immintrin.h>

#include <string_view>

#include "simd/block.hpp"
#include "simd/window.hpp"

#define HZ_TARGET_AVX2 __attribute__((target("avx2,bmi,bmi2,pclmul")))

namespace hz::simd {

struct Avx2Block;

// prefix_xor() by one carry-less multiply with all ones: bit k of the
// product is the XOR of the bits up to k.
HZ_TARGET_AVX2 inline std::uint64_t carryless_prefix_xor(std::uint64_t bits) {
    const __m128i product =
        _mm_clmulepi64_si128(_mm_cvtsi64_si128(static_cast<long long>(bits)), _mm_set1_epi8(-1), 0);
    return static_cast<std::uint64_t>(_mm_cvtsi128_si64(product));
}

// The window in two blocks of 32 bytes. Its members are compiled for AVX2,
// BMI and the carry-less multiply alone, and inline only into functions
// compiled so: the entry of a conversion for this kernel is compiled for
// them, with everything it calls inlined into it, kernel included.
struct Avx2 {
    static constexpr std::string_view name = "avx2";
    static bool runs_here() {
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
               __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("pclmul");
    }
    template <class Entry>
    __attribute__((target("avx2,bmi,bmi2,pclmul"), flatten)) static decltype(auto) enter(
        Entry& entry) {
        return entry(Avx2{});
    }
    static constexpr bool by_default = true;
    // Its block path compresses and spreads by shuffles from tables, which
    // pay only where events are dense: linepack and the decoder choose
    // block by block, the encoder keeps its runs. UTF-8 goes by lanes, code
    // in AVX2 (HZ_TARGET_AVX2) that inlines into the entry above.
    using Block = Avx2Block;
    static constexpr Uses uses = {Blocks::never, Blocks::dense, Blocks::dense, true, false};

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

// Compress and spread by shuffles from the tables above: 8 bytes per
// compress step, 4 per spread step, each one store of a fixed size.
// The AVX2 kernel with its block path taken by every conversion: chosen
// only when asked for, to measure it, and so that the tests hold every
// block path to the rules on any processor with AVX2.
struct Avx2Blocks : Avx2 {
    static constexpr std::string_view name = "avx2-blocks";
    template <class Entry>
    __attribute__((target("avx2,bmi,bmi2,pclmul"), flatten)) static decltype(auto) enter(
        Entry& entry) {
        return entry(Avx2Blocks{});
    }
    static constexpr bool by_default = false;
    static constexpr Uses uses = {Blocks::always, Blocks::always, Blocks::always, true, false};
};

struct Avx2Block {
    struct Bytes {
        __m256i lo, hi;
    };
    HZ_TARGET_AVX2 static Bytes load(const unsigned char* p) {
        return {Avx2::load(p), Avx2::load(p + 32)};
    }
    HZ_TARGET_AVX2 static Bytes splat(int value) {
        return {Avx2::splat(value), Avx2::splat(value)};
    }
    HZ_TARGET_AVX2 static Bytes and_all(Bytes v, int keep) {
        const __m256i k = Avx2::splat(keep);
        return {_mm256_and_si256(v.lo, k), _mm256_and_si256(v.hi, k)};
    }
    HZ_TARGET_AVX2 static std::uint64_t eq(const Bytes& v, int value) {
        const __m256i x = Avx2::splat(value);
        return Avx2::bits(_mm256_cmpeq_epi8(v.lo, x), _mm256_cmpeq_epi8(v.hi, x));
    }
    // Moved so that lo is the least signed byte, a byte in lo..hi is less
    // than the moved hi + 1.
    HZ_TARGET_AVX2 static std::uint64_t within(const Bytes& v, int lo, int hi) {
        const __m256i move = Avx2::splat(0x80 - lo), above = Avx2::splat(hi - lo - 0x7F);
        return Avx2::bits(_mm256_cmpgt_epi8(above, _mm256_add_epi8(v.lo, move)),
                          _mm256_cmpgt_epi8(above, _mm256_add_epi8(v.hi, move)));
    }
    HZ_TARGET_AVX2 static std::uint64_t tops(const Bytes& v) { return Avx2::bits(v.lo, v.hi); }
    HZ_TARGET_AVX2 static std::uint64_t prefix_xor(std::uint64_t bits) {
        return carryless_prefix_xor(bits);
    }
    // The bytes of `bits` (32 of them) as 0xFF or 0x00.
    HZ_TARGET_AVX2 static __m256i bytes_of(std::uint32_t bits) {
        const __m256i spread =
            _mm256_shuffle_epi8(_mm256_set1_epi32(static_cast<int>(bits)),
                                _mm256_setr_epi64x(0, 0x0101010101010101LL, 0x0202020202020202LL,
                                                   0x0303030303030303LL));
        const __m256i bit = _mm256_set1_epi64x(static_cast<long long>(0x8040201008040201ULL));
        return _mm256_cmpeq_epi8(_mm256_and_si256(spread, bit), bit);
    }
    HZ_TARGET_AVX2 static Bytes xor_where(Bytes v, std::uint64_t where, int value) {
        const __m256i x = Avx2::splat(value);
        return {_mm256_xor_si256(v.lo,
                                 _mm256_and_si256(bytes_of(static_cast<std::uint32_t>(where)), x)),
                _mm256_xor_si256(
                    v.hi, _mm256_and_si256(bytes_of(static_cast<std::uint32_t>(where >> 32)), x))};
    }
    HZ_TARGET_AVX2 static Bytes set_where(Bytes v, std::uint64_t where, int value) {
        const __m256i x = Avx2::splat(value);
        return {_mm256_blendv_epi8(v.lo, x, bytes_of(static_cast<std::uint32_t>(where))),
                _mm256_blendv_epi8(v.hi, x, bytes_of(static_cast<std::uint32_t>(where >> 32)))};
    }
    HZ_TARGET_AVX2 static __m128i quarter(const Bytes& v, std::size_t q) {
        const __m256i half = q < 2 ? v.lo : v.hi;
        return q % 2 == 0 ? _mm256_castsi256_si128(half) : _mm256_extracti128_si256(half, 1);
    }
    HZ_TARGET_AVX2 static __m128i load8(const unsigned char* p) {
        return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    }
    HZ_TARGET_AVX2 static std::size_t compress_store(unsigned char* dst, const Bytes& v,
                                                     std::uint64_t keep) {
        if (keep == ~0ULL) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), v.lo);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 32), v.hi);
            return block;
        }
        unsigned char* at = dst;
        const __m128i second_group = _mm_set1_epi8(8);
        for (std::size_t q = 0; q < 4; ++q) {
            const __m128i src = quarter(v, q);
            for (std::size_t g = 0; g < 2; ++g) {
                const unsigned key = static_cast<unsigned>(keep >> (16 * q + 8 * g)) & 0xFF;
                __m128i control = load8(compress_groups[key].data());
                if (g == 1) control = _mm_add_epi8(control, second_group);
                _mm_storel_epi64(reinterpret_cast<__m128i*>(at), _mm_shuffle_epi8(src, control));
                at += std::popcount(key);
            }
        }
        return static_cast<std::size_t>(at - dst);
    }
    HZ_TARGET_AVX2 static std::size_t spread_store(unsigned char* dst, const Bytes& v,
                                                   std::uint64_t pre, const Bytes& second,
                                                   std::uint64_t twice, int fill) {
        // Text without escapes, as in long runs of one mode, is stored as it is.
        if ((pre | twice) == 0) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), v.lo);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 32), v.hi);
            return block;
        }
        unsigned char* at = dst;
        const __m128i fills = _mm_set1_epi8(static_cast<char>(fill));
        const __m128i odd_group = _mm_set1_epi8(8);
        for (std::size_t half = 0; half < 2; ++half) {
            // The keys of the half's 8 groups, one byte each.
            const std::uint32_t pre_bits = static_cast<std::uint32_t>(pre >> (32 * half));
            const std::uint32_t twice_bits = static_cast<std::uint32_t>(twice >> (32 * half));
            const std::uint64_t keys =
                _pdep_u64(pre_bits, even_bits) | _pdep_u64(twice_bits, ~even_bits);
            for (std::size_t q = 2 * half; q < 2 * half + 2; ++q) {
                const __m128i bytes = quarter(v, q), seconds = quarter(second, q);
                // A quarter without escapes, as most are in runs of one mode.
                if ((keys >> (32 * (q % 2)) & 0xFFFFFFFF) == 0) {
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(at), bytes);
                    at += 16;
                    continue;
                }
                // Each group's bytes beside its second bytes: two groups a source.
                const __m128i sources[2] = {_mm_unpacklo_epi32(bytes, seconds),
                                            _mm_unpackhi_epi32(bytes, seconds)};
                for (std::size_t g = 0; g < 4; ++g) {
                    const unsigned key =
                        static_cast<unsigned>(keys >> (8 * (4 * (q % 2) + g))) & 0xFF;
                    const SpreadGroup& group = spread_groups[key];
                    __m128i control =
                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(group.control.data()));
                    if (g % 2 == 1) control = _mm_add_epi8(control, odd_group);
                    const __m128i spread = _mm_shuffle_epi8(sources[g / 2], control);
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(at),
                                     _mm_blendv_epi8(spread, fills, control));
                    at += group.length;
                }
            }
        }
        return static_cast<std::size_t>(at - dst);
    }
    HZ_TARGET_AVX2 static std::size_t append_store(unsigned char* dst, const Bytes& v,
                                                   const std::uint64_t* more, const Bytes* after) {
        unsigned char* at = dst;
        for (std::size_t half = 0; half < 2; ++half) {
            // How many bytes follow each byte, two bits each: the keys of the
            // half's 8 groups, one byte each.
            auto bits = [&](std::uint64_t mask) {
                return static_cast<std::uint32_t>(mask >> (32 * half));
            };
            const std::uint32_t low = bits(more[0]) ^ bits(more[1]) ^ bits(more[2]);
            const std::uint64_t keys =
                _pdep_u64(low, even_bits) | _pdep_u64(bits(more[1]), ~even_bits);
            for (std::size_t q = 2 * half; q < 2 * half + 2; ++q) {
                const __m128i bytes = quarter(v, q);
                if ((keys >> (32 * (q % 2)) & 0xFFFFFFFF) == 0) {
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(at), bytes);
                    at += 16;
                    continue;
                }
                const __m128i first = _mm_unpacklo_epi32(bytes, quarter(after[0], q));
                const __m128i last = _mm_unpacklo_epi32(quarter(after[1], q), quarter(after[2], q));
                const __m128i first_hi = _mm_unpackhi_epi32(bytes, quarter(after[0], q));
                const __m128i last_hi =
                    _mm_unpackhi_epi32(quarter(after[1], q), quarter(after[2], q));
                // Each group's bytes beside the bytes after them.
                const __m128i sources[4] = {
                    _mm_unpacklo_epi64(first, last), _mm_unpackhi_epi64(first, last),
                    _mm_unpacklo_epi64(first_hi, last_hi), _mm_unpackhi_epi64(first_hi, last_hi)};
                for (std::size_t g = 0; g < 4; ++g) {
                    const unsigned key =
                        static_cast<unsigned>(keys >> (8 * (4 * (q % 2) + g))) & 0xFF;
                    const SpreadGroup& group = append_groups[key];
                    const __m128i control =
                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(group.control.data()));
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(at),
                                     _mm_shuffle_epi8(sources[g], control));
                    at += group.length;
                }
            }
        }
        return static_cast<std::size_t>(at - dst);
    }
};

}  // namespace hz::simd
