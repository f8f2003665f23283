// linepack's block path: a block of 64 bytes of zW lines and lines of ASCII
// text converted from masks, each byte written followed by what its mark
// asks for (a tilde of the text its double), by one append.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "hzformat/hz.hpp"
#include "linepack/convert.hpp"
#include "simd/block.hpp"
#include "simd/driver.hpp"

namespace linepack {

// A block step reads the byte after its block and writes at most
// `convert_block_bound` bytes.
inline constexpr std::size_t convert_read_past = 1;
inline constexpr std::size_t convert_block_bound = hz::simd::spread_bound;

// The second byte of a pair, or of the marker, whose first byte was the
// last of the block before: written by the next block, or by
// `finish_second` where the per-event path takes over.
enum class Second {
    none,
    plain,   // written as it is; an LF ends the line
    marked,  // after an in-line mark: written as ASCII text, then "~{"
    marker,  // the "W" of a marker: "{"
};

// The state of the conversion, which the per-byte routine, the runs and the
// blocks share; `second` is never carried between bulk steps.
struct State {
    hz::Mode mode = hz::Mode::ascii;
    bool at_line_start = true;
    Second second = Second::none;
};

// Writes what the carried second byte b gives, so that the per-event path
// can take over after it.
template <class Put>
void finish_second(State& state, int b, Put&& put) {
    switch (state.second) {
        case Second::none:
            return;
        case Second::plain:
            put(b);
            if (b == hz::lf) {
                state.mode = hz::Mode::ascii;
                state.at_line_start = true;
            }
            break;
        case Second::marked:
            put(b);
            if (b == hz::tilde) put(hz::tilde);
            put(hz::tilde);
            put(hz::open_brace);
            break;
        case Second::marker:
            put(hz::open_brace);
            break;
    }
    state.second = Second::none;
}

// What a block's masks say it writes: its bytes, the tilde of each "~}"
// and of each marker, the "{" of its "W", and after them what each asks.
struct Writes {
    std::uint64_t closing;      // "~}" first
    std::uint64_t markers;      // "zW"
    std::uint64_t after_marks;  // second bytes after a mark: ASCII text, then "~{"
    std::uint64_t doubled;      // "~~"
    std::uint64_t tildes;       // tildes after a mark: "~~~{"
    std::uint64_t line_breaks;  // "~}~\n", the next line after it
};

// Writes the block v as w says into dst, which has `convert_block_bound`
// bytes of room; returns how many it wrote.
template <class Kernel>
HZ_ALWAYS_INLINE std::size_t write_block(const typename Kernel::Bytes& v, unsigned char* dst,
                                         const State& state, const Writes& w) {
    const std::uint64_t w_bytes = w.markers << 1 | (state.second == Second::marker ? 1 : 0);
    typename Kernel::Bytes own = Kernel::set_where(v, w.closing | w.markers, hz::tilde);
    own = Kernel::set_where(own, w_bytes, hz::open_brace);
    // What follows each byte: "}" after the tilde of "~}"; "~{", or "~~{"
    // for a tilde, after a second byte after a mark; "}~\n" for a line break.
    const std::uint64_t more[3] = {w.closing | w.after_marks | w.doubled,
                                   w.after_marks | w.line_breaks, w.tildes | w.line_breaks};
    const typename Kernel::Bytes after[3] = {
        Kernel::set_where(Kernel::splat(hz::close_brace), w.after_marks | w.doubled, hz::tilde),
        Kernel::set_where(Kernel::splat(hz::open_brace), w.tildes | w.line_breaks, hz::tilde),
        Kernel::set_where(Kernel::splat(hz::open_brace), w.line_breaks, hz::lf)};
    return Kernel::append_store(dst, own, more, after);
}

// The state after a block that wrote w: the pair across its end, and
// whether it follows a mark (`marked`), or the marker's "W" after it; the
// line's end, or the mode (by selects: the same by arithmetic measured 5%
// slower on AVX2). Returns the block's step.
HZ_ALWAYS_INLINE hz::simd::BlockStep step_after(State& state, const Writes& w, std::uint64_t leads,
                                                std::uint64_t lfs, std::uint64_t text, bool marked,
                                                std::size_t written) {
    namespace simd = hz::simd;
    const bool across = (leads >> 63 & ~lfs >> 63) != 0;
    state.second = across                   ? marked ? Second::marked : Second::plain
                   : (w.markers >> 63) != 0 ? Second::marker
                                            : Second::none;
    const bool ends_line = (lfs >> 63) != 0;
    state.mode = ends_line || (text >> 63) != 0 ? hz::Mode::ascii : hz::Mode::gb;
    state.at_line_start = ends_line;
    const bool one_run = (w.closing | w.markers | w.doubled) == 0;
    return {one_run ? simd::Taken::one_run : simd::Taken::yes, simd::block, written};
}

// convert_block where a block is two registers (AVX2): the bytes one on
// by shifts of the bytes' masks, whose compares cost more there, and the
// lines of ASCII text skipped in blocks of zW lines alone. AVX2 keeps it,
// and so its code as it was: the form below took no more instructions
// there, yet more time, where the loop's code landed elsewhere.
template <class Kernel>
HZ_ALWAYS_INLINE hz::simd::BlockStep convert_block_by_compares(const unsigned char* p,
                                                               unsigned char* dst, State& state) {
    namespace simd = hz::simd;
    const bool at_line_start = state.mode == hz::Mode::ascii && state.at_line_start;
    const bool in_text_line = state.mode == hz::Mode::ascii && !state.at_line_start;
    const typename Kernel::Bytes v = Kernel::load(p);
    const int next = p[simd::block];
    auto next_is = [&](int b) { return static_cast<std::uint64_t>(next == b) << 63; };
    auto followed_by = [&](int b) { return Kernel::eq(v, b) >> 1 | next_is(b); };
    const std::uint64_t first = state.second != Second::none ? 1 : 0;

    const std::uint64_t lfs = Kernel::eq(v, hz::lf);
    const std::uint64_t spaces = Kernel::eq(v, hz::space);
    const std::uint64_t starts = lfs << 1 | (at_line_start ? 1 : 0);
    const std::uint64_t markers = starts & Kernel::eq(v, marker_first) & followed_by(marker_second);
    // The lines of ASCII text: from each line start that is no marker, or
    // from before the block, a carry runs through the bytes that begin no
    // line, up to the next line start.
    const std::uint64_t text_starts = starts & ~markers;
    std::uint64_t text = 0, doubled = 0;                // "~~"
    if ((text_starts | (in_text_line ? 1 : 0)) != 0) {  // blocks of zW lines alone skip it
        const std::uint64_t inside = ~starts;
        text = text_starts | (inside & ~(inside + (text_starts << 1 | (in_text_line ? 1 : 0))));
        doubled = text & Kernel::eq(v, hz::tilde);
    }

    // The pairs of each zW line run from its marker to its LF.
    const std::uint64_t leads = simd::unit_starts(~text & ~(markers | markers << 1) & ~first);
    const std::uint64_t line_breaks = leads & lfs;  // "~}~\n", the next line after it
    const std::uint64_t line_ends = leads & ~lfs & followed_by(hz::lf);  // "~}" and the LF
    const std::uint64_t gb_spaces =
        leads & Kernel::eq(v, line_end_mark) & followed_by(hz::space);  // "~} ~{"
    const std::uint64_t ascii = leads & spaces & ~line_ends;            // "~}X~{"
    // Second bytes after a mark, written as ASCII text and "~{".
    const std::uint64_t carried_mark = state.second == Second::marked ? 1 : 0;
    const std::uint64_t after_marks = (gb_spaces | ascii) << 1 | carried_mark;
    const std::uint64_t tildes = after_marks & Kernel::eq(v, hz::tilde);
    const std::uint64_t closing = line_breaks | line_ends | gb_spaces | ascii;  // "~}" first

    const Writes w{closing, markers, after_marks, doubled, tildes, line_breaks};
    const std::size_t written = write_block<Kernel>(v, dst, state, w);
    return step_after(state, w, leads, lfs, text, (closing >> 63 & ~line_ends >> 63) != 0, written);
}

// convert_block where a block is one register (the kernels with flag
// tables): the bytes one on by compares of a second load, and the lines and
// the state by arithmetic, with no branch on the state, which cannot be
// foreseen (0.84 of the form above's time on AVX-512, on mixed text).
template <class Kernel>
HZ_ALWAYS_INLINE hz::simd::BlockStep convert_block_by_arithmetic(const unsigned char* p,
                                                                 unsigned char* dst, State& state) {
    namespace simd = hz::simd;
    const typename Kernel::Bytes v = Kernel::load(p);
    const typename Kernel::Bytes on = Kernel::load(p + 1);
    const std::uint64_t first = state.second != Second::none ? 1 : 0;
    const std::uint64_t lfs = Kernel::eq(v, hz::lf);
    const std::uint64_t tilde_bytes = Kernel::eq(v, hz::tilde);
    const std::uint64_t before_lf = Kernel::eq(on, hz::lf);
    // A space, or "# ", not before an LF: the in-line marks as leads.
    const std::uint64_t mark_pairs =
        (Kernel::eq(v, hz::space) | (Kernel::eq(v, line_end_mark) & Kernel::eq(on, hz::space))) &
        ~before_lf;

    // The lines begin at the LFs, and at the block's first byte where the
    // block before ended a line.
    static_assert(static_cast<int>(hz::Mode::gb) == 1);
    const std::uint64_t in_ascii = static_cast<std::uint64_t>(state.mode) ^ 1;
    const std::uint64_t at_line_start = static_cast<std::uint64_t>(state.at_line_start);
    const std::uint64_t starts = lfs << 1 | (in_ascii & at_line_start);
    const std::uint64_t markers =
        starts & Kernel::eq(v, marker_first) & Kernel::eq(on, marker_second);
    // The lines of ASCII text, as above, carried from before the block
    // where it is in one.
    const std::uint64_t text_starts = starts & ~markers;
    const std::uint64_t inside = ~starts;
    const std::uint64_t text =
        text_starts | (inside & ~(inside + (text_starts << 1 | (in_ascii & (at_line_start ^ 1)))));
    const std::uint64_t leads = simd::unit_starts(~text & ~(markers | markers << 1) & ~first);
    const std::uint64_t doubled = text & tilde_bytes;
    const std::uint64_t line_breaks = leads & lfs;
    // "~}" before an in-line mark's second byte, or before the LF that ends
    // the line after the lead.
    const std::uint64_t closing = leads & (lfs | before_lf | mark_pairs);
    const std::uint64_t mark_leads = leads & mark_pairs;  // "~}X~{", "~} ~{"
    const std::uint64_t carried_mark = state.second == Second::marked ? 1 : 0;
    const std::uint64_t after_marks = mark_leads << 1 | carried_mark;
    const std::uint64_t tildes = after_marks & tilde_bytes;

    const Writes w{closing, markers, after_marks, doubled, tildes, line_breaks};
    const std::size_t written = write_block<Kernel>(v, dst, state, w);
    return step_after(state, w, leads, lfs, text, (mark_leads >> 63) != 0, written);
}

// Converts the block at p into dst, which has `convert_block_bound` bytes
// of room; reads the block and `convert_read_past` bytes after it. Takes
// every block; the next begins 64 bytes on, whatever it took.
template <class Kernel>
HZ_ALWAYS_INLINE hz::simd::BlockStep convert_block(const unsigned char* p, unsigned char* dst,
                                                   State& state) {
    if constexpr (hz::simd::HasFlagTables<Kernel>)
        return convert_block_by_arithmetic<Kernel>(p, dst, state);
    else
        return convert_block_by_compares<Kernel>(p, dst, state);
}

// What a zW line's end writes before the next line's marker, "~{": "~}~\n"
// where the LF is a pair's first byte, "~}\n" where it is its second (the
// odd byte before it dropped); 8 bytes, for one store.
inline constexpr auto line_turns = [] {
    std::array<std::array<char, 8>, 2> turns{};
    std::size_t at = 0;
    for (char c : hz::gb_close_line)
        turns[0][at++] = c;
    for (char c : hz::gb_open)
        turns[0][at++] = c;
    at = 0;
    for (char c : hz::gb_close_continuation)
        turns[1][at++] = c;
    for (char c : hz::gb_open)
        turns[1][at++] = c;
    return turns;
}();

// Converts a block of a zW line's pairs, where at most one LF ends the line
// and the next line's marker follows it in the block, as convert_block
// does, but by two compresses: the bytes up to the line's end, its turn and
// the bytes after the marker. Its state is the mode and the pair across the
// block's start alone, where convert_block's goes through the masks of
// every byte. Refuses, having changed nothing, any other block: in ASCII
// mode or after a mark, with a space or a second LF, with an LF that no
// marker follows, or followed by a space or an LF.
template <class Kernel>
HZ_ALWAYS_INLINE hz::simd::BlockStep convert_line_end_block(const unsigned char* p,
                                                            unsigned char* dst, State& state) {
    namespace simd = hz::simd;
    if (state.mode != hz::Mode::gb ||
        (state.second != Second::none && state.second != Second::plain))
        return {};
    // The byte after the block may end the pair across its end, or mark it.
    const int next = p[simd::block];
    const typename Kernel::Bytes v = Kernel::load(p);
    const std::uint64_t lfs = Kernel::eq(v, hz::lf);
    if (Kernel::eq(v, hz::space) != 0 || (lfs & (lfs - 1)) != 0 || next == hz::space ||
        next == hz::lf)
        return {};
    // The pairs begin after the carried second byte.
    const std::size_t first = state.second == Second::plain ? 1 : 0;
    if (lfs == 0) {
        state.second = first != 0 ? Second::plain : Second::none;
        state.at_line_start = false;
        return {simd::Taken::one_run, simd::block, Kernel::compress_store(dst, v, ~0ULL)};
    }
    const std::size_t k = static_cast<std::size_t>(std::countr_zero(lfs));
    const bool marker = (Kernel::eq(v, marker_first) & lfs << 1) != 0 &&
                        (Kernel::eq(v, marker_second) & lfs << 2) != 0;
    if (!marker || k < first) return {};  // k < first: the LF is the carried byte
    const bool lead = (k - first) % 2 == 0;
    const std::size_t before = lead ? k : k - 1;
    std::size_t written = Kernel::compress_store(dst, v, simd::below(before));
    std::memcpy(dst + written, line_turns[lead ? 1 : 0].data(), 8);
    written += lead ? hz::gb_close_continuation.size() + hz::gb_open.size()
                    : hz::gb_close_line.size() + hz::gb_open.size();
    written += Kernel::compress_store(dst + written, v, ~simd::below(k + 3));
    // The pairs after the marker begin at k + 3: the last byte is a pair's
    // first where k is even.
    state.second = k % 2 == 0 ? Second::plain : Second::none;
    state.at_line_start = false;
    return {simd::Taken::yes, simd::block, written};
}

}  // namespace linepack
