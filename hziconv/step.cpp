#include "hziconv/step.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "hzformat/gb2312.hpp"

namespace hziconv {

namespace {

using hz::Mode;

inline void put_unit(unsigned char* dst, char32_t c) {
    const std::uint32_t unit = c;
    std::memcpy(dst, &unit, unit_size);
}

inline char32_t get_unit(const unsigned char* src) {
    std::uint32_t unit;
    std::memcpy(&unit, src, unit_size);
    return unit;
}

// The character of a pair whose bytes both lie in 0x20..0x7E, or 0.
inline char32_t pair_character(int c, int c2) {
    if (!hz::is_valid_first(c) || !hz::is_valid_second(c2)) return 0;
    return hz::gb2312::to_unicode[(c - hz::first_byte_min) * hz::gb2312::cells +
                                  (c2 - hz::second_byte_min)];
}

// The 8-bit pair of each character of the Basic Multilingual Plane. Built
// once per process with pthread_once rather than a C++ static, so that the
// module needs no C++ run time.
std::uint16_t pair_of[0x10000];
pthread_once_t pair_of_once = PTHREAD_ONCE_INIT;

void build_pair_of() {
    hz::gb2312::fill_from_unicode(pair_of);
}

// Plain ASCII in HZ: a byte below 0x80 other than "~".
constexpr bool is_plain(unsigned char b) {
    return b != hz::tilde && !hz::has_high_bit(b);
}

// The bulk step of an ASCII run: widens whole 8-byte words of plain bytes
// from p into o, at most n bytes, and returns how many it took; the byte
// routine goes on from there. x = word ^ "~~~~~~~~" has a zero byte exactly
// where the word has a tilde, and (x - 0x01..01) & ~x & 0x80..80 is nonzero
// exactly when x has a zero byte.
std::size_t plain_words(const unsigned char* p, std::size_t n, unsigned char* o) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, p + i, 8);
        const std::uint64_t x = word ^ (ones * hz::tilde);
        if ((((x - ones) & ~x) | word) & highs) break;
        for (std::size_t k = 0; k < 8; ++k)
            put_unit(o + (i + k) * unit_size, p[i + k]);
    }
    return i;
}

// Each mode is a run of plain units, taken as far as the input and the room
// go, then one decision: an escape, the end of the run, or a stop. With
// `bulk`, plain_words takes the ASCII runs first.
template <bool bulk>
Progress decode(State& state, const unsigned char* src, const unsigned char* src_end,
                unsigned char* dst, unsigned char* dst_end, bool at_end) {
    const unsigned char* p = src;
    unsigned char* o = dst;
    Mode mode = state.mode;
    auto stop = [&](Result result) {
        state.mode = mode;
        return Progress{static_cast<std::size_t>(p - src), static_cast<std::size_t>(o - dst),
                        result};
    };
    auto room = [&] { return static_cast<std::size_t>(dst_end - o) / unit_size; };
    while (p != src_end) {
        if (mode == Mode::ascii) {
            // Bytes other than "~" stand for themselves.
            const std::size_t n = std::min(static_cast<std::size_t>(src_end - p), room());
            std::size_t i = bulk ? plain_words(p, n, o) : 0;
            for (; i < n && is_plain(p[i]); ++i)
                put_unit(o + i * unit_size, p[i]);
            p += i;
            o += i * unit_size;
            if (p == src_end) break;
            if (*p != hz::tilde)
                return stop(hz::has_high_bit(*p) ? Result::malformed : Result::output_full);
            if (src_end - p < 2) return stop(Result::cut);
            const int c2 = p[1];
            if (c2 == hz::tilde) {
                if (room() == 0) return stop(Result::output_full);
                put_unit(o, hz::tilde);
                o += unit_size;
            } else if (c2 == hz::open_brace) {
                mode = Mode::gb;
            } else if (c2 != hz::lf) {  // "~\n" is dropped
                return stop(Result::malformed);
            }
            p += 2;
            continue;
        }
        // Pairs that are characters.
        const std::size_t n = std::min(static_cast<std::size_t>(src_end - p) / 2, room());
        std::size_t i = 0;
        for (; i < n; ++i) {
            const char32_t character = pair_character(p[2 * i], p[2 * i + 1]);
            if (character == 0) break;
            put_unit(o + i * unit_size, character);
        }
        p += 2 * i;
        o += i * unit_size;
        if (p == src_end) break;
        if (!hz::is_pair_start(*p)) return stop(Result::malformed);
        if (src_end - p < 2) return stop(Result::cut);
        if (p[0] == hz::tilde && p[1] == hz::close_brace) {
            mode = Mode::ascii;
            p += 2;
            continue;
        }
        return stop(pair_character(p[0], p[1]) == 0 ? Result::malformed : Result::output_full);
    }
    if (at_end) mode = Mode::ascii;
    return stop(Result::done);
}

}  // namespace

Progress decode_step(State& state, const unsigned char* src, const unsigned char* src_end,
                     unsigned char* dst, unsigned char* dst_end, bool at_end) {
    return decode<true>(state, src, src_end, dst, dst_end, at_end);
}

Progress decode_step_per_byte(State& state, const unsigned char* src, const unsigned char* src_end,
                              unsigned char* dst, unsigned char* dst_end, bool at_end) {
    return decode<false>(state, src, src_end, dst, dst_end, at_end);
}

std::size_t decode_skip(State& state, const unsigned char* src, const unsigned char* src_end) {
    if (state.mode == Mode::ascii) return src[0] == hz::tilde && src_end - src >= 2 ? 2 : 1;
    if (!hz::is_pair_start(src[0])) {
        state.mode = Mode::ascii;
        return 0;
    }
    if (src_end - src >= 2 && !hz::is_pair_start(src[1])) {
        state.mode = Mode::ascii;
        return 1;
    }
    return 2;
}

namespace {

// The bulk step of an ASCII run when encoding: narrows whole blocks of 8
// characters that are all plain ASCII, at most n characters, from p into o;
// returns how many it took.
std::size_t plain_units(const unsigned char* p, std::size_t n, unsigned char* o) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        bool plain = true;
        for (std::size_t k = 0; k < 8; ++k) {
            const char32_t c = get_unit(p + (i + k) * unit_size);
            plain &= c < hz::high_bit && c != hz::tilde;
        }
        if (!plain) break;
        for (std::size_t k = 0; k < 8; ++k)
            o[i + k] = static_cast<unsigned char>(get_unit(p + (i + k) * unit_size));
    }
    return i;
}

// Character by character; with `bulk`, plain_units takes the ASCII runs
// first.
template <bool bulk>
Progress encode(State& state, const unsigned char* src, const unsigned char* src_end,
                unsigned char* dst, unsigned char* dst_end, bool at_end) {
    pthread_once(&pair_of_once, build_pair_of);
    const unsigned char* p = src;
    unsigned char* o = dst;
    Mode mode = state.mode;
    auto stop = [&](Result result) {
        state.mode = mode;
        return Progress{static_cast<std::size_t>(p - src), static_cast<std::size_t>(o - dst),
                        result};
    };
    auto put = [&](std::string_view literal) {
        std::memcpy(o, literal.data(), literal.size());
        o += literal.size();
    };
    for (;; p += unit_size) {
        if (bulk && mode == Mode::ascii) {
            const std::size_t n =
                plain_units(p,
                            std::min(static_cast<std::size_t>(src_end - p) / unit_size,
                                     static_cast<std::size_t>(dst_end - o)),
                            o);
            p += n * unit_size;
            o += n;
        }
        if (src_end - p < static_cast<std::ptrdiff_t>(unit_size)) break;
        const char32_t c = get_unit(p);
        if (c < hz::high_bit) {
            const std::ptrdiff_t need = (mode == Mode::gb ? 2 : 0) + (c == hz::tilde ? 2 : 1);
            if (dst_end - o < need) return stop(Result::output_full);
            if (mode == Mode::gb) {
                put(hz::gb_close);
                mode = Mode::ascii;
            }
            if (c == hz::tilde)
                put(hz::doubled_tilde);
            else
                *o++ = static_cast<unsigned char>(c);
            continue;
        }
        const std::uint16_t pair = c < 0x10000 ? pair_of[c] : 0;
        if (pair == 0) return stop(Result::malformed);
        if (dst_end - o < (mode == Mode::ascii ? 4 : 2)) return stop(Result::output_full);
        if (mode == Mode::ascii) {
            put(hz::gb_open);
            mode = Mode::gb;
        }
        const hz::Pair hz_pair = hz::gb_pair_to_hz(pair >> 8, pair & 0xFF);
        o[0] = static_cast<unsigned char>(hz_pair.first);
        o[1] = static_cast<unsigned char>(hz_pair.second);
        o += 2;
    }
    if (p != src_end) return stop(Result::cut);
    if (at_end && mode == Mode::gb) {
        if (dst_end - o < static_cast<std::ptrdiff_t>(hz::gb_close.size()))
            return stop(Result::output_full);
        put(hz::gb_close);
        mode = Mode::ascii;
    }
    return stop(Result::done);
}

}  // namespace

Progress encode_step(State& state, const unsigned char* src, const unsigned char* src_end,
                     unsigned char* dst, unsigned char* dst_end, bool at_end) {
    return encode<true>(state, src, src_end, dst, dst_end, at_end);
}

Progress encode_step_per_byte(State& state, const unsigned char* src, const unsigned char* src_end,
                              unsigned char* dst, unsigned char* dst_end, bool at_end) {
    return encode<false>(state, src, src_end, dst, dst_end, at_end);
}

std::size_t encode_skip(State&, const unsigned char*, const unsigned char*) {
    return unit_size;
}

}  // namespace hziconv
