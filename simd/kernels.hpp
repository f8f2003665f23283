// Building blocks of the bulk steps: bit masks over a window of 64 buffered
// bytes (bit k for byte k), so that a conversion finds where each run ends
// with a count of trailing zeros rather than a test per byte, and copies of
// short runs in 16-byte blocks.
//
// Both read whole blocks: the reader keeps `hz::read_slack` bytes after its
// data, and a copy may write up to `copy_slack` bytes past its length, into
// room the caller has reserved. The scalar forms are the reference and
// the SSE2 forms must agree with them.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "stream/stream.hpp"

// HZ_NO_SIMD builds the scalar forms alone, as on a machine without SSE2.
#if defined(__SSE2__) && !defined(HZ_NO_SIMD)
#define HZ_SSE2 1
#include <emmintrin.h>
#endif

namespace hz::bulk {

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
// Bits of the pairs that start at `from`, `from` + 2, ... (`from` below 64)
constexpr std::uint64_t pair_bits(std::size_t from) {
    return (from & 1 ? ~even_bits : even_bits) & from_bit(from);
}
// Index of the lowest set bit, or 64.
inline std::size_t first_set(std::uint64_t bits) {
    return static_cast<std::size_t>(std::countr_zero(bits));
}

namespace scalar {

// Bytes whose value, ANDed with `keep`, lies in lo..hi.
inline std::uint64_t in_range(const unsigned char* p, int lo, int hi, int keep) {
    std::uint64_t bits = 0;
    for (std::size_t k = 0; k < window; ++k) {
        int b = p[k] & keep;
        bits |= static_cast<std::uint64_t>(b >= lo && b <= hi) << k;
    }
    return bits;
}

inline std::uint64_t equal(const unsigned char* p, int value, int keep) {
    return in_range(p, value, value, keep);
}

inline std::uint64_t high_bit(const unsigned char* p) {
    return in_range(p, 0x80, 0xFF, 0xFF);
}

// Bytes equal, ANDed with `keep`, to a, b or c (repeat one to look for
// fewer), and with `high` also the bytes with bit 7 set.
inline std::uint64_t any_of(const unsigned char* p, int a, int b, int c, int keep, bool high) {
    std::uint64_t bits = 0;
    for (std::size_t k = 0; k < window; ++k) {
        int v = p[k] & keep;
        bool hit = (high && p[k] >= 0x80) || v == a || v == b || v == c;
        bits |= static_cast<std::uint64_t>(hit) << k;
    }
    return bits;
}

// dst[k] = (src[k] AND keep) XOR flip, for k below n.
inline void copy(unsigned char* dst, const unsigned char* src, std::size_t n, int keep, int flip) {
    for (std::size_t k = 0; k < n; ++k)
        dst[k] = static_cast<unsigned char>((src[k] & keep) ^ flip);
}

}  // namespace scalar

#ifdef HZ_SSE2

namespace sse2 {

inline __m128i load(const unsigned char* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// One bit per byte of the four blocks of the window.
template <class Test>
std::uint64_t gather(const unsigned char* p, Test test) {
    std::uint64_t bits = 0;
    for (std::size_t block = 0; block < window / 16; ++block)
        bits |= static_cast<std::uint64_t>(
                    static_cast<unsigned>(_mm_movemask_epi8(test(load(p + 16 * block)))))
                << (16 * block);
    return bits;
}

// lo and hi lie in 0..0x7E. With `keep` 0xFF a byte of 0x80 or above is
// negative to the signed compares and so out of range; the masks that look
// for such bytes use high_bit.
inline std::uint64_t in_range(const unsigned char* p, int lo, int hi, int keep) {
    const __m128i k = _mm_set1_epi8(static_cast<char>(keep));
    const __m128i below = _mm_set1_epi8(static_cast<char>(lo - 1));
    const __m128i above = _mm_set1_epi8(static_cast<char>(hi + 1));
    return gather(p, [&](__m128i v) {
        v = _mm_and_si128(v, k);
        return _mm_and_si128(_mm_cmpgt_epi8(v, below), _mm_cmplt_epi8(v, above));
    });
}

inline std::uint64_t equal(const unsigned char* p, int value, int keep) {
    const __m128i k = _mm_set1_epi8(static_cast<char>(keep));
    const __m128i x = _mm_set1_epi8(static_cast<char>(value));
    return gather(p, [&](__m128i v) { return _mm_cmpeq_epi8(_mm_and_si128(v, k), x); });
}

inline std::uint64_t high_bit(const unsigned char* p) {
    return gather(p, [](__m128i v) { return v; });
}

inline std::uint64_t any_of(const unsigned char* p, int a, int b, int c, int keep, bool high) {
    const __m128i k = _mm_set1_epi8(static_cast<char>(keep));
    const __m128i xa = _mm_set1_epi8(static_cast<char>(a));
    const __m128i xb = _mm_set1_epi8(static_cast<char>(b));
    const __m128i xc = _mm_set1_epi8(static_cast<char>(c));
    // Only the top bit of each byte reaches the mask: a byte itself stands
    // for "bit 7 set".
    const __m128i top = _mm_set1_epi8(static_cast<char>(high ? 0x80 : 0));
    return gather(p, [&](__m128i v) {
        __m128i kept = _mm_and_si128(v, k);
        __m128i hits = _mm_or_si128(_mm_cmpeq_epi8(kept, xa), _mm_cmpeq_epi8(kept, xb));
        return _mm_or_si128(_mm_or_si128(hits, _mm_cmpeq_epi8(kept, xc)), _mm_and_si128(v, top));
    });
}

inline void copy(unsigned char* dst, const unsigned char* src, std::size_t n, int keep, int flip) {
    const __m128i k = _mm_set1_epi8(static_cast<char>(keep));
    const __m128i f = _mm_set1_epi8(static_cast<char>(flip));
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

}  // namespace sse2

using sse2::any_of;
using sse2::copy;
using sse2::equal;
using sse2::high_bit;
using sse2::in_range;

#else

using scalar::any_of;
using scalar::copy;
using scalar::equal;
using scalar::high_bit;
using scalar::in_range;

#endif

// What one bulk step works on: the buffered input, and output room for at
// most `per_byte` bytes written for each byte read plus a copy's slack.
struct Step {
    const unsigned char* in;
    std::size_t n;  // input bytes the step may take
    unsigned char* out;
};

// Opens a step over what `in` has buffered (n is 0 at the end of input).
// False once the output has failed: what follows would be lost, so the
// conversion stops reading.
inline bool open_step(Reader& in, Writer& out, std::size_t per_byte, Step& step) {
    if (out.failed()) return false;
    step = {in.data(), 0, nullptr};
    if (!in.fill()) return true;
    std::size_t n = in.available();
    std::size_t want = per_byte * n + copy_slack;
    step.out = out.reserve_up_to(want);
    step.in = in.data();
    step.n = want > copy_slack ? std::min(n, (want - copy_slack) / per_byte) : 0;
    return true;
}

// Ends a step that took `consumed` bytes and wrote `written`.
inline void close_step(Reader& in, Writer& out, std::size_t consumed, std::size_t written) {
    out.commit(written);
    in.consume(consumed);
}

}  // namespace hz::bulk
