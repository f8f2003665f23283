// The verdicts of hzcheck's routine on small inputs, and its count of errors
// held to the decoder's.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "hzcheck/detect.hpp"
#include "testing/support.hpp"
#include "tildeunpack/decode.hpp"

namespace {

// Builds a new source and reader for each call, so no position carries over from one verdict to
// the next. The chunk is the size of the reads, which must not change the verdict.
hzcheck::Verdict detect(std::string_view input, std::size_t chunk = hz::buffer_size,
                        hzcheck::Settings settings = {}) {
    hztest::MemorySource source(input, chunk);
    hz::Reader in(source);
    return hzcheck::detect(in, settings);
}

struct Case {
    const char* name;
    std::string input;
    // The whole line is compared, so the kind, the counts and the singular or plural wording are
    // all checked at once.
    std::string line;  // describe() of the verdict
};

// In the lost "~}" case the bytes after ND pair up as " a", "nd", " s", "om", "e ", "te", "xt".
// Three of these are characters, which with the first six makes nine; the other four pairs and the
// line end inside the run make five errors.
TEST(HzcheckDetect, Verdicts) {
    // In "a byte lost" the pairs are N5, DP, BJ and "i~", which is 0xE9FE and a real character.
    // The run's closing tilde is thus used up, and the "}" left over gives the single error. The
    // bytes C4 A1 are valid twice: U+0121 in UTF-8 and U+6479 in GB 2312.
    const Case cases[] = {
        // ASCII that holds the escapes
        {"JSON", R"({"a":"~{,","b":"~},"})",
         R"(not HZ (ASCII; 1 "~{" opens no run of Chinese text))"},
        {"Perl", "s~{foo}~{bar}~g; ~}\n", R"(not HZ (ASCII; 1 "~{" opens no run of Chinese text))"},
        {"prose", "Press ~{ to begin, ~} to end\n",
         R"(not HZ (ASCII; 1 "~{" opens no run of Chinese text))"},
        {"Lisp format", "(format t \"~{~a~^, ~}\" list)\n(format t \"~{R~d~^,~}}\" l)\n",
         R"(not HZ (ASCII; 2 "~{" open no run of Chinese text))"},
        {"TeX ties", "see~{\\em Chapter}~2 and~{\\bf J}.~Smith\n",
         R"(not HZ (ASCII; 2 "~{" open no run of Chinese text))"},
        {"no escape", "plain text, ~~ and ~} alone\n", R"(not HZ (ASCII; no "~{"))"},
        {"empty", "", R"(not HZ (ASCII; no "~{"))"},
        // HZ
        {"a subject of 4 characters", "Re: ~{NR5DPBJi~}\n", "HZ, 4 characters in 1 run"},
        {"a subject of 2", "Subject: ~{VPND~}\n", "HZ, 2 characters in 1 run"},
        {"a line", "~{UbJGR;6NVPND~}, tildes ~~ stay\n", "HZ, 6 characters in 1 run"},
        {"two runs", "~{VPND~} and ~{::WV~}\n", "HZ, 4 characters in 2 runs"},
        {"left open at the end", "~{VPNDPEO\"", "HZ, 4 characters in 1 run"},
        // HZ with errors, still HZ
        {"a broken pair", "~{UbJGR;6NVPND~} ~{NR5DP~}\n", "HZ, 9 characters in 2 runs, 1 error"},
        {"a lost \"~}\"", "~{UbJGR;6NVPND and some text\n", "HZ, 9 characters in 1 run, 5 errors"},
        {"a bad escape beside", "~{NR5DPBJi~} ~x\n", "HZ, 4 characters in 1 run, 1 error"},
        // a byte lost early in a run: the rest reads one byte on
        {"a byte lost", "~{N5DPBJi~}\n", "HZ, 4 characters in 1 run, 1 error"},
        {"a byte lost in a subject", "Re: ~{NRDPBJi~}\n", "HZ, 4 characters in 1 run, 1 error"},
        {"a byte lost before a second byte \"~\"", "~{N5D:~PBJi~}\n",
         "HZ, 2 characters in 1 run, 2 errors"},
        {"a lost \"~}\" and the next \"~{\" read as a pair", "~{V man ~{NR5DPBJi~}\n",
         "HZ, 1 character in 1 run, 4 errors"},
        // 8-bit
        {"UTF-8", "\xE4\xB8\xAD\xE6\x96\x87 ~{NR5D~}\n", "not HZ (8-bit; valid UTF-8)"},
        {"GB 2312", "\xD6\xD0\xCE\xC4\n", "not HZ (8-bit; valid GB 2312)"},
        {"both", "\xC4\xA1\n", "not HZ (8-bit; valid UTF-8 and GB 2312)"},
        {"neither", "~{NR~}\xFF\n", "not HZ (8-bit; neither UTF-8 nor GB 2312)"},
        {"a cut UTF-8 character", "\xE4\xB8\xAD\xE6", "not HZ (8-bit; neither UTF-8 nor GB 2312)"},
        {"a pair without a character", "\xA2\xA1", "not HZ (8-bit; neither UTF-8 nor GB 2312)"},
    };
    for (const Case& c : cases) {
        // Small reads split escapes and pairs between two reads, so a state lost at a buffer's end
        // would change the line.
        for (std::size_t chunk : hztest::chunk_sizes)
            EXPECT_EQ(hzcheck::describe(detect(c.input, chunk)), c.line)
                << c.name << ", reads of " << chunk;
    }
}

TEST(HzcheckDetect, VerdictOnlyStopsAtTheFirstHighByte) {
    const std::string input = "~{NR5D~}\xD6\xD0 and more";
    hztest::MemorySource source(input, 1);
    hz::Reader in(source);
    const hzcheck::Verdict v = hzcheck::detect(in, {.verdict_only = true});
    EXPECT_EQ(v.kind, hzcheck::Kind::eight_bit);
    // The byte 0xD6 settled the verdict and was consumed; the next one is still unread. A full
    // scan would have gone on to the end of the input.
    EXPECT_EQ(in.get(), 0xD0);
}

// The errors are those tildeunpack -v counts, on text dense in escapes and
// pairs, valid or not.
TEST(HzcheckDetect, ErrorsAreTheDecodersOnRandomInput) {
    const char* const items[] = {"~{", "~}", "~", "~~", "~\n",  "\n", " ",  "0!",
                                 "NR", "x",  "{", "}",  "\x01", "z!", "!~", "~x"};
    // The seed is fixed and the values are cut down with %, not with a distribution, whose results
    // differ between libraries. A failing round therefore comes back on every run.
    std::mt19937 rng(24);
    for (int round = 0; round < 2000; ++round) {
        std::string input;
        // Single bytes such as "x" and "{" shift the pairing of what follows, and "!~" puts a
        // tilde in second place, where it must not start an escape. With n at 0 the input is
        // empty.
        for (int i = 0, n = static_cast<int>(rng() % 24); i < n; ++i)
            input += items[rng() % std::size(items)];
        hztest::MemorySource source(input);
        hz::Reader in(source);
        hztest::StringSink sink;
        hz::Writer out(sink);
        // The decoded text is dropped, as only the count matters here. detect() then reads the
        // same input from the start through its own reader.
        const auto counts = tildeunpack::decode_hz(in, out, out, {});
        EXPECT_EQ(detect(input, 1 + rng() % 8).errors, counts.errors) << hztest::hex(input);
    }
}

}  // namespace
