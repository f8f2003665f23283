#include "hziconv/step.hpp"

#include <pthread.h>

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

}  // namespace

Progress decode_step(State& state, const unsigned char* src, const unsigned char* src_end,
                     unsigned char* dst, unsigned char* dst_end, bool at_end) {
    const unsigned char* p = src;
    unsigned char* o = dst;
    Mode mode = state.mode;
    auto stop = [&](Result result) {
        state.mode = mode;
        return Progress{static_cast<std::size_t>(p - src), static_cast<std::size_t>(o - dst),
                        result};
    };
    while (p != src_end) {
        const int c = *p;
        if (mode == Mode::ascii) {
            if (c != hz::tilde) {
                if (hz::has_high_bit(c)) return stop(Result::malformed);
                if (dst_end - o < static_cast<std::ptrdiff_t>(unit_size))
                    return stop(Result::output_full);
                put_unit(o, static_cast<char32_t>(c));
                o += unit_size;
                ++p;
                continue;
            }
            if (src_end - p < 2) return stop(Result::cut);
            const int c2 = p[1];
            if (c2 == hz::tilde) {
                if (dst_end - o < static_cast<std::ptrdiff_t>(unit_size))
                    return stop(Result::output_full);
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
        if (!hz::is_pair_start(c)) return stop(Result::malformed);
        if (src_end - p < 2) return stop(Result::cut);
        const int c2 = p[1];
        if (c == hz::tilde && c2 == hz::close_brace) {
            mode = Mode::ascii;
        } else {
            const char32_t character = pair_character(c, c2);
            if (character == 0) return stop(Result::malformed);
            if (dst_end - o < static_cast<std::ptrdiff_t>(unit_size))
                return stop(Result::output_full);
            put_unit(o, character);
            o += unit_size;
        }
        p += 2;
    }
    if (at_end) mode = Mode::ascii;
    return stop(Result::done);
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

Progress encode_step(State& state, const unsigned char* src, const unsigned char* src_end,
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
    for (; src_end - p >= static_cast<std::ptrdiff_t>(unit_size); p += unit_size) {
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

std::size_t encode_skip(State&, const unsigned char*, const unsigned char*) {
    return unit_size;
}

}  // namespace hziconv
