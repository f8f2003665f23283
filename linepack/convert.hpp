// Text in the zW line convention to HZ.
#pragma once

#include "simd/kernels.hpp"
#include "stream/stream.hpp"

namespace linepack {

// The marks of zW text.
inline constexpr int marker_first = 'z';  // "zW" at the start of a line begins a zW line
inline constexpr int marker_second = 'W';
inline constexpr int line_end_mark = '#';  // "#" before the LF, or before a space

struct Settings {
    hz::simd::Path path = {};  // the bulk steps on the chosen kernel, or the per-byte routine alone
};

// Reads zW text from `in` to its end and writes HZ to `out`. A line that
// begins with "zW" carries 7-bit GB pairs, with "#" and space as in-line
// marks; every other line is ASCII, with tildes doubled. Every input is
// accepted. An input that ends inside a zW line leaves its GB run open.
void convert_zw(hz::Reader& in, hz::Writer& out, const Settings& settings = {});

}  // namespace linepack
