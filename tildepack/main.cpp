// tildepack: 8-bit GB 2312 text on stdin to HZ on stdout.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "stream/entry.hpp"
#include "tildepack/encode.hpp"

namespace {

[[noreturn]] void usage(const char* program) {
    hz::write_stderr(std::string("usage: ") + program +
                     " [-n] [-t[maximum-line-length]] < foo > foo.hz\n");
    std::exit(hz::exit_usage);
}

bool is_scan_space(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Reads a decimal number as a "%d" scan does: leading white space, an
// optional sign, at least one digit; what follows the digits is ignored.
// Values beyond the range of an int are held at its limits.
bool scan_decimal(const char* text, int& value) {
    while (is_scan_space(*text))
        ++text;
    bool negative = *text == '-';
    if (*text == '-' || *text == '+') ++text;
    if (*text < '0' || *text > '9') return false;
    long long magnitude = 0;
    for (; *text >= '0' && *text <= '9'; ++text)
        if (magnitude <= 1LL << 31) magnitude = magnitude * 10 + (*text - '0');
    if (negative)
        value = magnitude > 1LL << 31 ? INT32_MIN : static_cast<int>(-magnitude);
    else
        value = magnitude > INT32_MAX ? INT32_MAX : static_cast<int>(magnitude);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const char* program = argc > 0 && argv[0] != nullptr ? argv[0] : "tildepack";
    tildepack::Settings settings;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (arg[0] != '-') usage(program);
        switch (arg[1]) {
            case 'n':
                settings.cr_to_lf = true;
                break;
            case 't':
                settings.fold = true;
                if (arg[2] != '\0') {
                    int length;
                    if (!scan_decimal(arg + 2, length)) usage(program);
                    if (length >= tildepack::smallest_max_line_length)
                        settings.max_line_length = length;
                }
                break;
            default:
                usage(program);
        }
    }

    hz::StandardStreams streams;
    tildepack::encode_hz(streams.in, streams.out, settings);
    return streams.finish("tildepack");
}
