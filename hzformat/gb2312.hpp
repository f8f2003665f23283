// GB 2312 and Unicode: the character of each GB 2312 cell, and the cell of
// each character. Decoding follows GB 18030 (A1A4 is U+00B7, A1AA is
// U+2014); encoding also takes the forms older converters give those two
// cells (U+30FB and U+2015).
#pragma once

#include <cstdint>

#include "hzformat/hz.hpp"

namespace hz::gb2312 {

inline constexpr int rows = 87;   // rows 1..87, first bytes A1..F7
inline constexpr int cells = 94;  // cells 1..94, second bytes A1..FE
inline constexpr int characters = 7445;
inline constexpr int lead_min = 0xA1;
inline constexpr int lead_max = 0xF7;
inline constexpr int trail_min = 0xA1;
inline constexpr int trail_max = 0xFE;

// Row by row; 0 where a cell holds no character. Generated: gb2312_table.cpp.
extern const std::uint16_t to_unicode[rows * cells];

// Whether an 8-bit pair lies in the rows and cells of GB 2312 at all.
constexpr bool in_range(int first, int second) {
    return first >= lead_min && first <= lead_max && second >= trail_min && second <= trail_max;
}

// The character of the 8-bit pair, or 0 when the pair holds none.
inline char32_t decode(int first, int second) {
    if (!in_range(first, second)) return 0;
    return to_unicode[(first - lead_min) * cells + (second - trail_min)];
}

// For each character of the Basic Multilingual Plane the 8-bit pair
// (first << 8 | second) that holds it, or 0: built from to_unicode on the
// first call, 128 KiB, then read only.
const std::uint16_t* from_unicode();

// The characters of the decoder's replacement pairs, and of the replacement
// for what has no character.
inline constexpr char32_t white_square = 0x25A1;       // A1F5
inline constexpr char32_t ideographic_space = 0x3000;  // A1A1
inline constexpr char32_t replacement_character = 0xFFFD;

}  // namespace hz::gb2312
