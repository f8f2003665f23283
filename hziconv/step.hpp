// HZ and INTERNAL (UCS-4 in host byte order, whole 4-byte units), 8-bit
// GB 2312 (EUC-CN) or UTF-8, one resumable step per direction, for hosts
// that drive a conversion in pieces.
//
// A step converts from [src, src_end) into [dst, dst_end) as far as it can
// and says how far it got and why it stopped. Nothing is kept inside it: the
// caller owns the State and may stop after any call and go on with more
// input or more room, or call again from a saved State and the same input
// to get the same bytes. A unit (an escape, a pair, a character) is taken
// whole or not at all.
#pragma once

#include <cstddef>

#include "hzformat/hz.hpp"

namespace hziconv {

struct State {
    hz::Mode mode = hz::Mode::ascii;
    // GB mode, entered by a "~{" that ended the input of the last call, and
    // no pair yet: a "~}" now makes an empty run.
    bool run_empty = false;
};

// The other side of a step: INTERNAL; 8-bit GB 2312, whose pairs are the
// HZ pairs with bit 7 set, so that no character goes through Unicode; or
// UTF-8, read and written straight rather than by a second step through
// INTERNAL.
enum class Form {
    internal,
    gb,
    utf8,
};

enum class Result {
    done,         // all the input is converted
    output_full,  // the next unit needs more room than is left
    cut,          // the input ends inside a unit, which more input completes
    malformed,    // the unit at `consumed` cannot be converted
};

struct Progress {
    std::size_t consumed;
    std::size_t produced;
    Result result;
};

inline constexpr std::size_t unit_size = 4;  // one character of INTERNAL

// HZ to INTERNAL, 8-bit GB 2312 or UTF-8, strictly: the input converts
// without a malformed unit exactly when tildeunpack -u -8 finds no error in
// it and it holds no empty run, and then to the text of tildeunpack -u -8
// (INTERNAL, UTF-8) or tildeunpack -8 (GB). Malformed: in ASCII mode a byte of 0x80 or above,
// an escape other than "~~", "~{" and "~\n", or an empty run "~{~}" (as one
// unit: the ASCII on either side of it would join); in GB mode a byte that
// cannot begin a pair, or a pair that is neither "~}" nor a GB 2312
// character. A lone "~" or half a pair at src_end is cut, at_end or not, and
// so is "~{~". An unclosed GB run at the end is no error; at_end returns the
// state to ASCII mode once all is done.
Progress decode_step(State& state, const unsigned char* src, const unsigned char* src_end,
                     unsigned char* dst, unsigned char* dst_end, bool at_end,
                     Form to = Form::internal);

// The same without the bulk step for runs of ASCII: the rules byte by byte,
// which decode_step must match on any input.
Progress decode_step_per_byte(State& state, const unsigned char* src, const unsigned char* src_end,
                              unsigned char* dst, unsigned char* dst_end, bool at_end,
                              Form to = Form::internal);

// Passes over the malformed unit at src, as found by decode_step, and
// returns its length; the next call goes on after it. An empty run is
// skipped whole. A malformed pair is
// skipped whole and GB mode goes on, so the pairs after it keep their
// places. Where a byte outside 0x20..0x7E stands in a pair (above all the
// LF of a run left open at a line end) the run ends there: what stood of
// the pair before it is skipped (nothing or one byte) and that byte is read
// again in ASCII mode.
std::size_t decode_skip(State& state, const unsigned char* src, const unsigned char* src_end);

// INTERNAL, 8-bit GB 2312 or UTF-8 to HZ: for text whose characters are
// all in GB 2312 (U+30FB and U+2015 taken for A1A4 and A1AA too), the bytes
// tildepack -u (INTERNAL, UTF-8) or tildepack (GB) writes. A character
// outside GB 2312 is malformed, and so is a GB byte of 0x80 or above that
// begins no pair of a character, and a UTF-8 sequence that is not
// well-formed; fewer than 4 bytes of INTERNAL, a GB byte of A1..FE alone, or the
// start of a UTF-8 character, at src_end are cut. With at_end, once the input is done, an open GB
// run is closed with "~}", so that the text ends in ASCII mode.
Progress encode_step(State& state, const unsigned char* src, const unsigned char* src_end,
                     unsigned char* dst, unsigned char* dst_end, bool at_end,
                     Form from = Form::internal);

// The same without the bulk step for runs of ASCII, which encode_step must
// match on any input.
Progress encode_step_per_byte(State& state, const unsigned char* src, const unsigned char* src_end,
                              unsigned char* dst, unsigned char* dst_end, bool at_end,
                              Form from = Form::internal);

// Passes over the character at src that encode_step found malformed: a
// whole unit of INTERNAL; of GB, a pair whose bytes both lie in A1..FE, or
// else one byte, so that ASCII after a lone lead byte is read again; of
// UTF-8, the character, or the longest well-formed start of a malformed
// sequence.
std::size_t encode_skip(State& state, const unsigned char* src, const unsigned char* src_end,
                        Form from = Form::internal);

}  // namespace hziconv
