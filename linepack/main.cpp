// linepack: zW text on stdin to HZ on stdout.
#include <cstdlib>

#include "hzformat/filter.hpp"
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

    hz::FdSource source(0);
    hz::FdSink sink(1);
    hz::Reader in(source);
    hz::Writer out(sink);
    linepack::convert_zw(in, out);
    return hz::finish_filter("linepack", in, out);
}
