#include "hziconv/step.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "hzformat/gb2312.hpp"
#include "hzformat/utf8.hpp"
#include "simd/kernels.hpp"
#include "tildeunpack/decode_step.hpp"
#include "utf8/cells.hpp"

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

// What the decoder writes: an ASCII byte, and the character of a pair (one
// whose pair_character is not 0), each as a whole unit of the form;
// pair_size is the room the pair's unit takes.
struct ToInternal {
    static constexpr std::size_t ascii_size = unit_size;
    static void put_ascii(unsigned char* o, unsigned char b) { put_unit(o, b); }
    static std::size_t pair_size(char32_t) { return unit_size; }
    static void put_pair(unsigned char* o, int, int, char32_t character) { put_unit(o, character); }
};
struct ToGb {
    static constexpr std::size_t ascii_size = 1;
    static void put_ascii(unsigned char* o, unsigned char b) { *o = b; }
    static std::size_t pair_size(char32_t) { return 2; }
    static void put_pair(unsigned char* o, int c, int c2, char32_t) {
        o[0] = static_cast<unsigned char>(c | hz::high_bit);
        o[1] = static_cast<unsigned char>(c2 | hz::high_bit);
    }
};
// Every character of GB 2312 is above U+00A3 and in the Basic Multilingual
// Plane: two bytes or three.
struct ToUtf8 {
    static constexpr std::size_t ascii_size = 1;
    static void put_ascii(unsigned char* o, unsigned char b) { *o = b; }
    static std::size_t pair_size(char32_t character) { return character < 0x800 ? 2 : 3; }
    static void put_pair(unsigned char* o, int, int, char32_t character) {
        hz::utf8::encode(character, o);
    }
};

// Each mode is a run of plain units, taken as far as the input and the room
// go, then one decision: an escape, the end of the run, or a stop. With
// `bulk`, hz::plain_prefix finds the ASCII runs eight bytes at a time.
template <class Out, bool bulk>
Progress decode(State& state, const unsigned char* src, const unsigned char* src_end,
                unsigned char* dst, unsigned char* dst_end, bool at_end) {
    const unsigned char* p = src;
    unsigned char* o = dst;
    Mode mode = state.mode;
    bool run_empty = state.run_empty;
    auto stop = [&](Result result) {
        state.mode = mode;
        state.run_empty = run_empty;
        return Progress{static_cast<std::size_t>(p - src), static_cast<std::size_t>(o - dst),
                        result};
    };
    auto room = [&](std::size_t size) { return static_cast<std::size_t>(dst_end - o) / size; };
    while (p != src_end) {
        if (mode == Mode::ascii) {
            // Bytes other than "~" stand for themselves.
            const std::size_t n =
                std::min(static_cast<std::size_t>(src_end - p), room(Out::ascii_size));
            std::size_t i = 0;
            if (bulk)
                i = hz::plain_prefix(p, n);
            else
                while (i < n && hz::is_plain(p[i]))
                    ++i;
            for (std::size_t k = 0; k < i; ++k)
                Out::put_ascii(o + k * Out::ascii_size, p[k]);
            p += i;
            o += i * Out::ascii_size;
            if (p == src_end) break;
            if (*p != hz::tilde)
                return stop(hz::has_high_bit(*p) ? Result::malformed : Result::output_full);
            if (src_end - p < 2) return stop(Result::cut);
            const int c2 = p[1];
            if (!hz::is_plain_escape(c2)) return stop(Result::malformed);
            // Line breaks of the transport are no text here: "~\n" is dropped.
            if (hz::escape_writes_second(c2, false)) {
                if (room(Out::ascii_size) == 0) return stop(Result::output_full);
                Out::put_ascii(o, static_cast<unsigned char>(c2));
                o += Out::ascii_size;
            } else if (c2 == hz::open_brace) {
                // An empty run, "~{~}", would join the ASCII text on either
                // side of it into what the raw bytes do not show: malformed
                // as a whole. Where the input ends before the unit after the
                // "~{" is whole, that unit decides in GB mode.
                if (src_end - p >= 4 && p[2] == hz::tilde && p[3] == hz::close_brace)
                    return stop(Result::malformed);
                mode = Mode::gb;
                run_empty = src_end - p < 4;
            }
            p += 2;
            continue;
        }
        if (run_empty) {
            if (p[0] == hz::tilde && src_end - p < 2) return stop(Result::cut);
            if (p[0] == hz::tilde && p[1] == hz::close_brace) return stop(Result::malformed);
            run_empty = false;
        }
        // Pairs that are characters, as far as the input and the room go.
        for (; src_end - p >= 2; p += 2) {
            const char32_t character = pair_character(p[0], p[1]);
            if (character == 0) break;
            const std::size_t size = Out::pair_size(character);
            if (static_cast<std::size_t>(dst_end - o) < size) break;
            Out::put_pair(o, p[0], p[1], character);
            o += size;
        }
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
    if (at_end) {
        mode = Mode::ascii;
        run_empty = false;
    }
    return stop(Result::done);
}

// The decoder's core, in strict mode, for 8-bit GB 2312 and UTF-8: the
// cells' table and the kernel are chosen once per process, without a C++
// static.
hz::utf8::Cell cells[hz::utf8::gb_cell_count];
std::size_t core_kernel;
pthread_once_t core_once = PTHREAD_ONCE_INIT;

void build_core() {
    hz::utf8::fill_gb_cells(cells);
    core_kernel = hz::simd::best();
}

template <bool utf8_out>
Progress decode_by_core(State& state, const unsigned char* src, const unsigned char* src_end,
                        unsigned char* dst, unsigned char* dst_end, bool at_end) {
    pthread_once(&core_once, build_core);
    tildeunpack::StepState core_state;
    core_state.decoding.mode = state.mode;
    core_state.run_empty = state.run_empty;
    auto entry = [&](auto kernel) {
        tildeunpack::DecodeCore<decltype(kernel), utf8_out, true> core({.eight_bit = true}, cells);
        // The source has no bytes readable after it.
        return core.step(core_state, src, src_end, 0, dst, dst_end, at_end);
    };
    // By the kernel's place: Path would ask for the kernel that HZ_KERNEL
    // chooses, which is kept in a C++ static.
    const tildeunpack::Stepped stepped = hz::simd::enter(core_kernel, entry, hz::simd::Kernels{});
    state.mode = core_state.decoding.mode;
    state.run_empty = core_state.run_empty;
    constexpr Result results[] = {Result::done, Result::output_full, Result::cut,
                                  Result::malformed};
    return {stepped.consumed, stepped.produced, results[static_cast<int>(stepped.result)]};
}

template <bool bulk>
Progress decode_to(Form to, State& state, const unsigned char* src, const unsigned char* src_end,
                   unsigned char* dst, unsigned char* dst_end, bool at_end) {
    switch (to) {
        case Form::gb:
            return decode<ToGb, bulk>(state, src, src_end, dst, dst_end, at_end);
        case Form::utf8:
            return decode<ToUtf8, bulk>(state, src, src_end, dst, dst_end, at_end);
        case Form::internal:
            break;
    }
    return decode<ToInternal, bulk>(state, src, src_end, dst, dst_end, at_end);
}

}  // namespace

Progress decode_step(State& state, const unsigned char* src, const unsigned char* src_end,
                     unsigned char* dst, unsigned char* dst_end, bool at_end, Form to) {
    switch (to) {
        case Form::gb:
            return decode_by_core<false>(state, src, src_end, dst, dst_end, at_end);
        case Form::utf8:
            return decode_by_core<true>(state, src, src_end, dst, dst_end, at_end);
        case Form::internal:
            break;
    }
    return decode_to<true>(to, state, src, src_end, dst, dst_end, at_end);
}

Progress decode_step_per_byte(State& state, const unsigned char* src, const unsigned char* src_end,
                              unsigned char* dst, unsigned char* dst_end, bool at_end, Form to) {
    return decode_to<false>(to, state, src, src_end, dst, dst_end, at_end);
}

std::size_t decode_skip(State& state, const unsigned char* src, const unsigned char* src_end) {
    if (state.mode == Mode::ascii) {
        if (src[0] != hz::tilde || src_end - src < 2) return 1;
        return src[1] == hz::open_brace ? 4 : 2;  // "~{" is malformed only as "~{~}"
    }
    if (state.run_empty) {  // the "~}" of an empty run
        state = State{};
        return 2;
    }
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

// What the encoder reads: the next character of the input, as ASCII or as
// the 8-bit pair of its GB 2312 character.
struct Item {
    enum Kind { ascii, pair, malformed, cut } kind;
    unsigned char first = 0, second = 0;  // the byte, or the pair
    std::size_t length = 1;               // of the input it takes
};

struct FromInternal {
    static Item next(const unsigned char* p, const unsigned char* end) {
        if (end - p < static_cast<std::ptrdiff_t>(unit_size)) return {Item::cut};
        const char32_t c = get_unit(p);
        if (c < hz::high_bit) return {Item::ascii, static_cast<unsigned char>(c), 0, unit_size};
        return character(c, unit_size);
    }
    // A character of 0x80 or above, as its pair or malformed.
    static Item character(char32_t c, std::size_t length) {
        const std::uint16_t pair = c < 0x10000 ? pair_of[c] : 0;
        if (pair == 0) return {Item::malformed};
        return {Item::pair, static_cast<unsigned char>(pair >> 8),
                static_cast<unsigned char>(pair & 0xFF), length};
    }
    static std::size_t skip(const unsigned char*, const unsigned char*) { return unit_size; }
    // Narrows whole blocks of 8 characters that are all plain ASCII, at most
    // n characters, from p into o; returns how many it took.
    static std::size_t plain_run(const unsigned char* p, std::size_t n, unsigned char* o) {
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
    static constexpr std::size_t in_size = unit_size;
};

// 8-bit GB 2312 (EUC-CN): ASCII, and pairs of bytes A1..FE that hold a
// character. A pair the table has no character for is malformed, as its
// character is no character of the UTF-8 route either; so is a byte of
// 0x80 or above outside A1..FE. A byte of A1..FE at the end is cut,
// whatever its row, as the byte after it decides what is skipped.
struct FromGb {
    static bool in_pair_range(unsigned char b) {
        return b >= hz::gb2312::trail_min && b <= hz::gb2312::trail_max;
    }
    static Item next(const unsigned char* p, const unsigned char* end) {
        if (!hz::has_high_bit(p[0])) return {Item::ascii, p[0]};
        if (!in_pair_range(p[0])) return {Item::malformed};
        if (end - p < 2) return {Item::cut};
        if (hz::gb2312::decode(p[0], p[1]) == 0) return {Item::malformed};
        return {Item::pair, p[0], p[1], 2};
    }
    // Two bytes of A1..FE as one pair, whatever its row, so that the pairs
    // after it keep their places; else one byte, so that ASCII after a lone
    // lead byte is read again.
    static std::size_t skip(const unsigned char* p, const unsigned char* end) {
        return end - p >= 2 && in_pair_range(p[0]) && in_pair_range(p[1]) ? 2 : 1;
    }
    static std::size_t plain_run(const unsigned char* p, std::size_t n, unsigned char* o) {
        const std::size_t i = hz::plain_prefix(p, n);
        std::memcpy(o, p, i);
        return i;
    }
    static constexpr std::size_t in_size = 1;
};

// UTF-8, well-formed as hz::utf8::next reads it: a sequence that more
// input may complete is cut, a malformed one (whose longest well-formed
// start is skipped whole) or a character outside GB 2312 malformed.
struct FromUtf8 {
    static Item next(const unsigned char* p, const unsigned char* end) {
        if (!hz::has_high_bit(p[0])) return {Item::ascii, p[0]};
        char32_t c;
        const int length = hz::utf8::next(p, end, c);
        if (length == 0) return {Item::cut};
        if (length < 0) return {Item::malformed};
        return FromInternal::character(c, static_cast<std::size_t>(length));
    }
    static std::size_t skip(const unsigned char* p, const unsigned char* end) {
        char32_t c;
        const int length = hz::utf8::next(p, end, c);
        return length < 0 ? static_cast<std::size_t>(-length) : length > 0 ? length : 1;
    }
    static std::size_t plain_run(const unsigned char* p, std::size_t n, unsigned char* o) {
        return FromGb::plain_run(p, n, o);
    }
    static constexpr std::size_t in_size = 1;
};

// Character by character; with `bulk`, the input's plain run is taken
// first.
template <class In, bool bulk>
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
    while (p != src_end) {
        if (bulk && mode == Mode::ascii) {
            const std::size_t n =
                In::plain_run(p,
                              std::min(static_cast<std::size_t>(src_end - p) / In::in_size,
                                       static_cast<std::size_t>(dst_end - o)),
                              o);
            p += n * In::in_size;
            o += n;
            if (p == src_end) break;
        }
        const Item item = In::next(p, src_end);
        if (item.kind == Item::cut) return stop(Result::cut);
        if (item.kind == Item::malformed) return stop(Result::malformed);
        if (item.kind == Item::ascii) {
            const unsigned char c = item.first;
            const std::ptrdiff_t need = (mode == Mode::gb ? 2 : 0) + (c == hz::tilde ? 2 : 1);
            if (dst_end - o < need) return stop(Result::output_full);
            if (mode == Mode::gb) {
                put(hz::gb_close);
                mode = Mode::ascii;
            }
            if (c == hz::tilde)
                put(hz::doubled_tilde);
            else
                *o++ = c;
        } else {
            if (dst_end - o < (mode == Mode::ascii ? 4 : 2)) return stop(Result::output_full);
            if (mode == Mode::ascii) {
                put(hz::gb_open);
                mode = Mode::gb;
            }
            const hz::Pair hz_pair = hz::gb_pair_to_hz(item.first, item.second);
            o[0] = static_cast<unsigned char>(hz_pair.first);
            o[1] = static_cast<unsigned char>(hz_pair.second);
            o += 2;
        }
        p += item.length;
    }
    if (at_end && mode == Mode::gb) {
        if (dst_end - o < static_cast<std::ptrdiff_t>(hz::gb_close.size()))
            return stop(Result::output_full);
        put(hz::gb_close);
        mode = Mode::ascii;
    }
    return stop(Result::done);
}

template <bool bulk>
Progress encode_from(Form from, State& state, const unsigned char* src,
                     const unsigned char* src_end, unsigned char* dst, unsigned char* dst_end,
                     bool at_end) {
    switch (from) {
        case Form::gb:
            return encode<FromGb, bulk>(state, src, src_end, dst, dst_end, at_end);
        case Form::utf8:
            return encode<FromUtf8, bulk>(state, src, src_end, dst, dst_end, at_end);
        case Form::internal:
            break;
    }
    return encode<FromInternal, bulk>(state, src, src_end, dst, dst_end, at_end);
}

}  // namespace

Progress encode_step(State& state, const unsigned char* src, const unsigned char* src_end,
                     unsigned char* dst, unsigned char* dst_end, bool at_end, Form from) {
    return encode_from<true>(from, state, src, src_end, dst, dst_end, at_end);
}

Progress encode_step_per_byte(State& state, const unsigned char* src, const unsigned char* src_end,
                              unsigned char* dst, unsigned char* dst_end, bool at_end, Form from) {
    return encode_from<false>(from, state, src, src_end, dst, dst_end, at_end);
}

std::size_t encode_skip(State&, const unsigned char* src, const unsigned char* src_end, Form from) {
    switch (from) {
        case Form::gb:
            return FromGb::skip(src, src_end);
        case Form::utf8:
            return FromUtf8::skip(src, src_end);
        case Form::internal:
            break;
    }
    return FromInternal::skip(src, src_end);
}

}  // namespace hziconv
