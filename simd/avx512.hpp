// AVX-512 with VBMI2, BW and VL, compiled for functions of its own
// (HZ_TARGET_AVX512), like AVX2, and run only where the processor has them:
// the AVX2 kernel with its masks straight from byte compares, and a block
// path that compresses and spreads a block's bytes in one instruction each
// (vpcompressb, vpexpandb).
#pragma once

#include <immintrin.h>

#include <bit>
#include <cstdint>
#include <string_view>

#include "simd/avx2.hpp"
#include "simd/block.hpp"
#include "simd/window.hpp"

#define HZ_TARGET_AVX512 \
    __attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi2,avx2,bmi,bmi2,popcnt,pclmul")))

namespace hz::simd {

// Compress and spread in one instruction each (vpcompressb, vpexpandb), in
// their register forms, merging into a register so that no result waits on
// an older value of its destination, and a plain store: the form that
// writes memory is slow on some processors.
struct Avx512Block {
    // In a struct, as the functions that pass it on are compiled for any
    // processor and inlined into one compiled for this one.
    struct Bytes {
        __m512i v;
    };
    HZ_TARGET_AVX512 static __m512i all(int value) {
        return _mm512_set1_epi8(static_cast<char>(value));
    }
    HZ_TARGET_AVX512 static Bytes load(const unsigned char* p) { return {_mm512_loadu_si512(p)}; }
    HZ_TARGET_AVX512 static Bytes splat(int value) { return {all(value)}; }

    HZ_TARGET_AVX512 static Bytes and_all(const Bytes& b, int keep) {
        return {_mm512_and_si512(b.v, all(keep))};
    }
    HZ_TARGET_AVX512 static std::uint64_t eq(const Bytes& b, int value) {
        return _mm512_cmpeq_epi8_mask(b.v, all(value));
    }
    // Two compares rather than one on b - lo, which wraps where lo > hi.
    HZ_TARGET_AVX512 static std::uint64_t within(const Bytes& b, int lo, int hi) {
        return _mm512_mask_cmple_epu8_mask(_mm512_cmpge_epu8_mask(b.v, all(lo)), b.v, all(hi));
    }
    HZ_TARGET_AVX512 static std::uint64_t tops(const Bytes& b) { return _mm512_movepi8_mask(b.v); }
    // By one carry-less multiply with all ones: bit k of the product is the
    // XOR of the bits up to k.
    HZ_TARGET_AVX512 static std::uint64_t prefix_xor(std::uint64_t bits) {
        const __m128i product = _mm_clmulepi64_si128(
            _mm_cvtsi64_si128(static_cast<long long>(bits)), _mm_set1_epi8(-1), 0);
        return static_cast<std::uint64_t>(_mm_cvtsi128_si64(product));
    }
    HZ_TARGET_AVX512 static Bytes xor_where(const Bytes& b, std::uint64_t where, int value) {
        return {_mm512_mask_blend_epi8(where, b.v, _mm512_xor_si512(b.v, all(value)))};
    }
    HZ_TARGET_AVX512 static Bytes set_where(const Bytes& b, std::uint64_t where, int value) {
        return {_mm512_mask_blend_epi8(where, b.v, all(value))};
    }
    // The bytes of quarter q first.
    HZ_TARGET_AVX512 static __m512i from_quarter(__m512i v, unsigned q) {
        switch (q) {
            case 1:
                return _mm512_mask_alignr_epi32(v, 0xFFFF, v, v, 4);
            case 2:
                return _mm512_mask_alignr_epi32(v, 0xFFFF, v, v, 8);
            case 3:
                return _mm512_mask_alignr_epi32(v, 0xFFFF, v, v, 12);
            default:
                return v;
        }
    }
    HZ_TARGET_AVX512 static std::size_t compress_store(unsigned char* dst, const Bytes& b,
                                                       std::uint64_t keep) {
        _mm512_storeu_si512(dst, _mm512_mask_compress_epi8(b.v, keep, b.v));
        return static_cast<std::size_t>(std::popcount(keep));
    }
    // Four slots per byte (fill, second byte, the byte, fill), of which the
    // byte's own is always there: a quarter of the block takes 64 slots, and
    // the slots it has, extracted from the pattern of each kind, give the
    // places each kind of byte goes in the quarter's output.
    HZ_TARGET_AVX512 static std::size_t spread_store(unsigned char* dst, const Bytes& b,
                                                     std::uint64_t pre, const Bytes& second,
                                                     std::uint64_t post, int fill) {
        constexpr std::uint64_t first_slots = 0x1111111111111111ULL;
        const __m512i fills = all(fill);
        unsigned char* at = dst;
        for (unsigned q = 0; q < 4; ++q) {
            const std::uint64_t pre_slots = _pdep_u64(pre >> (16 * q), first_slots);
            const std::uint64_t post_slots = _pdep_u64(post >> (16 * q), first_slots) << 3;
            const std::uint64_t own_slots = first_slots << 2;
            const std::uint64_t present = pre_slots | pre_slots << 1 | own_slots | post_slots;
            const std::uint64_t own = _pext_u64(own_slots, present);
            const std::uint64_t seconds = _pext_u64(pre_slots << 1, present);
            // The quarter's bytes first in the register.
            __m512i out = _mm512_mask_expand_epi8(fills, own, from_quarter(b.v, q));
            // The second bytes of the escapes alone, in order, as an expand
            // takes its bytes one after another.
            const __m512i wanted = _mm512_mask_compress_epi8(fills, pre >> (16 * q) & 0xFFFF,
                                                             from_quarter(second.v, q));
            out = _mm512_mask_expand_epi8(out, seconds, wanted);
            _mm512_storeu_si512(at, out);
            at += std::popcount(present);
        }
        return static_cast<std::size_t>(at - dst);
    }
    // Four slots per byte (the byte, then up to three after it), as in a
    // spread.
    HZ_TARGET_AVX512 static std::size_t append_store(unsigned char* dst, const Bytes& b,
                                                     const std::uint64_t* more,
                                                     const Bytes* after) {
        constexpr std::uint64_t first_slots = 0x1111111111111111ULL;
        unsigned char* at = dst;
        for (unsigned q = 0; q < 4; ++q) {
            std::uint64_t slots[3];
            std::uint64_t present = first_slots;
            for (unsigned m = 0; m < 3; ++m) {
                slots[m] = _pdep_u64(more[m] >> (16 * q), first_slots) << (m + 1);
                present |= slots[m];
            }
            __m512i out =
                _mm512_mask_expand_epi8(b.v, _pext_u64(first_slots, present), from_quarter(b.v, q));
            for (unsigned m = 0; m < 3; ++m) {
                // The bytes that follow, alone and in order, as an expand takes
                // its bytes one after another.
                const __m512i wanted = _mm512_mask_compress_epi8(b.v, more[m] >> (16 * q) & 0xFFFF,
                                                                 from_quarter(after[m].v, q));
                out = _mm512_mask_expand_epi8(out, _pext_u64(slots[m], present), wanted);
            }
            _mm512_storeu_si512(at, out);
            at += std::popcount(present);
        }
        return static_cast<std::size_t>(at - dst);
    }
};

struct Avx512 : Avx2 {
    static constexpr std::string_view name = "avx512";
    static bool runs_here() {
        return Avx2::runs_here() && __builtin_cpu_supports("avx512f") &&
               __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") &&
               __builtin_cpu_supports("avx512vbmi2") && __builtin_cpu_supports("pclmul");
    }
    template <class Entry>
    __attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi2,avx2,bmi,bmi2,popcnt,pclmul"),
                   flatten)) static decltype(auto)
    enter(Entry& entry) {
        return entry(Avx512{});
    }
    // Asked for by HZ_KERNEL alone until a machine of the project's with
    // AVX-512 has run the tests with it.
    static constexpr bool by_default = false;
    // Its block path, in one instruction where AVX2 takes tables, for every
    // conversion; UTF-8 by the lanes of AVX2.
    using Block = Avx512Block;
    static constexpr Uses uses = {Blocks::always, Blocks::always, Blocks::always, true};

    // The window functions, straight from byte compares.
    HZ_TARGET_AVX512 static std::uint64_t find(const unsigned char* p, const ByteSet& set) {
        const __m512i v = _mm512_loadu_si512(p);
        const __m512i kept = _mm512_and_si512(v, Avx512Block::all(set.keep()));
        std::uint64_t hits = _mm512_cmpeq_epi8_mask(kept, Avx512Block::all(set.value(0))) |
                             _mm512_cmpeq_epi8_mask(kept, Avx512Block::all(set.value(1))) |
                             _mm512_cmpeq_epi8_mask(kept, Avx512Block::all(set.value(2)));
        return set.high_bit() ? hits | _mm512_movepi8_mask(v) : hits;
    }
    HZ_TARGET_AVX512 static std::uint64_t equal(const unsigned char* p, int value) {
        return _mm512_cmpeq_epi8_mask(_mm512_loadu_si512(p), Avx512Block::all(value));
    }
    HZ_TARGET_AVX512 static std::uint64_t in_range(const unsigned char* p, ByteRange range) {
        const __m512i v =
            _mm512_xor_si512(_mm512_and_si512(_mm512_loadu_si512(p), Avx512Block::all(range.keep)),
                             Avx512Block::all(range.flip));
        return Avx512Block::within({v}, range.lo, range.hi);
    }
    HZ_TARGET_AVX512 static std::uint64_t high_bit(const unsigned char* p) {
        return _mm512_movepi8_mask(_mm512_loadu_si512(p));
    }
};

}  // namespace hz::simd
