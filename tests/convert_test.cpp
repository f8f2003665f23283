/*
 * Checks linepack::convert_zw, which turns zW-marked lines into text with ~{ and ~} shifts. The
 * local convert helper feeds a string through it in reads of a chosen size, on a chosen Path, and
 * returns the output. A table pins exact output, and a round trip through tildeunpack::decode_hz
 * checks what that output means. The last two tests hold no expected text: they take the per-byte
 * path's result as the reference, so they rely on the table to catch a mistake shared by both
 * paths.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "linepack/convert.hpp"
#include "testing/support.hpp"
#include "tildeunpack/decode.hpp"

namespace {

using hz::simd::Path;

std::string convert(std::string_view input, std::size_t chunk, Path path = {}) {
    return hztest::run_over(input, chunk, [&](hz::Reader& in, hz::Writer& out) {
        linepack::convert_zw(in, out, {.path = path});
    });
}

struct Case {
    const char* name;
    std::string input;
    std::string expected;
};

// In a zW line, how the line ends decides the line feed. "zW0!#\n" gives "~{0!~}\n", while a bare
// LF at a pair boundary gives "~{0!~}~\n", whose tilde before the LF marks a continuation that a
// decoder drops. Input that stops inside a run gets no closing ~}.
const Case cases[] = {
    // plain lines
    {"empty", "", ""},
    {"plain line, tildes doubled", "a~b\n~\n", "a~~b\n~~\n"},
    {"marker inside a line is text", "a zW0!\n", "a zW0!\n"},
    {"a lone z line, then a marker", "z\nzW0!#\n", "z\n~{0!~}\n"},
    {"z and another character", "za\nzz\nz~\n", "za\nzz\nz~~\n"},
    {"z then W later in the line is text", "zaW\n", "zaW\n"},
    {"bytes with bit 7 set pass", "\xB0\xA1\n", "\xB0\xA1\n"},

    // zW lines
    {"line ended with #", "zW\x30\x21\x30\x24#\n", "~{\x30\x21\x30\x24~}\n"},
    {"line ended at a pair boundary", "zW\x30\x21\x30\x24\n", "~{\x30\x21\x30\x24~}~\n"},
    {"odd character before LF dropped", "zW0!x\n", "~{0!~}\n"},
    {"# space", "zW0!# 0$\n", "~{0!~} ~{0$~}~\n"},
    {"space and ASCII", "zW0! A0$#\n", "~{0!~}A~{0$~}\n"},
    {"space and tilde", "zW0! ~#\n", "~{0!~}~~~{~}\n"},
    {"# and another character is a pair", "zW#a#\n", "~{#a~}\n"},
    {"marker alone", "zW\n", "~{~}~\n"},
    {"pushed back byte starts the next line", "zW0!\nzW0$#\nz\n", "~{0!~}~\n~{0$~}\nz\n"},
    {"consecutive line ends in a zW line", "zW0!\n\nab\n", "~{0!~}~\n\nab\n"},

    // the end of input
    {"ends after z", "z", "z"},
    {"ends after the marker", "zW", "~{"},
    {"ends inside the run", "zW0!", "~{0!"},
    {"lone first character written", "zW0!x", "~{0!x"},
    {"ends right after a boundary LF", "zW0!\n", "~{0!~}~\n"},
};

TEST(ConvertZw, CasesUnderEveryReadSizeAndPath) {
    for (const Case& c : cases) {
        hztest::for_every_read_size_and_path([&](Path path, std::size_t chunk, const auto& label) {
            // Comparing hex keeps bytes such as B0 readable in a failure message.
            EXPECT_EQ(hztest::hex(convert(c.input, chunk, path)), hztest::hex(c.expected))
                << c.name << ", " << label;
        });
    }
}

TEST(ConvertZw, OutputDecodesToTheCharacters) {
    std::string zw =
        "Plain ~ text\n"
        "zW\x30\x21\x30\x24#\n"
        "zW\x30\x25 A\x30\x26# \x30\x27\n"
        "zW\x30\x28 ~x\n"
        "end\n";
    // The third zW line ends at a pair boundary, so no newline separates B0A7 from B0A8; the odd x
    // on the fourth is dropped but its newline stays. The literal is split before A because a hex
    // escape would otherwise take A as another digit.
    std::string gb =
        "Plain ~ text\n"
        "\xB0\xA1\xB0\xA4\n"
        "\xB0\xA5"
        "A\xB0\xA6 \xB0\xA7"
        "\xB0\xA8~\n"
        "end\n";
    std::string hz = convert(zw, hz::buffer_size);
    // Starts at -1 so that the check for 0 fails if the decoder never runs.
    long long errors = -1;
    // Reads of 3 bytes make two-byte shifts and characters straddle read boundaries.
    std::string decoded = hztest::run_over(hz, 3, [&](hz::Reader& in, hz::Writer& out) {
        errors = tildeunpack::decode_hz(in, out, out, {.verbose = true}).errors;
    });
    EXPECT_EQ(errors, 0);
    EXPECT_EQ(hztest::hex(decoded), hztest::hex(gb));
}

// Each item that takes two bytes, at every place of the first blocks: in
// text with few marks, as the bulk step takes it run by run, an item at a
// block's last byte is finished by the next block.
TEST(ConvertZw, ItemsAcrossBlockEndsInSparseText) {
    const struct {
        std::string item;
        bool at_line_start;  // else inside a zW line
    } items[] = {{"# ", false},  {" A", false}, {" ~", false}, {"  ", false}, {"0\n", false},
                 {"#\n", false}, {"#a", false}, {"0!", false}, {"zW", true},  {"za", true},
                 {"z\n", true},  {"z~", true},  {"zzW", true}, {"~a", true}};
    for (const auto& entry : items) {
        const std::string& item = entry.item;
        for (std::size_t at = 0; at < 3 * 64; ++at) {
            std::string input;
            if (entry.at_line_start) {
                // at - 1 letters plus the LF put the item at offset at, on a fresh line; at 0
                // needs no prefix.
                if (at > 0) input = std::string(at - 1, 'a') + "\n";
            } else if (at >= 3) {
                // A zW line whose pairs begin at `at`'s parity.
                input = std::string(at % 2, '\n') + "zW" + std::string(at - at % 2 - 2, '0');
            } else {
                continue;
            }
            // The long tail keeps the item away from the end of input, so the following blocks
            // still have data to process.
            input += item + std::string(150, '0') + "#\n" + std::string(150, 'b') + "\n";
            const std::string expected = convert(input, hz::buffer_size, Path::per_byte());
            hztest::for_every_kernel([&](Path path, const std::string& kernel) {
                for (std::size_t chunk : {std::size_t{7}, hz::buffer_size})
                    ASSERT_EQ(hztest::hex(convert(input, chunk, path)), hztest::hex(expected))
                        << hztest::hex(item) << " at " << at << ", " << kernel << ", reads of "
                        << chunk;
            });
        }
    }
}

TEST(ConvertZw, BulkStepsAgreeWithTheByteRoutine) {
    std::mt19937 rng(3);
    // Short pieces crowd marks together, while the long ones exceed 64 bytes and leave stretches
    // with few marks or nothing but line feeds.
    const std::string pieces[] = {"zW",
                                  "z",
                                  "W",
                                  "\n",
                                  "#",
                                  " ",
                                  "~",
                                  "0!",
                                  "ab",
                                  "\xB0",
                                  "x",
                                  std::string(80, 'a'),
                                  "zW" + std::string(90, '0') + "\n",
                                  "\nz" + std::string(70, 'c'),
                                  std::string(66, '\n')};
    for (int round = 0; round < 3000; ++round) {
        std::string input;
        // n is drawn once, from 0 to 299, so empty input can occur too.
        for (int i = 0, n = static_cast<int>(rng() % 300); i < n; ++i)
            input += pieces[rng() % std::size(pieces)];
        hztest::against_per_byte(
            [&](Path path) {
                // The read size is chosen per call, so the compared runs may differ in it as well
                // as in path; the output must depend on neither.
                return convert(input, hztest::reads_on(path, hztest::random_chunk(rng)), path);
            },
            [&](const std::string& fast, const std::string& per_byte, const std::string& kernel) {
                ASSERT_EQ(fast, per_byte) << "round " << round << ", " << kernel;
            });
    }
}

}  // namespace
