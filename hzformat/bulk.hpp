// Kernels for the bulk steps: each looks at a run of buffered bytes that the
// per-byte rules would pass through uniformly and says how long it is, so a
// conversion can handle the run at once. Each kernel may stop early; a
// result of 0 is always correct. The scalar forms are the reference; the
// SSE2 forms must agree with them on every input.
#pragma once

#include <cstddef>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace hz::bulk {

// Up to three bytes that end a run (repeat one to use fewer), and whether a
// byte with bit 7 set ends it too. With `ignore_bit7` the stop bytes are
// compared with bit 7 of the input cleared, as a decoder that masks its input
// sees it.
struct Stops {
    unsigned char a, b, c;
    bool high_bit;
    bool ignore_bit7;
};

namespace scalar {

inline std::size_t span_until(const unsigned char* p, std::size_t n, const Stops& s) {
    for (std::size_t i = 0; i < n; ++i) {
        unsigned b = p[i];
        if (s.high_bit && b >= 0x80) return i;
        if (s.ignore_bit7) b &= 0x7F;
        if (b == s.a || b == s.b || b == s.c) return i;
    }
    return n;
}

// Pairs whose first byte has bit 7 set, written with bit 7 inverted.
inline std::size_t encode_gb_pairs(const unsigned char* p, std::size_t n, unsigned char* out) {
    std::size_t i = 0;
    for (; i + 2 <= n && p[i] >= 0x80; i += 2) {
        out[i] = static_cast<unsigned char>(p[i] ^ 0x80);
        out[i + 1] = static_cast<unsigned char>(p[i + 1] ^ 0x80);
    }
    return i;
}

// Valid 7-bit pairs (first 0x21..0x77, second 0x21..0x7E after masking when
// `mask` is 0x7F), written with bit 7 set.
inline std::size_t decode_valid_pairs(const unsigned char* p, std::size_t n, unsigned mask,
                                      unsigned char* out) {
    std::size_t i = 0;
    for (; i + 2 <= n; i += 2) {
        unsigned c = p[i] & mask, c2 = p[i + 1] & mask;
        if (c < 0x21 || c > 0x77 || c2 < 0x21 || c2 > 0x7E) break;
        out[i] = static_cast<unsigned char>(c | 0x80);
        out[i + 1] = static_cast<unsigned char>(c2 | 0x80);
    }
    return i;
}

// zW pairs copied unchanged: neither byte an LF, the first not "#" or space.
inline std::size_t plain_zw_pairs(const unsigned char* p, std::size_t n) {
    std::size_t i = 0;
    for (; i + 2 <= n; i += 2) {
        unsigned c = p[i], c2 = p[i + 1];
        if (c == '\n' || c == '#' || c == ' ' || c2 == '\n') break;
    }
    return i;
}

}  // namespace scalar

#ifdef __SSE2__

namespace sse2 {

inline __m128i load(const unsigned char* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// A movemask has one bit per byte; pairs start at the even bits.
constexpr int pair_starts = 0x5555;

inline std::size_t span_until(const unsigned char* p, std::size_t n, const Stops& s) {
    const __m128i a = _mm_set1_epi8(static_cast<char>(s.a));
    const __m128i b = _mm_set1_epi8(static_cast<char>(s.b));
    const __m128i c = _mm_set1_epi8(static_cast<char>(s.c));
    const __m128i keep = _mm_set1_epi8(static_cast<char>(s.ignore_bit7 ? 0x7F : 0xFF));
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        __m128i v = load(p + i);
        int hits = s.high_bit ? _mm_movemask_epi8(v) : 0;
        v = _mm_and_si128(v, keep);
        __m128i eq = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, a), _mm_cmpeq_epi8(v, b)),
                                  _mm_cmpeq_epi8(v, c));
        hits |= _mm_movemask_epi8(eq);
        if (hits != 0) return i + static_cast<std::size_t>(__builtin_ctz(hits));
    }
    return i + scalar::span_until(p + i, n - i, s);
}

// The bytes of the first bad pair are written too; the caller keeps only the
// returned length.
inline std::size_t encode_gb_pairs(const unsigned char* p, std::size_t n, unsigned char* out) {
    const __m128i flip = _mm_set1_epi8(static_cast<char>(0x80));
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        __m128i v = load(p + i);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_xor_si128(v, flip));
        int bad = ~_mm_movemask_epi8(v) & pair_starts;
        if (bad != 0) return i + static_cast<std::size_t>(__builtin_ctz(bad));
    }
    return i + scalar::encode_gb_pairs(p + i, n - i, out + i);
}

inline std::size_t decode_valid_pairs(const unsigned char* p, std::size_t n, unsigned mask,
                                      unsigned char* out) {
    const __m128i keep = _mm_set1_epi8(static_cast<char>(mask));
    // Signed compares: a byte of 0x80 or above (only possible unmasked) is
    // negative and fails the lower bound.
    const __m128i below = _mm_set1_epi8(0x20);
    const __m128i above = _mm_set_epi8(0x7F, 0x78, 0x7F, 0x78, 0x7F, 0x78, 0x7F, 0x78, 0x7F, 0x78,
                                       0x7F, 0x78, 0x7F, 0x78, 0x7F, 0x78);
    const __m128i high = _mm_set1_epi8(static_cast<char>(0x80));
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        __m128i v = _mm_and_si128(load(p + i), keep);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_or_si128(v, high));
        int ok = _mm_movemask_epi8(
            _mm_and_si128(_mm_cmpgt_epi8(v, below), _mm_cmpgt_epi8(above, v)));
        int bad = ~(ok & (ok >> 1)) & pair_starts;
        if (bad != 0) return i + static_cast<std::size_t>(__builtin_ctz(bad));
    }
    return i + scalar::decode_valid_pairs(p + i, n - i, mask, out + i);
}

inline std::size_t plain_zw_pairs(const unsigned char* p, std::size_t n) {
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i hash = _mm_set1_epi8('#');
    const __m128i space = _mm_set1_epi8(' ');
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        __m128i v = load(p + i);
        int lfs = _mm_movemask_epi8(_mm_cmpeq_epi8(v, lf));
        int marks = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, hash), _mm_cmpeq_epi8(v, space)));
        int bad = (lfs | (lfs >> 1) | marks) & pair_starts;
        if (bad != 0) return i + static_cast<std::size_t>(__builtin_ctz(bad));
    }
    return i + scalar::plain_zw_pairs(p + i, n - i);
}

}  // namespace sse2

using sse2::decode_valid_pairs;
using sse2::encode_gb_pairs;
using sse2::plain_zw_pairs;
using sse2::span_until;

#else

using scalar::decode_valid_pairs;
using scalar::encode_gb_pairs;
using scalar::plain_zw_pairs;
using scalar::span_until;

#endif

}  // namespace hz::bulk
