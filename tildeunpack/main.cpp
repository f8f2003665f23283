// tildeunpack: HZ on stdin to 8-bit GB 2312 text on stdout.
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "entry/entry.hpp"
#include "tildeunpack/decode.hpp"

namespace {

constexpr std::string_view banner =
    "This is tildeunpack 2.0 (July 7, 1992). It turns HZ text back into GB 2312.\n"
    "\n";
constexpr std::string_view usage_text =
    "usage: tildeunpack [-n] [-v] [-e] [-8] [-u]\n"
    "-n: convert <LF> to <CR> (from UNIX to Macintosh format)\n"
    "-v: verbose mode to report detected errors\n"
    "-e: set error reporting channel to stderr instead of stdout\n"
    "-8: parse all 8 bits of a character\n"
    "-t: ignore line continuation markers (for terminals \n"
    "    with limited line size and wrap-around capability)\n"
    "-u: write the text in UTF-8 instead of GB 2312\n";

[[noreturn]] void usage() {
    hz::write_stderr(std::string(banner) + std::string(usage_text));
    std::exit(hz::exit_usage);
}

// Without -8 the rules read 7 bits of each byte: text in UTF-8 or 8-bit
// GB 2312 comes out as ASCII.
bool report_high_bit_bytes(long long count) {
    return hz::report_count("tildeunpack", count, " byte had bit 7 set and was read as 7-bit",
                            " bytes had bit 7 set and were read as 7-bit", "; -8 reads them whole");
}

}  // namespace

int main(int argc, char** argv) {
    tildeunpack::Settings settings;
    bool errors_to_stderr = false;  // -e: the error channel is stderr, not stdout
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        hz::take_help_or_version(arg, "tildeunpack", usage_text);
        if (std::strcmp(arg, "-n") == 0)
            settings.lf_to_cr = true;
        else if (std::strcmp(arg, "-v") == 0)
            settings.verbose = true;
        else if (std::strcmp(arg, "-e") == 0)
            errors_to_stderr = true;
        else if (std::strcmp(arg, "-8") == 0)
            settings.eight_bit = true;
        else if (std::strcmp(arg, "-t") == 0)
            settings.keep_breaks = true;
        else if (std::strcmp(arg, "-u") == 0)
            settings.utf8 = true;
        else
            usage();
    }

    hz::StandardStreams streams;
    hz::Writer& channel = errors_to_stderr ? streams.err : streams.out;
    const tildeunpack::Counts counts =
        tildeunpack::decode_hz(streams.in, streams.out, channel, settings);
    // The counts are of the whole input: when reading or writing failed
    // partway, the failure is reported instead.
    bool complete = !streams.in.failed() && streams.out.flush();
    if (complete && counts.errors > 0) tildeunpack::write_summary(channel, counts.errors);
    int status = streams.finish("tildeunpack");
    if (status != hz::exit_ok) return status;
    if (counts.high_bit_bytes > 0 && !report_high_bit_bytes(counts.high_bit_bytes))
        return hz::exit_io_failure;
    return counts.errors > 0 || counts.high_bit_bytes > 0 ? hz::exit_lossy : hz::exit_ok;
}
