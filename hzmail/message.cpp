// One message: its header fields and MIME entities found by offsets into
// the message, and the conversion as a list of edits over those offsets, so
// that every byte no edit covers goes out as it came.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>

#include "hzmail/mail.hpp"
#include "hzmail/scan.hpp"
#include "hzmail/text.hpp"

namespace hzmail {

namespace {

// Converts the HZ in one mail message to UTF-8 by collecting replacements for byte ranges and
// splicing them in at the end. convert_message builds a Converter, whose run parses the top header
// and descends through multiparts and nested messages; text parts and then message headers add to
// one shared list of edits. Headers are read in two steps, parse_header and then set_values,
// because field values are empty until the second. Fields, parameters and parts are views or
// offsets into the message, so its bytes must stay in place until run returns. If nothing was
// converted, no output is written.
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Ignores the case of ASCII letters only; other bytes must match exactly.
bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

std::string lowered(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        c = lower(c);
    return out;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}
bool is_white(char c) {
    return is_blank(c) || c == '\r' || c == '\n';
}

// Returns a view into s, valid only while the bytes behind s are. Text of white space alone gives
// an empty view.
std::string_view trimmed(std::string_view s) {
    while (!s.empty() && is_white(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_white(s.back()))
        s.remove_suffix(1);
    return s;
}

// Eight bytes at a time.
bool has_high_bit(std::string_view s) {
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    // All the bytes are ORed together and bit 7 is tested once at the end, so the answer does not
    // depend on byte order.
    std::uint64_t any = 0;
    std::size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        std::uint64_t word;
        // Copied rather than read through a pointer, because the text may begin at an address not
        // aligned for a 64-bit word.
        std::memcpy(&word, s.data() + i, 8);
        any |= word;
    }
    // The last 0 to 7 bytes go into the lowest byte of `any`, which the mask covers as well.
    for (; i < s.size(); ++i)
        any |= static_cast<unsigned char>(s[i]);
    return (any & highs) != 0;
}

// A first test only: "~~{" matches too, though there the tildes are an escaped tilde and no GB run
// begins. A hit still has to be judged.
bool holds_escape(std::string_view s) {
    return s.find("~{") != std::string_view::npos;
}

// The value of a field with its folds taken out.
std::string unfolded(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        // The line ends go but the white space that opens a continuation stays, so "a\r\n b"
        // becomes "a b". A CR without an LF after it is kept.
        if (value[i] == '\r' && i + 1 < value.size() && value[i + 1] == '\n') continue;
        if (value[i] == '\n') continue;
        out += value[i];
    }
    return out;
}

// Since [begin, end) takes in the last line end, whatever replaces a whole field must bring a line
// end of its own. The value still has its folds and the blank after the colon.
struct Field {
    std::size_t begin = 0, end = 0;  // the whole field, its last line end included
    std::string_view name;
    std::string_view value;  // after the colon, to its last line end
};

// When parsed is false the offsets have not been set and must not be used.
struct Header {
    bool parsed = true;
    std::vector<Field> fields;
    std::size_t fields_end = 0;  // where a new field goes
    std::size_t body = 0;        // where the body begins
    bool blank_line = false;     // a blank line stands between the two

    // The first match wins where a field is repeated. The pointer leads into `fields` and holds
    // only while that vector is unchanged.
    const Field* find(std::string_view name) const {
        for (const Field& field : fields)
            if (same_name(field.name, name)) return &field;
        return nullptr;
    }
};

// The header of the entity at [begin, end) of msg. A line that is neither a
// field nor its continuation ends parsing: at the very start it means there
// is no header at all (a message of text alone), elsewhere the entity cannot
// be parsed.
Header parse_header(std::string_view msg, std::size_t begin, std::size_t end) {
    // For "A: 1\n b\n\nxy" read from 0, the one field spans [0, 8) with its continuation,
    // fields_end is 8 and body is 9.
    Header header;
    std::size_t pos = begin;
    while (pos < end) {
        std::size_t nl = msg.find('\n', pos);
        // The search for LF runs on past the entity, so a line end found at or after `end` is not
        // its own and the line is cut at `end`.
        std::size_t next = nl == std::string_view::npos || nl >= end ? end : nl + 1;
        std::string_view line = msg.substr(pos, next - pos);
        std::string_view content = line;
        if (content.ends_with('\n')) content.remove_suffix(1);
        if (content.ends_with('\r')) content.remove_suffix(1);
        if (content.empty() && next > pos && line.ends_with('\n')) {
            header.fields_end = pos;
            header.body = next;
            header.blank_line = true;
            return header;
        }
        if (is_blank(line[0])) {
            // Leaves pos at begin, which is read below as no header at all.
            if (header.fields.empty()) break;
            header.fields.back().end = next;
        } else {
            const std::size_t colon = content.find(':');
            std::string_view name = content.substr(0, colon);
            // Blanks before the colon are tolerated, so "Subject : x" gives the name "Subject".
            // What remains must be printable ASCII without spaces.
            while (!name.empty() && is_blank(name.back()))
                name.remove_suffix(1);
            bool field = colon != std::string_view::npos && !name.empty();
            for (char c : name)
                field = field && static_cast<unsigned char>(c) > 0x20 &&
                        static_cast<unsigned char>(c) < 0x7F;
            if (!field) break;
            header.fields.push_back({pos, next, name, {}});
        }
        pos = next;
    }
    // pos is short of end only when a line broke the loop. An entity that is empty, or all header,
    // gets past this with an empty body at its end.
    if (pos < end) {
        if (pos == begin) {
            header.fields_end = begin;
            header.body = begin;
        } else {
            header.parsed = false;
        }
        return header;
    }
    header.fields_end = end;
    header.body = end;
    return header;
}

// Needs a header that parse_header made from the same msg. The first colon from field.begin is the
// one that ended the name, since a name cannot hold one. Just the last line end is taken off, so
// folds inside the value remain.
void set_values(std::string_view msg, Header& header) {
    for (Field& field : header.fields) {
        const std::size_t colon = msg.find(':', field.begin);
        std::size_t value_end = field.end;
        if (value_end > colon && msg[value_end - 1] == '\n') --value_end;
        if (value_end > colon && msg[value_end - 1] == '\r') --value_end;
        field.value = msg.substr(colon + 1, value_end - colon - 1);
    }
}

// A parameter's value in the message, inside its quotes if quoted.
struct Parameter {
    // These offsets cover the raw text, which may hold backslashes that `value` no longer has.
    // Replacing the range leaves any quotes around it standing.
    std::size_t begin = 0, end = 0;
    std::string value;  // unquoted
};

// text/plain is the MIME default for an entity without a Content-Type, and it also stands when the
// field's value has no "/".
struct ContentType {
    std::string type = "text", subtype = "plain";
    std::optional<Parameter> charset, boundary;
    std::size_t end = 0;  // where a new parameter goes: the end of the value
};

// Skips white space and comments.
std::size_t skip_cfws(std::string_view s, std::size_t i) {
    while (i < s.size()) {
        if (is_white(s[i])) {
            ++i;
        } else if (s[i] == '(') {
            // Comments nest: in "(a(b)c)" the depth goes 1, 2, 1, 0, and only the last parenthesis
            // ends the comment.
            int depth = 0;
            for (; i < s.size(); ++i) {
                if (s[i] == '\\') {
                    ++i;
                } else if (s[i] == '(') {
                    ++depth;
                } else if (s[i] == ')' && --depth == 0) {
                    ++i;
                    break;
                }
            }
        } else {
            break;
        }
    }
    return i;
}

bool is_token_char(char c) {
    return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7F &&
           std::strchr("()<>@,;:\\\"/[]?=", c) == nullptr;
}

// The Content-Type field's value, whose offset in the message is `base`.
ContentType parse_content_type(std::string_view value, std::size_t base) {
    ContentType ct;
    std::size_t i = skip_cfws(value, 0);
    std::size_t start = i;
    while (i < value.size() && is_token_char(value[i]))
        ++i;
    std::string type = lowered(value.substr(start, i - start));
    i = skip_cfws(value, i);
    if (i < value.size() && value[i] == '/') {
        i = skip_cfws(value, i + 1);
        start = i;
        while (i < value.size() && is_token_char(value[i]))
            ++i;
        ct.type = type;
        ct.subtype = lowered(value.substr(start, i - start));
    }
    while (true) {
        i = skip_cfws(value, i);
        if (i >= value.size() || value[i] != ';') break;
        i = skip_cfws(value, i + 1);
        start = i;
        while (i < value.size() && is_token_char(value[i]))
            ++i;
        const std::string attribute = lowered(value.substr(start, i - start));
        i = skip_cfws(value, i);
        // Anything that is not "name = value" ends the reading; the parameters found before it are
        // kept.
        if (i >= value.size() || value[i] != '=') break;
        i = skip_cfws(value, i + 1);
        Parameter p;
        if (i < value.size() && value[i] == '"') {
            // With "Content-Type: text/plain; charset="hz-gb-2312"" at offset 0 of the message,
            // base is 13 and the opening quote is at 21 of the value, so begin is 35 and end is
            // 45.
            p.begin = base + i + 1;
            for (++i; i < value.size() && value[i] != '"'; ++i) {
                // The character after a backslash is literal, so an escaped quote does not end the
                // value.
                if (value[i] == '\\' && i + 1 < value.size()) ++i;
                p.value += value[i];
            }
            p.end = base + i;
            if (i < value.size()) ++i;
        } else {
            start = i;
            while (i < value.size() && is_token_char(value[i]))
                ++i;
            p.begin = base + start;
            p.end = base + i;
            p.value = value.substr(start, i - start);
        }
        // Attribute names were lowered but values keep their case, which matters for a boundary.
        // Of a repeated parameter the last one counts.
        if (attribute == "charset") ct.charset = p;
        if (attribute == "boundary") ct.boundary = p;
    }
    std::size_t end = value.size();
    while (end > 0 && is_white(value[end - 1]))
        --end;
    ct.end = base + end;
    return ct;
}

// The charset a <meta> of an HTML text names, and where its value stands.
struct MetaCharset {
    std::size_t begin = 0, end = 0;
};
// The search is made in a lowered copy of the same length, so the offsets hold for html itself.
// They are good for that exact text only: once a conversion has changed its length, the search
// must be made again.
std::optional<MetaCharset> meta_charset(std::string_view html) {
    const std::string low = lowered(html);
    for (std::size_t at = low.find("<meta"); at != std::string::npos;
         at = low.find("<meta", at + 5)) {
        const std::size_t close = low.find('>', at);
        const std::size_t limit = close == std::string::npos ? low.size() : close;
        const std::size_t name = low.find("charset", at);
        // A hit beyond this tag's ">" belongs to later text, so the next "<meta" is tried. The
        // word may stand anywhere in the tag, as an attribute of its own or inside a content
        // attribute.
        if (name == std::string::npos || name > limit) continue;
        std::size_t i = name + 7;
        while (i < limit && is_white(low[i]))
            ++i;
        if (i >= limit || low[i] != '=') continue;
        ++i;
        while (i < limit && (is_white(low[i]) || low[i] == '"' || low[i] == '\''))
            ++i;
        std::size_t end = i;
        // strchr also matches the terminator of its list, so a NUL in the text ends the value too.
        while (end < limit && !is_white(low[end]) && std::strchr("\"';/>", low[end]) == nullptr)
            ++end;
        return MetaCharset{i, end};
    }
    return std::nullopt;
}

// The bytes [begin, end) of the message give way to text; with begin equal to end it is a pure
// insertion.
struct Edit {
    std::size_t begin, end;
    std::string text;
};

enum class Default {
    text,     // text/plain, as everywhere but in a digest
    message,  // message/rfc822, as in multipart/digest
};

enum class Transfer {
    identity,  // 7bit, 8bit, binary or none
    quoted_printable,
    base64,
    other,  // x-uuencode and the like: left as it is
};

// A missing or empty field means 7bit in MIME, hence identity. The value is compared whole, so a
// known name followed by a comment comes out as other and the part is not decoded.
Transfer transfer_of(const Header& header) {
    const Field* field = header.find("Content-Transfer-Encoding");
    if (field == nullptr) return Transfer::identity;
    const std::string cte = lowered(trimmed(field->value));
    if (cte == "7bit" || cte == "8bit" || cte == "binary" || cte.empty()) return Transfer::identity;
    if (cte == "quoted-printable") return Transfer::quoted_printable;
    if (cte == "base64") return Transfer::base64;
    return Transfer::other;
}

// Labels a 7-bit part may carry and still be HZ by detection.
bool is_plain_label(std::string_view label) {
    // A part without a charset has an empty label and is open to detection as well. Any other
    // label that is not HZ is believed, and the part is left alone.
    const std::string low = lowered(label);
    return low.empty() || low == "us-ascii" || low == "ascii" || low == "iso-8859-1" ||
           low == "latin1";
}

// Lines of at most 998 bytes, no NUL, no CR but before LF: what 8bit may
// carry (RFC 5322, 2045). No line "From ", which an mbox reader takes for a
// message's start (a line continuation "~\n" joins a line to the one before
// it, which can leave one after a blank line); where the text was
// transfer-encoded, none that a reader of mboxrd would unquote either.
bool fits_8bit(std::string_view text, bool check_from) {
    constexpr std::size_t max_line = 998;
    if (text.find('\0') != std::string_view::npos) return false;
    for (std::size_t cr = text.find('\r'); cr != std::string_view::npos;
         cr = text.find('\r', cr + 1))
        if (cr + 1 >= text.size() || text[cr + 1] != '\n') return false;
    std::size_t line_begin = 0;
    while (line_begin <= text.size()) {
        std::size_t nl = text.find('\n', line_begin);
        if (nl == std::string_view::npos) nl = text.size();
        std::string_view line = text.substr(line_begin, nl - line_begin);
        // The limit is for the line without its line end, so the CR must not be counted.
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.size() > max_line) return false;
        if (line.starts_with("From ")) return false;
        // So ">From x" passes in text that stood unencoded in the message and fails in text that
        // was transfer-encoded.
        if (check_from) {
            while (line.starts_with('>'))
                line.remove_prefix(1);
            if (line.starts_with("From ")) return false;
        }
        line_begin = nl + 1;
    }
    return true;
}

// Where an address list at [b, e) has its top-level commas, its first "<"
// and its first comment, outside quoted strings.
struct Marks {
    std::vector<std::size_t> commas;
    std::size_t angle = std::string::npos;
    std::size_t comment_begin = std::string::npos, comment_end = std::string::npos;
};
// In `"x, y" <a>, b` the comma at 2 is inside quotes, so commas is {10} and angle is 7. Offsets
// count from the start of s, not from b.
Marks top_level_marks(std::string_view s, std::size_t b, std::size_t e) {
    Marks marks;
    int depth = 0;
    bool quoted = false;
    for (std::size_t i = b; i < e; ++i) {
        const char c = s[i];
        // A backslash hides the next character in every state, so an escaped quote or parenthesis
        // opens and closes nothing.
        if (c == '\\') {
            ++i;
        } else if (quoted) {
            quoted = c != '"';
        } else if (depth > 0) {
            if (c == '(') ++depth;
            // Only the end of the first comment is kept. A comment that is never closed leaves
            // comment_end at npos, which raw_names takes as no comment.
            if (c == ')' && --depth == 0 && marks.comment_end == std::string::npos)
                marks.comment_end = i;
        } else if (c == '"') {
            quoted = true;
        } else if (c == '(') {
            depth = 1;
            if (marks.comment_begin == std::string::npos) marks.comment_begin = i;
        } else if (c == '<' && marks.angle == std::string::npos) {
            marks.angle = i;
        } else if (c == ',') {
            marks.commas.push_back(i);
        }
    }
    return marks;
}

// Serves one message and one call of run, since the edits and flags are never reset. It holds a
// view and references, so the message, the settings, the HzText and the Outcome must outlive it.
class Converter {
  public:
    Converter(std::string_view msg, const Settings& settings, HzText& text, Outcome& outcome)
        : msg_(msg), settings_(settings), text_(text), outcome_(outcome) {
        // The first line decides which line end is used for what is added or rewritten; a message
        // without any LF gets "\n".
        const std::size_t nl = msg.find('\n');
        if (nl != std::string_view::npos && nl > 0 && msg[nl - 1] == '\r') eol_ = "\r\n";
    }

    void run(std::string& out) {
        Header top = parse_header(msg_, 0, msg_.size());
        if (!top.parsed) {
            outcome_.skipped.push_back("unparsable header");
            return;
        }
        set_values(msg_, top);
        if (const Field* id = top.find("Message-ID"))
            outcome_.message_id = trimmed(unfolded(id->value));
        entity(top, msg_.size(), Default::text, true);
        // A skip does not count as a change, so a message with skipped parts and nothing converted
        // goes out as it stands.
        if (!outcome_.changed()) return;

        // MIME-Version before the fields a part added, the trace after them.
        if (body_converted_ && top.find("MIME-Version") == nullptr)
            edits_.insert(edits_.begin(),
                          Edit{top.fields_end, top.fields_end, "MIME-Version: 1.0" + eol_});
        std::string trace;
        for (const std::string& item : outcome_.converted)
            trace += (trace.empty() ? " " : ", ") + item;
        trace +=
            "; " + std::to_string(outcome_.errors) + (outcome_.errors == 1 ? " error" : " errors");
        insert(top, fold_field("X-HZ-Converted", trace, eol_));

        // The edits arrive out of order: a body before the fields above it, a container's fields
        // after its parts. The sort has to be stable because insertions at the end of one header
        // share an offset and must keep the order they were added in.
        std::stable_sort(edits_.begin(), edits_.end(),
                         [](const Edit& a, const Edit& b) { return a.begin < b.begin; });
        // This waits until the other edits are known, because it sums their effect on the body:
        // one that puts 14 bytes in place of 10 adds 4. A Content-Length is corrected where there
        // is one, and not added where there is none.
        if (const Field* length = top.find("Content-Length")) {
            long long body = static_cast<long long>(msg_.size() - top.body);
            for (const Edit& e : edits_)
                if (e.begin >= top.body)
                    body += static_cast<long long>(e.text.size()) -
                            static_cast<long long>(e.end - e.begin);
            Edit e{length->begin, length->end,
                   std::string(length->name) + ": " + std::to_string(body) + eol_};
            edits_.insert(
                std::upper_bound(edits_.begin(), edits_.end(), e,
                                 [](const Edit& a, const Edit& b) { return a.begin < b.begin; }),
                std::move(e));
        }
        // Each round copies the untouched bytes since the last edit, then the new text, and moves
        // pos past what was replaced. It relies on the edits being in order and not overlapping.
        std::size_t pos = 0;
        for (const Edit& e : edits_) {
            out.append(msg_.substr(pos, e.begin - pos));
            out += e.text;
            pos = e.end;
        }
        out.append(msg_.substr(pos));
    }

  private:
    // New fields at the end of an entity's header; a blank line after them
    // where the entity had no header at all.
    void insert(const Header& header, std::string fields) {
        if (!header.blank_line && header.fields.empty()) fields += eol_;
        // A header cut off inside its last line.
        if (header.fields_end > 0 && msg_[header.fields_end - 1] != '\n') fields.insert(0, eol_);
        edits_.push_back({header.fields_end, header.fields_end, std::move(fields)});
    }

    // Each kind is listed once, so two text/plain parts by label give one entry. The first entry
    // also makes changed() true, which is what lets run write anything.
    void convert(std::string_view what) {
        if (std::find(outcome_.converted.begin(), outcome_.converted.end(), what) ==
            outcome_.converted.end())
            outcome_.converted.emplace_back(what);
    }
    void skip(std::string what) {
        if (std::find(outcome_.skipped.begin(), outcome_.skipped.end(), what) ==
            outcome_.skipped.end())
            outcome_.skipped.push_back(std::move(what));
    }

    // A message's header is read after its content, so that HZ found there
    // speaks for a short name or subject in the header.
    void entity(const Header& header, std::size_t end, Default fallback, bool is_message) {
        content(header, end, fallback);
        // The header of a plain multipart part is not searched for encoded words or raw HZ; only
        // the top message and nested messages have theirs read.
        if (is_message) header_fields(header);
    }

    void content(const Header& header, std::size_t end, Default fallback) {
        ContentType ct;
        // Stands only while there is no Content-Type, since a parsed one replaces ct whole.
        if (fallback == Default::message) ct.type = "message", ct.subtype = "rfc822";
        const Field* ct_field = header.find("Content-Type");
        if (ct_field != nullptr)
            ct = parse_content_type(ct_field->value,
                                    static_cast<std::size_t>(ct_field->value.data() - msg_.data()));
        const std::string mime = ct.type + "/" + ct.subtype;
        const Transfer transfer = transfer_of(header);
        if (ct.type == "multipart") {
            // A signature covers the exact bytes of what it signs, so an edit inside would break
            // it. Nothing below such a container is visited.
            if (ct.subtype == "signed" || ct.subtype == "encrypted") {
                skip(mime);
                return;
            }
            // Parts are found as offsets into the message, which only works when the container
            // itself is not transfer-encoded.
            if (!ct.boundary || ct.boundary->value.empty() || transfer != Transfer::identity) {
                skip("unparsable " + mime);
                return;
            }
            // The counter only grows, so a higher value afterwards means that some part below, at
            // whatever depth, became 8bit. Each container on the way out makes the same comparison
            // for itself.
            const int before = eight_bit_parts_;
            multipart(header.body, end, ct.boundary->value,
                      ct.subtype == "digest" ? Default::message : Default::text, mime);
            if (eight_bit_parts_ > before) mark_8bit(header);
        } else if (mime == "message/rfc822") {
            if (transfer != Transfer::identity) return;
            Header inner = parse_header(msg_, header.body, end);
            if (!inner.parsed) {
                skip("unparsable message/rfc822");
                return;
            }
            set_values(msg_, inner);
            const int before = eight_bit_parts_;
            entity(inner, end, Default::text, true);
            if (eight_bit_parts_ > before) mark_8bit(header);
        } else if (ct.type == "text") {
            text(header, ct_field, ct, end, transfer);
        }
    }

    // The parts of a multipart body at [begin, end): the line end before
    // each delimiter line belongs to the delimiter. Without its closing
    // delimiter the body is left whole.
    void multipart(std::size_t begin, std::size_t end, std::string_view boundary, Default fallback,
                   const std::string& mime) {
        // With boundary "b", the body "--b\nx\n--b--\n" gives the one part [4, 5): the LF at 5
        // belongs to the delimiter line that begins at 6.
        const std::string dash = "--" + std::string(boundary);
        std::vector<std::pair<std::size_t, std::size_t>> parts;  // content ranges
        // Stays npos until the first delimiter line, so that the preamble does not become a part.
        std::size_t part_begin = std::string_view::npos;
        bool closed = false;
        std::size_t pos = begin;
        while (pos < end) {
            std::size_t nl = msg_.find('\n', pos);
            std::size_t next = nl == std::string_view::npos || nl >= end ? end : nl + 1;
            std::string_view line = msg_.substr(pos, next - pos);
            if (line.starts_with(dash)) {
                std::string_view rest = line.substr(dash.size());
                const bool closing = rest.starts_with("--");
                if (closing) rest.remove_prefix(2);
                // Only white space may follow the delimiter. With boundary "b" a line "--bc",
                // perhaps of a nested multipart, is ordinary content.
                if (trimmed(rest).empty()) {
                    if (part_begin != std::string_view::npos) {
                        std::size_t part_end = pos;
                        // The comparisons keep the end from moving before the beginning when two
                        // delimiter lines follow each other and the part is empty.
                        if (part_end > part_begin && msg_[part_end - 1] == '\n') --part_end;
                        if (part_end > part_begin && msg_[part_end - 1] == '\r') --part_end;
                        parts.emplace_back(part_begin, std::max(part_end, part_begin));
                    }
                    if (closing) {
                        closed = true;
                        break;
                    }
                    part_begin = next;
                }
            }
            pos = next;
        }
        if (!closed) {
            skip("unparsable " + mime);
            return;
        }
        // All the part headers are parsed before any part is converted, so one bad header leaves
        // the whole container alone instead of half converted.
        std::vector<std::pair<Header, std::pair<std::size_t, std::size_t>>> headers;
        for (auto [b, e] : parts) {
            Header h = parse_header(msg_, b, e);
            if (!h.parsed) {
                skip("unparsable part of " + mime);
                return;
            }
            set_values(msg_, h);
            headers.push_back({std::move(h), {b, e}});
        }
        for (auto& [h, range] : headers)
            entity(h, range.second, fallback, false);
    }

    // A container that now holds 8-bit text and said 7bit says 8bit.
    void mark_8bit(const Header& header) {
        const Field* field = header.find("Content-Transfer-Encoding");
        if (field != nullptr && lowered(trimmed(field->value)) == "7bit")
            edits_.push_back(
                {field->begin, field->end, std::string(field->name) + ": 8bit" + eol_});
    }

    // First settles whether the part is HZ, by its label, its meta or detection, and only then
    // adds edits, so each early return leaves the part untouched.
    void text(const Header& header, const Field* ct_field, const ContentType& ct, std::size_t end,
              Transfer transfer) {
        const std::string mime = ct.type + "/" + ct.subtype;
        const std::string_view label = ct.charset ? std::string_view(ct.charset->value) : "";
        bool by_label = is_hz_label(label);
        const bool html = ct.subtype == "html";
        // HTML goes on even under labelled_only, because its meta may be the label and can be read
        // only after decoding.
        if (!by_label && (settings_.labelled_only && !html)) return;
        if (!by_label && !is_plain_label(label)) return;

        const std::string_view raw = msg_.substr(header.body, end - header.body);
        std::string decoded;
        switch (transfer) {
            case Transfer::identity:
                decoded = raw;
                break;
            case Transfer::quoted_printable:
                decoded = decode_quoted_printable(raw);
                break;
            case Transfer::base64:
                // Bad base64 is reported only where a label promised HZ; otherwise nothing shows
                // that the part concerns this program.
                if (!decode_base64(raw, decoded)) {
                    if (by_label) skip(mime + " with bad base64");
                    return;
                }
                break;
            case Transfer::other:
                if (by_label) skip(mime + " in a transfer encoding not read");
                return;
        }

        std::optional<MetaCharset> meta;
        // An HZ label is enough if no meta contradicts it, and an HZ meta is enough without an HZ
        // label. HTML with neither is not tried by detection.
        if (html) {
            meta = meta_charset(decoded);
            const bool meta_hz = meta && is_hz_label(std::string_view(decoded).substr(
                                             meta->begin, meta->end - meta->begin));
            if (by_label && meta && !meta_hz) {
                skip(mime + " labelled HZ whose meta says otherwise");
                return;
            }
            if (!by_label && !meta_hz) return;
            by_label = true;
        } else if (!by_label) {
            // The verdict is asked for only when "~{" is present, which spares ordinary ASCII
            // parts the work.
            if (!holds_escape(decoded) || !(text_.verdict(decoded).kind == hzcheck::Kind::hz))
                return;
        }
        // HZ is a 7-bit encoding, so a byte of 0x80 or above means the text is not, or not only,
        // HZ.
        if (has_high_bit(decoded)) {
            skip("8-bit " + mime + " labelled HZ");
            return;
        }

        Decoded utf8 = text_.to_utf8(decoded);
        // Syntax errors do not stop the conversion; they are counted and show up in the trace
        // field and the report.
        outcome_.errors += utf8.errors;
        std::string body = std::move(utf8.text);
        if (meta) {
            // Searched again because converted text before the meta may have changed in length, so
            // the offsets found in `decoded` need not hold in `body`.
            if (std::optional<MetaCharset> m = meta_charset(body))
                body.replace(m->begin, m->end - m->begin, "UTF-8");
        }
        const bool encoded = transfer != Transfer::identity;
        // Decoded text can bring CR LF line ends into a message whose lines end in LF alone; they
        // are made to match the message.
        if (encoded && eol_ == "\n" && body.find("\r\n") != std::string::npos) {
            std::string lf;
            lf.reserve(body.size());
            std::size_t from = 0;
            // Only the CR is dropped: for "a\r\nb" the loop appends "a" and sets from to 2, so the
            // LF opens the next piece.
            for (std::size_t cr = body.find("\r\n"); cr != std::string::npos;
                 from = cr + 1, cr = body.find("\r\n", from))
                lf.append(body, from, cr - from);
            lf.append(body, from);
            body = std::move(lf);
        }
        std::string cte = has_high_bit(body) ? "8bit" : "7bit";
        // The text goes in unencoded where it can, even if it came as base64; quoted-printable is
        // the fallback for what 8bit or an mbox cannot carry.
        if (!fits_8bit(body, encoded)) {
            body = encode_quoted_printable(body);
            if (eol_ != "\n") {
                std::string crlf;
                for (char c : body) {
                    // An LF that already follows a CR is not given a second one.
                    if (c == '\n' && (crlf.empty() || crlf.back() != '\r')) crlf += '\r';
                    crlf += c;
                }
                body = std::move(crlf);
            }
            cte = "quoted-printable";
        }
        // The edit replaces the raw body with its last line end, which decoded text may lack, as
        // when base64 held text without one.
        if (raw.ends_with('\n') && !body.ends_with('\n')) body += eol_;
        // From here on the body, its charset and its transfer encoding must all change together,
        // or a reader would decode the new bytes by the old labels.
        edits_.push_back({header.body, end, std::move(body)});

        std::string added;
        if (ct_field == nullptr) {
            added += "Content-Type: " + mime + "; charset=UTF-8" + eol_;
        } else if (ct.charset) {
            // Only the value is replaced, so quotes and the other parameters stay as they were.
            edits_.push_back({ct.charset->begin, ct.charset->end, "UTF-8"});
        } else {
            edits_.push_back({ct.end, ct.end, "; charset=UTF-8"});
        }
        const Field* cte_field = header.find("Content-Transfer-Encoding");
        // An existing field is rewritten whatever it said, because the body has been decoded.
        // Without one, 7bit is the MIME default and needs no field.
        if (cte_field != nullptr)
            edits_.push_back({cte_field->begin, cte_field->end,
                              std::string(cte_field->name) + ": " + cte + eol_});
        else if (cte != "7bit")
            added += "Content-Transfer-Encoding: " + cte + eol_;
        if (!added.empty()) insert(header, added);
        body_converted_ = true;
        // Quoted-printable is plain ASCII, so it does not oblige the containers around it to say
        // 8bit.
        if (cte == "8bit") ++eight_bit_parts_;
        convert(mime + (by_label ? " by label" : " by detection"));
    }

    // The fields of a message's header that hold HZ: encoded words labelled
    // HZ in any field, then raw HZ where the rules allow text, in Subject and
    // in the names of From, To and Cc.
    void header_fields(const Header& header) {
        struct Change {
            const Field* field;
            std::string value;
            bool by_label = false, by_detection = false;
        };
        // Collected first and turned into edits after both passes, so a field with an HZ encoded
        // word and raw HZ gets one edit, not two over the same range.
        std::vector<Change> changes;
        for (const Field& field : header.fields) {
            // Fields of this kind are edited by text, mark_8bit and run; another edit here could
            // overlap theirs.
            if (field.name.size() >= 8 && same_name(field.name.substr(0, 8), "Content-")) continue;
            const std::string_view v = field.value;
            if (v.find("=?") == std::string_view::npos && !holds_escape(v)) continue;
            Change change{&field, unfolded(v)};
            if (v.find("=?") != std::string_view::npos)
                change.value = hz_words(change.value, change.by_label);
            // Recorded before the raw pass, so that a labelled word in one field also supports a
            // doubtful name in another.
            if (change.by_label) convert(std::string(field.name) + " by label");
            changes.push_back(std::move(change));
        }
        // HZ elsewhere in the message lets a short text in well-formed HZ
        // pass that the model alone would not take: names above all.
        in_hz_message_ = outcome_.changed();
        for (Change& change : changes) {
            const std::string_view name = change.field->name;
            if (settings_.labelled_only || !holds_escape(change.value)) continue;
            if (same_name(name, "Subject"))
                change.value = raw_subject(change.value, change.by_detection);
            else if (same_name(name, "From") || same_name(name, "To") || same_name(name, "Cc"))
                change.value = raw_names(change.value, change.by_detection);
            if (change.by_detection) convert(std::string(name) + " by detection");
        }
        // A field that was examined but holds no HZ has neither flag set, gets no edit and keeps
        // its folding.
        for (const Change& change : changes)
            if (change.by_label || change.by_detection)
                edits_.push_back({change.field->begin, change.field->end,
                                  fold_field(change.field->name, change.value, eol_)});
    }

    // Whether a subject's or a name's raw text is HZ.
    bool header_text_is_hz(std::string_view text) {
        if (text_.short_text_is_hz(text)) return true;
        // With HZ found elsewhere, a text passes if it decodes without an error, had no 8-bit
        // bytes and yields at least one character outside ASCII.
        if (!in_hz_message_) return false;
        const Decoded utf8 = text_.to_utf8(text);
        return utf8.errors == 0 && utf8.high_bit_bytes == 0 && has_high_bit(utf8.text);
    }

    // The value with each encoded word labelled HZ as UTF-8 encoded words.
    std::string hz_words(const std::string& value, bool& changed) {
        std::string out;
        for (std::size_t i = 0; i < value.size();) {
            const EncodedWord word = encoded_word_at(std::string_view(value).substr(i));
            std::string bytes;
            // If any test fails, one character is copied and the search goes on at the next, so
            // words in other charsets pass through unchanged.
            if (word.length > 0 && is_hz_label(word.charset) && decode_encoded_word(word, bytes) &&
                !has_high_bit(bytes)) {
                Decoded utf8 = text_.to_utf8(bytes);
                outcome_.errors += utf8.errors;
                out += utf8_encoded_words(utf8.text);
                changed = true;
                i += word.length;
            } else {
                out += value[i++];
            }
        }
        return out;
    }

    // The white space from `from` and the word after it, by their ends.
    struct Word {
        std::size_t white_end, end;
    };
    // For "a  bc d" from 1 this gives 3 and 5. Where only blanks are left both ends are the size
    // of the text, an empty word.
    static Word word_after(std::string_view text, std::size_t from) {
        std::size_t white_end = from;
        while (white_end < text.size() && is_blank(text[white_end]))
            ++white_end;
        std::size_t end = white_end;
        while (end < text.size() && !is_blank(text[end]))
            ++end;
        return {white_end, end};
    }
    // Whether a word must go in an encoded word: it is not ASCII, or it would
    // read as the start of one.
    static bool needs_encoding(std::string_view word) {
        return has_high_bit(word) || word.find("=?") != std::string_view::npos;
    }

    // Text with its words that are not ASCII as encoded words: a stretch of
    // such words with the white space between them goes in one, so that the
    // spaces stay in the text a reader sees.
    static std::string phrase_words(std::string_view utf8) {
        // "Re: 中文 好 ok" becomes "Re: ", the stretch "中文 好" handed over as one piece, and " ok".
        std::string out;
        std::size_t i = 0;
        while (i < utf8.size()) {
            const Word word = word_after(utf8, i);
            out += utf8.substr(i, word.white_end - i);
            if (!needs_encoding(utf8.substr(word.white_end, word.end - word.white_end))) {
                out += utf8.substr(word.white_end, word.end - word.white_end);
                i = word.end;
                continue;
            }
            // The stretch: this word and the next ones that need encoding.
            std::size_t stretch_end = word.end;
            while (stretch_end < utf8.size()) {
                const Word next = word_after(utf8, stretch_end);
                // An empty next word means only trailing blanks remain; they stay outside the
                // encoded words.
                if (next.end == next.white_end ||
                    !needs_encoding(utf8.substr(next.white_end, next.end - next.white_end)))
                    break;
                stretch_end = next.end;
            }
            out += utf8_encoded_words(utf8.substr(word.white_end, stretch_end - word.white_end));
            i = stretch_end;
        }
        return out;
    }

    // Raw HZ in a subject, outside the encoded words it holds.
    std::string raw_subject(const std::string& value, bool& changed) {
        // The stretches between encoded words.
        std::vector<std::pair<std::size_t, std::size_t>> stretches;
        // The stretches are judged together, each as a line of its own, rather than one by one
        // when each may be too short to tell.
        std::string text;
        std::size_t begin = 0;
        for (std::size_t i = 0; i < value.size();) {
            const EncodedWord word = encoded_word_at(std::string_view(value).substr(i));
            if (word.length > 0) {
                stretches.emplace_back(begin, i);
                i += word.length;
                begin = i;
            } else {
                ++i;
            }
        }
        // This last stretch, which may be empty, reaches the end of the value, so the loop that
        // builds the output leaves nothing behind it to copy.
        stretches.emplace_back(begin, value.size());
        for (auto [b, e] : stretches)
            text += value.substr(b, e - b) + "\n";
        if (!header_text_is_hz(text)) return value;
        std::string out;
        std::size_t pos = 0;
        for (auto [b, e] : stretches) {
            // Copies the encoded word that stands between the previous stretch and this one.
            out += value.substr(pos, b - pos);
            const std::string_view stretch = std::string_view(value).substr(b, e - b);
            if (holds_escape(stretch)) {
                Decoded utf8 = text_.to_utf8(stretch);
                outcome_.errors += utf8.errors;
                out += phrase_words(utf8.text);
            } else {
                out += stretch;
            }
            pos = e;
        }
        changed = true;
        return out;
    }

    // Raw HZ in the names of an address list: the phrase before "<addr>", or
    // a comment after a bare address, as encoded words when it is HZ.
    std::string raw_names(const std::string& value, bool& changed) {
        std::string out;
        // The name at [b, e): its encoded words appended, or false.
        const auto name = [&](std::size_t b, std::size_t e, bool comment) {
            const std::string_view text = std::string_view(value).substr(b, e - b);
            const std::string_view core = trimmed(text);
            // A false return has appended nothing, so the caller must copy the original range
            // itself.
            if (!holds_escape(core)) return false;
            std::string plain;
            // The quotes and backslashes come off first, because an encoded word may not stand
            // inside a quoted string (RFC 2047).
            if (!comment && core.size() >= 2 && core.front() == '"' && core.back() == '"') {
                for (std::size_t k = 1; k + 1 < core.size(); ++k) {
                    // The bound stops a backslash right before the closing quote from pulling that
                    // quote into the name.
                    if (core[k] == '\\' && k + 2 < core.size()) ++k;
                    plain += core[k];
                }
            } else {
                plain = core;
            }
            if (!header_text_is_hz(plain)) return false;
            Decoded utf8 = text_.to_utf8(plain);
            outcome_.errors += utf8.errors;
            // core is a view into text, so the difference is the length of the white space before
            // it. That and the white space after are kept, which holds the name apart from the
            // "<".
            const std::size_t lead = static_cast<std::size_t>(core.data() - text.data());
            out += text.substr(0, lead);
            out += utf8_encoded_words(utf8.text);
            out += text.substr(lead + core.size());
            return true;
        };
        const auto item = [&](std::size_t b, std::size_t e) {
            // A phrase before "<" takes precedence over a comment; with neither, the item is a
            // bare address and is copied as it is.
            const Marks marks = top_level_marks(value, b, e);
            if (marks.angle != std::string::npos) {
                if (name(b, marks.angle, false))
                    changed = true;
                else
                    out += value.substr(b, marks.angle - b);
                out += value.substr(marks.angle, e - marks.angle);
            } else if (marks.comment_end != std::string::npos) {
                // The copy takes in the "(", and the ")" at comment_end goes out with the rest, so
                // only what is between them can change.
                out += value.substr(b, marks.comment_begin + 1 - b);
                if (name(marks.comment_begin + 1, marks.comment_end, true))
                    changed = true;
                else
                    out += value.substr(marks.comment_begin + 1,
                                        marks.comment_end - marks.comment_begin - 1);
                out += value.substr(marks.comment_end, e - marks.comment_end);
            } else {
                out += value.substr(b, e - b);
            }
        };
        std::size_t b = 0;
        // Splitting on top-level commas keeps a quoted name or a comment with a comma in it whole.
        // The item after the last comma is handled below the loop, and so is a value without
        // commas.
        for (std::size_t comma : top_level_marks(value, 0, value.size()).commas) {
            item(b, comma);
            out += ',';
            b = comma + 1;
        }
        item(b, value.size());
        return out;
    }

    std::string_view msg_;
    const Settings& settings_;
    HzText& text_;
    Outcome& outcome_;
    std::string eol_ = "\n";
    // In order of discovery until run sorts them; the offsets refer to msg_, not to the output.
    std::vector<Edit> edits_;
    // Set by text alone, so a message with changes only in its header gets no MIME-Version.
    bool body_converted_ = false;
    bool in_hz_message_ = false;
    int eight_bit_parts_ = 0;  // something of the message converted already
};

}  // namespace

bool may_hold_hz(std::string_view message) {
    const auto* p = reinterpret_cast<const unsigned char*>(message.data());
    const std::size_t n = message.size();
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char c = p[i];
        // The test of one byte spares most positions the call; c | 0x20 turns "H" (0x48) into "h"
        // (0x68), so either case is tried.
        if ((c == '~' || (c | 0x20) == 'h') && opens_hz(p, 0, i, n)) return true;
    }
    return false;
}

// The new message is appended to `out`, so a caller that reuses its buffer has to clear it first.
Outcome convert_message(std::string_view message, const Settings& settings, std::string& out,
                        HzText& text) {
    Outcome outcome;
    Converter(message, settings, text, outcome).run(out);
    return outcome;
}

// Builds an HzText for this one call; for many messages, make one and pass it to the overload
// above, as convert_mbox does.
Outcome convert_message(std::string_view message, const Settings& settings, std::string& out) {
    HzText text(settings.path);
    return convert_message(message, settings, out, text);
}

}  // namespace hzmail
