// hzcheck: whether each input is HZ, one line each.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "entry/entry.hpp"
#include "hzcheck/detect.hpp"

namespace {

constexpr std::string_view usage_text =
    "usage: hzcheck [-l | -L | -q] [FILE...]\n"
    "-l: print only the names of the inputs that are HZ\n"
    "-L: print only the names of the inputs that are not HZ\n"
    "-q: print nothing; the exit status tells\n";

// A refused command line is trouble, as an input that cannot be read is, not
// a verdict: status 2, as grep gives, so that a script that asks whether a
// file is HZ never takes a typo for "no".
[[noreturn]] void usage() {
    hz::write_stderr(usage_text);
    std::exit(hz::exit_io_failure);
}

enum class Listing {
    verdicts,  // a line for each input
    hz,        // -l: the names of those that are HZ
    not_hz,    // -L: the names of the others
    none,      // -q
};

// An input was read and is not HZ.
constexpr int exit_not_hz = 1;

// The name of standard input in the lines, as grep gives it.
constexpr std::string_view stdin_name = "(standard input)";

bool report(std::string_view what, std::string_view name, int error) {
    return hz::write_stderr("hzcheck: " + std::string(what) + " " + std::string(name) + ": " +
                            std::strerror(error) + "\n");
}

}  // namespace

int main(int argc, char** argv) {
    Listing listing = Listing::verdicts;
    int i = 1;
    for (; i < argc; ++i) {
        const char* arg = argv[i];
        if (arg[0] != '-' || arg[1] == '\0') break;  // a name, or "-" for stdin
        hz::take_help_or_version(arg, "hzcheck", usage_text);
        if (std::strcmp(arg, "--") == 0) {
            ++i;
            break;
        }
        if (std::strcmp(arg, "-l") == 0)
            listing = Listing::hz;
        else if (std::strcmp(arg, "-L") == 0)
            listing = Listing::not_hz;
        else if (std::strcmp(arg, "-q") == 0)
            listing = Listing::none;
        else
            usage();
    }
    const hzcheck::Settings settings{.verdict_only = listing != Listing::verdicts};

    hz::StdoutSink stdout_sink;
    hz::Writer out(stdout_sink);
    bool all_hz = true, all_read = true;
    const auto check = [&](const char* path) {
        const bool from_stdin = path == nullptr || std::strcmp(path, "-") == 0;
        const std::string_view name = from_stdin ? stdin_name : std::string_view(path);
        const int fd = from_stdin ? STDIN_FILENO : open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            out.flush();
            report("cannot open", name, errno);
            all_read = false;
            return;
        }
        hz::FdSource source(fd);
        hz::Reader in(source);
        const hzcheck::Verdict verdict = hzcheck::detect(in, settings);
        if (!from_stdin) close(fd);
        if (in.failed()) {
            out.flush();
            report("cannot read", from_stdin ? "standard input" : name, in.error());
            all_read = false;
            return;
        }
        const bool is_hz = verdict.kind == hzcheck::Kind::hz;
        all_hz = all_hz && is_hz;
        if (listing == Listing::verdicts) {
            out.write(name);
            out.write(": ");
            out.write(hzcheck::describe(verdict));
            out.put('\n');
        } else if ((listing == Listing::hz && is_hz) || (listing == Listing::not_hz && !is_hz)) {
            out.write(name);
            out.put('\n');
        }
    };
    if (i == argc) check(nullptr);
    for (; i < argc; ++i)
        check(argv[i]);

    if (!out.close()) {
        report("cannot write", "standard output", out.error());
        return hz::exit_io_failure;
    }
    if (!all_read) return hz::exit_io_failure;
    return all_hz ? hz::exit_ok : exit_not_hz;
}
