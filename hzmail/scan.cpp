#include "hzmail/scan.hpp"

#include <string_view>

#include "hzmail/text.hpp"

namespace hzmail {

namespace {

bool is_h(unsigned char c) {
    return (c | 0x20) == 'h';
}
bool is_z(unsigned char c) {
    return (c | 0x20) == 'z';
}

std::size_t next_mark_per_byte(const unsigned char* p, std::size_t from, std::size_t n,
                               bool ends_only) {
    for (std::size_t i = from; i < n; ++i) {
        const unsigned char c = p[i];
        if (!ends_only && (c == '~' || (is_h(c) && is_z(p[i + 1])))) return i;
        if (c == '\n' && p[i + 1] == '\n' && p[i + 2] == 'F') return i;
    }
    return n;
}

// The masks of a window: each pattern's first byte.
struct Masks {
    std::uint64_t newline, f, tilde, h, z;
};

template <class Kernel>
Masks masks_of(const unsigned char* w) {
    using hz::simd::ByteSet;
    constexpr ByteSet h = ByteSet::of('H').masked(0xDF), z = ByteSet::of('Z').masked(0xDF);
    return {Kernel::equal(w, '\n'), Kernel::equal(w, 'F'), Kernel::equal(w, '~'),
            Kernel::find(w, h), Kernel::find(w, z)};
}

#if defined(HZ_TARGET_AVX2)
HZ_TARGET_AVX2 inline __m256i load_avx2(const unsigned char* q) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q));
}

// The marks of the 32 bytes at w as a vector: the pairs and the triple are
// ANDs of the bytes at each place and one and two on (unaligned loads).
HZ_TARGET_AVX2 inline __m256i marks_avx2(const unsigned char* w, __m256i hz_marks) {
    const __m256i v0 = load_avx2(w), v1 = load_avx2(w + 1), v2 = load_avx2(w + 2);
    const __m256i newline = _mm256_set1_epi8('\n'), lower = _mm256_set1_epi8(0x20);
    const __m256i end = _mm256_and_si256(
        _mm256_and_si256(_mm256_cmpeq_epi8(v0, newline), _mm256_cmpeq_epi8(v1, newline)),
        _mm256_cmpeq_epi8(v2, _mm256_set1_epi8('F')));
    const __m256i label =
        _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_or_si256(v0, lower), _mm256_set1_epi8('h')),
                         _mm256_cmpeq_epi8(_mm256_or_si256(v1, lower), _mm256_set1_epi8('z')));
    const __m256i escape = _mm256_or_si256(_mm256_cmpeq_epi8(v0, _mm256_set1_epi8('~')), label);
    return _mm256_or_si256(end, _mm256_and_si256(escape, hz_marks));
}

// The same in AVX2, 64 bytes at a time with one test: mail text has a mark
// in few windows.
HZ_TARGET_AVX2 inline std::size_t next_mark_avx2(const unsigned char* p, std::size_t from,
                                                 std::size_t n, bool ends_only) {
    const __m256i hz_marks = _mm256_set1_epi8(ends_only ? 0 : -1);
    for (std::size_t i = from; i < n; i += hz::simd::window) {
        const __m256i low = marks_avx2(p + i, hz_marks), high = marks_avx2(p + i + 32, hz_marks);
        const __m256i any = _mm256_or_si256(low, high);
        if (_mm256_testz_si256(any, any)) continue;
        const std::uint64_t bits =
            static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(high)))
                << 32 |
            static_cast<std::uint32_t>(_mm256_movemask_epi8(low));
        const std::size_t at = i + hz::simd::first_set(bits);
        return at < n ? at : n;
    }
    return n;
}
#endif

template <class Kernel>
inline constexpr bool has_avx2 = Kernel::uses.avx2_steps;

// A pair or a triple is an AND of a window's masks with those of the bytes
// one and two on, shifted in from the masks of the next window, each window
// looked at once.
template <class Kernel>
std::size_t next_mark_bulk(const unsigned char* p, std::size_t from, std::size_t n,
                           bool ends_only) {
    const std::uint64_t hz_marks = ends_only ? 0 : ~0ULL;
    Masks now = masks_of<Kernel>(p + from);
    for (std::size_t i = from; i < n; i += hz::simd::window) {
        const Masks next = masks_of<Kernel>(p + i + hz::simd::window);
        const std::uint64_t newline_on = now.newline >> 1 | next.newline << 63;
        const std::uint64_t f_on = now.f >> 2 | next.f << 62;
        const std::uint64_t z_on = now.z >> 1 | next.z << 63;
        const std::uint64_t marks =
            ((now.tilde | (now.h & z_on)) & hz_marks) | (now.newline & newline_on & f_on);
        if (marks != 0) {
            const std::size_t at = i + hz::simd::first_set(marks);
            return at < n ? at : n;
        }
        now = next;
    }
    return n;
}

}  // namespace

bool opens_hz(const unsigned char* p, std::size_t begin, std::size_t at, std::size_t n) {
    if (p[at] == '~') return at + 1 < n && p[at + 1] == '{';
    if (!is_h(p[at]) || at + 1 >= n || !is_z(p[at + 1])) return false;
    const auto charset_before = [&](std::size_t end) {
        if (end < begin + 7) return false;
        for (std::size_t k = 0; k < 7; ++k)
            if ((p[end - 7 + k] | 0x20) != "charset"[k]) return false;
        return true;
    };
    // The label: from "x-" before the "hz" on, to a quote, "?", ";" or white
    // space; what stands before it is tested first, as most "hz" of mail
    // text ("kHz", base64) have no "=" there.
    std::size_t label = at;
    if (label >= begin + 2 && (p[label - 2] | 0x20) == 'x' &&
        (p[label - 1] == '-' || p[label - 1] == '_'))
        label -= 2;
    if (label < begin + 2) return false;
    const unsigned char before = p[label - 1];
    const bool after_equals = (before == '?' && p[label - 2] == '=') ||
                              (before == '=' && charset_before(label - 1)) ||
                              (before == '"' && p[label - 2] == '=' && charset_before(label - 2));
    if (!after_equals) return false;
    std::size_t e = at;
    while (e < n && e < label + mark_reach && p[e] != '"' && p[e] != '?' && p[e] != ';' &&
           p[e] != '*' && p[e] > ' ' && p[e] < 0x7F)
        ++e;
    return is_hz_label(std::string_view(reinterpret_cast<const char*>(p) + label, e - label));
}

std::size_t next_mark(const unsigned char* p, std::size_t from, std::size_t n, bool ends_only,
                      hz::simd::Path path) {
    if (!path.bulk()) return next_mark_per_byte(p, from, n, ends_only);
    return hz::simd::run_with(path, [&](auto kernel) {
        using Kernel = decltype(kernel);
#if defined(HZ_TARGET_AVX2)
        if constexpr (has_avx2<Kernel>) return next_mark_avx2(p, from, n, ends_only);
#endif
        return next_mark_bulk<Kernel>(p, from, n, ends_only);
    });
}

}  // namespace hzmail
