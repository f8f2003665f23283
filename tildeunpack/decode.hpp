// HZ to 8-bit GB 2312 text, recovering from every malformation.
#pragma once

#include "simd/kernels.hpp"
#include "stream/stream.hpp"

namespace tildeunpack {

struct Settings {
    bool lf_to_cr = false;     // -n
    bool verbose = false;      // -v
    bool eight_bit = false;    // -8: bit 7 of the input is kept
    bool keep_breaks = false;  // -t: a line-continuation marker becomes LF
    bool utf8 = false;         // -u: the text is written in UTF-8
    hz::simd::Path path = {};  // the bulk steps on the chosen kernel, or the per-byte routine alone
};

// What a decoding counted.
struct Counts {
    long long errors = 0;          // syntax errors
    long long high_bit_bytes = 0;  // without -8: bytes read that had bit 7 set
    bool operator==(const Counts&) const = default;
};

// Reads HZ from `in` to its end and writes 8-bit GB 2312 text to `out`.
// Every malformation has a fixed recovery and is one syntax error, counted
// and, in verbose mode, written to `messages` (which may be `out` itself:
// each message then stands in the text where the error was found); the end
// of input inside an escape or a pair is one such error. Without -8 a byte
// with bit 7 set is read as its low 7 bits, as the rules say, and counted,
// since what it stood for is lost. Returns the counts.
// With settings.utf8 the text is UTF-8 instead, always well formed: a valid
// pair of a cell without a character becomes U+FFFD and is an invalid GB
// code; under -8 a byte of 0x80 or above in ASCII mode becomes U+FFFD and is
// an error, and one the rules pass on in recovery U+FFFD.
Counts decode_hz(hz::Reader& in, hz::Writer& out, hz::Writer& messages, const Settings& settings);

// The closing line, written when at least one error was caught.
void write_summary(hz::Writer& channel, long long count);

}  // namespace tildeunpack
