// tildeunpack: HZ on stdin to 8-bit GB 2312 text on stdout.
#include <cstdlib>
#include <cstring>

#include "entry/entry.hpp"
#include "tildeunpack/decode.hpp"

namespace {

[[noreturn]] void usage() {
    hz::write_stderr(
        "This is tildeunpack 2.0 (July 7, 1992). It turns HZ text back into GB 2312.\n"
        "\n"
        "usage: tildeunpack [-n] [-v] [-e] [-8] [-u]\n"
        "-n: convert <LF> to <CR> (from UNIX to Macintosh format)\n"
        "-v: verbose mode to report detected errors\n"
        "-e: set error reporting channel to stderr instead of stdout\n"
        "-8: parse all 8 bits of a character\n"
        "-t: ignore line continuation markers (for terminals \n"
        "    with limited line size and wrap-around capability)\n"
        "-u: write the text in UTF-8 instead of GB 2312\n");
    std::exit(hz::exit_usage);
}

}  // namespace

int main(int argc, char** argv) {
    tildeunpack::Settings settings;
    bool errors_to_stderr = false;  // -e: the error channel is stderr, not stdout
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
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
    long long errors = tildeunpack::decode_hz(streams.in, streams.out, channel, settings);
    // The count is of the whole input: when reading or writing failed
    // partway, the failure is reported instead.
    bool complete = !streams.in.failed() && streams.out.flush();
    if (complete && errors > 0) tildeunpack::write_summary(channel, errors);
    int status = streams.finish("tildeunpack");
    if (status == hz::exit_ok && errors > 0) return hz::exit_lossy;
    return status;
}
