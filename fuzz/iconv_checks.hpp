// The iconv module held to the filters, through iconv(3) in-process: what
// the fuzz targets and the property tests check. Each returns what failed,
// or an empty string.
#pragma once

#include <cerrno>
#include <string>
#include <string_view>

#include "hzformat/gb2312.hpp"
#include "hzformat/utf8.hpp"
#include "testing/iconv.hpp"
#include "testing/support.hpp"
#include "tildepack/encode.hpp"
#include "tildeunpack/decode.hpp"

namespace hzfuzz {

struct Filtered {
    std::string text;
    long long errors;  // syntax errors, or characters replaced
};

// tildeunpack -u -8, or with `utf8` false tildeunpack -8, and nothing else.
inline Filtered unpack(std::string_view hz, bool utf8 = true) {
    long long errors = 0;
    std::string text = hztest::run_over(hz, hz::buffer_size, [&](hz::Reader& in, hz::Writer& out) {
        errors = tildeunpack::decode_hz(in, out, out, {.eight_bit = true, .utf8 = utf8}).errors;
    });
    return {text, errors};
}

// tildepack -u, or with `utf8` false tildepack, and nothing else.
inline Filtered pack(std::string_view input, bool utf8 = true) {
    long long replaced = 0;
    auto encode = [&](hz::Reader& in, hz::Writer& out) {
        replaced = tildepack::encode_hz(in, out, {});
    };
    if (!utf8) return {hztest::run_over(input, hz::buffer_size, encode), replaced};
    std::string text = hztest::run_over_utf8(
        input, hz::buffer_size, {},
        [&](hz::Reader& in, hz::Writer& out) { tildepack::encode_hz(in, out, {}); }, &replaced);
    return {text, replaced};
}

// The filter's reading of HZ for the module's target: the errors of
// tildeunpack -u -8 (to which a pair with no character is one, as it is to
// the module whatever the target), and the text of -u -8 for UTF-8 or of
// -8 for 8-bit GB 2312.
inline Filtered unpack_for(std::string_view hz, bool to_gb) {
    Filtered filtered = unpack(hz);
    if (to_gb) filtered.text = unpack(hz, false).text;
    return filtered;
}

// Where the first empty run "~{~}" of text that holds no error stands, or
// npos: in such text every unit in GB mode is two bytes.
inline std::size_t first_empty_run(std::string_view hz) {
    bool gb = false;
    for (std::size_t i = 0; i + 1 < hz.size();) {
        if (gb) {
            gb = !(hz[i] == '~' && hz[i + 1] == '}');
            i += 2;
        } else if (hz[i] != '~') {
            ++i;
        } else {
            if (hz[i + 1] == '{') {
                if (hz.substr(i, 4) == "~{~}") return i;
                gb = true;
            }
            i += 2;
        }
    }
    return std::string_view::npos;
}

// HZ-GB-2312 to UTF-8, or with `to_gb` to GB2312 by the module's own step,
// converts without an error exactly when tildeunpack -u -8 finds none and
// no empty run "~{~}" stands in it (which the filter reads as nothing and
// the module refuses, as the text on either side would join), and then to
// the filter's text; otherwise it stops with EILSEQ at the first unit
// tildeunpack finds an error in or at the first empty run, or with EINVAL
// at a unit cut by the end, and what it wrote before is what tildeunpack
// writes for the input up to there.
inline std::string decoding_mismatch(std::string_view hz, bool to_gb = false) {
    const Filtered filter = unpack_for(hz, to_gb);
    const hztest::Converted module = hztest::convert(to_gb ? "GB2312" : "UTF-8", "HZ-GB-2312", hz);
    if (module.error == 0) {
        if (filter.errors != 0) return "the filter finds an error, the module gives none";
        if (first_empty_run(hz) != std::string_view::npos) return "the module takes an empty run";
        if (module.out != filter.text) return "the texts differ";
        return {};
    }
    if (module.error != EILSEQ && module.error != EINVAL) return "the module fails otherwise";
    const Filtered before = unpack_for(hz.substr(0, module.consumed), to_gb);
    if (before.errors != 0 || before.text != module.out)
        return "the module stops after the first error";
    // At the first empty run, in ASCII mode; elsewhere (an earlier empty run
    // taken, or "~{" as a pair inside a run) the error is held as any other.
    if (module.error == EILSEQ &&
        first_empty_run(hz.substr(0, module.consumed + 4)) == module.consumed)
        return {};
    if (filter.errors == 0) return "the filter finds no error, the module fails";
    if (module.error == EINVAL) {
        if (hz.size() - module.consumed != 1) return "EINVAL before the last unit";
        return {};
    }
    // Every malformed unit is an error already by its first byte (alone it
    // is cut or takes no unit), while a whole unit of one or two bytes is
    // none: so EILSEQ stands at the start of the unit, not before it.
    for (std::size_t length : {1, 2})
        if (unpack(hz.substr(0, module.consumed + length)).errors == 0)
            return "EILSEQ where the filter finds no error";
    return {};
}

// GB2312 to HZ-GB-2312 by the module's own step: without an error exactly
// when every byte of 0x80 or above begins a pair of a GB 2312 character,
// and then to the bytes of tildepack; otherwise it stops with EILSEQ at the
// first byte that does not, or with EINVAL at a byte of A1..FE that ends
// the input, and what it wrote, closed by the reset, is tildepack's for the
// input up to there.
inline std::string gb_encoding_mismatch(std::string_view gb) {
    const hztest::Converted module = hztest::convert("HZ-GB-2312", "GB2312", gb);
    const auto* bytes = reinterpret_cast<const unsigned char*>(gb.data());
    std::size_t first_bad = 0;
    while (first_bad < gb.size()) {
        const unsigned char b = bytes[first_bad];
        if (b < 0x80) {
            ++first_bad;
        } else if (first_bad + 1 < gb.size() && hz::gb2312::decode(b, bytes[first_bad + 1]) != 0) {
            first_bad += 2;
        } else {
            break;
        }
    }
    if (first_bad == gb.size()) {
        if (module.error != 0) return "every pair is a character, the module fails";
        const Filtered filter = pack(gb, false);
        if (filter.errors != 0) return "every pair is a character, the filter counts one";
        if (module.out != filter.text) return "the bytes differ";
        return {};
    }
    if (module.consumed != first_bad)
        return "the module stops elsewhere than at the first bad byte";
    const bool cut = first_bad + 1 == gb.size() && bytes[first_bad] >= hz::gb2312::trail_min &&
                     bytes[first_bad] <= hz::gb2312::trail_max;
    if (module.error != (cut ? EINVAL : EILSEQ)) return "the wrong error";
    if (module.out != pack(gb.substr(0, first_bad), false).text)
        return "what the module wrote is not the filter's";
    return {};
}

// UTF-8 to HZ-GB-2312 converts exactly when tildepack -u replaces nothing
// (a byte order mark, which tildepack passes over, is no GB 2312
// character), and then to the same bytes; otherwise it stops where
// tildepack's first replacement stands, and what it wrote, closed by the
// reset, is what tildepack writes for the input up to there.
inline std::string encoding_mismatch(std::string_view utf8) {
    const Filtered filter = pack(utf8);
    const hztest::Converted module = hztest::convert("HZ-GB-2312", "UTF-8", utf8);
    const bool bom = utf8.substr(0, 3) == "\xEF\xBB\xBF";
    if (filter.errors == 0 && !bom) {
        if (module.error != 0) return "the filter replaces nothing, the module fails";
        if (module.out != filter.text) return "the bytes differ";
        return {};
    }
    if (module.error != EILSEQ && module.error != EINVAL)
        return "the filter replaces a character, the module converts it";
    if (bom && module.consumed == 0) return {};
    const Filtered before = pack(utf8.substr(0, module.consumed));
    if (before.errors != 0 || before.text != module.out)
        return "the module stops after the first replacement";
    // Where it stopped: at EINVAL the well-formed start of a character cut
    // by the end, at EILSEQ a character tildepack replaces or a malformed
    // sequence.
    if (module.error == EINVAL)
        return utf8.size() - module.consumed < 4 ? "" : "EINVAL before the last character";
    const auto* at = reinterpret_cast<const unsigned char*>(utf8.data()) + module.consumed;
    char32_t c;
    const int length = hz::utf8::next(at, at + (utf8.size() - module.consumed), c);
    const std::size_t unit = length > 0 ? static_cast<std::size_t>(length) : 1;
    if (pack(utf8.substr(0, module.consumed + unit)).errors == 0)
        return "the module stops where the filter replaces nothing";
    return {};
}

}  // namespace hzfuzz
