/*
 * Converts pieces of mail between their encoded and plain forms, mostly through free functions
 * that keep no state between calls. The base64 pair serves B encoded words too, and the hex helper
 * serves both quoted-printable and Q words. Reading a header goes from encoded_word_at to
 * decode_encoded_word; for writing, utf8_encoded_words puts spaces between its words, where
 * fold_field can break a line. HzText alone holds state: decoding and detection point one shared
 * source at the new text and restart one shared reader, so an object handles one text at a time.
 */
#include "hzmail/text.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "tildeunpack/decode.hpp"

namespace hzmail {

namespace {

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr std::string_view base64_alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr int not_base64 = -1;
// Indexed by the byte as unsigned char, so bytes from 0x80 up stay inside the 256 entries. White
// space and "=" also map to not_base64, and the decoder tells them apart only then.
const auto base64_value = [] {
    std::array<int, 256> table;
    table.fill(not_base64);
    for (std::size_t i = 0; i < base64_alphabet.size(); ++i)
        table[static_cast<unsigned char>(base64_alphabet[i])] = static_cast<int>(i);
    return table;
}();

// Takes both cases; -1 for any other byte, which callers test before they shift the value.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

constexpr std::string_view hex_digits = "0123456789ABCDEF";

bool is_white(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The longest start of s, at most n bytes, that ends at a character's end.
std::size_t whole_characters(std::string_view s, std::size_t n) {
    // Past this line s[n] exists: it is the first byte after the cut. While that is a continuation
    // byte (10xxxxxx) the cut splits a character and moves back, down to 0 if no character starts
    // on the way.
    if (n >= s.size()) return s.size();
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80)
        --n;
    return n;
}

}  // namespace

// Compares with dashes and underscores removed and one leading "x" dropped: "X-HZ" becomes "xhz",
// then "hz". The "x" goes after the dashes, so "x-hz" and "xhz" end alike.
bool is_hz_label(std::string_view label) {
    std::string name;
    for (char c : label)
        if (c != '-' && c != '_') name += lower(c);
    if (name.starts_with("x")) name.erase(0, 1);
    return name == "hz" || name == "hzgb" || name == "hzgb2312";
}

// Appends to out. On false, out keeps its enlarged size and whatever was decoded, so a caller that
// goes on using it must cut it back to its old length.
bool decode_base64(std::string_view in, std::string& out) {
    const std::size_t base = out.size();
    // Room for the most that can be written, three bytes for each four of input and a tail of up
    // to two, so the loop stores through dst without checks; the last resize trims the rest.
    out.resize(base + in.size() / 4 * 3 + 3);
    char* dst = out.data() + base;
    std::uint32_t bits = 0;
    int count = 0, padding = 0;
    for (char c : in) {
        const int v = base64_value[static_cast<unsigned char>(c)];
        if (v == not_base64) {
            if (is_white(c)) continue;
            if (c != '=') return false;
            ++padding;
            continue;
        }
        // Once a "=" was seen only white space and more "=" may follow.
        if (padding > 0) return false;
        bits = bits << 6 | static_cast<std::uint32_t>(v);
        if (++count == 4) {
            *dst++ = static_cast<char>(bits >> 16);
            *dst++ = static_cast<char>(bits >> 8 & 0xFF);
            *dst++ = static_cast<char>(bits & 0xFF);
            bits = 0;
            count = 0;
        }
    }
    // One character left over holds 6 bits, too few for a byte. Padding may be missing altogether,
    // but where present it must fill the group of four: "TQ" and "TQ==" decode, "TQ=" does not.
    if (count == 1 || padding > 2 || (padding > 0 && count + padding != 4)) return false;
    // Two characters hold 12 bits and three hold 18; the lowest 4 or 2 are filler and are shifted
    // out.
    if (count == 2) *dst++ = static_cast<char>(bits >> 4);
    if (count == 3) {
        *dst++ = static_cast<char>(bits >> 10);
        *dst++ = static_cast<char>(bits >> 2 & 0xFF);
    }
    out.resize(static_cast<std::size_t>(dst - out.data()));
    return true;
}

// Writes one unbroken line; breaking it up is left to the caller. "M" (0x4D) gives the values 19
// and 16, hence "TQ==".
std::string encode_base64(std::string_view in) {
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    std::size_t i = 0;
    const auto at = [&](std::size_t k) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(in[k]));
    };
    for (; i + 3 <= in.size(); i += 3) {
        const std::uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
        for (int shift = 18; shift >= 0; shift -= 6)
            out += base64_alphabet[v >> shift & 0x3F];
    }
    if (i + 1 == in.size()) {
        const std::uint32_t v = at(i) << 16;
        out += base64_alphabet[v >> 18 & 0x3F];
        out += base64_alphabet[v >> 12 & 0x3F];
        out += "==";
    } else if (i + 2 == in.size()) {
        const std::uint32_t v = at(i) << 16 | at(i + 1) << 8;
        out += base64_alphabet[v >> 18 & 0x3F];
        out += base64_alphabet[v >> 12 & 0x3F];
        out += base64_alphabet[v >> 6 & 0x3F];
        out += '=';
    }
    return out;
}

std::string decode_quoted_printable(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    while (i < in.size()) {
        const std::size_t eq = in.find('=', i);
        if (eq == std::string_view::npos) {
            out.append(in.substr(i));
            break;
        }
        out.append(in.substr(i, eq - i));
        // A soft break: "=", perhaps white space a gateway added, the line end.
        std::size_t j = eq + 1;
        while (j < in.size() && (in[j] == ' ' || in[j] == '\t'))
            ++j;
        if (j < in.size() && in[j] == '\n') {
            i = j + 1;
        } else if (j + 1 < in.size() && in[j] == '\r' && in[j + 1] == '\n') {
            // The scan over white space counts only if it reaches a line end or the end of the
            // input; otherwise j is dropped and that white space stays in the text.
            i = j + 2;
        } else if (j == in.size()) {
            break;
        } else if (eq + 2 < in.size() && hex_value(in[eq + 1]) >= 0 && hex_value(in[eq + 2]) >= 0) {
            out += static_cast<char>(hex_value(in[eq + 1]) << 4 | hex_value(in[eq + 2]));
            i = eq + 3;
        } else {
            out += '=';
            i = eq + 1;
        }
    }
    return out;
}

std::string encode_quoted_printable(std::string_view in) {
    constexpr std::size_t max_line = 76;
    std::string out;
    std::size_t column = 0;
    // Adds a piece that must not be split. The break comes before a piece that would pass column
    // 75, so a line with its "=" has at most 76 bytes.
    const auto put = [&](std::string_view piece) {
        // Room for the piece and for a soft break's "=" after it.
        if (column + piece.size() > max_line - 1) {
            out += "=\n";
            column = 0;
        }
        out += piece;
        column += piece.size();
    };
    for (std::size_t i = 0; i < in.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(in[i]);
        const bool line_end = c == '\n' || (c == '\r' && i + 1 < in.size() && in[i + 1] == '\n');
        if (line_end) {
            out += c == '\r' ? "\r\n" : "\n";
            if (c == '\r') ++i;
            column = 0;
            continue;
        }
        // White space here must be coded, since quoted-printable readers drop it at a line's end.
        // A lone CR counts as well, though it is itself written "=0D".
        const bool before_line_end = i + 1 == in.size() || in[i + 1] == '\n' || in[i + 1] == '\r';
        const bool plain =
            (c >= 0x21 && c <= 0x7E && c != '=') || ((c == ' ' || c == '\t') && !before_line_end);
        const bool from_line = column == 0 && c == 'F' && in.substr(i).starts_with("From ");
        if (plain && !from_line) {
            put(in.substr(i, 1));
            continue;
        }
        // A character's bytes on one line, so that each line decodes alone.
        std::size_t n = 1;
        // Gathers up to three continuation bytes after a lead byte, at most 12 columns of code. A
        // stray continuation byte is coded alone.
        if (c >= 0xC0)
            while (n < 4 && i + n < in.size() &&
                   (static_cast<unsigned char>(in[i + n]) & 0xC0) == 0x80)
                ++n;
        std::string code;
        for (std::size_t k = 0; k < n; ++k) {
            const unsigned char b = static_cast<unsigned char>(in[i + k]);
            code += '=';
            code += hex_digits[b >> 4];
            code += hex_digits[b & 0xF];
        }
        put(code);
        i += n - 1;
    }
    return out;
}

HzText::HzText(hz::simd::Path path) : path_(path) {}

Decoded HzText::to_utf8(std::string_view hz) {
    Decoded decoded;
    // A two-byte GB character becomes three bytes of UTF-8, hence the factor 3/2.
    decoded.text.reserve(hz.size() * 3 / 2);
    source_.text = hz;
    sink_.text = &decoded.text;
    in_.restart();
    tildeunpack::Settings settings;
    settings.utf8 = true;
    settings.path = path_;
    const tildeunpack::Counts counts = tildeunpack::decode_hz(in_, out_, messages_, settings);
    // The sink points at this call's string, so what the writer still holds must reach it before
    // the return.
    out_.flush();
    decoded.errors = counts.errors;
    decoded.high_bit_bytes = counts.high_bit_bytes;
    return decoded;
}

hzcheck::Verdict HzText::verdict(std::string_view text) {
    source_.text = text;
    in_.restart();
    return hzcheck::detect(in_, hzcheck::Settings{.verdict_only = true});
}

bool HzText::short_text_is_hz(std::string_view text) {
    const hzcheck::Verdict v = verdict(text);
    // Every run Chinese text and no syntax error: the English subjects that
    // hold "~{" and pass the whole-text test have a run of ASCII beside the
    // Chinese-looking one, or a stray escape.
    return v.kind == hzcheck::Kind::hz && v.errors == 0 && v.chinese_runs == v.runs;
}

std::string utf8_encoded_words(std::string_view utf8) {
    // "=?UTF-8?B?" and "?=" leave 63 bytes of a 75-byte word: 60 of base64,
    // 45 bytes of text.
    constexpr std::size_t text_per_word = 45;
    std::string out;
    while (!utf8.empty()) {
        // 45 is a multiple of 3, so a full word needs no padding. With two-byte characters the cut
        // falls back to 44.
        std::size_t n = whole_characters(utf8, text_per_word);
        // Without this a run of continuation bytes would give empty words forever.
        if (n == 0) n = std::min(utf8.size(), text_per_word);  // not UTF-8: cut anywhere
        if (!out.empty()) out += ' ';
        out += "=?UTF-8?B?";
        out += encode_base64(utf8.substr(0, n));
        out += "?=";
        utf8.remove_prefix(n);
    }
    return out;
}

// In "=?UTF-8?B?TQ==?=" charset_end is 7, the text runs from 10 to 14 and the length is 16. The
// views point into `text` and live no longer than it does.
EncodedWord encoded_word_at(std::string_view text) {
    EncodedWord word;
    if (!text.starts_with("=?")) return word;
    const std::size_t charset_end = text.find('?', 2);
    if (charset_end == std::string_view::npos || charset_end == 2) return word;
    if (charset_end + 2 >= text.size() || text[charset_end + 2] != '?') return word;
    const char encoding = static_cast<char>(lower(text[charset_end + 1]) - 'a' + 'A');
    if (encoding != 'B' && encoding != 'Q') return word;
    const std::size_t encoded_begin = charset_end + 3;
    // The search starts past the "?" after the encoding, so a Q text that begins with "=41" is not
    // taken for the closing "?=".
    const std::size_t end = text.find("?=", encoded_begin);
    if (end == std::string_view::npos) return word;
    const std::string_view encoded = text.substr(encoded_begin, end - encoded_begin);
    for (char c : encoded)
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '?') return word;
    std::string_view charset = text.substr(2, charset_end - 2);
    charset = charset.substr(0, charset.find('*'));
    word.length = end + 2;
    word.charset = charset;
    word.encoding = encoding;
    word.encoded = encoded;
    return word;
}

// Appends to out, which may hold part of the word when this returns false. Unlike in a
// quoted-printable body, a "=" without two hex digits fails the word.
bool decode_encoded_word(const EncodedWord& word, std::string& out) {
    if (word.encoding == 'B') return decode_base64(word.encoded, out);
    const std::string_view q = word.encoded;
    for (std::size_t i = 0; i < q.size(); ++i) {
        if (q[i] == '_') {
            out += ' ';
        } else if (q[i] == '=') {
            if (i + 2 >= q.size() + 0 || hex_value(q[i + 1]) < 0 || hex_value(q[i + 2]) < 0)
                return false;
            out += static_cast<char>(hex_value(q[i + 1]) << 4 | hex_value(q[i + 2]));
            i += 2;
        } else {
            out += q[i];
        }
    }
    return true;
}

// Each pass takes a run of white space and the word after it. A break goes before the white space,
// so the next line starts with it, as a continuation line must, and removing the breaks gives the
// value back.
std::string fold_field(std::string_view name, std::string_view value, std::string_view eol) {
    constexpr std::size_t max_line = 78;
    std::string out(name);
    out += ':';
    std::size_t line_begin = 0;
    bool word_on_line = false;
    std::size_t i = 0;
    while (i < value.size()) {
        std::size_t white_end = i;
        while (white_end < value.size() && (value[white_end] == ' ' || value[white_end] == '\t'))
            ++white_end;
        std::size_t word_end = white_end;
        while (word_end < value.size() && value[word_end] != ' ' && value[word_end] != '\t')
            ++word_end;
        std::string_view white = value.substr(i, white_end - i);
        const std::string_view word = value.substr(white_end, word_end - white_end);
        // No break before the first word, which would leave the name alone on its line:
        // "Subject:", a space and a 72-byte word stay together at 81 bytes.
        if (word_on_line && !white.empty() &&
            out.size() - line_begin + white.size() + word.size() > max_line) {
            out += eol;
            line_begin = out.size();
        }
        out += white;
        out += word;
        word_on_line = word_on_line || !word.empty();
        i = word_end;
    }
    out += eol;
    return out;
}

}  // namespace hzmail
