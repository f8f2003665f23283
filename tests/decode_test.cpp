/*
 * Checks the HZ decoder against expected results reached in several independent ways. The helper
 * decode() pushes a string through the decoder in reads of a given size and returns the written
 * text with both counts, and the tests compare these. A table of hand-written cases fixes the
 * exact text and error count for single rules, and loops over byte values check the escapes and
 * the pair rows against rules restated here. Random input compares the bulk steps with the
 * per-byte routine, and a round trip through the encoder must give back its input. The tests share
 * only constant tables and settings, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <random>
#include <string>

#include "hzformat/hz.hpp"
#include "testing/support.hpp"
#include "tildepack/encode.hpp"
#include "tildeunpack/decode.hpp"

namespace {

using hz::simd::Path;
using tildeunpack::Settings;

struct Decoded {
    std::string text;  // messages included when verbose: one channel
    long long errors;
    long long high_bit_bytes;
};

// The same writer serves as text output and as message output, so a message lands in the text at
// the exact point where the decoder reports it. That lets a case check the order of messages and
// bytes, not just their presence. The chunk sets how much input one read gives, which moves the
// places where an escape or a pair is split between reads.
Decoded decode(std::string_view input, Settings settings, std::size_t chunk = hz::buffer_size) {
    // Declared outside the callback because run_over returns only the written text; the callback
    // leaves the counts here.
    tildeunpack::Counts counts;
    std::string text = hztest::run_over(input, chunk, [&](hz::Reader& in, hz::Writer& out) {
        counts = tildeunpack::decode_hz(in, out, out, settings);
    });
    return {text, counts.errors, counts.high_bit_bytes};
}

// Without -8 every byte of the input with bit 7 set is counted, once,
// wherever it stands; with -8 none is.
long long high_bit_bytes(std::string_view input, const Settings& settings) {
    if (settings.eight_bit) return 0;
    // The cast matters where char is signed: there a byte such as 0xB0 is negative and would never
    // compare as 0x80 or more.
    return std::count_if(input.begin(), input.end(),
                         [](char b) { return static_cast<unsigned char>(b) >= 0x80; });
}

const Settings quiet{};
const Settings verbose{.verbose = true};
// Verbose as well, so the expected texts of the cases that use it must spell out each message,
// with its leading LF.
const Settings eight_bit{.verbose = true, .eight_bit = true};
const Settings lf_to_cr{.lf_to_cr = true};
const Settings keep_breaks{.keep_breaks = true};
const Settings utf8{.verbose = true, .utf8 = true};
const Settings utf8_eight_bit{.verbose = true, .eight_bit = true, .utf8 = true};

// The errors field holds the count the decoder must return, whether or not messages are written.
// The count of high-bit bytes has no field, as it follows from the input and the settings.
struct Case {
    const char* name;
    Settings settings;
    std::string input;
    std::string expected;
    long long errors;
};

// Some literals are split in two, as in "\xA1" followed by "B", because a hex escape takes every
// hex digit after it and would swallow the letter. The strings are built from plain literals, so a
// NUL byte written in one would end it early. In a verbose case the message comes before the bytes
// that the recovery writes: "a~xb" gives "a", the message, then "~xb".
const Case cases[] = {
    // ASCII mode
    {"empty", quiet, "", "", 0},
    {"doubled tilde", quiet, "a~~b", "a~b", 0},
    {"escapes write nothing", quiet, "~{~}", "", 0},
    {"continuation dropped", quiet, "ab~\ncd", "abcd", 0},
    {"continuation kept with -t", keep_breaks, "ab~\ncd", "ab\ncd", 0},
    {"tilde tilde brace", quiet, "~~~{\x30\x21~}", "~\xB0\xA1", 0},
    {"bad escape kept as text", verbose, "a~xb", "a\nInvalid ASCII escape sequence:\"~x\"\n~xb", 1},
    {"bad escape counted when quiet", quiet, "~x~}", "~x~}", 2},
    {"bit 7 cleared in ASCII mode", quiet, "\xC1\xE2", "Ab", 0},
    {"0xFE reads as a tilde", quiet, "\xFE\xFE", "~", 0},
    {"-8 keeps bit 7 in ASCII mode", eight_bit, "\xC1\xFE", "\xC1\xFE", 0},
    {"LF to CR in ASCII mode", lf_to_cr, "a\nb\n", "a\rb\r", 0},
    {"LF of a kept continuation stays LF",
     {.lf_to_cr = true, .keep_breaks = true},
     "a~\nb",
     "a\nb",
     0},

    // GB mode, pair rows in their order
    {"row 1: valid pair", quiet, "\x7E\x7B\x30\x21\x7E\x7D", "\xB0\xA1", 0},
    {"row 1: the range corners", quiet, "~{\x21\x21\x77\x7E~}", "\xA1\xA1\xF7\xFE", 0},
    {"row 1: 8-bit bytes in a run read as 7-bit", quiet, "~{\xB0\xA1~}", "\xB0\xA1", 0},
    {"row 2: close and go on in ASCII", quiet, "A~{\x30\x21~}B",
     "A\xB0\xA1"
     "B",
     0},
    {"row 3: unused row gives the white square", verbose, "~{\x78\x21\x30\x21~}",
     "\nInvalid GB code:\"x!\"(0x7821)\n\xA1\xF5\xB0\xA1", 1},
    {"row 4: tilde pair back to ASCII", verbose, "~{~Ab", "\nInvalid GB code:\"~A\"(0x7e41)\n~Ab",
     1},
    {"row 4: tilde with LF, no CR",
     {.lf_to_cr = true, .verbose = true},
     "~{~\n",
     "\nInvalid GB code:\"~\n\"(0x7e0a)\n~\n",
     1},
    {"row 5: space dropped, stays GB", verbose, "~{ A\x30\x21~}",
     "\nInvalid GB code:\" A\"(0x2041)\nA\xB0\xA1", 1},
    {"row 6: ideographic space, stays GB", verbose, "~{A \x30\x21~}",
     "\nInvalid GB code:\"A \"(0x4120)\n\xA1\xA1\xB0\xA1", 1},
    {"row 7: both bytes, back to ASCII", verbose, "~{\x30\x01\n",
     "\nInvalid GB code:\"0\x01\"(0x3001)\n0\x01\n", 1},
    {"row 7: unused row with a bad second byte", quiet,
     "~{x\x7F"
     "a",
     "x\x7F"
     "a",
     1},
    {"row 7: LF as second byte stays LF", lf_to_cr, "~{\x30\n", "0\n", 1},

    // GB mode, where rows overlap: the first that matches decides
    {"tilde and space: back to ASCII, not an ideographic space", quiet, "~{~ B", "~ B", 1},
    {"two spaces: the second written, stays GB", quiet, "~{  \x30\x21~}", " \xB0\xA1", 1},
    {"unused row and a space: an ideographic space", quiet, "~{x \x30\x21~}", "\xA1\xA1\xB0\xA1",
     1},

    // GB mode, first byte outside 0x20..0x7E
    {"LF in a run", verbose, "~{\x30\x21\nA",
     "\xB0\xA1\nInvalid GB code first byte:'\n'(0x a)\n\nA", 1},
    {"LF in a run stays LF under -n", lf_to_cr, "~{\n\n", "\n\r", 1},
    {"-8: high first byte", eight_bit, "~{\xB0\xA1~}",
     "\nInvalid GB code first byte:'\xB0'(0xb0)\n\xB0\xA1"
     "\nInvalid ASCII escape sequence:\"~}\"\n~}",
     2},
    {"DEL in a run", quiet,
     "~{\x7F"
     "a",
     "\x7F"
     "a",
     1},

    // the end of input
    {"ends after a tilde", verbose, "a~", "a\nUnexpected EOF\n", 1},
    {"ends inside a pair", verbose, "~{\x30\x21\x30", "\xB0\xA1\nUnexpected EOF\n", 1},
    {"ends in an open run", quiet, "~{\x30\x21", "\xB0\xA1", 0},
    {"ends right after the opening", quiet, "~{", "", 0},

    // UTF-8 text
    {"-u: characters", utf8, "A~{0!!$!*~}", "A\xE5\x95\x8A\xC2\xB7\xE2\x80\x94", 0},
    {"-u: a whole window of characters", utf8, "~{" + std::string(80, '0') + "~}",
     [] {
         std::string text;
         // The input's 80 bytes of '0' are 40 pairs 0x30 0x30, and each becomes three bytes of
         // UTF-8, so 80 bytes in give 120 out. The text thus grows here, while in GB output a pair
         // keeps its two bytes.
         for (int i = 0; i < 40; ++i)
             text += "\xE9\x9E\x8D";  // B0B0
         return text;
     }(),
     0},
    {"-u: a cell without a character", utf8, "~{0!\x22\x21\x30\x21~}",
     "\xE5\x95\x8A\nInvalid GB code:\"\x22!\"(0x2221)\n\xEF\xBF\xBD\xE5\x95\x8A", 1},
    {"-u: white square and ideographic space", utf8, "~{x!A ~}",
     "\nInvalid GB code:\"x!\"(0x7821)\n\xE2\x96\xA1\nInvalid GB code:\"A \"(0x4120)\n"
     "\xE3\x80\x80",
     2},
    {"-u: bytes are masked to 7 bits without -8", utf8, "\xC1~{\xB0\xA1~}", "A\xE5\x95\x8A", 0},
    {"-u -8: a high byte in ASCII mode", utf8_eight_bit, "a\xC1" + std::string(70, 'b'),
     "a\nInvalid ASCII byte:'\xEF\xBF\xBD'(0xc1)\n\xEF\xBF\xBD" + std::string(70, 'b'), 1},
    {"-u -8: a high byte that a recovery passes on", utf8_eight_bit, "~{\xB0\xA1~}",
     "\nInvalid GB code first byte:'\xEF\xBF\xBD'(0xb0)\n\xEF\xBF\xBD"
     "\nInvalid ASCII byte:'\xEF\xBF\xBD'(0xa1)\n\xEF\xBF\xBD"
     "\nInvalid ASCII escape sequence:\"~}\"\n~}",
     3},
    {"-u -8: a bad pair with a high second byte", utf8_eight_bit, "~{0\xFF",
     "\nInvalid GB code:\"0\xEF\xBF\xBD\"(0x30ff)\n0\xEF\xBF\xBD", 1},
};

TEST(DecodeHz, CasesUnderEveryReadSizeAndPath) {
    for (const Case& c : cases) {
        hztest::for_every_read_size_and_path([&](Path path, std::size_t chunk, const auto& label) {
            // on_path puts the path under test into the case's settings, so one table serves the
            // per-byte routine and the bulk steps alike.
            Decoded got = decode(c.input, hztest::on_path(c.settings, path), chunk);
            // Compared as hex so that a failure shows control bytes and bytes with bit 7 set
            // legibly.
            EXPECT_EQ(hztest::hex(got.text), hztest::hex(c.expected)) << c.name << ", " << label;
            EXPECT_EQ(got.errors, c.errors) << c.name << ", " << label;
            EXPECT_EQ(got.high_bit_bytes, high_bit_bytes(c.input, c.settings))
                << c.name << ", " << label;
        });
    }
}

TEST(DecodeHz, QuietModeCountsWhatVerboseReports) {
    for (const Case& c : cases) {
        // The case's own verbose flag is overridden both ways. Only the error counts are compared,
        // since the texts differ by the messages themselves.
        Settings loud = c.settings, silent = c.settings;
        loud.verbose = true;
        silent.verbose = false;
        EXPECT_EQ(decode(c.input, loud).errors, decode(c.input, silent).errors) << c.name;
    }
}

// The rules for a pair in a GB run, in their order: the first row whose
// ranges hold both bytes decides.
enum class Written {
    gb,                 // both bytes with bit 7 set
    nothing,            // no byte
    white_square,       // A1 F5
    both,               // both bytes unchanged
    second,             // the second byte alone
    ideographic_space,  // A1 A1
};

// Both ends of each range are included. The error flag says whether the pair adds one to the
// count, and stays_gb whether the next byte is still read as part of a pair.
struct PairRule {
    int first_min, first_max, second_min, second_max;
    Written written;
    bool error;
    bool stays_gb;
};

// Rows overlap, so their order is part of the rules. The pair "~}" must meet the closing row
// before the general tilde row, and two spaces must meet the row for a space first, which writes
// one space, before the row for a space second. The pair "x " misses the unused row because 0x20
// lies below 0x21, and falls to the ideographic space. The last row takes every pair, so a search
// always finds one.
const PairRule pair_rules[] = {
    {0x21, 0x77, 0x21, 0x7E, Written::gb, false, true},              // a character
    {'~', '~', '}', '}', Written::nothing, false, false},            // the run closes
    {0x78, 0x7D, 0x21, 0x7E, Written::white_square, true, true},     // an unused row
    {'~', '~', 0x00, 0xFF, Written::both, true, false},              // a tilde first
    {' ', ' ', 0x00, 0xFF, Written::second, true, true},             // a space first
    {0x00, 0xFF, ' ', ' ', Written::ideographic_space, true, true},  // a space second
    {0x00, 0xFF, 0x00, 0xFF, Written::both, true, false},            // anything else
};

std::string written_by(const PairRule& rule, int c, int c2) {
    auto bytes = [](int a, int b) {
        // Braces make a string of these two characters; parentheses would read the first value as
        // a repeat count.
        return std::string{static_cast<char>(a), static_cast<char>(b)};
    };
    switch (rule.written) {
        case Written::gb:
            // Setting bit 7 turns the pair 0x30 0x21 into B0 A1.
            return bytes(c | 0x80, c2 | 0x80);
        case Written::nothing:
            return "";
        case Written::white_square:
            return "\xA1\xF5";
        case Written::both:
            return bytes(c, c2);
        case Written::second:
            // The second byte can be 0 here, and building from a count and a character keeps it,
            // where a C string would come out empty.
            return std::string(1, static_cast<char>(c2));
        case Written::ideographic_space:
            return "\xA1\xA1";
    }
    // Reached only by a value that is none of the enumerators, since each of them returns above.
    return "?";
}

TEST(DecodeHz, EveryPairInARunFallsInItsRow) {
    // With -8 every byte value reaches the rows unmasked. A trailing "B" shows
    // the mode afterwards: in GB mode it is a pair cut off by the end of
    // input, one more error.
    for (int c = 0x20; c <= 0x7E; ++c) {
        for (int c2 = 0; c2 < 256; ++c2) {
            // Dereferencing the result without a check relies on the last row, which covers 0x00
            // to 0xFF in both places; a table without it could yield the end pointer.
            const PairRule& rule =
                *std::find_if(std::begin(pair_rules), std::end(pair_rules), [&](const PairRule& r) {
                    return c >= r.first_min && c <= r.first_max && c2 >= r.second_min &&
                           c2 <= r.second_max;
                });
            // For 0x30 0x21 this gives B0 A1 alone, as the "B" is then half a pair and is not
            // written. For "~}" it gives just "B", and for "~A" it gives "~AB".
            const std::string expected = written_by(rule, c, c2) + (rule.stays_gb ? "" : "B");
            std::string input = "~{";
            // The bytes are appended one at a time because the second may be 0, which += with a
            // char keeps.
            input += static_cast<char>(c);
            input += static_cast<char>(c2);
            input += 'B';
            for (Path path : {Path::per_byte(), Path()}) {
                Decoded got = decode(input, {.eight_bit = true, .path = path});
                ASSERT_EQ(hztest::hex(got.text), hztest::hex(expected)) << c << " " << c2;
                // The two parts add up: "x!" counts one error for the unused row and one for the
                // cut pair, 2 in all, while "~}" counts none.
                ASSERT_EQ(got.errors, (rule.error ? 1 : 0) + (rule.stays_gb ? 1 : 0))
                    << c << " " << c2;
            }
        }
    }
}

TEST(DecodeHz, EveryFirstByteOutsideThePairRangeLeavesTheRun) {
    // Of the 256 values 95 can start a pair, which leaves 161 to test. Had the run stayed open,
    // the "B" would be missing from the text and a second error counted.
    for (int c = 0; c < 256; ++c) {
        if (c >= 0x20 && c <= 0x7E) continue;
        Decoded got = decode(std::string("~{") + static_cast<char>(c) + "B", {.eight_bit = true});
        EXPECT_EQ(hztest::hex(got.text), hztest::hex(std::string{static_cast<char>(c), 'B'}));
        EXPECT_EQ(got.errors, 1);
    }
}

// Valid text for the decoder: pairs in rows 1..87, whether their cells hold
// a character or not.
const hztest::TextMix valid{.pairs = hztest::Pairs::rows};

TEST(RoundTrip, ValidTextComesBackByteForByte) {
    std::mt19937 rng(0x485A);
    for (int round = 0; round < 300; ++round) {
        std::string text = hztest::random_text(rng, 3000, valid);
        // Odd rounds fold, with a maximum between 7 and 106. Folding puts "~" and LF into the HZ,
        // and the decoder must drop both for the text to match, which is why the settings used for
        // decoding leave keep_breaks off.
        tildepack::Settings encoding{.fold = round % 2 == 1,
                                     .max_line_length = 7 + static_cast<int>(rng() % 100)};
        std::string hz = hztest::run_over(
            text, 1 + rng() % 500,
            [&](hz::Reader& in, hz::Writer& out) { tildepack::encode_hz(in, out, encoding); });
        // The read size is drawn anew, so the encoder and the decoder split their input at
        // unrelated places.
        Decoded back = decode(hz, quiet, 1 + rng() % 500);
        ASSERT_EQ(back.errors, 0) << "round " << round;
        ASSERT_TRUE(back.text == text) << "round " << round;
    }
}

// A run of 0 to 47 pairs in GB mode, most of them Hanzi, so that lanes of
// eight and of sixteen whole characters come, and among them characters of
// two bytes and cells without a character (rows 1..15).
std::string pair_run(std::mt19937& rng) {
    std::string run = "~{";
    for (unsigned i = 0, n = rng() % 48; i < n; ++i) {
        const bool hanzi = rng() % 8 != 0;
        // The first byte lies in 0x30..0x77 about seven times in eight, otherwise in 0x21..0x2F.
        // With a second byte of 0x21..0x7E the pair always falls in the first pair row.
        run += static_cast<char>(hanzi ? 0x30 + rng() % 0x48 : 0x21 + rng() % 0x0F);
        run += static_cast<char>(0x21 + rng() % 94);
    }
    // The run is left open on purpose for the caller: whatever is appended next is read in GB mode
    // until something closes or breaks the run.
    return run;
}

TEST(DecodeHz, BulkStepsAgreeWithTheByteRoutine) {
    std::mt19937 rng(11);
    // Pieces are joined without regard to the mode they land in. Inside a run "abc" is the pair
    // "ab" and then a "c" that pairs with the first byte of the next piece, so odd lengths shift
    // the pairing. The long pieces give uniform stretches for the bulk steps, and the short ones
    // interrupt them.
    const std::string pieces[] = {"~{",
                                  "~}",
                                  "~~",
                                  "~\n",
                                  "~",
                                  "\n",
                                  "0!",
                                  "x!",
                                  "\x22\x21",
                                  " ",
                                  "\xB0\xA1",
                                  "abc",
                                  "~{0!0!0!",
                                  "\x01",
                                  "\x7F",
                                  "\xFE",
                                  "\x8A",
                                  std::string(90, 'a'),
                                  "~{" + std::string(100, '0') + "~}",
                                  std::string(70, 'b') + "~\n",
                                  std::string(64, '\xB0')};
    for (int round = 0; round < 2000; ++round) {
        std::string input;
        // The count may be 0, so an empty input can come up too.
        for (int i = 0, n = static_cast<int>(rng() % 200); i < n; ++i) {
            input += pieces[rng() % std::size(pieces)];
            if (rng() % 4 == 0) input += hztest::random_text(rng, rng() % 40, valid);
            if (rng() % 8 == 0) input += pair_run(rng);
        }
        // Each flag takes one random bit. Initializers in braces are evaluated left to right, so
        // with the constant seed a round draws the same settings on each run.
        Settings settings{.lf_to_cr = (rng() & 1) != 0,
                          .verbose = (rng() & 1) != 0,
                          .eight_bit = (rng() & 1) != 0,
                          .keep_breaks = (rng() & 1) != 0,
                          .utf8 = (rng() & 1) != 0};
        Decoded slow = hztest::against_per_byte(
            [&](Path path) {
                return decode(input, hztest::on_path(settings, path),
                              hztest::reads_on(path, hztest::random_chunk(rng)));
            },
            [&](const Decoded& fast, const Decoded& per_byte, const std::string& kernel) {
                // A failed ASSERT leaves only this callback, not the test, so the checks after the
                // comparison still run.
                ASSERT_EQ(hztest::hex(fast.text), hztest::hex(per_byte.text))
                    << "round " << round << ", " << kernel;
                ASSERT_EQ(fast.errors, per_byte.errors);
                ASSERT_EQ(fast.high_bit_bytes, per_byte.high_bit_bytes);
            });
        // Counted from the input alone, so a mistake common to the bulk steps and the per-byte
        // routine would still show.
        ASSERT_EQ(slow.high_bit_bytes, high_bit_bytes(input, settings)) << "round " << round;
        // Holds for damaged input too: the messages are part of the text, and a high byte quoted
        // in one must appear as the three bytes EF BF BD, not raw.
        if (settings.utf8) {
            ASSERT_TRUE(hztest::is_valid_utf8(slow.text)) << "round " << round;
        }
    }
}

}  // namespace

namespace {

TEST(DecodeHz, EveryByteAfterATildeInAsciiMode) {
    for (bool eight_bit : {false, true}) {
        for (int b = 0; b < 256; ++b) {
            // A trailing "0!" shows the mode: a character in GB mode, text in ASCII mode.
            std::string input = std::string("~") + static_cast<char>(b) + "0!";
            // Without -8 the decoder clears bit 7 before it looks at the escape, so 0xFE acts as a
            // second tilde and 0x8A as an LF. With -8 both are invalid escapes.
            int seen = eight_bit ? b : b & 0x7F;
            std::string expected;
            long long errors = 0;
            // A line continuation with keep_breaks off writes nothing, so only the trailing text
            // remains.
            if (seen == '\n') {
                expected = "0!";
            } else if (seen == '{') {
                // The run opens and "0!" becomes B0 A1. Reaching the end of input in an open run
                // is no error as long as no pair is cut.
                expected = "\xB0\xA1";
            } else if (seen == '~') {
                expected = "~0!";
            } else {
                // The "}" comes here as well, since a closing escape is invalid in ASCII mode. The
                // byte appears twice, once quoted in the message and once as kept text.
                expected = "\nInvalid ASCII escape sequence:\"~" +
                           std::string(1, static_cast<char>(seen)) + "\"\n~" +
                           static_cast<char>(seen) + "0!";
                errors = 1;
            }
            for (Path path : {Path::per_byte(), Path()}) {
                Decoded got =
                    decode(input, {.verbose = true, .eight_bit = eight_bit, .path = path});
                ASSERT_EQ(hztest::hex(got.text), hztest::hex(expected)) << b;
                ASSERT_EQ(got.errors, errors) << b;
            }
        }
    }
}

// Every ending of one or two bytes in either mode, under every read size:
// the bulk steps and the per-byte routine agree, and an escape or a pair cut
// by the end of input is one error.
TEST(DecodeHz, EveryShortEndingInEitherMode) {
    // The first prefix leaves the decoder in ASCII mode, the second in GB mode just after a whole
    // pair.
    for (const char* prefix : {"abc", "~{0!"}) {
        for (int len = 1; len <= 2; ++len) {
            for (int v = 0; v < (len == 1 ? 256 : 65536); ++v) {
                std::string input = prefix;
                if (len == 2) input += static_cast<char>(v >> 8);
                input += static_cast<char>(v & 0xFF);
                Decoded slow = decode(input, {.verbose = true, .path = Path::per_byte()});
                // The read size goes round from 1 to 5 with the value, so neighbouring endings are
                // split differently.
                Decoded fast = decode(input, {.verbose = true}, 1 + v % 5);
                ASSERT_EQ(fast.text, slow.text) << v;
                ASSERT_EQ(fast.errors, slow.errors) << v;
                // The message is 16 bytes long with its two LFs. The size is tested first because
                // the subtraction would wrap around on a shorter text, such as the four bytes of
                // "abcA", and compare would throw.
                bool cut = slow.text.size() >= 16 &&
                           slow.text.compare(slow.text.size() - 16, 16, "\nUnexpected EOF\n") == 0;
                // Masked as the decoder does without -8, so 0xFE counts as a tilde.
                int last = v & 0x7F;
                // With two bytes the last one alone does not decide: "~~" ends in a tilde and is
                // complete. Those endings are checked only for agreement.
                if (len == 1) {
                    bool gb = prefix[0] == '~';
                    // In a run, a byte that can start a pair lacks its second byte, while one such
                    // as LF leaves the run with an error of its own. In ASCII mode only a tilde
                    // waits for another byte.
                    ASSERT_EQ(cut, gb ? hz::is_pair_start(last) : last == '~') << v;
                }
            }
        }
    }
}

}  // namespace
