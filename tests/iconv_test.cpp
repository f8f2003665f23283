// The HZ-GB-2312 module through iconv(3), loaded by glibc from this build:
// output room and input pieces of every size, where it stops and why,
// //IGNORE, the reset, descriptors on two threads, chains through glibc's
// own modules, and the filters' results on random input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cwchar>
#include <random>
#include <string>
#include <string_view>
#include <thread>

#include "fuzz/iconv_checks.hpp"
#include "hzformat/gb2312.hpp"
#include "hzformat/utf8.hpp"
#include "testing/iconv.hpp"
#include "testing/support.hpp"

namespace {

using namespace std::string_view_literals;

// Before any descriptor of the process is opened.
const bool gconv_set = (hztest::use_build_gconv(), true);

const std::string_view hz_text = "A~{0!~} ~~ ~{VPND~}~\nB\n~{::WV~}"sv;
const std::string_view utf8_text = "A\u554A ~ \u4E2D\u6587B\n\u6C49\u5B57"sv;

TEST(Iconv, NamesAndAlias) {
    ASSERT_TRUE(gconv_set);
    for (const char* name : {"HZ-GB-2312", "HZ", "hz-gb-2312"}) {
        hztest::Descriptor to(name, "UTF-8"), from("UTF-8", name);
        EXPECT_TRUE(to.ok() && from.ok()) << name;
    }
}

// Every output room from 1 byte and every input piece from 1 byte, joined:
// the same as one call. With WCHAR_T on the other side the module is the
// only step: the decoder writes into the caller's buffer itself, and the
// encoder reads the caller's pieces, cut inside a character.
TEST(Iconv, EveryRoomAndPiece) {
    struct Way {
        const char* to;
        const char* from;
        std::string_view input, output;
    };
    const std::string wide = hztest::convert("WCHAR_T", "UTF-8", utf8_text).out;
    for (const Way& way :
         {Way{"UTF-8", "HZ-GB-2312", hz_text, utf8_text},
          Way{"HZ-GB-2312", "UTF-8", utf8_text, "A~{0!~} ~~ ~{VPND~}B\n~{::WV~}"sv},
          Way{"GB2312", "HZ", "~{0!~}a~{0!"sv,
              "\xB0\xA1"
              "a\xB0\xA1"sv},
          Way{"WCHAR_T", "HZ-GB-2312", hz_text, wide},
          Way{"HZ-GB-2312", "WCHAR_T", wide, "A~{0!~} ~~ ~{VPND~}B\n~{::WV~}"sv}}) {
        ASSERT_EQ(hztest::convert(way.to, way.from, way.input).out, way.output) << way.from;
        for (std::size_t piece = 1; piece <= way.input.size(); ++piece) {
            for (std::size_t room = 1; room <= way.output.size() + 1; ++room) {
                hztest::Descriptor cd(way.to, way.from);
                hztest::Converted got = hztest::drive(cd.get(), way.input, piece, room);
                ASSERT_EQ(got.error, 0) << way.from << " pieces " << piece << " room " << room;
                ASSERT_EQ(hztest::hex(got.out), hztest::hex(way.output))
                    << way.from << " pieces " << piece << " room " << room;
            }
        }
    }
}

// Where the strict decoder stops: *inbuf at the start of the unit.
TEST(Iconv, StopsAtTheUnit) {
    struct Case {
        std::string_view hz;
        int error;
        std::size_t at;
    };
    for (const Case& c :
         {Case{"ab\x80"sv, EILSEQ, 2}, Case{"a~xb"sv, EILSEQ, 1}, Case{"~{0!0!x!"sv, EILSEQ, 6},
          Case{"~{0!\n"sv, EILSEQ, 4}, Case{"~{0!~"sv, EINVAL, 4}, Case{"ab~"sv, EINVAL, 2},
          Case{"~{0!0"sv, EINVAL, 4}, Case{"<scr~{~}ipt>"sv, EILSEQ, 4}}) {
        hztest::Converted got = hztest::convert("UTF-8", "HZ-GB-2312", c.hz);
        EXPECT_EQ(got.error, c.error) << hztest::hex(c.hz);
        EXPECT_EQ(got.consumed, c.at) << hztest::hex(c.hz);
    }
    hztest::Converted got = hztest::convert("HZ-GB-2312", "UTF-8", "a\u554A\u20AC"sv);
    EXPECT_EQ(got.error, EILSEQ);
    EXPECT_EQ(got.consumed, 4u);
    EXPECT_EQ(got.out, "a~{0!~}") << "the reset closes the run after a failure too";
}

// A cut unit is left unread; sent again with the input that follows, it
// goes on exactly.
TEST(Iconv, CutUnitResumes) {
    hztest::Descriptor cd("UTF-8", "HZ-GB-2312");
    std::string input = "~{0";
    char out[16];
    char* in = input.data();
    std::size_t in_left = input.size(), out_left = sizeof out;
    char* o = out;
    EXPECT_EQ(iconv(cd.get(), &in, &in_left, &o, &out_left), static_cast<std::size_t>(-1));
    EXPECT_EQ(errno, EINVAL);
    ASSERT_EQ(in_left, 1u);
    std::string rest = std::string(in, in_left) + "!~}";
    in = rest.data();
    in_left = rest.size();
    EXPECT_EQ(iconv(cd.get(), &in, &in_left, &o, &out_left), 0u);
    EXPECT_EQ(std::string_view(out, static_cast<std::size_t>(o - out)), "\u554A"sv);
}

// //IGNORE (iconv -c): malformed units skipped and counted, a skipped pair
// leaving the pairs after it in place; the call ends in EILSEQ once all is
// read, as glibc's own converters do.
TEST(Iconv, IgnoreSkipsUnits) {
    struct Case {
        const char* to;
        const char* from;
        std::string_view input, output;
    };
    for (const Case& c :
         {Case{"UTF-8//IGNORE", "HZ-GB-2312", "a\x80~xb~{0!x!0!\n~{0\nc"sv,
               "ab\u554A\u554A\n\nc"sv},
          Case{"HZ-GB-2312//IGNORE", "UTF-8", "a\u20AC\u554A\U0001F600\u554A"sv, "a~{0!0!~}"sv},
          Case{"GB2312//IGNORE", "HZ", "~{0!x!0!~}"sv, "\xB0\xA1\xB0\xA1"sv},
          Case{"UTF-8//IGNORE", "HZ", "..~{~}/etc"sv, "../etc"sv},
          Case{"HZ//IGNORE", "GB2312",
               "\xB0\xA1\xAA\xA1\xB0"
               "a"sv,
               "~{0!~}a"sv}}) {
        hztest::Converted got = hztest::convert(c.to, c.from, c.input);
        EXPECT_EQ(got.error, EILSEQ) << c.from;
        EXPECT_EQ(got.consumed, c.input.size()) << c.from;
        EXPECT_EQ(hztest::hex(got.out), hztest::hex(c.output)) << c.from;
    }
    // //TRANSLIT acts as the plain form.
    EXPECT_EQ(hztest::convert("HZ-GB-2312//TRANSLIT", "UTF-8", "a\u20AC"sv).error, EILSEQ);
}

// The reset closes what is open, the encoder's "~}" or, passed down the
// chain, a next step's SI, and needs room for it: E2BIG with less, and the
// run still open for the call with room. A descriptor reset without output
// starts again in ASCII mode.
TEST(Iconv, ResetClosesTheRun) {
    struct Case {
        const char* to;
        const char* from;
        std::string_view input, converted, closing;
    };
    for (const Case& c : {Case{"HZ-GB-2312", "UTF-8", "\u554A"sv, "~{0!"sv, "~}"sv},
                          Case{"ISO-2022-CN", "HZ", "~{0!"sv,
                               "\x1B$)A\x0E"
                               "0!"sv,
                               "\x0F"sv}}) {
        hztest::Descriptor cd(c.to, c.from);
        std::string input(c.input);
        char out[16];
        char* in = input.data();
        std::size_t in_left = input.size(), out_left = sizeof out;
        char* o = out;
        ASSERT_EQ(iconv(cd.get(), &in, &in_left, &o, &out_left), 0u) << c.to;
        EXPECT_EQ(hztest::hex({out, static_cast<std::size_t>(o - out)}), hztest::hex(c.converted));
        std::size_t short_room = c.closing.size() - 1;
        char* tight = o;
        EXPECT_EQ(iconv(cd.get(), nullptr, nullptr, &tight, &short_room),
                  static_cast<std::size_t>(-1))
            << c.to;
        EXPECT_EQ(errno, E2BIG) << c.to;
        ASSERT_EQ(iconv(cd.get(), nullptr, nullptr, &o, &out_left), 0u) << c.to;
        EXPECT_EQ(hztest::hex({out, static_cast<std::size_t>(o - out)}),
                  hztest::hex(std::string(c.converted) + std::string(c.closing)));
    }

    hztest::Descriptor cd("HZ-GB-2312", "UTF-8");
    std::string input = "\u554A";
    char out[16];
    char* in = input.data();
    std::size_t in_left = input.size(), out_left = sizeof out;
    char* o = out;
    ASSERT_EQ(iconv(cd.get(), &in, &in_left, &o, &out_left), 0u);
    iconv(cd.get(), nullptr, nullptr, nullptr, nullptr);
    in = input.data();
    in_left = input.size();
    ASSERT_EQ(iconv(cd.get(), &in, &in_left, &o, &out_left), 0u);
    EXPECT_EQ(std::string_view(out, static_cast<std::size_t>(o - out)), "~{0!~{0!");
}

// Descriptors closed and opened again, and used on two threads at once,
// each with its own state.
TEST(Iconv, ReopenAndThreads) {
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(hztest::convert("UTF-8", "HZ", hz_text).out, utf8_text);
    auto work = [](std::string_view input, std::string_view expected, const char* to,
                   const char* from, bool* ok) {
        *ok = true;
        for (int i = 0; i < 2000; ++i) {
            hztest::Descriptor cd(to, from);
            if (hztest::drive(cd.get(), input, 1 + i % 7, 1 + i % 5).out != expected) *ok = false;
        }
    };
    bool ok1 = false, ok2 = false;
    std::thread a(work, hz_text, utf8_text, "UTF-8", "HZ-GB-2312", &ok1);
    std::thread b(work, utf8_text, "A~{0!~} ~~ ~{VPND~}B\n~{::WV~}"sv, "HZ-GB-2312", "UTF-8", &ok2);
    a.join();
    b.join();
    EXPECT_TRUE(ok1);
    EXPECT_TRUE(ok2);
}

// The C library's wide streams read HZ through the module; closing one that
// writes makes no reset call, so a run open at the end stays open.
TEST(Iconv, WideStreams) {
    const std::string path = ::testing::TempDir() + "iconv_test_wide.hz";
    auto write = [&](const char* mode, auto put) {
        FILE* f = std::fopen(path.c_str(), mode);
        ASSERT_NE(f, nullptr);
        put(f);
        std::fclose(f);
    };
    write("w", [](FILE* f) { std::fputs("a~{0!0!~}b~{0!", f); });
    FILE* f = std::fopen(path.c_str(), "r,ccs=HZ-GB-2312");
    ASSERT_NE(f, nullptr);
    std::wstring text;
    for (wint_t c; (c = std::fgetwc(f)) != WEOF;)
        text += static_cast<wchar_t>(c);
    std::fclose(f);
    EXPECT_EQ(text, L"a\u554A\u554Ab\u554A");

    write("w,ccs=HZ-GB-2312", [](FILE* f) { std::fputws(L"a\u554A", f); });
    char bytes[16] = {};
    f = std::fopen(path.c_str(), "r");
    ASSERT_NE(f, nullptr);
    std::size_t n = std::fread(bytes, 1, sizeof bytes, f);
    std::fclose(f);
    std::remove(path.c_str());
    EXPECT_EQ(std::string_view(bytes, n), "a~{0!");
}

// Through glibc's own loaded modules, whose conversion functions the module
// calls in their guarded form: HZ to EUC-CN, to GB18030 and to UTF-16, and
// UTF-16 to HZ; and a stop inside the next step's work (a character
// ISO-8859-1 lacks) put back on the HZ unit that gave it.
TEST(Iconv, ChainsThroughOtherModules) {
    const std::string_view gb =
        "A\xB0\xA1 ~ \xD6\xD0\xCE\xC4"
        "B\n\xBA\xBA\xD7\xD6"sv;
    EXPECT_EQ(hztest::hex(hztest::convert("GB2312", "HZ-GB-2312", hz_text).out), hztest::hex(gb));
    EXPECT_EQ(hztest::hex(hztest::convert("GB18030", "HZ-GB-2312", hz_text).out), hztest::hex(gb));
    hztest::Converted utf16 = hztest::convert("UTF-16LE", "HZ-GB-2312", hz_text);
    ASSERT_EQ(utf16.error, 0);
    EXPECT_EQ(hztest::hex(hztest::convert("UTF-8", "UTF-16LE", utf16.out).out),
              hztest::hex(utf8_text));
    EXPECT_EQ(hztest::convert("HZ-GB-2312", "UTF-16LE", utf16.out).out,
              "A~{0!~} ~~ ~{VPND~}B\n~{::WV~}");
    for (std::size_t room = 1; room < 8; ++room) {
        hztest::Descriptor cd("GB2312", "HZ");
        EXPECT_EQ(hztest::hex(hztest::drive(cd.get(), hz_text, 3, room).out), hztest::hex(gb));
    }

    hztest::Converted latin = hztest::convert("ISO-8859-1", "HZ-GB-2312", "ab~{0!~}"sv);
    EXPECT_EQ(latin.error, EILSEQ);
    EXPECT_EQ(latin.consumed, 4u);
    EXPECT_EQ(latin.out, "ab");
}

// Every character of GB 2312 goes from GB2312 to HZ and back as it was, by
// the module's own step: the way through Unicode would lose A1A4 and A1AA,
// which glibc's EUC-CN step knows only as U+30FB and U+2015.
TEST(Iconv, EveryCharacterToGb2312AndBack) {
    std::string all;
    int characters = 0;
    for (int first = hz::gb2312::lead_min; first <= hz::gb2312::lead_max; ++first) {
        for (int second = hz::gb2312::trail_min; second <= hz::gb2312::trail_max; ++second) {
            if (hz::gb2312::decode(first, second) == 0) continue;
            all += static_cast<char>(first);
            all += static_cast<char>(second);
            all += characters++ % 40 == 39 ? "\n" : "";
        }
    }
    ASSERT_EQ(characters, hz::gb2312::characters);
    for (const char* name : {"GB2312", "EUC-CN", "CN-GB"}) {
        const hztest::Converted hz = hztest::convert("HZ-GB-2312", name, all);
        ASSERT_EQ(hz.error, 0) << name << " at " << hz.consumed;
        const hztest::Converted back = hztest::convert(name, "HZ-GB-2312", hz.out);
        ASSERT_EQ(back.error, 0) << name << " at " << back.consumed;
        EXPECT_EQ(hztest::hex(back.out), hztest::hex(all)) << name;
    }
}

// A conversion between two other charsets never goes through HZ, whose
// decoder may take an escape and write nothing when the room runs out: with
// the module loaded, GB2312 to GB2312 and UTF-8 to UTF-8 still convert
// under every output room.
TEST(Iconv, NoOtherConversionGoesThroughHz) {
    struct Way {
        const char* to;
        const char* from;
        std::string_view input;
    };
    for (const Way& way :
         {Way{"GB2312", "GB2312",
              "ab\xB0\xA1\xB0\xA1"
              "c~d"sv},
          Way{"GB2312//IGNORE", "GB2312",
              "ab\xB0\xA1\xB0\xA1"
              "c"sv},
          Way{"UTF-8", "UTF-8", "a\u554A\u20AC~{b"sv}, Way{"UTF-8", "GB2312", "a\xB0\xA1~}"sv}}) {
        const std::string expected = hztest::convert(way.to, way.from, way.input).out;
        for (std::size_t room = 1; room <= 12; ++room) {
            hztest::Descriptor cd(way.to, way.from);
            hztest::Converted got = hztest::drive(cd.get(), way.input, way.input.size(), room);
            ASSERT_EQ(got.error, 0) << way.from << " to " << way.to << ", room " << room;
            ASSERT_EQ(hztest::hex(got.out), hztest::hex(expected)) << way.from << ", room " << room;
        }
    }
    EXPECT_EQ(hztest::convert("UTF-8", "GB2312", "a\xB0\xA1"sv).out, "a\u554A");
}

// Random HZ-like bytes and random UTF-8, held to the filters.
TEST(Iconv, SameAsTheFilters) {
    std::mt19937 rng(16);
    const std::string_view hz_bytes = "~{}\n !0x)*aA\x80\xB0";
    for (int i = 0; i < 4000; ++i) {
        std::string input;
        for (int n = static_cast<int>(rng() % 24); n > 0; --n)
            input += rng() % 4 ? hz_bytes[rng() % hz_bytes.size()] : static_cast<char>(rng());
        if (rng() % 8 == 0) input.insert(rng() % (input.size() + 1), "~{~}");
        ASSERT_EQ(hzfuzz::decoding_mismatch(input), "") << hztest::hex(input);
        ASSERT_EQ(hzfuzz::decoding_mismatch(input, true), "") << hztest::hex(input);
        // As 8-bit GB: the same bytes with bit 7 set here and there.
        for (char& b : input)
            b = static_cast<char>(rng() % 2 ? b | 0x80 : b);
        ASSERT_EQ(hzfuzz::gb_encoding_mismatch(input), "") << hztest::hex(input);
    }
    const char32_t outside[] = {0x20AC, 0x1F600, 0xFEFF, 0xE9, 0x3000};
    for (int i = 0; i < 4000; ++i) {
        std::string input;
        for (int n = static_cast<int>(rng() % 16); n > 0; --n) {
            unsigned char bytes[4];
            char32_t c;
            switch (rng() % 6) {
                case 0:
                    c = outside[rng() % std::size(outside)];
                    break;
                case 1:
                case 2:
                    c = hz::gb2312::to_unicode[rng() % (hz::gb2312::rows * hz::gb2312::cells)];
                    if (c == 0) c = '~';
                    break;
                default:
                    c = static_cast<char32_t>(rng() % 0x80);
            }
            input.append(reinterpret_cast<char*>(bytes), hz::utf8::encode(c, bytes));
        }
        if (rng() % 8 == 0) input += static_cast<char>(0x80 + rng() % 0x80);  // not UTF-8
        ASSERT_EQ(hzfuzz::encoding_mismatch(input), "") << hztest::hex(input);
    }
}

// Strict decoding makes no ASCII byte that the input did not hold: each
// ASCII character comes out at most as often as it went in, a tilde at
// most once for each two.
TEST(Iconv, AsciiComesOutOnlyAsItWentIn) {
    std::mt19937 rng(7);
    const std::string_view hz_bytes = "~{}\n<s/.0!:)";
    for (int i = 0; i < 4000; ++i) {
        std::string input;
        for (int n = static_cast<int>(rng() % 40); n > 0; --n)
            input += rng() % 3 ? hz_bytes[rng() % hz_bytes.size()]
                               : static_cast<char>(0x20 + rng() % 0x5F);
        hztest::Converted got = hztest::convert("UTF-8", "HZ-GB-2312", input);
        if (got.error != 0) continue;
        for (int b = 0; b < 0x80; ++b) {
            auto count = [b](std::string_view s) { return std::count(s.begin(), s.end(), b); };
            const auto limit = b == '~' ? count(input) / 2 : count(input);
            ASSERT_LE(count(got.out), limit) << "byte " << b << " in " << hztest::hex(input);
        }
    }
}

}  // namespace
