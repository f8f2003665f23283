#include <gtest/gtest.h>

#include <random>
#include <string>

#include "testing/support.hpp"
#include "tildepack/encode.hpp"

namespace {

using hz::simd::Path;
using tildepack::Settings;

struct Case {
    const char* name;
    Settings settings;
    std::string input;
    std::string expected;
};

Settings folding(int max) {
    return {.fold = true, .max_line_length = max};
}
const Settings plain{};
const Settings cr_to_lf{.cr_to_lf = true};

std::string encode(std::string_view input, Settings settings, std::size_t chunk,
                   long long* outside = nullptr) {
    return hztest::run_over(input, chunk, [&](hz::Reader& in, hz::Writer& out) {
        long long count = tildepack::encode_hz(in, out, settings);
        if (outside != nullptr) *outside = count;
    });
}

// The pairs of the input that are no GB 2312 character by their bytes, by
// the encoder's pairing: a byte with bit 7 set and the byte after it.
long long pairs_outside_gb2312(std::string_view input) {
    long long count = 0;
    for (std::size_t i = 0; i < input.size(); ++i) {
        unsigned lead = static_cast<unsigned char>(input[i]);
        if (lead < 0x80) continue;
        unsigned second = ++i < input.size() ? static_cast<unsigned char>(input[i]) : 0;
        count += !(lead >= 0xA1 && lead <= 0xF7 && second >= 0xA1 && second <= 0xFE);
    }
    return count;
}

const Case cases[] = {
    // the format
    {"empty", plain, "", ""},
    {"mixed text", plain,
     "A\xB0\xA1"
     "B",
     "A~{\x30\x21~}B"},
    {"tilde doubled", plain, "a~b~", "a~~b~~"},
    {"run closed at end, no LF added", plain, "\xB0\xA1", "~{\x30\x21~}"},
    {"run closed before LF", plain, "\xB0\xA1\n", "~{\x30\x21~}\n"},
    {"run closed before tilde", plain, "\xB0\xA1~", "~{\x30\x21~}~~"},
    {"one run for adjacent characters", plain, "\xB0\xA1\xB0\xA4", "~{\x30\x21\x30\x24~}"},
    {"no fold without -t", plain, std::string(300, 'a'), std::string(300, 'a')},

    // second byte with bit 7 clear: still a pair, bit 7 inverted
    {"ASCII second byte", plain,
     "\xB0"
     "A",
     "~{\x30\xC1~}"},
    {"second byte 0x8A is no line end", folding(10), "\xB0\x8A\xB0\xA1\xB0\xA1\xB0\xA1",
     "~{\x30\x0A\x30\x21~}~\n~{\x30\x21\x30\x21~}"},

    // the end of input right after a lead byte
    {"lone lead byte in ASCII mode", plain, "a\xB0", "a~{\x30 ~}"},
    {"lone lead byte in GB mode", plain, "\xB0\xA1\xB1", "~{\x30\x21\x31 ~}"},

    // CR
    {"CR kept without -n", plain, "a\rb\r\n", "a\rb\r\n"},
    {"CR to LF with -n", cr_to_lf, "a\rb\r\n", "a\nb\n\n"},
    {"CR closes a run", cr_to_lf, "\xB0\xA1\r", "~{\x30\x21~}\n"},
    {"CR counts a column without -n", folding(10), "aaaaaaaa\raaaa", "aaaaaaaa\r~\naaaa"},
    {"CR resets the column with -n",
     {.cr_to_lf = true, .fold = true, .max_line_length = 10},
     "aaaaaaaa\raaaa",
     "aaaaaaaa\naaaa"},

    // folding in ASCII mode: col > m - 2
    {"worked example at 10", folding(10), "abcdefghijkl\n", "abcdefghi~\njkl\n"},
    {"smallest maximum", folding(7), "abcdefgh", "abcdef~\ngh"},
    {"LF on a full line gives an empty continuation", folding(10), "aaaaaaaaa\n", "aaaaaaaaa~\n\n"},
    {"LF just below the limit", folding(10), "aaaaaaaa\n", "aaaaaaaa\n"},
    {"column restarts after LF", folding(10), "aaaaaaaa\naaaaaaaaaa", "aaaaaaaa\naaaaaaaaa~\na"},
    // folding a tilde: col > m - 3
    {"tilde fits", folding(10), "aaaaaaa~", "aaaaaaa~~"},
    {"tilde folded", folding(10), "aaaaaaaa~", "aaaaaaaa~\n~~"},
    {"byte after a tilde at the limit", folding(10), "aaaaaaa~b", "aaaaaaa~~~\nb"},
    // folding a GB lead byte in ASCII mode: col > m - 7
    {"lead byte fits", folding(10), "aaa\xB0\xA1", "aaa~{\x30\x21~}"},
    {"lead byte folded in ASCII mode", folding(10), "aaaa\xB0\xA1", "aaaa~\n~{\x30\x21~}"},
    // folding a GB lead byte in GB mode: col > m - 5
    {"worked example inside a run", folding(10), "ab\xB0\xA1\xB0\xA4\xB0\xA5\n",
     "ab~{\x30\x21~}~\n~{\x30\x24\x30\x25~}\n"},
    {"pairs until the limit", folding(10), "\xB0\xA1\xB0\xA1\xB0\xA1",
     "~{\x30\x21\x30\x21~}~\n~{\x30\x21~}"},
    // the "~}" that closes a run counts before the ASCII fold test
    {"ASCII byte after a run fits", folding(10),
     "\xB0\xA1\xB0\xA1"
     "a",
     "~{\x30\x21\x30\x21~}a"},
    {"ASCII byte after a run folded", folding(9),
     "\xB0\xA1\xB0\xA1"
     "a",
     "~{\x30\x21\x30\x21~}~\na"},
    {"tilde after a run folded", folding(10), "\xB0\xA1\xB0\xA1~", "~{\x30\x21\x30\x21~}~\n~~"},
};

TEST(EncodeHz, CasesUnderEveryReadSizeAndPath) {
    for (const Case& c : cases) {
        hztest::for_every_read_size_and_path([&](Path path, std::size_t chunk, const auto& label) {
            EXPECT_EQ(hztest::hex(encode(c.input, hztest::on_path(c.settings, path), chunk)),
                      hztest::hex(c.expected))
                << c.name << ", " << label;
        });
    }
}

// Mixed text whose characters all have both bytes with bit 7 set, in runs
// of up to `max_run` items of one kind.
hztest::TextMix high_bytes(int max_run) {
    return {.pairs = hztest::Pairs::high_bytes, .max_run = max_run};
}

TEST(EncodeHz, FoldedLinesNeverExceedTheMaximum) {
    std::mt19937 rng(1992);
    for (int round = 0; round < 400; ++round) {
        int max = 7 + round % 94;
        Settings settings = folding(max);
        settings.cr_to_lf = round % 3 == 0;
        settings.path = round % 2 == 0 ? Path() : Path::per_byte();
        std::string output = encode(hztest::random_text(rng, 2000, high_bytes(1 + round % 50)),
                                    settings, hz::buffer_size);
        std::size_t line = 0;
        for (char b : output) {
            if (b == '\n') {
                line = 0;
            } else {
                ASSERT_LE(++line, static_cast<std::size_t>(max)) << "maximum " << max;
            }
        }
    }
}

TEST(EncodeHz, BulkStepsAgreeWithTheByteRoutine) {
    std::mt19937 rng(7);
    for (int round = 0; round < 300; ++round) {
        std::string input = hztest::random_text(rng, 5000, high_bytes(1 + round % 120));
        // Some lead bytes with an ASCII second byte, and a random ending. The
        // maxima include those below 7, which only a caller of the routine
        // can set.
        for (int i = 0; i < 5; ++i)
            input[rng() % input.size()] = static_cast<char>(0x80 | rng());
        input.resize(input.size() - rng() % 2);
        Settings settings{.cr_to_lf = round % 2 == 1,
                          .fold = round % 4 >= 2,
                          .max_line_length = static_cast<int>(rng() % 130) - 3};
        struct Encoded {
            std::string hz;
            long long outside = -1;
        };
        Encoded slow = hztest::against_per_byte(
            [&](Path path) {
                Encoded encoded;
                encoded.hz =
                    encode(input, hztest::on_path(settings, path),
                           hztest::reads_on(path, hztest::random_chunk(rng)), &encoded.outside);
                return encoded;
            },
            [&](const Encoded& fast, const Encoded& per_byte, const std::string& kernel) {
                ASSERT_EQ(fast.hz, per_byte.hz) << "round " << round << ", " << kernel;
                ASSERT_EQ(fast.outside, per_byte.outside) << "round " << round << ", " << kernel;
            });
        ASSERT_EQ(slow.outside, pairs_outside_gb2312(input)) << "round " << round;
    }
}

// Lines of ASCII alone of each length up to past two lines' maximum, one
// without an LF among them, from each place of a window: under maxima that
// let a line hold more than a window, a fold falls at every place of one.
TEST(EncodeHz, AsciiLinesFoldAtEveryPlaceOfAWindow) {
    for (int max : {64, 65, 66, 77, 130}) {
        std::string lines;
        for (int length = 0; length < 2 * max + 70; ++length)
            lines += std::string(static_cast<std::size_t>(length),
                                 static_cast<char>('a' + length % 26)) +
                     (length == max + 30 ? "" : "\n");
        for (std::size_t shift = 0; shift < 64; ++shift) {
            const std::string input = std::string(shift, '.') + lines;
            hztest::against_per_byte(
                [&](Path path) {
                    return encode(input, hztest::on_path(folding(max), path), hz::buffer_size);
                },
                [&](const std::string& fast, const std::string& per_byte,
                    const std::string& kernel) {
                    ASSERT_EQ(fast, per_byte)
                        << "maximum " << max << ", shift " << shift << ", " << kernel;
                });
        }
    }
}

}  // namespace

namespace {

// The HZ of one byte in ASCII mode, by the rules: tildes doubled.
std::string ascii_hz(int b) {
    return b == '~' ? "~~" : std::string(1, static_cast<char>(b));
}

TEST(EncodeHz, EveryTwoByteInput) {
    for (int a = 0; a < 256; ++a) {
        for (int b = 0; b < 256; ++b) {
            std::string input{static_cast<char>(a), static_cast<char>(b)};
            std::string expected;
            if (a >= 0x80) {
                expected = "~{" +
                           std::string{static_cast<char>(a ^ 0x80), static_cast<char>(b ^ 0x80)} +
                           "~}";
            } else if (b >= 0x80) {
                expected = ascii_hz(a) + "~{" + static_cast<char>(b ^ 0x80) + " ~}";
            } else {
                // Appended, not added: g++ 12's string additions warn here
                // of an overlap that cannot happen.
                expected = ascii_hz(a);
                expected += ascii_hz(b);
            }
            for (Path path : {Path::per_byte(), Path()}) {
                ASSERT_EQ(hztest::hex(encode(input, {.path = path}, hz::buffer_size)),
                          hztest::hex(expected))
                    << a << " " << b;
            }
        }
    }
}

// Every ending of one or two bytes after text that leaves either mode, under
// every read size: the bulk steps and the per-byte routine agree.
TEST(EncodeHz, EveryShortEndingInEitherMode) {
    const std::string prefixes[] = {std::string(70, 'a'), std::string(70, '\xB0')};
    for (const std::string& prefix : prefixes) {
        for (int len = 1; len <= 2; ++len) {
            for (int v = 0; v < (len == 1 ? 256 : 65536); ++v) {
                std::string input = prefix;
                if (len == 2) input += static_cast<char>(v >> 8);
                input += static_cast<char>(v & 0xFF);
                Settings settings = folding(20);
                std::string expected =
                    encode(input, hztest::on_path(settings, Path::per_byte()), hz::buffer_size);
                ASSERT_EQ(encode(input, settings, 1 + v % 7), expected) << v;
                ASSERT_EQ(encode(input, settings, hz::buffer_size), expected) << v;
                // A run at the end is closed.
                bool ends_in_run = (v & 0x80) != 0 || (len == 2 && (v & 0x8000) != 0);
                if (ends_in_run) {
                    ASSERT_EQ(expected.substr(expected.size() - 2), "~}") << v;
                }
            }
        }
    }
}

}  // namespace
