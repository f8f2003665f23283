// Valid input cut at line ends converts part by part to exactly what the
// whole converts to, so that files can be split, converted apart (on many
// processors or machines) and joined.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "linepack/convert.hpp"
#include "testing/support.hpp"
#include "tildepack/encode.hpp"
#include "tildeunpack/decode.hpp"

namespace {

// The text cut after some of its LFs, chosen at random.
std::vector<std::string> cut_at_line_ends(const std::string& text, std::mt19937& rng) {
    // Starting with one empty part keeps back() valid. A cut after the final LF leaves an empty
    // last part, so "a\nb\n" can give "a\n", "b\n" and "", and converting empty input is tried as
    // well.
    std::vector<std::string> parts(1);
    for (char c : text) {
        parts.back() += c;
        if (c == '\n' && rng() % 3 == 0) parts.emplace_back();
    }
    return parts;
}

// Converts the whole once, then each part in a call of its own, and compares the joined results.
// Convert must therefore give the same output for a part whatever came before it.
template <class Convert>
void holds_for_parts(const std::string& whole, std::mt19937& rng, Convert convert,
                     const std::string& what) {
    std::string expected = convert(whole);
    std::string joined;
    for (const std::string& part : cut_at_line_ends(whole, rng))
        joined += convert(part);
    // A failed ASSERT returns only from this helper, so the caller's loops go on; the round in the
    // message tells the failures apart.
    ASSERT_EQ(hztest::hex(joined), hztest::hex(expected)) << what;
}

std::string encode(const std::string& text, const tildepack::Settings& settings) {
    return hztest::run_over(text, hz::buffer_size, [&](hz::Reader& in, hz::Writer& out) {
        tildepack::encode_hz(in, out, settings);
    });
}

std::string encode_utf8(const std::string& text, const tildepack::Settings& settings) {
    return hztest::run_over_utf8(
        text, hz::buffer_size, settings.path,
        [&](hz::Reader& in, hz::Writer& out) { tildepack::encode_hz(in, out, settings); });
}

// The parameter does not hide the namespace in hz::buffer_size, as a name before :: is looked up
// only among namespaces and types.
std::string decode(const std::string& hz, const tildeunpack::Settings& settings) {
    return hztest::run_over(hz, hz::buffer_size, [&](hz::Reader& in, hz::Writer& out) {
        // One writer serves as both outputs, so whatever goes to either lands in the compared
        // string in the order written. The counts must all be zero, for parts as well as for the
        // whole.
        EXPECT_EQ(tildeunpack::decode_hz(in, out, out, settings), tildeunpack::Counts{});
    });
}

TEST(SplitAtLineEnds, TildepackEverySetting) {
    // The fixed seed repeats the same texts and cuts on every run.
    std::mt19937 rng(77);
    const tildepack::Settings settings[] = {
        {},
        {.cr_to_lf = true},
        {.fold = true},
        {.fold = true, .max_line_length = 7},
        {.cr_to_lf = true, .fold = true, .max_line_length = 20}};
    for (int round = 0; round < 100; ++round) {
        std::string text = hztest::random_text(rng, 1 + rng() % 3000);
        for (const auto& s : settings) {
            holds_for_parts(
                text, rng, [&](const std::string& t) { return encode(t, s); },
                "round " + std::to_string(round));
            // The same text in UTF-8 under -u.
            std::string utf8 = decode(encode(text, {}), {.utf8 = true});
            // Cutting at LF bytes is sound in UTF-8 too, since no multibyte character contains
            // one.
            holds_for_parts(
                utf8, rng, [&](const std::string& t) { return encode_utf8(t, s); },
                "-u, round " + std::to_string(round));
        }
    }
}

TEST(SplitAtLineEnds, TildeunpackOnValidHzEverySetting) {
    std::mt19937 rng(78);
    const tildeunpack::Settings settings[] = {
        {},
        {.lf_to_cr = true},
        {.verbose = true},
        {.eight_bit = true},
        {.keep_breaks = true},
        {.utf8 = true},
        {.lf_to_cr = true, .keep_breaks = true, .utf8 = true}};
    for (int round = 0; round < 100; ++round) {
        std::string text = hztest::random_text(rng, 1 + rng() % 3000);
        // Even rounds fold and odd ones do not; the length limit ranges from 7 to 86.
        tildepack::Settings folding{.fold = round % 2 == 0,
                                    .max_line_length = 7 + static_cast<int>(rng() % 80)};
        // The input comes from the encoder because decode() expects zero counts, which arbitrary
        // bytes need not give. Cuts may fall after any LF in it, wherever that LF came from.
        std::string hz = encode(text, folding);
        for (const auto& s : settings)
            holds_for_parts(
                hz, rng, [&](const std::string& h) { return decode(h, s); },
                "round " + std::to_string(round));
    }
}

TEST(SplitAtLineEnds, Linepack) {
    std::mt19937 rng(79);
    // Pieces of one byte, such as "#" and "x", shift the two-byte ones after them to odd offsets.
    const std::string pieces[] = {"zW", "0!", "0$", "# ", " A",
                                  " ~", "#",  "x",  "\n", "plain ~ text"};
    for (int round = 0; round < 300; ++round) {
        std::string zw;
        // The limit n is drawn once, from 0 to 399; with 0 the input is a lone LF.
        for (int i = 0, n = static_cast<int>(rng() % 400); i < n; ++i)
            zw += pieces[rng() % std::size(pieces)];
        zw += '\n';
        holds_for_parts(
            zw, rng,
            [](const std::string& t) {
                return hztest::run_over(t, hz::buffer_size, [](hz::Reader& in, hz::Writer& out) {
                    linepack::convert_zw(in, out);
                });
            },
            "round " + std::to_string(round));
    }
}

}  // namespace
