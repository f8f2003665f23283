// linepack: zW text on stdin to HZ on stdout.
#include <cstdlib>
#include <string>
#include <string_view>

#include "entry/entry.hpp"
#include "linepack/convert.hpp"

namespace {

constexpr std::string_view banner =
    "This is linepack 2.0 (July 7, 1992). It turns zW text into HZ.\n"
    "\n";
constexpr std::string_view usage_line = "usage: linepack < foo.zw > foo.hz\n";

// Goes to stderr, so that stdout carries no text but the HZ.
[[noreturn]] void usage() {
    hz::write_stderr(std::string(banner) + std::string(usage_line));
    std::exit(hz::exit_usage);
}

}  // namespace

int main(int argc, char** argv) {
    // Only the first argument is looked at; if the call below returns, the run ends in usage()
    // before any input is converted.
    if (argc > 1) {
        hz::take_help_or_version(argv[1], "linepack", usage_line);
        usage();
    }

    hz::StandardStreams streams;
    linepack::convert_zw(streams.in, streams.out);
    // What finish() returns becomes the exit status.
    return streams.finish("linepack");
}
