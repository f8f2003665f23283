// tildepack: 8-bit GB 2312 text on stdin to HZ on stdout.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "entry/entry.hpp"
#include "tildepack/encode.hpp"
#include "utf8/to_gb.hpp"

namespace {

std::string usage_line(const char* program) {
    return std::string("usage: ") + program +
           " [-n] [-t[maximum-line-length]] [-u] < foo > foo.hz\n";
}

[[noreturn]] void usage(const char* program) {
    hz::write_stderr(usage_line(program));
    std::exit(hz::exit_usage);
}

std::string help(const char* program) {
    return usage_line(program) +
           "-n: convert <CR> to <LF> (from Macintosh to UNIX format)\n"
           "-t: fold output lines at 77 bytes, or at the number that follows (7 or more),\n"
           "    with line continuation markers\n"
           "-u: read the text in UTF-8 instead of GB 2312\n";
}

// The range from tab to CR also takes in LF, vertical tab and form feed. Comparing directly keeps
// the test free of the locale and of negative char values.
bool is_scan_space(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Reads a decimal number as a "%d" scan does: leading white space, an
// optional sign, at least one digit; what follows the digits is ignored.
// Values beyond the range of an int are held at its limits.
bool scan_decimal(const char* text, int& value) {
    while (is_scan_space(*text))
        ++text;
    // The sign is noted before it is skipped, and just one is taken: "+-5" then fails the digit
    // test below.
    bool negative = *text == '-';
    if (*text == '-' || *text == '+') ++text;
    // On failure `value` is left unwritten, so a caller must not read it.
    if (*text < '0' || *text > '9') return false;
    long long magnitude = 0;
    // Digits stop being added once the magnitude passes 2^31, which keeps it far inside a long
    // long, yet the loop still walks over them. For "99999999999" it stays at 9999999999 after the
    // tenth digit.
    for (; *text >= '0' && *text <= '9'; ++text)
        if (magnitude <= 1LL << 31) magnitude = magnitude * 10 + (*text - '0');
    // The two limits differ by one: a magnitude of 2147483648 is exact when negative, but is held
    // at 2147483647 when positive.
    if (negative)
        value = magnitude > 1LL << 31 ? INT32_MIN : static_cast<int>(-magnitude);
    else
        value = magnitude > INT32_MAX ? INT32_MAX : static_cast<int>(magnitude);
    return true;
}

bool report_outside(long long pairs) {
    return hz::report_count("tildepack", pairs,
                            " byte pair of the input is not a GB 2312 character",
                            " byte pairs of the input are not GB 2312 characters",
                            "; if the input is UTF-8, tildepack -u reads it");
}

bool report_replaced(long long characters, hz::utf8::Position first) {
    return hz::report_count(
        "tildepack", characters,
        " character not in GB 2312 or not valid UTF-8 was written as a white square; it was at "
        "line ",
        " characters not in GB 2312 or not valid UTF-8 were written as white squares; the first at "
        "line ",
        std::to_string(first.line) + ", column " + std::to_string(first.column));
}

}  // namespace

int main(int argc, char** argv) {
    const char* program = argc > 0 && argv[0] != nullptr ? argv[0] : "tildepack";
    tildepack::Settings settings;
    bool utf8 = false;  // -u: stdin is UTF-8, read through a UTF-8 source
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        // Asked before the switch, which looks at the second character alone and would send a
        // double dash to usage().
        hz::take_help_or_version(arg, "tildepack", help(program));
        if (arg[0] != '-') usage(program);
        // Letters do not combine: "-nt" sets cr_to_lf and nothing else. A lone "-" ends in the
        // default case.
        switch (arg[1]) {
            case 'n':
                settings.cr_to_lf = true;
                break;
            case 't':
                settings.fold = true;
                if (arg[2] != '\0') {
                    int length;
                    if (!scan_decimal(arg + 2, length)) usage(program);
                    // A smaller number is no error: folding stays on, at the length set before it.
                    if (length >= tildepack::smallest_max_line_length)
                        settings.max_line_length = length;
                }
                break;
            case 'u':  // only as it stands: -ut is no "UTF-8, folded"
                if (arg[2] != '\0') usage(program);
                utf8 = true;
                break;
            default:
                usage(program);
        }
    }

    // With -u stdin is read through a UTF-8 source, which delivers GB 2312.
    std::optional<hz::utf8::ToGbSource> utf8_source;
    // Built after the options are read, since the choice of source depends on them. `utf8_source`
    // is declared first so that it outlives the streams that hold a reference to it.
    hz::StandardStreams streams([&](hz::Source& stdin_source) -> hz::Source& {
        if (!utf8) return stdin_source;
        return utf8_source.emplace(stdin_source, settings.path);
    });
    long long outside = tildepack::encode_hz(streams.in, streams.out, settings);
    // An output failure outranks the loss reports below, which are then not written.
    int status = streams.finish("tildepack");
    if (status != hz::exit_ok) return status;
    bool reported = true;
    // At most one report is written, and replaced characters take precedence over byte pairs.
    if (utf8_source && utf8_source->replaced() > 0)
        reported = report_replaced(utf8_source->replaced(), utf8_source->first_replaced());
    else if (outside > 0)
        reported = report_outside(outside);
    else
        return hz::exit_ok;
    // Lossy output whose report could not be written counts as an I/O failure.
    return reported ? hz::exit_lossy : hz::exit_io_failure;
}
