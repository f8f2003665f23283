// The iconv module held to the filters, through iconv(3) in-process: what
// the fuzz targets and the property tests check. Each returns what failed,
// or an empty string.
#pragma once

#include <cerrno>
#include <string>
#include <string_view>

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

// tildeunpack -u -8, and nothing else.
inline Filtered unpack(std::string_view hz) {
    long long errors = 0;
    std::string text = hztest::run_over(hz, hz::buffer_size, [&](hz::Reader& in, hz::Writer& out) {
        errors = tildeunpack::decode_hz(in, out, out, {.eight_bit = true, .utf8 = true}).errors;
    });
    return {text, errors};
}

// tildepack -u, and nothing else.
inline Filtered pack(std::string_view utf8) {
    long long replaced = 0;
    std::string text = hztest::run_over_utf8(
        utf8, hz::buffer_size, {},
        [&](hz::Reader& in, hz::Writer& out) { tildepack::encode_hz(in, out, {}); }, &replaced);
    return {text, replaced};
}

// HZ-GB-2312 to UTF-8 converts without an error exactly when tildeunpack
// -u -8 finds none, and then to the same text; otherwise it stops with
// EILSEQ at the first unit tildeunpack finds an error in, or with EINVAL at
// a unit cut by the end, and what it wrote before is what tildeunpack
// writes for the input up to there.
inline std::string decoding_mismatch(std::string_view hz) {
    const Filtered filter = unpack(hz);
    const hztest::Converted module = hztest::convert("UTF-8", "HZ-GB-2312", hz);
    if (filter.errors == 0) {
        if (module.error != 0) return "the filter finds no error, the module fails";
        if (module.out != filter.text) return "the texts differ";
        return {};
    }
    if (module.error != EILSEQ && module.error != EINVAL)
        return "the filter finds an error, the module gives none";
    const Filtered before = unpack(hz.substr(0, module.consumed));
    if (before.errors != 0 || before.text != module.out)
        return "the module stops after the first error";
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
    // Where it stopped: at EINVAL a sequence cut by the end (glibc's own
    // reading of UTF-8 decides which, and it still takes the leads of the
    // old 5- and 6-byte forms), at EILSEQ a character tildepack replaces or
    // a malformed sequence.
    if (module.error == EINVAL)
        return utf8.size() - module.consumed < 6 ? "" : "EINVAL before the last character";
    const auto* at = reinterpret_cast<const unsigned char*>(utf8.data()) + module.consumed;
    char32_t c;
    const int length = hz::utf8::next(at, at + (utf8.size() - module.consumed), c);
    const std::size_t unit = length > 0 ? static_cast<std::size_t>(length) : 1;
    if (pack(utf8.substr(0, module.consumed + unit)).errors == 0)
        return "the module stops where the filter replaces nothing";
    return {};
}

}  // namespace hzfuzz
