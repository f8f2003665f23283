/*
 * Checks the GB 2312 table in both directions against fixed characters, against itself and against
 * the system's iconv. decode() takes the two 8-bit bytes of a pair and gives 0 where there is no
 * character; from_unicode() is indexed by the character and gives the pair as one number, or 0.
 * The edge and variant tests pin known values, the round trip ties the two directions together,
 * and the iconv test compares each cell within the lead and trail bounds. No test changes state
 * that another one reads.
 */
#include <gtest/gtest.h>
#include <iconv.h>

#include <cstdint>

#include "hzformat/gb2312.hpp"

namespace {

namespace gb2312 = hz::gb2312;

// A pair is written as one number with the first byte on top, and the row is that byte less 0xA0:
// 0xB0A1 is row 0xB0 - 0xA0 = 16, cell 1. Rows 10 to 15 and those after 87 hold no characters and
// have no entry.
struct RowEdges {
    int first_pair;
    char32_t first;
    int last_pair;
    char32_t last;
};

// The first and last character of each row that holds any.
const RowEdges row_edges[] = {
    {0xA1A1, 0x3000, 0xA1FE, 0x3013},  // row 1
    {0xA2B1, 0x2488, 0xA2FC, 0x216B},  // row 2
    {0xA3A1, 0xFF01, 0xA3FE, 0xFFE3},  // row 3
    {0xA4A1, 0x3041, 0xA4F3, 0x3093},  // row 4
    {0xA5A1, 0x30A1, 0xA5F6, 0x30F6},  // row 5
    {0xA6A1, 0x0391, 0xA6D8, 0x03C9},  // row 6
    {0xA7A1, 0x0410, 0xA7F1, 0x044F},  // row 7
    {0xA8A1, 0x0101, 0xA8E9, 0x3129},  // row 8
    {0xA9A4, 0x2500, 0xA9EF, 0x254B},  // row 9
    {0xB0A1, 0x554A, 0xB0FE, 0x5265},  // row 16
    {0xB1A1, 0x8584, 0xB1FE, 0x70B3},  // row 17
    {0xB2A1, 0x75C5, 0xB2FE, 0x7316},  // row 18
    {0xB3A1, 0x573A, 0xB3FE, 0x695A},  // row 19
    {0xB4A1, 0x7840, 0xB4FE, 0x902E},  // row 20
    {0xB5A1, 0x6020, 0xB5FE, 0x53E0},  // row 21
    {0xB6A1, 0x4E01, 0xB6FE, 0x4E8C},  // row 22
    {0xB7A1, 0x8D30, 0xB7FE, 0x670D},  // row 23
    {0xB8A1, 0x6D6E, 0xB8FE, 0x7FB9},  // row 24
    {0xB9A1, 0x57C2, 0xB9FE, 0x54C8},  // row 25
    {0xBAA1, 0x9AB8, 0xBAFE, 0x6E56},  // row 26
    {0xBBA1, 0x5F27, 0xBBFE, 0x7B95},  // row 27
    {0xBCA1, 0x808C, 0xBCFE, 0x4EF6},  // row 28
    {0xBDA1, 0x5065, 0xBDFE, 0x6D78},  // row 29
    {0xBEA1, 0x5C3D, 0xBEFE, 0x5CFB},  // row 30
    {0xBFA1, 0x4FCA, 0xBFFE, 0x5080},  // row 31
    {0xC0A1, 0x9988, 0xC0FE, 0x4FD0},  // row 32
    {0xC1A1, 0x75E2, 0xC1FE, 0x7ABF},  // row 33
    {0xC2A1, 0x9686, 0xC2FE, 0x6F2B},  // row 34
    {0xC3A1, 0x8C29, 0xC3FE, 0x6478},  // row 35
    {0xC4A1, 0x6479, 0xC4FE, 0x5B81},  // row 36
    {0xC5A1, 0x62E7, 0xC5FE, 0x6BD7},  // row 37
    {0xC6A1, 0x5564, 0xC6FE, 0x6390},  // row 38
    {0xC7A1, 0x6070, 0xC7FE, 0x6E20},  // row 39
    {0xC8A1, 0x53D6, 0xC8FE, 0x53C1},  // row 40
    {0xC9A1, 0x4F1E, 0xC9FE, 0x7EF3},  // row 41
    {0xCAA1, 0x7701, 0xCAFE, 0x6F31},  // row 42
    {0xCBA1, 0x6055, 0xCBFE, 0x5854},  // row 43
    {0xCCA1, 0x736D, 0xCCFE, 0x70C3},  // row 44
    {0xCDA1, 0x6C40, 0xCDFE, 0x5A01},  // row 45
    {0xCEA1, 0x5DCD, 0xCEFE, 0x727A},  // row 46
    {0xCFA1, 0x7A00, 0xCFFE, 0x6653},  // row 47
    {0xD0A1, 0x5C0F, 0xD0FE, 0x7384},  // row 48
    {0xD1A1, 0x9009, 0xD1FE, 0x7476},  // row 49
    {0xD2A1, 0x6447, 0xD2FE, 0x9690},  // row 50
    {0xD3A1, 0x5370, 0xD3FE, 0x8A89},  // row 51
    {0xD4A1, 0x6D74, 0xD4FE, 0x8F67},  // row 52
    {0xD5A1, 0x94E1, 0xD5FE, 0x653F},  // row 53
    {0xD6A1, 0x5E27, 0xD6FE, 0x7B51},  // row 54
    {0xD7A1, 0x4F4F, 0xD7F9, 0x5EA7},  // row 55
    {0xD8A1, 0x4E8D, 0xD8FE, 0x4F5D},  // row 56
    {0xD9A1, 0x4F5F, 0xD9FE, 0x51BC},  // row 57
    {0xDAA1, 0x51C7, 0xDAFE, 0x90BA},  // row 58
    {0xDBA1, 0x90B8, 0xDBFE, 0x57DD},  // row 59
    {0xDCA1, 0x580B, 0xDCFE, 0x8365},  // row 60
    {0xDDA1, 0x8368, 0xDDFE, 0x853A},  // row 61
    {0xDEA1, 0x8556, 0xDEFE, 0x6496},  // row 62
    {0xDFA1, 0x647A, 0xDFFE, 0x553C},  // row 63
    {0xE0A1, 0x5537, 0xE0FE, 0x5E3C},  // row 64
    {0xE1A1, 0x5E37, 0xE1FE, 0x72FA},  // row 65
    {0xE2A1, 0x72FB, 0xE2FE, 0x6042},  // row 66
    {0xE3A1, 0x606A, 0xE3FE, 0x6CFE},  // row 67
    {0xE4A1, 0x6D39, 0xE4FE, 0x6FD1},  // row 68
    {0xE5A1, 0x6FC9, 0xE5FE, 0x59A3},  // row 69
    {0xE6A1, 0x5997, 0xE6FE, 0x7EA9},  // row 70
    {0xE7A1, 0x7EAD, 0xE7FE, 0x742C},  // row 71
    {0xE8A1, 0x741B, 0xE8FE, 0x68F9},  // row 72
    {0xE9A1, 0x6924, 0xE9FE, 0x8F8B},  // row 73
    {0xEAA1, 0x8F8D, 0xEAFE, 0x63B0},  // row 74
    {0xEBA1, 0x643F, 0xEBFE, 0x81BB},  // row 75
    {0xECA1, 0x81C1, 0xECFE, 0x5FD0},  // row 76
    {0xEDA1, 0x603C, 0xEDFE, 0x7768},  // row 77
    {0xEEA1, 0x7762, 0xEEFE, 0x94EA},  // row 78
    {0xEFA1, 0x94E9, 0xEFFE, 0x7A14},  // row 79
    {0xF0A1, 0x7A39, 0xF0FE, 0x7619},  // row 80
    {0xF1A1, 0x761B, 0xF1FE, 0x9883},  // row 81
    {0xF2A1, 0x9889, 0xF2FE, 0x87D2},  // row 82
    {0xF3A1, 0x87C6, 0xF3FE, 0x7C0B},  // row 83
    {0xF4A1, 0x7C1F, 0xF4FE, 0x9164},  // row 84
    {0xF5A1, 0x9162, 0xF5FE, 0x89DC},  // row 85
    {0xF6A1, 0x89E5, 0xF6FE, 0x9CCB},  // row 86
    {0xF7A1, 0x9CCC, 0xF7FE, 0x9F44},  // row 87
};

// Looks only at the edges and the cells outside them. A gap inside a row is left to the count and
// to the comparison with iconv.
TEST(Gb2312, FirstAndLastCharacterOfEveryRow) {
    for (const RowEdges& row : row_edges) {
        EXPECT_EQ(gb2312::decode(row.first_pair >> 8, row.first_pair & 0xFF), row.first)
            << std::hex << row.first_pair;
        EXPECT_EQ(gb2312::decode(row.last_pair >> 8, row.last_pair & 0xFF), row.last)
            << std::hex << row.last_pair;
        // Nothing before the first or after the last.
        for (int cell = gb2312::trail_min; cell < (row.first_pair & 0xFF); ++cell)
            EXPECT_EQ(gb2312::decode(row.first_pair >> 8, cell), 0u);
        // Row 55 ends at 0xD7F9, so here the loop tries cells 0xFA to 0xFE. A full row ends at
        // 0xFE and the loop does nothing.
        for (int cell = (row.last_pair & 0xFF) + 1; cell <= gb2312::trail_max; ++cell)
            EXPECT_EQ(gb2312::decode(row.last_pair >> 8, cell), 0u);
    }
}

// Goes through all 65536 byte pairs, not just those in range, so a character given for a stray
// pair fails in_range() or the count.
TEST(Gb2312, CountsAndRoundTrip) {
    int characters = 0;
    for (int first = 0; first < 256; ++first) {
        for (int second = 0; second < 256; ++second) {
            char32_t c = gb2312::decode(first, second);
            if (c == 0) continue;
            ++characters;
            ASSERT_TRUE(gb2312::in_range(first, second));
            // The shift binds tighter than the bar: 0xB0 and 0xA1 give 0xB0A1. If two pairs
            // decoded to one character, the reverse table could name only one of them and the
            // other would fail here.
            ASSERT_EQ(gb2312::from_unicode()[c], first << 8 | second)
                << std::hex << static_cast<std::uint32_t>(c);
        }
    }
    EXPECT_EQ(characters, gb2312::characters);
    int encodable = 0;
    for (char32_t c = 0; c < 0x10000; ++c)
        encodable += gb2312::from_unicode()[c] != 0;
    // U+30FB and U+2015 encode to pairs that decode to U+00B7 and U+2014, so two more characters
    // can be encoded than can be decoded.
    EXPECT_EQ(encodable, gb2312::characters + 2);  // and the two older forms
}

TEST(Gb2312, VariantsAndGaps) {
    // Decoding as GB 18030 does; encoding takes the older forms too.
    EXPECT_EQ(gb2312::decode(0xA1, 0xA4), U'\u00B7');
    EXPECT_EQ(gb2312::decode(0xA1, 0xAA), U'\u2014');
    EXPECT_EQ(gb2312::from_unicode()[0x00B7], 0xA1A4);
    EXPECT_EQ(gb2312::from_unicode()[0x30FB], 0xA1A4);
    EXPECT_EQ(gb2312::from_unicode()[0x2014], 0xA1AA);
    // U+2014 and U+2015 share 0xA1AA. Decoding gives back U+2014, so text with the older form does
    // not survive a round trip unchanged.
    EXPECT_EQ(gb2312::from_unicode()[0x2015], 0xA1AA);
    EXPECT_EQ(gb2312::decode(0xA1, 0xF5), gb2312::white_square);
    EXPECT_EQ(gb2312::decode(0xA1, 0xA1), gb2312::ideographic_space);
    // An unassigned cell, a row of no characters, outside the ranges.
    EXPECT_EQ(gb2312::decode(0xA2, 0xA1), 0u);
    EXPECT_EQ(gb2312::decode(0xAA, 0xA1), 0u);
    // Row 55 has characters up to cell 0xF9, so this is the first of its five empty cells.
    EXPECT_EQ(gb2312::decode(0xD7, 0xFA), 0u);
    EXPECT_EQ(gb2312::decode(0xF8, 0xA1), 0u);
    EXPECT_EQ(gb2312::decode(0xB0, 0xFF), 0u);
    EXPECT_EQ(gb2312::decode(0xB0, 0x41), 0u);
    // ASCII has no entry in the reverse table, though it is valid in HZ text, so a caller must
    // deal with it before looking here.
    EXPECT_EQ(gb2312::from_unicode()[0x41], 0);
    EXPECT_EQ(gb2312::from_unicode()[0xFFFD], 0);
}

// Converts one pair with the system's iconv; 0 when it has no character.
char32_t iconv_pair(iconv_t cd, int first, int second) {
    char in[2] = {static_cast<char>(first), static_cast<char>(second)};
    // There is room for two characters, so that a pair which converts to more than one can be told
    // from a pair that gives exactly one.
    char32_t out[2] = {};
    char* in_at = in;
    char* out_at = reinterpret_cast<char*>(out);
    std::size_t in_left = 2, out_left = sizeof out;
    // Null buffers put the descriptor back in its initial state. Without this, a pair that failed
    // could affect the next one, as the same descriptor serves every cell.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    // Success takes three things: no error, both input bytes used, and one character written. The
    // output starts with 8 bytes of room, so 4 must be left. UTF-32LE names its byte order, so no
    // byte order mark is written to upset that count.
    if (iconv(cd, &in_at, &in_left, &out_at, &out_left) == static_cast<std::size_t>(-1) ||
        in_left != 0 || out_left != sizeof out - sizeof out[0])
        return 0;
    return out[0];
}

// EUC-CN tells which cells are assigned and GB18030 tells which character they hold. Neither does
// alone: GB18030 also maps pairs that GB 2312 leaves empty, and the table follows its choice of
// character for the cells that are filled.
TEST(Gb2312, AgreesWithTheSystemIconv) {
    iconv_t cells = iconv_open("UTF-32LE", "EUC-CN");
    iconv_t chars = iconv_open("UTF-32LE", "GB18030");
    // iconv_open() reports failure as -1 cast to the descriptor type, not as null. GTEST_SKIP
    // returns from the test, so the loops never run with a bad descriptor.
    if (cells == reinterpret_cast<iconv_t>(-1) || chars == reinterpret_cast<iconv_t>(-1))
        GTEST_SKIP() << "no GB 2312 or GB 18030 converter in this system's iconv";
    int differences = 0;
    for (int first = gb2312::lead_min; first <= gb2312::lead_max; ++first) {
        for (int second = gb2312::trail_min; second <= gb2312::trail_max; ++second) {
            char32_t expected =
                iconv_pair(cells, first, second) != 0 ? iconv_pair(chars, first, second) : 0;
            // The counter goes up only on a mismatch, as the right side of the && is not evaluated
            // otherwise. The first nine are printed, and the check after the loops still fails on
            // the full number.
            if (gb2312::decode(first, second) != expected && ++differences < 10)
                ADD_FAILURE() << std::hex << first << second << ": table "
                              << static_cast<std::uint32_t>(gb2312::decode(first, second))
                              << ", iconv " << static_cast<std::uint32_t>(expected);
        }
    }
    EXPECT_EQ(differences, 0);
    iconv_close(cells);
    iconv_close(chars);
}

}  // namespace
