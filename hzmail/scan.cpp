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
    // space.
    std::size_t label = at;
    if (label >= begin + 2 && (p[label - 2] | 0x20) == 'x' &&
        (p[label - 1] == '-' || p[label - 1] == '_'))
        label -= 2;
    std::size_t e = at;
    while (e < n && e < label + mark_reach && p[e] != '"' && p[e] != '?' && p[e] != ';' &&
           p[e] != '*' && p[e] > ' ' && p[e] < 0x7F)
        ++e;
    if (!is_hz_label(std::string_view(reinterpret_cast<const char*>(p) + label, e - label)))
        return false;
    if (label < begin + 1) return false;
    const unsigned char before = p[label - 1];
    if (before == '?') return label >= begin + 2 && p[label - 2] == '=';
    if (before == '=') return charset_before(label - 1);
    if (before == '"')
        return label >= begin + 2 && p[label - 2] == '=' && charset_before(label - 2);
    return false;
}

std::size_t next_mark(const unsigned char* p, std::size_t from, std::size_t n, bool ends_only,
                      hz::simd::Path path) {
    if (!path.bulk()) return next_mark_per_byte(p, from, n, ends_only);
    return hz::simd::run_with(
        path, [&](auto kernel) { return next_mark_bulk<decltype(kernel)>(p, from, n, ends_only); });
}

}  // namespace hzmail
