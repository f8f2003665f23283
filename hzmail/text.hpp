// The pieces of mail text hzmail reads and writes: charset labels, the
// transfer encodings, HZ to UTF-8, encoded words and folded header fields.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "hzcheck/detect.hpp"
#include "simd/kernels.hpp"
#include "stream/memory.hpp"

namespace hzmail {

// Whether a charset label names HZ: HZ-GB-2312 and the spellings in use
// ("hz", "x-hz", "hz-gb", "hz_gb_2312", "hzgb2312"), in any case.
bool is_hz_label(std::string_view label);

// Base64 as a body holds it: line ends and other white space skipped. False
// when a byte is not of the alphabet or the padding is wrong.
bool decode_base64(std::string_view in, std::string& out);
std::string encode_base64(std::string_view in);

// Quoted-printable: "=" at a line end is a soft break, "=XX" a byte; an "="
// followed by anything else stands for itself.
std::string decode_quoted_printable(std::string_view in);
// Lines of at most 76 bytes, soft breaks where longer, the hard line ends
// kept; "From " at the start of a line written "=46rom ", so that no mbox
// reader takes it for a message's start.
std::string encode_quoted_printable(std::string_view in);

// HZ to UTF-8 as tildeunpack -u reads it.
struct Decoded {
    std::string text;
    long long errors = 0;          // syntax errors, recovered from
    long long high_bit_bytes = 0;  // bytes with bit 7 set, read as 7-bit
};

// The decoder and the detection routine over texts in memory, through one
// reader and writer kept for every text, since a message has several short
// ones and an archive many messages.
class HzText {
  public:
    explicit HzText(hz::simd::Path path);
    HzText(const HzText&) = delete;
    HzText& operator=(const HzText&) = delete;

    Decoded to_utf8(std::string_view hz);
    hzcheck::Verdict verdict(std::string_view text);
    // Whether a short text (a subject, a name) is HZ: a stricter test than
    // for a whole text, since a line this short gives the model little to
    // weigh.
    bool short_text_is_hz(std::string_view text);

  private:
    hz::simd::Path path_;
    hz::TextSource source_;
    hz::AppendSink sink_;
    hz::NullSink no_messages_;
    hz::Reader in_{source_};
    hz::Writer out_{sink_};
    hz::Writer messages_{no_messages_};
};

// UTF-8 text as encoded words "=?UTF-8?B?...?=", each at most 75 bytes and
// holding whole characters, separated by spaces.
std::string utf8_encoded_words(std::string_view utf8);

// An encoded word "=?charset?B?text?=" (or ?Q?) at the start of `text`: its
// length, or 0 when there is none.
struct EncodedWord {
    std::size_t length = 0;
    std::string_view charset;  // without an RFC 2231 language
    char encoding = 0;         // 'B' or 'Q'
    std::string_view encoded;
};
EncodedWord encoded_word_at(std::string_view text);
// Its bytes, or false when they do not decode.
bool decode_encoded_word(const EncodedWord& word, std::string& out);

// A header field "Name:" with `value` (the text after the colon, unfolded),
// folded at white space so that lines stay within 78 bytes where the words
// allow; `eol` ends each line.
std::string fold_field(std::string_view name, std::string_view value, std::string_view eol);

}  // namespace hzmail
