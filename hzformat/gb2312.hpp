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

// Fills pair[0..0xFFFF] as from_unicode() gives it; pair starts all 0. For
// code that cannot rely on the C++ run time to build the table once.
inline void fill_from_unicode(std::uint16_t* pair) {
    for (int row = 0; row < rows; ++row) {
        for (int cell = 0; cell < cells; ++cell) {
            char32_t c = to_unicode[row * cells + cell];
            if (c != 0)
                pair[c] = static_cast<std::uint16_t>((lead_min + row) << 8 | (trail_min + cell));
        }
    }
    // The forms of A1A4 and A1AA in older GB 2312 tables.
    pair[0x30FB] = 0xA1A4;
    pair[0x2015] = 0xA1AA;
}

// The characters of the decoder's replacement pairs, and of the replacement
// for what has no character.
inline constexpr char32_t white_square = 0x25A1;       // A1F5
inline constexpr char32_t ideographic_space = 0x3000;  // A1A1
inline constexpr char32_t replacement_character = 0xFFFD;

}  // namespace hz::gb2312
