// hzmail's conversion of messages and archives.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "hzmail/mail.hpp"
#include "hzmail/scan.hpp"
#include "hzmail/text.hpp"
#include "testing/support.hpp"

namespace {

using Items = std::vector<std::string>;

// One message, how it is to be converted, and what must come of it. The three tables below share
// this layout and check() runs them all.
struct Case {
    const char* name;
    hzmail::Settings settings;
    std::string input;
    std::string expected;  // empty: the message stands as it is
    // Compared as a whole, so order counts: the body comes before the header fields, as in
    // "text/plain by detection", "Subject by detection", although the subject stands first in the
    // message.
    Items converted;
    // A part can be skipped while the message stands as it is, which tells "left on purpose" from
    // "nothing found".
    Items skipped;
    // HZ syntax errors in the text that was converted. A part skipped for bad base64 adds none.
    long long errors;
};

// Defined above the tables because they copy it while they are initialized, and objects in one
// source file are initialized in the order they are defined.
const hzmail::Settings plain;
// Takes only text that says it is HZ. Unlabelled text stays, even if detection would find HZ in
// it.
const hzmail::Settings labelled_only{.labelled_only = true};

// Nothing converted: what the message holds, or why it is left.
const Case unchanged_cases[] = {
    {"English mail", plain, "From: a@b\nSubject: hello\n\nNo HZ here.\n", "", {}, {}, 0},
    {"ASCII that holds the escapes",
     plain,
     "Subject: vim: map ~{ to a brace\n\nuse ~{ and ~} in s~{a}~{b}~ patterns\n",
     "",
     {},
     {},
     0},
    {"Latin-1 label, 8-bit text",
     plain,
     "MIME-Version: 1.0\nContent-Type: text/plain; charset=iso-8859-1\n\ncaf\xe9 ~{DcCG:C#!~}\n",
     "",
     {},
     {},
     0},
    {"another charset's label",
     plain,
     "MIME-Version: 1.0\nContent-Type: text/plain; charset=gb2312\n\n~{DcCG:C#!~}\n",
     "",
     {},
     {},
     0},
    {"--labelled-only: unlabelled HZ stays",
     labelled_only,
     "Subject: ~{VPND~}\n\n~{DcCG:C#!~}\n",
     "",
     {},
     {},
     0},
    {"HTML found HZ, nothing says so",
     plain,
     "MIME-Version: 1.0\nContent-Type: text/html\n\n<p>~{DcCG:C#!~}\n",
     "",
     {},
     {},
     0},
    {"a name alone is too short to tell",
     plain,
     "From: ~{UEH}~} <zhang@example.cn>\n\nhi\n",
     "",
     {},
     {},
     0},
    {"multipart/signed: content untouched",
     plain,
     "MIME-Version: 1.0\nContent-Type: multipart/signed; boundary=b\n\n--b\n"
     "Content-Type: text/plain; charset=hz-gb-2312\n\n~{VPND~}\n--b\n"
     "Content-Type: application/pgp-signature\n\nsig\n--b--\n",
     "",
     {},
     {"multipart/signed"},
     0},
    {"multipart/encrypted",
     plain,
     "Content-Type: multipart/encrypted; boundary=b\n\n--b\n\n~{VPND~}\n--b--\n",
     "",
     {},
     {"multipart/encrypted"},
     0},
    {"a multipart without its closing delimiter",
     plain,
     "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=b\n\n--b\n"
     "Content-Type: text/plain; charset=hz-gb-2312\n\n~{VPND~}\n",
     "",
     {},
     {"unparsable multipart/mixed"},
     0},
    {"a multipart without a boundary",
     plain,
     "Content-Type: multipart/mixed\n\n~{VPND~}\n",
     "",
     {},
     {"unparsable multipart/mixed"},
     0},
    {"8-bit text labelled HZ",
     plain,
     "Content-Type: text/plain; charset=hz\nContent-Transfer-Encoding: 8bit\n\n\xd6\xd0\xce\xc4\n",
     "",
     {},
     {"8-bit text/plain labelled HZ"},
     0},
    {"HZ base64 that does not decode",
     plain,
     "Content-Type: text/plain; charset=hz\nContent-Transfer-Encoding: base64\n\nfnt!\n",
     "",
     {},
     {"text/plain with bad base64"},
     0},
    {"HTML labelled HZ whose meta says GB 2312",
     plain,
     "MIME-Version: 1.0\nContent-Type: text/html; charset=hz-gb-2312\n\n"
     "<meta charset=\"gb2312\"><p>~{VPND~}\n",
     "",
     {},
     {"text/html labelled HZ whose meta says otherwise"},
     0},
};

// Bodies.
const Case body_cases[] = {
    {"labelled, quoted-printable",
     plain,
     "Subject: x\nMIME-Version: 1.0\nContent-Type: text/plain; charset=X-HZ\n"
     "Content-Transfer-Encoding: quoted-printable\n\n~{VPND~}=\n ok =3D\n",
     "Subject: x\nMIME-Version: 1.0\nContent-Type: text/plain; charset=UTF-8\n"
     "Content-Transfer-Encoding: 8bit\nX-HZ-Converted: text/plain by label; 0 errors\n\n"
     "\xe4\xb8\xad\xe6\x96\x87 ok =\n",
     {"text/plain by label"},
     {},
     0},
    {"labelled, base64 in CRLF lines, a folded Content-Type",
     plain,
     "MIME-Version: 1.0\nContent-Type: text/plain;\n charset=\"HZ-GB-2312\"\n"
     "Content-Transfer-Encoding: base64\n\nfntWUE5Efn0NCm9rDQo=\n",
     "MIME-Version: 1.0\nContent-Type: text/plain;\n charset=\"UTF-8\"\n"
     "Content-Transfer-Encoding: 8bit\nX-HZ-Converted: text/plain by label; 0 errors\n\n"
     "\xe4\xb8\xad\xe6\x96\x87\nok\n",
     {"text/plain by label"},
     {},
     0},
    {"old Usenet: no MIME headers at all",
     plain,
     "From: a@b\n\n~{DcCG:C#!~}\nbye\n",
     "From: a@b\nMIME-Version: 1.0\nContent-Type: text/plain; charset=UTF-8\n"
     "Content-Transfer-Encoding: 8bit\nX-HZ-Converted: text/plain by detection; 0 errors\n\n"
     "\xe4\xbd\xa0\xe4\xbb\xac\xe5\xa5\xbd\xef\xbc\x81\nbye\n",
     {"text/plain by detection"},
     {},
     0},
    {"us-ascii label, found HZ",
     plain,
     "MIME-Version: 1.0\nContent-Type: text/plain; charset=us-ascii\n\nRe: ~{DcCG:C#!~}\n",
     "MIME-Version: 1.0\nContent-Type: text/plain; charset=UTF-8\n"
     "Content-Transfer-Encoding: 8bit\nX-HZ-Converted: text/plain by detection; 0 errors\n\n"
     "Re: \xe4\xbd\xa0\xe4\xbb\xac\xe5\xa5\xbd\xef\xbc\x81\n",
     {"text/plain by detection"},
     {},
     0},
    {"--labelled-only: labelled HZ converts",
     labelled_only,
     "Content-Type: text/plain; charset=hz\n\n~{VPND~}\n",
     "Content-Type: text/plain; charset=UTF-8\nMIME-Version: 1.0\n"
     "Content-Transfer-Encoding: 8bit\nX-HZ-Converted: text/plain by label; 0 errors\n\n"
     "\xe4\xb8\xad\xe6\x96\x87\n",
     {"text/plain by label"},
     {},
     0},
    {"syntax errors recovered and counted",
     plain,
     "Content-Type: text/plain; charset=hz\n\n~{VP~x~}\n",
     "Content-Type: text/plain; charset=UTF-8\nMIME-Version: 1.0\n"
     "Content-Transfer-Encoding: 8bit\nX-HZ-Converted: text/plain by label; 2 errors\n\n"
     "\xe4\xb8\xad~x~}\n",
     {"text/plain by label"},
     {},
     2},
    {"Content-Length made true",
     plain,
     "Content-Length: 9\nContent-Type: text/plain; charset=hz\n\n~{VPND~}\n",
     "Content-Length: 7\nContent-Type: text/plain; charset=UTF-8\nMIME-Version: 1.0\n"
     "Content-Transfer-Encoding: 8bit\nX-HZ-Converted: text/plain by label; 0 errors\n\n"
     "\xe4\xb8\xad\xe6\x96\x87\n",
     {"text/plain by label"},
     {},
     0},
    {"CRLF lines",
     plain,
     "Subject: x\r\nContent-Type: text/plain; charset=hz\r\n\r\n~{VPND~}\r\n",
     "Subject: x\r\nContent-Type: text/plain; charset=UTF-8\r\nMIME-Version: 1.0\r\n"
     "Content-Transfer-Encoding: 8bit\r\nX-HZ-Converted: text/plain by label; 0 errors\r\n\r\n"
     "\xe4\xb8\xad\xe6\x96\x87\r\n",
     {"text/plain by label"},
     {},
     0},
    {"multipart: the HZ part alone changes",
     plain,
     "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"=_b\"\n\npreamble\n--=_b\n"
     "Content-Type: text/plain; charset=hz-gb-2312\n\n~{VPND~}\n--=_b\n"
     "Content-Type: application/octet-stream\nContent-Transfer-Encoding: base64\n\nfnt+fQ==\n"
     "--=_b--\nepilogue\n",
     "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"=_b\"\n"
     "X-HZ-Converted: text/plain by label; 0 errors\n\npreamble\n--=_b\n"
     "Content-Type: text/plain; charset=UTF-8\nContent-Transfer-Encoding: 8bit\n\n"
     "\xe4\xb8\xad\xe6\x96\x87\n--=_b\n"
     "Content-Type: application/octet-stream\nContent-Transfer-Encoding: base64\n\nfnt+fQ==\n"
     "--=_b--\nepilogue\n",
     {"text/plain by label"},
     {},
     0},
    {"HTML: its meta rewritten too",
     plain,
     "MIME-Version: 1.0\nContent-Type: text/html; charset=hz-gb-2312\n\n"
     "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=hz-gb-2312\">~{VPND~}\n",
     "MIME-Version: 1.0\nContent-Type: text/html; charset=UTF-8\n"
     "Content-Transfer-Encoding: 8bit\nX-HZ-Converted: text/html by label; 0 errors\n\n"
     "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\">"
     "\xe4\xb8\xad\xe6\x96\x87\n",
     {"text/html by label"},
     {},
     0},
    {"HTML: its meta alone says HZ",
     plain,
     "MIME-Version: 1.0\nContent-Type: text/html\n\n<meta charset=HZ-GB-2312>~{VPND~}\n",
     "MIME-Version: 1.0\nContent-Type: text/html; charset=UTF-8\n"
     "Content-Transfer-Encoding: 8bit\nX-HZ-Converted: text/html by label; 0 errors\n\n"
     "<meta charset=UTF-8>\xe4\xb8\xad\xe6\x96\x87\n",
     {"text/html by label"},
     {},
     0},
    {"message/rfc822: the inner message, its container 8bit",
     plain,
     "MIME-Version: 1.0\nContent-Type: message/rfc822\nContent-Transfer-Encoding: 7bit\n\n"
     "Subject: ~{SJ<~AP1m5DNJLb~}\n\n~{DcCG:C#!~}\n",
     "MIME-Version: 1.0\nContent-Type: message/rfc822\nContent-Transfer-Encoding: 8bit\n"
     "X-HZ-Converted: text/plain by detection, Subject by detection; 0 errors\n\n"
     "Subject: =?UTF-8?B?6YKu5Lu25YiX6KGo55qE6Zeu6aKY?=\nContent-Type: text/plain; charset=UTF-8\n"
     "Content-Transfer-Encoding: 8bit\n\n\xe4\xbd\xa0\xe4\xbb\xac\xe5\xa5\xbd\xef\xbc\x81\n",
     {"text/plain by detection", "Subject by detection"},
     {},
     0},
};

// Headers.
const Case header_cases[] = {
    {"encoded words labelled HZ, Q and B",
     plain,
     "Subject: =?hz-gb-2312?Q?~{VPND~}?= =?HZ-GB-2312?B?fntEY0NHfX0=?= end\n\nx\n",
     "Subject: =?UTF-8?B?5Lit5paH?= =?UTF-8?B?5L2g5Lus4pah?= end\n"
     "X-HZ-Converted: Subject by label; 1 error\n\nx\n",
     {"Subject by label"},
     {},
     1},
    {"an encoded word of another charset stays",
     plain,
     "Subject: =?UTF-8?Q?caf=C3=A9?= =?hz?Q?~{VPND~}?=\n\nx\n",
     "Subject: =?UTF-8?Q?caf=C3=A9?= =?UTF-8?B?5Lit5paH?=\n"
     "X-HZ-Converted: Subject by label; 0 errors\n\nx\n",
     {"Subject by label"},
     {},
     0},
    {"raw HZ in a subject",
     plain,
     "Subject: Re: ~{SJ<~AP1m5DNJLb~} (v2)\n\nx\n",
     "Subject: Re: =?UTF-8?B?6YKu5Lu25YiX6KGo55qE6Zeu6aKY?= (v2)\n"
     "X-HZ-Converted: Subject by detection; 0 errors\n\nx\n",
     {"Subject by detection"},
     {},
     0},
    {"a long subject: words of 75 bytes, lines folded",
     plain,
     "Subject: ~{" +
         [] {
             // Twenty times two characters make 40, or 120 bytes of UTF-8. An encoded word spends
             // 12 of its 75 bytes on "=?UTF-8?B?" and "?=", so 60 base64 letters fit, which carry
             // 45 bytes or 15 characters. A sixteenth would need 64 letters and make the word 76
             // bytes long. The words therefore hold 15, 15 and 10 characters.
             std::string s;
             for (int i = 0; i < 20; ++i)
                 s += "VPND";
             return s;
         }() +
         "~} end\n\nx\n",
     "Subject: =?UTF-8?B?5Lit5paH5Lit5paH5Lit5paH5Lit5paH5Lit5paH5Lit5paH5Lit5paH5Lit?=\n"
     " =?UTF-8?B?5paH5Lit5paH5Lit5paH5Lit5paH5Lit5paH5Lit5paH5Lit5paH5Lit5paH?=\n"
     " =?UTF-8?B?5Lit5paH5Lit5paH5Lit5paH5Lit5paH5Lit5paH?= end\n"
     "X-HZ-Converted: Subject by detection; 0 errors\n\nx\n",
     {"Subject by detection"},
     {},
     0},
    {"names in an HZ message: phrase, quoted, comment",
     plain,
     "From: ~{UEH}~} <zhang@example.cn>, \"~{@nKD~}\" <li@example.cn>,\n"
     " wang@example.cn (~{MuNe~}), bob <b@x>\nTo: Press ~{ now <a@b>\n\n~{DcCG:C#!~}\n",
     "From: =?UTF-8?B?5byg5LiJ?= <zhang@example.cn>, =?UTF-8?B?5p2O5Zub?=\n"
     " <li@example.cn>, wang@example.cn (=?UTF-8?B?546L5LqU?=), bob <b@x>\n"
     "To: Press ~{ now <a@b>\nMIME-Version: 1.0\nContent-Type: text/plain; charset=UTF-8\n"
     "Content-Transfer-Encoding: 8bit\n"
     "X-HZ-Converted: text/plain by detection, From by detection; 0 errors\n\n"
     "\xe4\xbd\xa0\xe4\xbb\xac\xe5\xa5\xbd\xef\xbc\x81\n",
     {"text/plain by detection", "From by detection"},
     {},
     0},
    {"--labelled-only: raw HZ in a subject stays",
     labelled_only,
     "Subject: ~{VPND~} =?hz?Q?~{VPND~}?=\n\nx\n",
     "Subject: ~{VPND~} =?UTF-8?B?5Lit5paH?=\nX-HZ-Converted: Subject by label; 0 errors\n\nx\n",
     {"Subject by label"},
     {},
     0},
};

// Runs one case. The output is empty both when there was nothing to convert and when a part was
// skipped, so a caller has to write the original message itself in that case.
void check(const Case& c) {
    SCOPED_TRACE(c.name);
    std::string out;
    // The output string is new for each case, so text from an earlier one cannot hide a conversion
    // that wrote nothing.
    const hzmail::Outcome outcome = hzmail::convert_message(c.input, c.settings, out);
    EXPECT_EQ(outcome.converted, c.converted);
    EXPECT_EQ(outcome.skipped, c.skipped);
    EXPECT_EQ(outcome.errors, c.errors);
    // Only converted messages are held to the pre-scan. It may pass a message that the parse then
    // leaves alone, which costs time, but if it turned down one that holds HZ, the message would
    // stay unconverted.
    if (c.expected.empty()) {
        EXPECT_EQ(out, "");
    } else {
        EXPECT_EQ(out, c.expected) << hztest::hex(out);
        // What the pre-scan passes is what the parse would leave.
        EXPECT_TRUE(hzmail::may_hold_hz(c.input));
    }
}

// Covers two outcomes that look alike in the output. With no entry in skipped, the text was not
// taken for HZ: its label names another charset, or detection found too little. With an entry, HZ
// was claimed or possible but converting would break something, such as a signature over the exact
// bytes, or could not be done.
TEST(HzmailMessage, Unchanged) {
    for (const Case& c : unchanged_cases)
        check(c);
}
// VPND with the high bits set is D6 D0 CE C4, two characters, which become six bytes of UTF-8. The
// body "~{VPND~}" and its line end thus shrink from 9 bytes to 7, and Content-Length must follow.
// In "~{VP~x~}" the bad escape ends the run and stays as text, and so does the "~}" that now
// closes nothing: two errors.
TEST(HzmailMessage, Bodies) {
    for (const Case& c : body_cases)
        check(c);
}
// The second word of the first case decodes from base64 to "~{DcCG}}". Dc and CG are characters,
// while "}}" is no valid pair, so it becomes U+25A1, the white square, and counts as the one
// error. The missing "~}" at the end of the word adds none. Two-character names in From convert
// only because the body is HZ; alone they are left, as the first table shows.
TEST(HzmailMessage, Headers) {
    for (const Case& c : header_cases)
        check(c);
}

// The scan looks for the marks of HZ without parsing the message. A base64 body shows no "~{", so
// there the label has to be enough, in any case and with or without quotes. In an encoded word
// only the charset's place counts, and a language after "*" does not hide it: "=?hz*zh?" is a
// mark, while "hz" as the text of an iso-8859-1 word is not.
TEST(HzmailMessage, PreScan) {
    struct {
        const char* text;
        bool hz;
    } cases[] = {
        {"Subject: plain\n\ntext = 3\n", false},
        {"Subject: x\n\n~{VPND~}\n", true},
        {"Content-Type: text/plain; CHARSET=\"Hz-Gb-2312\"\n\nfnt+fQ==\n", true},
        {"Content-Type: text/plain; charset=x-hz\n\n", true},
        {"Content-Type: text/plain; charset=utf-8\n\n=E4=B8=AD\n", false},
        {"Subject: =?HZ-GB-2312?B?fntWUE5Efn0=?=\n\n", true},
        {"Subject: =?hz*zh?Q?x?=\n\n", true},
        {"Subject: =?iso-8859-1?Q?hz?=\n\n", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hzmail::may_hold_hz(c.text), c.hz) << c.text;
}

TEST(HzmailText, Labels) {
    // Case is ignored, and the separators may be hyphens, underscores or absent.
    for (const char* label : {"HZ-GB-2312", "hz-gb-2312", "HZ", "x-hz", "hz-gb", "hz_gb_2312",
                              "hzgb2312", "X-HZ-GB-2312", "hz-gb2312"})
        EXPECT_TRUE(hzmail::is_hz_label(label)) << label;
    // The whole label has to match. Starting with "hz" is not enough, nor is naming GB 2312, whose
    // 8-bit form is not HZ.
    for (const char* label : {"gb2312", "GB18030", "hzz", "", "us-ascii", "x-hz-2312"})
        EXPECT_FALSE(hzmail::is_hz_label(label)) << label;
}

// Lengths 0 to 4 leave every remainder by three, and so every padding: "a" gives two "=", "ab" one
// and "abc" none.
TEST(HzmailText, TransferEncodings) {
    // Base64: every length's padding, and the malformed forms.
    for (const std::string text : {"", "a", "ab", "abc", "abcd", "\xe4\xb8\xad\xe6\x96\x87"}) {
        std::string back;
        EXPECT_TRUE(hzmail::decode_base64(hzmail::encode_base64(text), back));
        EXPECT_EQ(back, text);
    }
    // In order: six bits that make no byte, data after the padding, a character outside the
    // alphabet, too much padding, and a single letter left after a full group. Each has to be
    // refused, because a wrong decoding would replace the original body.
    for (const char* bad : {"a", "ab=c", "abc!", "ab===", "abcde"}) {
        std::string out;
        EXPECT_FALSE(hzmail::decode_base64(bad, out)) << bad;
    }
    // Quoted-printable: lines of at most 76, characters kept whole, "From "
    // and trailing white space encoded, the text back as it was.
    const std::string long_line = [] {
        // Sixty characters are 180 bytes, and each byte takes three columns once encoded. Eight
        // characters fill 72 columns and the "=" of a soft break fits after them; a ninth would
        // need 81, so the line has to break between characters often.
        std::string s;
        for (int i = 0; i < 60; ++i)
            s += "\xe4\xb8\xad";
        return s + " a ";
    }();
    for (const std::string& text : {long_line + "\nFrom here\nend\t\n", std::string("x=y\n")}) {
        const std::string qp = hzmail::encode_quoted_printable(text);
        EXPECT_EQ(hzmail::decode_quoted_printable(qp), text);
        std::size_t begin = 0;
        // Checks each line that ends in a line feed. Both texts end in one, so there is no
        // remainder that goes unchecked.
        for (std::size_t nl = qp.find('\n'); nl != std::string::npos;
             begin = nl + 1, nl = qp.find('\n', begin)) {
            const std::string line = qp.substr(begin, nl - begin);
            // The size includes the "=" of a soft break, as that is part of the line when it is
            // sent.
            EXPECT_LE(line.size(), 76u) << line;
            // An mbox writer would put ">" before such a line and so change the text.
            EXPECT_FALSE(line.starts_with("From ")) << line;
            // These endings mean a break after the first or second byte of E4 B8 AD. Decoding
            // would still work, but a reader that decodes line by line would see half a character.
            EXPECT_FALSE(line.ends_with("=E4=") || line.ends_with("=B8=")) << line;
            // White space at a line's end may be dropped on the way, so the final space and tab of
            // the inputs have to be encoded.
            EXPECT_FALSE(line.ends_with(" ") || line.ends_with("\t")) << line;
        }
    }
}

TEST(HzmailText, EncodedWordsHoldWholeCharacters) {
    std::string text;
    // An "a" follows every seventh character, from the first on. It shifts the three-byte
    // characters against the groups of base64, so the size limit falls at different places within
    // a character and the encoder has to move its cut back.
    for (int i = 0; i < 50; ++i)
        text += "\xe4\xb8\xad" + std::string(i % 7 == 0 ? "a" : "");
    const std::string words = hzmail::utf8_encoded_words(text);
    std::string back;
    std::size_t begin = 0;
    // Words are parted by one space. After the last one, end is the size of the string and begin
    // goes past it, which ends the loop.
    while (begin < words.size()) {
        std::size_t end = words.find(' ', begin);
        if (end == std::string::npos) end = words.size();
        const std::string word = words.substr(begin, end - begin);
        EXPECT_LE(word.size(), 75u);
        const hzmail::EncodedWord ew = hzmail::encoded_word_at(word);
        // The parser has to take the whole piece as one word. ASSERT stops the test here, since
        // decoding a word that was not recognized would tell nothing.
        ASSERT_EQ(ew.length, word.size()) << word;
        std::string piece;
        ASSERT_TRUE(hzmail::decode_encoded_word(ew, piece));
        // UTF-8 continuation bytes have 10 as their top bits. 0xE4 & 0xC0 is 0xC0 and may start a
        // word; 0xB8 & 0xC0 is 0x80 and may not.
        EXPECT_NE(static_cast<unsigned char>(piece[0]) & 0xC0, 0x80u)
            << "a word starts mid-character";
        back += piece;
        begin = end + 1;
    }
    // The pieces are joined without the spaces, as a mail reader drops white space between
    // neighbouring encoded words. A space kept in the text would break it up.
    EXPECT_EQ(back, text);
}

// An mbox: "From " lines, ">From " quoting and the blank lines between
// messages kept; the messages counted and reported.
const std::string mbox =
    "From a@b Thu Jan  1 00:00:00 1998\nSubject: one\n\n>From the start\nplain\n\n"
    "From c@d Thu Jan  1 00:00:00 1998\nMessage-ID: <2@d>\nContent-Length: 12\n\n"
    "~{DcCG:C#!~}\n>From here\n\n"
    "From e@f Thu Jan  1 00:00:00 1998\nMessage-ID: <3@f>\n"
    "Content-Type: multipart/signed; boundary=b\n\n--b\n\n~{VPND~}\n--b--\n";
// Message 2 claims a length of 12, yet its body goes on through the quoted line, so the "From "
// lines decide where it ends. The new value is 24: four characters of three bytes and a line end
// make 13, and ">From here" with its line end makes 11. The blank line before the next message is
// not counted.
const std::string mbox_converted =
    "From a@b Thu Jan  1 00:00:00 1998\nSubject: one\n\n>From the start\nplain\n\n"
    "From c@d Thu Jan  1 00:00:00 1998\nMessage-ID: <2@d>\nContent-Length: 24\n"
    "MIME-Version: 1.0\nContent-Type: text/plain; charset=UTF-8\n"
    "Content-Transfer-Encoding: 8bit\nX-HZ-Converted: text/plain by detection; 0 errors\n\n"
    "\xe4\xbd\xa0\xe4\xbb\xac\xe5\xa5\xbd\xef\xbc\x81\n>From here\n\n"
    "From e@f Thu Jan  1 00:00:00 1998\nMessage-ID: <3@f>\n"
    "Content-Type: multipart/signed; boundary=b\n\n--b\n\n~{VPND~}\n--b--\n";
// Message 1 has nothing to report and gets no line, but it is counted, so the next one is number
// 2. A message with nothing converted shows no error count.
const std::string mbox_report =
    "hzmail: message 2 <2@d>: converted text/plain by detection; 0 errors\n"
    "hzmail: message 3 <3@f>: skipped multipart/signed\n";

// An archive has to come out the same however the input is cut into reads and whichever scan path
// is used.
TEST(HzmailArchive, MboxUnderEveryReadSizeAndPath) {
    // A skipped part is no error: message 3 counts under with_skips alone.
    const hzmail::Totals totals{.messages = 3, .converted = 1, .with_errors = 0, .with_skips = 1};
    // The second input ends in an extra blank line, which has to be passed on as it is.
    for (const std::string& input : {mbox, mbox + "\n"}) {
        hztest::for_every_read_size_and_path(
            [&](hz::simd::Path path, std::size_t chunk, const std::string& label) {
                SCOPED_TRACE(label);
                hztest::MemorySource source(input, chunk);
                hztest::StringSink sink, report_sink;
                hz::Reader in(source);
                hz::Writer out(sink), report(report_sink);
                EXPECT_EQ(hzmail::convert_mbox(in, out, report, {.path = path}), totals);
                // The writers buffer their output, so the sinks are complete only after both
                // flushes.
                out.flush();
                report.flush();
                // The part of the input after the fixed mbox is either empty or the extra line
                // feed, so one expected text serves both inputs.
                EXPECT_EQ(sink.text, mbox_converted + input.substr(mbox.size()))
                    << hztest::hex(sink.text);
                EXPECT_EQ(report_sink.text, mbox_report);
            });
    }
    hztest::MemorySource source(mbox);
    hztest::StringSink sink, report_sink;
    hz::Reader in(source);
    hz::Writer out(sink), report(report_sink);
    // A dry run does the same work and gives the same totals and report, but writes no mail.
    EXPECT_EQ(hzmail::convert_mbox(in, out, report, {.dry_run = true}), totals);
    out.flush();
    report.flush();
    EXPECT_EQ(sink.text, "");
    EXPECT_EQ(report_sink.text, mbox_report);
}

// The scan finds the same places on every kernel as byte by byte, from
// every start; and an mbox of random messages, some of which hold HZ, some
// the marks without it, converts as its messages do one by one.
TEST(HzmailArchive, ScanAndMboxAgreeWithTheMessages) {
    // With a fixed seed the same 60 messages are built on each run.
    std::mt19937 rng(1842);
    const std::string pieces[] = {"a",
                                  "\n",
                                  "\n\n",
                                  "From ",
                                  "~",
                                  "~{VPND~}",
                                  "hz",
                                  "HZ",
                                  "charset=hz",
                                  "charset=\"x-hz\"",
                                  "=?hz?Q?~{VP~}?=",
                                  "kHz ",
                                  "=?hz-gb-2312?B?fntWUE5Efn0=?=",
                                  "Content-Type: text/plain"};
    std::vector<std::string> messages;
    for (int m = 0; m < 60; ++m) {
        std::string body;
        // Up to 39 pieces are joined with nothing between them, so marks also form or break across
        // their seams: "\n" and then "From " starts a line, and "k" cannot come before "Hz" except
        // in the piece that holds it.
        for (int k = static_cast<int>(rng() % 40); k > 0; --k)
            body += pieces[rng() % std::size(pieces)];
        messages.push_back("Subject: " + pieces[rng() % std::size(pieces)] + "\n\n" + body + "\n");
    }
    std::string input, expected;
    for (const std::string& m : messages) {
        // A body's own "From " lines quoted, as an mbox writer does.
        std::string quoted;
        // Goes line by line, each with its line feed. Without the ">" a body line that starts with
        // "From " would read as the start of a message, and the count of 60 checked below would be
        // too high.
        for (std::size_t b = 0; b < m.size();) {
            std::size_t e = m.find('\n', b);
            e = e == std::string::npos ? m.size() : e + 1;
            if (m.compare(b, 5, "From ") == 0) quoted += '>';
            quoted.append(m, b, e - b);
            b = e;
        }
        std::string converted;
        // The expected text is made one message at a time, by the same two steps the archive is
        // meant to follow: first the pre-scan, then the conversion. An empty result means the
        // quoted original stands.
        if (hzmail::may_hold_hz(quoted)) hzmail::convert_message(quoted, plain, converted);
        // The blank line belongs to the archive, not to the message, so it is added after the
        // conversion.
        input += "From a@b Thu Jan  1 00:00:00 1998\n" + quoted + "\n";
        expected +=
            "From a@b Thu Jan  1 00:00:00 1998\n" + (converted.empty() ? quoted : converted) + "\n";
    }
    std::vector<unsigned char> bytes(input.begin(), input.end());
    // The scan may read some way past the end, so the buffer is longer by scan_slack bytes, which
    // are zero. The size passed to it stays that of the input, and no mark may be found in the
    // padding.
    bytes.resize(input.size() + hzmail::scan_slack);
    const auto marks = [&](hz::simd::Path path, bool ends_only) {
        std::vector<std::size_t> found;
        // Searches again from one byte after each result, so the scan starts at many different
        // offsets against the blocks a kernel reads. The result of the last search is kept too, so
        // kernels also have to agree on what they return when nothing is left.
        for (std::size_t from = 0; from < input.size();) {
            const std::size_t at =
                hzmail::next_mark(bytes.data(), from, input.size(), ends_only, path);
            found.push_back(at);
            from = at + 1;
        }
        return found;
    };
    for (bool ends_only : {false, true}) {
        // The per-byte path is the reference because it has no blocks or alignment that could go
        // wrong.
        const auto reference = marks(hz::simd::Path::per_byte(), ends_only);
        hztest::for_every_kernel([&](hz::simd::Path path, const std::string& name) {
            EXPECT_EQ(marks(path, ends_only), reference) << name;
        });
    }
    hztest::for_every_read_size_and_path(
        [&](hz::simd::Path path, std::size_t chunk, const std::string& label) {
            if (chunk < 7) return;  // the input is long; the small reads are above
            SCOPED_TRACE(label);
            hztest::MemorySource source(input, chunk);
            hztest::StringSink sink, report_sink;
            hz::Reader in(source);
            hz::Writer out(sink), report(report_sink);
            // A count other than 60 means a message was split or two were joined, which the
            // comparison of the text alone would not show if nothing in them changed.
            EXPECT_EQ(hzmail::convert_mbox(in, out, report, {.path = path}).messages, 60);
            out.flush();
            EXPECT_EQ(sink.text, expected);
        });
}

// Input that does not open with a "From " line is a single message. The "From x" line in its body
// then starts nothing, and the count stays 1. Empty input holds no message and gives no output.
TEST(HzmailArchive, OneMessageOrAnEmptyInput) {
    for (const std::string& input :
         {std::string(""), std::string("Subject: ~{VPND~}\n\nFrom x\n")}) {
        // Reads of three bytes split the subject's escapes and the "From " of the body.
        hztest::MemorySource source(input, 3);
        hztest::StringSink sink, report_sink;
        hz::Reader in(source);
        hz::Writer out(sink), report(report_sink);
        const hzmail::Totals totals = hzmail::convert_mbox(in, out, report, plain);
        out.flush();
        EXPECT_EQ(totals.messages, input.empty() ? 0 : 1);
        std::string expected;
        hzmail::convert_message(input, plain, expected);
        // Again an empty conversion means the input passes through unchanged, which also covers
        // the empty input.
        EXPECT_EQ(sink.text, expected.empty() ? input : expected);
    }
}

// Checks the wording alone, on outcomes filled in by hand. Converted items are joined by commas,
// the error count follows them, and the skipped parts come last after a semicolon. A count of one
// takes the singular, in "1 error" as in "1 message".
TEST(HzmailArchive, Lines) {
    hzmail::Outcome outcome;
    outcome.message_id = "<1@x>";
    outcome.converted = {"text/plain by label", "Subject by detection"};
    outcome.skipped = {"multipart/signed"};
    outcome.errors = 1;
    EXPECT_EQ(hzmail::describe(4, outcome),
              "message 4 <1@x>: converted text/plain by label, Subject by detection; 1 error; "
              "skipped multipart/signed");
    EXPECT_EQ(hzmail::describe(hzmail::Totals{1, 0, 0, 0}),
              "1 message, 0 converted, 0 with errors, 0 with parts skipped");
}

}  // namespace
