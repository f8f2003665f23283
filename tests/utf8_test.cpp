#include <gtest/gtest.h>

#include <cerrno>
#include <random>
#include <string>

#include "hzformat/gb2312.hpp"
#include "hzformat/utf8.hpp"
#include "testing/support.hpp"
#include "tildepack/encode.hpp"
#include "tildeunpack/decode.hpp"
#include "utf8/to_gb.hpp"

namespace {

namespace utf8 = hz::utf8;

TEST(Utf8Next, EveryClassOfSequence) {
    struct Case {
        const char* name;
        std::string bytes;
        int length;  // as next() gives it
        char32_t c;
    } cases[] = {
        {"ASCII", "A", 1, U'A'},
        {"two bytes", "\xC2\xB7", 2, U'\u00B7'},
        {"three bytes", "\xE5\x95\x8A", 3, U'\u554A'},
        {"four bytes", "\xF0\x9F\x98\x80", 4, U'\U0001F600'},
        {"the last character", "\xF4\x8F\xBF\xBF", 4, U'\U0010FFFF'},
        {"stray continuation byte", "\x80", -1, 0},
        {"overlong two bytes", "\xC0\x80", -1, 0},
        {"overlong C1", "\xC1\xBF", -1, 0},
        {"overlong three bytes", "\xE0\x80\x80", -1, 0},
        {"overlong four bytes", "\xF0\x80\x80\x80", -1, 0},
        {"surrogate", "\xED\xA0\x80", -1, 0},
        {"past U+10FFFF", "\xF4\x90\x80\x80", -1, 0},
        {"no lead byte F5", "\xF5\x80\x80\x80", -1, 0},
        {"FF", "\xFF", -1, 0},
        {"cut after two of three",
         "\xE5\x95"
         "A",
         -2, 0},
        {"cut after one of four",
         "\xF0\x9F"
         "A",
         -2, 0},
        {"cut after three of four", "\xF0\x9F\x98 ", -3, 0},
    };
    for (const Case& c : cases) {
        const auto* p = reinterpret_cast<const unsigned char*>(c.bytes.data());
        char32_t got = 0;
        EXPECT_EQ(utf8::next(p, p + c.bytes.size(), got), c.length) << c.name;
        if (c.length > 0) {
            EXPECT_EQ(got, c.c) << c.name;
        }
        // The same bytes cut off after each one: a well-formed start waits
        // for more, a malformed one is known at once.
        for (std::size_t cut = 1; cut < c.bytes.size() && c.length > 0; ++cut)
            EXPECT_EQ(utf8::next(p, p + cut, got), 0) << c.name << " cut at " << cut;
    }
}

struct Converted {
    std::string gb;
    long long replaced;
    utf8::Position first;
};

Converted to_gb(std::string_view text, std::size_t chunk, hz::simd::Path path = {}) {
    hztest::MemorySource memory(text, chunk);
    utf8::ToGbSource source(memory, path);
    hz::Reader in(source);
    std::string gb;
    for (int c; (c = in.get()) != hz::end_of_input;)
        gb += static_cast<char>(c);
    EXPECT_FALSE(in.failed());
    return {gb, source.replaced(), source.first_replaced()};
}

const std::string square = "\xA1\xF5";

TEST(Utf8ToGb, CasesUnderEveryReadSize) {
    struct Case {
        const char* name;
        std::string text;
        std::string gb;
        long long replaced;
        utf8::Position first;
    } cases[] = {
        {"empty", "", "", 0, {}},
        {"ASCII", "plain ~ text\n", "plain ~ text\n", 0, {}},
        {"characters", "A\xE5\x95\x8A\xE3\x80\x80", "A\xB0\xA1\xA1\xA1", 0, {}},
        {"both forms of the middle dot and the dash",
         "\xC2\xB7\xE3\x83\xBB\xE2\x80\x94\xE2\x80\x95",
         "\xA1\xA4\xA1\xA4\xA1\xAA\xA1\xAA",
         0,
         {}},
        {"byte order mark skipped",
         "\xEF\xBB\xBF"
         "a",
         "a",
         0,
         {}},
        {"only a byte order mark", "\xEF\xBB\xBF", "", 0, {}},
        {"a second byte order mark is a character outside",
         "\xEF\xBB\xBF\xEF\xBB\xBF",
         square,
         1,
         {1, 1}},
        {"outside GB 2312", "ab\xF0\x9F\x98\x80", "ab" + square, 1, {1, 3}},
        {"a character of GBK, not GB 2312", "\xE2\x85\xB0", square, 1, {1, 1}},
        {"stray continuation bytes, each one", "\x80\xBF", square + square, 2, {1, 1}},
        {"overlong", "\xC0\xAF", square + square, 2, {1, 1}},
        {"surrogate", "\xED\xA0\x80", square + square + square, 3, {1, 1}},
        {"cut by another character", "\xE5\x95\xE5\x95\x8A", square + "\xB0\xA1", 1, {1, 1}},
        {"cut by the end of input", "a\n\xE5\x95", "a\n" + square, 1, {2, 1}},
        {"position in characters, on its line",
         "one\n\xE5\x95\x8A\xE5\x95\x8A"
         "b\xFF\n\xFF",
         "one\n\xB0\xA1\xB0\xA1"
         "b" +
             square + "\n" + square,
         2,
         {2, 4}},
    };
    for (const auto& c : cases) {
        hztest::for_every_read_size_and_path(
            [&](hz::simd::Path path, std::size_t chunk, const std::string& label) {
                Converted got = to_gb(c.text, chunk, path);
                EXPECT_EQ(hztest::hex(got.gb), hztest::hex(c.gb)) << c.name << ", " << label;
                EXPECT_EQ(got.replaced, c.replaced) << c.name << ", " << label;
                EXPECT_EQ(got.first.line, c.first.line) << c.name << ", " << label;
                EXPECT_EQ(got.first.column, c.first.column) << c.name << ", " << label;
            });
    }
}

TEST(Utf8ToGb, PositionAfterManyReadsAndLines) {
    std::string text;
    for (int line = 0; line < 5000; ++line)
        text += "\xE5\x95\x8A line of text\n";
    // A last line longer than a read, of characters that end in BF, the
    // last continuation byte.
    text += "12";
    for (int i = 0; i < 30000; ++i)
        text += "\xE4\xB8\xBF";
    text += "\xE5\x95\x8A\xC3\x9F";  // the sharp s is not in GB 2312
    hztest::for_every_kernel([&](hz::simd::Path path, const std::string& kernel) {
        for (std::size_t chunk : {std::size_t{5}, std::size_t{4093}, hz::buffer_size}) {
            Converted got = to_gb(text, chunk, path);
            EXPECT_EQ(got.replaced, 1) << kernel;
            EXPECT_EQ(got.first.line, 5001) << kernel;
            EXPECT_EQ(got.first.column, 30004) << kernel;
        }
    });
}

// Lines of every length up to two blocks and more, of ASCII and common
// characters, so that their LFs fall at every place of a block (the last
// byte's among them) and lines span blocks with none, then a replacement:
// each kernel places it where the per-byte routine does.
TEST(Utf8ToGb, PositionAfterLinesOfEveryLength) {
    for (std::size_t length = 0; length < 140; ++length) {
        std::string line;
        while (line.size() < length)
            line += line.size() % 5 == 4 && length - line.size() >= 3 ? "\xE5\x95\x8A" : "a";
        std::string text;
        for (int i = 0; i < 4; ++i)
            text += line + "\n";
        text += line + "\xFF";
        const Converted expected = to_gb(text, hz::buffer_size, hz::simd::Path::per_byte());
        hztest::for_every_kernel([&](hz::simd::Path path, const std::string& kernel) {
            for (std::size_t chunk : {std::size_t{67}, hz::buffer_size}) {
                const Converted got = to_gb(text, chunk, path);
                ASSERT_EQ(got.first, expected.first)
                    << "lines of " << length << ", " << kernel << ", reads of " << chunk;
                ASSERT_EQ(hztest::hex(got.gb), hztest::hex(expected.gb))
                    << length << ", " << kernel;
            }
        });
    }
}

// Long runs of common characters, each broken once, at every place of the
// eight decoded at once and of a block (the ends of the characters it owns
// among them) and from every alignment, the characters side by side or an
// ASCII byte after every one or every second (so that a block's characters
// come to the most one gather takes, and one more): each kernel, under
// reads that let whole runs be buffered, gives what the per-byte routine
// gives.
TEST(Utf8ToGb, RunsBrokenAtEveryPlace) {
    const std::string run_of[] = {
        "\xE5\x95\x8A",  // U+554A, B0A1
        "\xE4\xB8\x81",  // U+4E01, B6A1: U+4E02 after it is not in GB 2312
        "\xEF\xBC\x8C",  // U+FF0C, A3AC
        "\xE3\x80\x82",  // U+3002, A1A3
    };
    const std::string breakers[] = {
        "a",
        "\n",
        "\xC2\xB7",          // two bytes, in GB 2312
        "\xE4\xB8\x82",      // U+4E02, not in GB 2312
        "\xE2\x85\xB0",      // in GBK only
        "\xE0\x82\xB7",      // U+00B7 in too many bytes
        "\xE0\xA4\x80",      // lead E0, well-formed
        "\xED\xA0\x80",      // surrogate
        "\xED\x95\x9C",      // lead ED, well-formed
        "\xEF\xBF\xBF",      // U+FFFF, the table's last entry
        "\xEF\xBB\xBF",      // byte order mark inside the text
        "\xE5\x95",          // cut by the next character
        "\xE5\x41\x8A",      // second byte not a continuation
        "\xE5\x95\x41",      // third byte not a continuation
        "\x80",              // stray continuation
        "\xF0\x9F\x98\x80",  // four bytes
    };
    for (const std::string& character : run_of) {
        for (const std::string& breaker : breakers) {
            for (int spaced : {0, 1, 2}) {
                for (std::size_t ascii = 0; ascii < 4; ++ascii) {
                    for (int at = 0; at < 24; ++at) {
                        std::string text(ascii, 'x');
                        for (int i = 0; i < 24; ++i) {
                            text += i == at ? breaker : character;
                            if (spaced != 0 && i % spaced == 0) text += 'y';
                        }
                        const Converted expected =
                            to_gb(text, hz::buffer_size, hz::simd::Path::per_byte());
                        hztest::for_every_kernel(
                            [&](hz::simd::Path path, const std::string& kernel) {
                                for (std::size_t chunk : {std::size_t{29}, hz::buffer_size}) {
                                    const Converted got = to_gb(text, chunk, path);
                                    ASSERT_EQ(hztest::hex(got.gb), hztest::hex(expected.gb))
                                        << hztest::hex(text) << ", " << kernel << ", reads of "
                                        << chunk;
                                    ASSERT_EQ(got.replaced, expected.replaced) << hztest::hex(text);
                                    ASSERT_EQ(got.first, expected.first) << hztest::hex(text);
                                }
                            });
                    }
                }
            }
        }
    }
}

// Each kind of sequence the general path takes, at every byte offset of
// text that mixes ASCII and common characters (so at every place of a
// block, and around a block's end), and at the end of the input: each
// kernel, under every read size, gives what the per-byte routine gives.
TEST(Utf8ToGb, EverySequenceFromEveryOffset) {
    const std::string mixed =
        "ab\xE5\x95\x8A"
        "c\xEF\xBC\x8C\xE3\x80\x82"
        "d\n\xE4\xB8\x81\xE5\x95\x8A~ \xE5\x95\x8A";
    std::string background;
    while (background.size() < 200)
        background += mixed;
    const std::string pieces[] = {
        "\x80",              // stray continuation
        "\xE5",              // a lead alone
        "\xE5\x95",          // cut by the next character
        "\xC0\xAF",          // overlong, two bytes
        "\xE0\x82\xB7",      // overlong, three bytes
        "\xED\xA0\x80",      // surrogate
        "\xED\x95\x9C",      // lead ED, well-formed
        "\xF0\x9F\x98\x80",  // four bytes
        "\xE4\xB8\x82",      // U+4E02, not in GB 2312
        "\xE2\x85\xB0",      // in GBK only
        "\xC2\xB7",          // two bytes, in GB 2312
        "\xEF\xBB\xBF",      // byte order mark inside the text
        "\xEF\xBF\xBF",      // U+FFFF, the table's last entry
        "\xFF",
    };
    for (const std::string& piece : pieces) {
        for (std::size_t offset = 0; offset < 140; ++offset) {
            // The background up to the last character that ends by
            // `offset`, then ASCII to it.
            std::size_t cut = offset;
            while (cut > 0 && (background[cut] & 0xC0) == 0x80)
                --cut;
            std::string text = background.substr(0, cut) + std::string(offset - cut, 'x') + piece;
            for (const std::string& after : {background, std::string()}) {
                const std::string whole = text + after;
                const Converted expected =
                    to_gb(whole, hz::buffer_size, hz::simd::Path::per_byte());
                hztest::for_every_kernel([&](hz::simd::Path path, const std::string& kernel) {
                    for (std::size_t chunk :
                         {std::size_t{1}, std::size_t{7}, std::size_t{67}, hz::buffer_size}) {
                        const Converted got = to_gb(whole, chunk, path);
                        ASSERT_EQ(hztest::hex(got.gb), hztest::hex(expected.gb))
                            << hztest::hex(whole) << ", " << kernel << ", reads of " << chunk;
                        ASSERT_EQ(got.replaced, expected.replaced) << hztest::hex(whole);
                        ASSERT_EQ(got.first, expected.first) << hztest::hex(whole);
                    }
                });
            }
        }
    }
}

// Every character of three bytes that the blocks take (leads E1..EF but
// ED), side by side and with ASCII between, so that each one's code point
// is found among others in a block: each kernel gives what the per-byte
// routine gives.
TEST(Utf8ToGb, EveryCommonCharacter) {
    for (const char* between : {"", "a"}) {
        std::string text;
        for (char32_t c = 0x1000; c < 0x10000; ++c) {
            if (c >= 0xD000 && c < 0xE000) continue;
            text += static_cast<char>(0xE0 | c >> 12);
            text += static_cast<char>(0x80 | (c >> 6 & 0x3F));
            text += static_cast<char>(0x80 | (c & 0x3F));
            text += between;
        }
        const Converted expected = to_gb(text, hz::buffer_size, hz::simd::Path::per_byte());
        hztest::for_every_kernel([&](hz::simd::Path path, const std::string& kernel) {
            const Converted got = to_gb(text, hz::buffer_size, path);
            ASSERT_TRUE(got.gb == expected.gb) << kernel << ", between: " << between;
            ASSERT_EQ(got.replaced, expected.replaced) << kernel;
            ASSERT_EQ(got.first, expected.first) << kernel;
        });
    }
}

// Gives its text, then fails.
class FailingAfter final : public hz::Source {
  public:
    explicit FailingAfter(std::string text) : text_(std::move(text)) {}
    std::ptrdiff_t read(unsigned char* buf, std::size_t n) override {
        if (text_.empty()) {
            errno = EIO;
            return -1;
        }
        std::size_t take = std::min(n, text_.size());
        std::memcpy(buf, text_.data(), take);
        text_.erase(0, take);
        return static_cast<std::ptrdiff_t>(take);
    }

  private:
    std::string text_;
};

TEST(Utf8ToGb, ReadFailureComesAfterTheText) {
    FailingAfter failing("ab\xE5\x95\x8A");
    utf8::ToGbSource source(failing);
    hz::Reader in(source);
    std::string gb;
    for (int c; (c = in.get()) != hz::end_of_input;)
        gb += static_cast<char>(c);
    EXPECT_EQ(gb, "ab\xB0\xA1");
    EXPECT_EQ(in.error(), EIO);
}

std::string encode(std::string_view input, bool from_utf8, const tildepack::Settings& settings,
                   std::size_t chunk, long long* count = nullptr) {
    long long outside = 0, replaced = 0;
    auto convert = [&](hz::Reader& in, hz::Writer& out) {
        outside = tildepack::encode_hz(in, out, settings);
    };
    std::string hz = from_utf8
                         ? hztest::run_over_utf8(input, chunk, settings.path, convert, &replaced)
                         : hztest::run_over(input, chunk, convert);
    if (count != nullptr) *count = replaced + outside;
    return hz;
}

TEST(Utf8RoundTrip, EncodesAsTheGbFormAndDecodesBack) {
    std::mt19937 rng(2312);
    for (int round = 0; round < 200; ++round) {
        const std::string gb = hztest::random_text(rng, 1 + rng() % 4500);
        const std::string text = hztest::utf8_of(gb);
        tildepack::Settings settings{
            .fold = round % 2 == 1,
            .max_line_length = 7 + static_cast<int>(rng() % 100),
            .path = round % 4 < 3 ? hz::simd::Path() : hz::simd::Path::per_byte()};
        long long lost = -1;
        std::string hz = encode(text, true, settings, hztest::random_chunk(rng), &lost);
        ASSERT_EQ(lost, 0) << "round " << round;
        ASSERT_EQ(hz, encode(gb, false, settings, hz::buffer_size)) << "round " << round;

        tildeunpack::Settings decoding{
            .verbose = true,
            .utf8 = true,
            .path = round % 3 != 0 ? hz::simd::Path() : hz::simd::Path::per_byte()};
        long long errors = -1;
        std::string back =
            hztest::run_over(hz, hztest::random_chunk(rng), [&](hz::Reader& in, hz::Writer& out) {
                errors = tildeunpack::decode_hz(in, out, out, decoding).errors;
            });
        ASSERT_EQ(errors, 0) << "round " << round;
        ASSERT_TRUE(back == text) << "round " << round;
    }
}

TEST(Utf8RoundTrip, OlderFormsComeBackInTheirGb18030Form) {
    std::string hz = encode("\xE3\x83\xBB\xE2\x80\x95", true, {}, hz::buffer_size);
    std::string back = hztest::run_over(hz, hz::buffer_size, [&](hz::Reader& in, hz::Writer& out) {
        tildeunpack::decode_hz(in, out, out, {.verbose = true, .utf8 = true});
    });
    EXPECT_EQ(back, "\xC2\xB7\xE2\x80\x94");
}

}  // namespace
