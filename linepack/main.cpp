// linepack: zW text on stdin to HZ on stdout.
#include <cstdlib>

#include "entry/entry.hpp"
#include "linepack/convert.hpp"

namespace {

[[noreturn]] void usage() {
    hz::write_stderr(
        "This is linepack 2.0 (July 7, 1992). It turns zW text into HZ.\n"
        "\n"
        "usage: linepack < foo.zw > foo.hz\n");
    std::exit(hz::exit_usage);
}

}  // namespace

int main(int argc, char**) {
    if (argc > 1) usage();

    hz::StandardStreams streams;
    linepack::convert_zw(streams.in, streams.out);
    return streams.finish("linepack");
}
