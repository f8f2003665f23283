// 8-bit GB 2312 text to HZ, with optional line folding.
#pragma once

#include "simd/kernels.hpp"
#include "stream/stream.hpp"

namespace tildepack {

inline constexpr int default_max_line_length = 77;
inline constexpr int smallest_max_line_length = 7;

// Byte written in place of the second byte of a character cut off by the end
// of input. A space makes the pair one a decoder reports as invalid, where
// any other byte would read as a valid character or break the closing "~}".
inline constexpr int missing_second_byte = 0x20;

struct Settings {
    bool cr_to_lf = false;  // -n
    bool fold = false;      // -t
    int max_line_length = default_max_line_length;
    hz::simd::Path path = {};  // the bulk steps on the chosen kernel, or the per-byte routine alone
};

// Reads `in` to its end and writes HZ to `out`. Every GB run is closed before
// an ASCII byte and at the end of input; with folding, no output line is
// longer than the maximum as long as every second byte has bit 7 set. Every
// input is accepted; write failures are left in `out` for the caller.
// Returns the number of pairs that are no GB 2312 character by their bytes
// (a first byte outside A1..F7 or a second outside A1..FE, a character cut
// off by the end of input included): text in another character set.
long long encode_hz(hz::Reader& in, hz::Writer& out, const Settings& settings);

}  // namespace tildepack
