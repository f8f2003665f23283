// The iconv module's steps, driven as hosts drive them: every output room
// from 1 byte, every input piece from 1 byte, the bytes a call leaves unread
// kept for the next; joined, the same as one call on the whole input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hzformat/gb2312.hpp"
#include "hzformat/utf8.hpp"
#include "hziconv/step.hpp"
#include "testing/support.hpp"

namespace {

using namespace std::string_view_literals;
using hziconv::Form;
using hziconv::Progress;
using hziconv::Result;
using hziconv::State;

using Step = Progress (*)(State&, const unsigned char*, const unsigned char*, unsigned char*,
                          unsigned char*, bool, Form);
using Skip = std::size_t (*)(State&, const unsigned char*, const unsigned char*, Form);

// decode_skip in the shape of a Skip: the decoder's input is HZ whatever its
// output.
std::size_t skip_hz(State& state, const unsigned char* src, const unsigned char* src_end, Form) {
    return hziconv::decode_skip(state, src, src_end);
}

struct Driven {
    std::string out;
    Result result = Result::done;  // done, or how it stopped
    std::size_t at = 0;            // input read before it stopped
    int skipped = 0;

    friend bool operator==(const Driven&, const Driven&) = default;
};

// Input `piece` bytes at a time, output `room` bytes a call, grown to a
// unit's worth for a call that cannot write its first unit otherwise.
// With `skip`, malformed units are passed over and counted.
Driven drive(Step step, Skip skip, std::string_view input, std::size_t piece, std::size_t room,
             Form form = Form::internal) {
    const auto* data = reinterpret_cast<const unsigned char*>(input.data());
    const std::size_t n = input.size();
    State state;
    Driven run;
    std::size_t available = std::min(piece, n);
    std::vector<unsigned char> buf(std::max<std::size_t>(room, 4));
    std::size_t size = room;
    for (;;) {
        const bool at_end = available == n;
        Progress p = step(state, data + run.at, data + available, buf.data(), buf.data() + size,
                          at_end, form);
        run.out.append(reinterpret_cast<const char*>(buf.data()), p.produced);
        run.at += p.consumed;
        if (p.result == Result::output_full) {
            const bool stuck = p.consumed == 0 && p.produced == 0;
            EXPECT_TRUE(!stuck || size < 4) << "no unit needs more than 4 bytes";
            size = stuck ? 4 : room;
            continue;
        }
        size = room;
        if (p.result == Result::malformed && skip != nullptr) {
            run.at += skip(state, data + run.at, data + available, form);
            ++run.skipped;
            continue;
        }
        if (p.result == Result::malformed || (at_end && p.result == Result::cut)) {
            run.result = p.result;
            return run;
        }
        if (at_end) return run;
        available = std::min(available + piece, n);
    }
}

// Every piece size and room from 1 against one call on the whole.
void every_way(Step step, Skip skip, std::string_view input, const Driven& expected,
               const std::string& name, Form form = Form::internal) {
    for (std::size_t piece = 1; piece <= input.size() + 1; ++piece) {
        for (std::size_t room = 1; room <= 2 * input.size() + 8; ++room) {
            Driven run = drive(step, skip, input, piece, room, form);
            ASSERT_EQ(run, expected) << name << ": pieces of " << piece << ", room " << room
                                     << "; got " << hztest::hex(run.out) << " at " << run.at;
        }
    }
}

std::string ucs4(std::u32string_view text) {
    std::string bytes(text.size() * 4, '\0');
    for (std::size_t i = 0; i < text.size(); ++i) {
        const std::uint32_t unit = text[i];
        std::memcpy(bytes.data() + 4 * i, &unit, 4);
    }
    return bytes;
}

std::string to_utf8(std::u32string_view text) {
    std::string bytes;
    for (char32_t c : text) {
        unsigned char form[4];
        bytes.append(reinterpret_cast<char*>(form), hz::utf8::encode(c, form));
    }
    return bytes;
}

// 8-bit GB 2312 of text whose characters are all in it.
std::string gb(std::u32string_view text) {
    std::string bytes;
    for (char32_t c : text) {
        if (c < 0x80) {
            bytes += static_cast<char>(c);
            continue;
        }
        const std::uint16_t pair = hz::gb2312::from_unicode()[c];
        EXPECT_NE(pair, 0) << "test text is GB 2312";
        bytes += static_cast<char>(pair >> 8);
        bytes += static_cast<char>(pair & 0xFF);
    }
    return bytes;
}

std::u32string from_utf8(std::string_view text) {
    std::u32string out;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        char32_t c;
        int length = hz::utf8::next(p, end, c);
        EXPECT_GT(length, 0) << "test text is UTF-8";
        if (length <= 0) break;
        out += c;
        p += length;
    }
    return out;
}

struct Case {
    const char* name;
    std::string_view hz;       // HZ bytes
    std::string_view text;     // UTF-8 of what it stands for
    Result result;             // done or where it stops
    std::size_t at;            // for a stop: the start of the unit
    std::string_view ignored;  // UTF-8 of the text when malformed units are skipped
    int skipped;
};

using R = Result;

const Case decode_cases[] = {
    // the plain paths
    {"empty", ""sv, ""sv, R::done, 0, ""sv, 0},
    {"ASCII with controls",
     "a\0\r\x7F"
     "b"sv,
     "a\0\r\x7F"
     "b"sv,
     R::done, 0, ""sv, 0},
    {"tilde", "~~"sv, "~"sv, R::done, 0, ""sv, 0},
    {"a run", "a~{0!0$~}b"sv, "a\u554A\u6328b"sv, R::done, 0, ""sv, 0},
    {"continuation dropped", "a~\nb"sv, "ab"sv, R::done, 0, ""sv, 0},
    {"run left open at the end", "~{0!"sv, "\u554A"sv, R::done, 0, ""sv, 0},
    {"GB 18030 forms", "~{!!!$!*~}"sv, "\u3000\u00B7\u2014"sv, R::done, 0, ""sv, 0},
    {"open at the end", "a~{"sv, "a"sv, R::done, 0, ""sv, 0},
    // malformed units
    {"8-bit byte",
     "a\x80"
     "b"sv,
     "a"sv, R::malformed, 1, "ab"sv, 1},
    {"bad escape", "a~xb"sv, "a"sv, R::malformed, 1, "ab"sv, 1},
    {"close in ASCII mode", "~}a"sv, ""sv, R::malformed, 0, "a"sv, 1},
    {"escape of an 8-bit byte",
     "~\xB0"
     "a"sv,
     ""sv, R::malformed, 0, "a"sv, 1},
    {"unused row", "~{0!x!0!~}"sv, "\u554A"sv, R::malformed, 4, "\u554A\u554A"sv, 1},
    {"row without characters", "~{*!0!"sv, ""sv, R::malformed, 2, "\u554A"sv, 1},
    {"cell without a character", "~{)!0!"sv, ""sv, R::malformed, 2, "\u554A"sv, 1},
    {"space pair", "~{ !0!"sv, ""sv, R::malformed, 2, "\u554A"sv, 1},
    {"tilde pair in GB mode", "~{~x0!~}"sv, ""sv, R::malformed, 2, "\u554A"sv, 1},
    {"open in GB mode", "~{~{0!"sv, ""sv, R::malformed, 2, "\u554A"sv, 1},
    {"LF in GB mode", "~{0!\nab"sv, "\u554A"sv, R::malformed, 4, "\u554A\nab"sv, 1},
    {"half a pair before LF", "~{0\nab"sv, ""sv, R::malformed, 2, "\nab"sv, 1},
    // the missing "~}", then each 8-bit byte
    // an empty run, which would join the text on either side of it
    {"empty runs", "~{~}~{~}"sv, ""sv, R::malformed, 0, ""sv, 2},
    {"empty run inside a word", "<scr~{~}ipt>"sv, "<scr"sv, R::malformed, 4, "<script>"sv, 1},
    {"empty run after a run", "~{0!~}~{~}a"sv, "\u554A"sv, R::malformed, 6, "\u554Aa"sv, 1},
    {"8-bit pair in GB mode",
     "~{\xB0\xA1"
     "a"sv,
     ""sv, R::malformed, 2, "a"sv, 3},
    // cut by the end of the input
    {"lone tilde", "ab~"sv, "ab"sv, R::cut, 2, "ab"sv, 0},
    {"half a pair", "~{0!0"sv, "\u554A"sv, R::cut, 4, "\u554A"sv, 0},
    {"open, then a lone tilde", "a~{~"sv, "a"sv, R::cut, 3, "a"sv, 0},
};

// An empty run is malformed at its "~{", except where a piece ended inside
// the "~}" after it or just before: the "~{" was taken, and the "~}" is
// malformed.
bool empty_run_cut_after_its_open(std::string_view hz, std::size_t piece, std::size_t at) {
    return hz.substr(at, 4) == "~{~}" && ((at + 2) % piece == 0 || (at + 3) % piece == 0);
}

const Case encode_cases[] = {
    {"empty", ""sv, ""sv, R::done, 0, ""sv, 0},
    {"ASCII", "a\0\r\n"sv, "a\0\r\n"sv, R::done, 0, ""sv, 0},
    {"tilde doubled", "~~a~~"sv, "~a~"sv, R::done, 0, ""sv, 0},
    {"run closed at the end", "~{0!0$~}"sv, "\u554A\u6328"sv, R::done, 0, ""sv, 0},
    {"run closed before ASCII", "~{0!~}\n~{0!~}"sv, "\u554A\n\u554A"sv, R::done, 0, ""sv, 0},
    {"older forms of A1A4 and A1AA", "~{!$!$!*!*~}"sv, "\u00B7\u30FB\u2014\u2015"sv, R::done, 0,
     ""sv, 0},
    {"outside GB 2312", "a"sv, "a\u20AC"sv, R::malformed, 4, "a"sv, 1},
    {"outside the BMP", "~{0!"sv, "\u554A\U0001F600"sv, R::malformed, 4, "~{0!~}"sv, 1},
};

// 8-bit GB 2312 to HZ where it differs from INTERNAL: here `text` is the
// GB bytes themselves, `hz` what they give.
const Case encode_gb_cases[] = {
    {"byte that begins no pair", "a"sv,
     "a\x80"
     "b"sv,
     R::malformed, 1, "ab"sv, 1},
    {"lead byte before ASCII", "a"sv,
     "a\xB0"
     "b"sv,
     R::malformed, 1, "ab"sv, 1},
    {"pair of a row without characters", ""sv, "\xAA\xA1~"sv, R::malformed, 0, "~~"sv, 1},
    {"pair of an unused row", ""sv,
     "\xF8\xA1"
     "a"sv,
     R::malformed, 0, "a"sv, 1},
    {"pair of an unused row before a pair", ""sv, "\xFE\xA1\xB0\xA1"sv, R::malformed, 0, "~{0!~}"sv,
     1},
    {"lead byte cut", "~{0!"sv, "\xB0\xA1\xB0"sv, R::cut, 2, ""sv, 0},
};

// UTF-8 to HZ where it differs from INTERNAL: malformed sequences, each
// skipped as the longest start that is well-formed.
const Case encode_utf8_cases[] = {
    {"stray continuation byte", "a"sv,
     "a\x80"
     "b"sv,
     R::malformed, 1, "ab"sv, 1},
    {"character cut by a byte", ""sv,
     "\xE5\x95"
     "a"sv,
     R::malformed, 0, "a"sv, 1},
    {"character cut by the end", "~{0!"sv, "\xE5\x95\x8A\xE5\x95"sv, R::cut, 3, ""sv, 0},
};

// Each step with its bulk step and without.
const Step decoders[] = {hziconv::decode_step, hziconv::decode_step_per_byte};
const Step encoders[] = {hziconv::encode_step, hziconv::encode_step_per_byte};

// `text`, UTF-8, in the form.
std::string in_form(Form form, std::string_view text) {
    switch (form) {
        case Form::gb:
            return gb(from_utf8(text));
        case Form::utf8:
            return std::string(text);
        case Form::internal:
            break;
    }
    return ucs4(from_utf8(text));
}

const Form forms[] = {Form::internal, Form::gb, Form::utf8};

// Every case into each form.
TEST(IconvStep, DecodesEveryWay) {
    for (Step step : decoders) {
        for (const Case& c : decode_cases) {
            for (Form form : forms) {
                auto out = [&](std::string_view text) { return in_form(form, text); };
                Driven strict{out(c.text), c.result, c.result == R::done ? c.hz.size() : c.at};
                std::string_view ignored = c.result == R::done ? c.text : c.ignored;
                Driven skipping{out(ignored), R::done, c.hz.size(), c.skipped};
                for (std::size_t piece = 1; piece <= c.hz.size() + 1; ++piece) {
                    for (std::size_t room = 1; room <= 2 * c.hz.size() + 8; ++room) {
                        Driven run = drive(step, nullptr, c.hz, piece, room, form);
                        Driven expected = strict;
                        if (c.result == R::malformed &&
                            empty_run_cut_after_its_open(c.hz, piece, c.at))
                            expected.at += 2;
                        ASSERT_EQ(run, expected)
                            << c.name << ": pieces of " << piece << ", room " << room << "; got "
                            << hztest::hex(run.out) << " at " << run.at;
                    }
                }
                if (c.result == R::cut) continue;
                every_way(step, skip_hz, c.hz, skipping, c.name, form);
            }
        }
    }
}

TEST(IconvStep, EncodesEveryWay) {
    for (Step step : encoders) {
        for (const Case& c : encode_cases) {
            for (Form form : forms) {
                if (form == Form::gb && c.result != R::done) continue;  // none outside GB 2312
                const std::string input = in_form(form, c.text);
                // `at` counts INTERNAL's units.
                const std::size_t at =
                    in_form(form, to_utf8(from_utf8(c.text).substr(0, c.at / 4))).size();
                Driven strict{std::string(c.hz), c.result, c.result == R::done ? input.size() : at};
                every_way(step, nullptr, input, strict, c.name, form);
                if (c.result == R::done) continue;
                Driven skipping{std::string(c.ignored), R::done, input.size(), c.skipped};
                every_way(step, hziconv::encode_skip, input, skipping, c.name, form);
            }
        }
        for (const auto& [form, cases] :
             {std::pair{Form::gb, std::span<const Case>{encode_gb_cases}},
              std::pair{Form::utf8, std::span<const Case>{encode_utf8_cases}}}) {
            for (const Case& c : cases) {
                Driven strict{std::string(c.hz), c.result, c.at};
                every_way(step, nullptr, c.text, strict, c.name, form);
                if (c.result == R::cut) continue;
                Driven skipping{std::string(c.ignored), R::done, c.text.size(), c.skipped};
                every_way(step, hziconv::encode_skip, c.text, skipping, c.name, form);
            }
        }
    }
}

// The bulk steps against the rules byte by byte, on random text with long
// ASCII runs, under random pieces and room, strict and skipping.
TEST(IconvStep, BulkStepsAgreeWithTheByteRoutine) {
    std::mt19937 rng(16);
    const std::string_view hz_bytes = "~{}\n0!x ";
    const char32_t characters[] = {'a', '~', '\n', 0x80, 0x554A, 0x3000, 0x20AC, 0x1F600};
    for (int i = 0; i < 3000; ++i) {
        std::string hz_input;
        std::u32string text;
        for (int n = static_cast<int>(rng() % 60); n > 0; --n) {
            const bool plain = rng() % 4 != 0;
            hz_input += plain       ? static_cast<char>('A' + rng() % 26)
                        : rng() % 5 ? hz_bytes[rng() % hz_bytes.size()]
                                    : static_cast<char>(rng());
            text += plain ? static_cast<char32_t>('A' + rng() % 26)
                          : characters[rng() % std::size(characters)];
        }
        const std::string ucs4_input = ucs4(text);
        std::string utf8_input = to_utf8(text);
        if (rng() % 4 == 0) utf8_input.insert(rng() % (utf8_input.size() + 1), 1, '\xE5');
        std::string hz_8bit = hz_input;
        for (char& b : hz_8bit)
            b = static_cast<char>(rng() % 3 ? b | 0x80 : b);
        const std::size_t piece = 1 + rng() % 40, room = 1 + rng() % 80;
        for (Form form : forms) {
            for (Skip skip : {Skip{nullptr}, Skip{skip_hz}})
                ASSERT_EQ(drive(hziconv::decode_step, skip, hz_input, piece, room, form),
                          drive(hziconv::decode_step_per_byte, skip, hz_input, piece, room, form))
                    << hztest::hex(hz_input);
            // As 8-bit GB, the HZ bytes with bit 7 set here and there; as
            // UTF-8, the text with a stray byte here and there.
            const std::string input = form == Form::gb     ? hz_8bit
                                      : form == Form::utf8 ? utf8_input
                                                           : ucs4_input;
            for (Skip skip : {Skip{nullptr}, Skip{hziconv::encode_skip}})
                ASSERT_EQ(drive(hziconv::encode_step, skip, input, piece, room, form),
                          drive(hziconv::encode_step_per_byte, skip, input, piece, room, form))
                    << hztest::hex(input);
        }
    }
}

// The decoder's bulk step takes whole windows and runs only where a window
// and the bytes it reads after it lie in the input and the room: long text
// of long runs, each way it can stop, under pieces and rooms around and
// past a window.
TEST(IconvStep, LongRunsAgreeWithTheByteRoutine) {
    std::mt19937 rng(27);
    const std::string_view stops[] = {"~{~}"sv, "~~"sv, "~\n"sv, "~x"sv, "\x80"sv, "\n"sv, "~"sv};
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    for (int i = 0; i < 400; ++i) {
        std::string hz_input;
        while (hz_input.size() < 1500) {
            for (std::size_t n = pick(150); n > 0; --n)
                hz_input += static_cast<char>('A' + pick(26));
            if (pick(3) != 0) {
                hz_input += "~{";
                // Pairs of characters, rarely one of a cell without one (row
                // 10), a byte that begins no pair or half a pair.
                for (std::size_t n = pick(120); n > 0; --n) {
                    hz_input += static_cast<char>(pick(40) == 0 ? 0x2A : 0x30 + pick(0x20));
                    hz_input += static_cast<char>(0x21 + pick(0x5E));
                }
                if (pick(8) == 0) hz_input += pick(2) ? "\n"sv : "\xB0"sv;
                hz_input += "~}";
            }
            if (pick(4) == 0) hz_input += stops[pick(std::size(stops))];
        }
        hz_input.resize(pick(hz_input.size() + 1));
        const std::size_t sizes[] = {1 + pick(7), 60 + pick(140), 4096, hz_input.size() + 1};
        const std::size_t piece = sizes[pick(4)], room = sizes[pick(4)];
        for (Form form : forms)
            for (Skip skip : {Skip{nullptr}, Skip{skip_hz}})
                ASSERT_EQ(drive(hziconv::decode_step, skip, hz_input, piece, room, form),
                          drive(hziconv::decode_step_per_byte, skip, hz_input, piece, room, form))
                    << "pieces of " << piece << ", room " << room << ": " << hztest::hex(hz_input);
    }
}

TEST(IconvStep, EncoderCutInsideAUnit) {
    const std::string input = ucs4(U"a").substr(0, 3);
    every_way(hziconv::encode_step, nullptr, input, {"", R::cut, 0}, "three bytes of a unit");
}

// The reset: "~}" needs room of its own, and the state stays in GB mode
// until it is written.
TEST(IconvStep, ResetClosesTheRun) {
    State state{hz::Mode::gb};
    unsigned char out[2];
    Progress p = hziconv::encode_step(state, nullptr, nullptr, out, out + 1, true);
    EXPECT_EQ(p.result, R::output_full);
    EXPECT_EQ(state.mode, hz::Mode::gb);
    p = hziconv::encode_step(state, nullptr, nullptr, out, out + 2, true);
    EXPECT_EQ(p.result, R::done);
    EXPECT_EQ(std::string_view(reinterpret_cast<char*>(out), p.produced), "~}");
    EXPECT_EQ(state.mode, hz::Mode::ascii);
}

// What HZ cannot hide: no pair stands for an ASCII character, so every
// ASCII character of decoded text was an ASCII byte of the input.
TEST(IconvStep, NoPairDecodesToAscii) {
    int characters = 0;
    for (int c = 0x20; c <= 0x7E; ++c) {
        for (int c2 = 0x20; c2 <= 0x7E; ++c2) {
            const unsigned char in[] = {static_cast<unsigned char>(c),
                                        static_cast<unsigned char>(c2)};
            unsigned char out[4];
            State state{hz::Mode::gb};
            Progress p = hziconv::decode_step(state, in, in + 2, out, out + 4, false);
            if (p.produced == 0) continue;
            std::uint32_t unit;
            std::memcpy(&unit, out, 4);
            ++characters;
            EXPECT_GE(unit, 0x80u)
                << "pair " << hztest::hex({reinterpret_cast<const char*>(in), 2});
        }
    }
    EXPECT_EQ(characters, 7445);
}

}  // namespace
