// hzmail: the HZ in an mbox, a message or a Maildir to UTF-8.
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "entry/entry.hpp"
#include "hzmail/mail.hpp"

namespace {

// Parses the command line, runs one conversion and turns its outcome into an exit status. With no
// directories the conversion runs from standard input to standard output; with two it copies a
// Maildir. Reports go to standard error either way. Settings must be complete before the
// conversion starts, and the Totals it returns feed both the summary line and the status.
constexpr std::string_view usage_text =
    "usage: hzmail [-n] [--labelled-only] [SRC DEST]\n"
    "-n: report what would be converted, write nothing\n"
    "--labelled-only: convert only what is labelled HZ, nothing by detection\n"
    "SRC DEST: convert each message of Maildir SRC into Maildir DEST\n";

[[noreturn]] void usage() {
    hz::write_stderr(usage_text);
    std::exit(hz::exit_usage);
}

}  // namespace

int main(int argc, char** argv) {
    hzmail::Settings settings;
    std::vector<std::string> dirs;
    bool options = true;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        // Once "--" has been seen, an argument that begins with "-" is taken as a directory.
        if (options && arg[0] == '-') {
            hz::take_help_or_version(arg, "hzmail", usage_text);
            if (std::strcmp(arg, "-n") == 0)
                settings.dry_run = true;
            else if (std::strcmp(arg, "--labelled-only") == 0)
                settings.labelled_only = true;
            else if (std::strcmp(arg, "--") == 0)
                options = false;
            else
                usage();
        } else {
            dirs.emplace_back(arg);
        }
    }
    if (!dirs.empty() && dirs.size() != 2) usage();

    hz::StandardStreams streams;
    hzmail::Totals totals;
    if (dirs.empty()) {
        totals = hzmail::convert_mbox(streams.in, streams.out, streams.err, settings);
    } else {
        hzmail::MaildirFailure failure;
        totals = hzmail::convert_maildir(dirs[0], dirs[1], streams.err, settings, failure);
        // The error stays 0 unless convert_maildir gave up, so it tells a stopped walk from a
        // finished one.
        if (failure.error != 0) {
            streams.err.write("hzmail: " + failure.what + ": " + std::strerror(failure.error) +
                              "\n");
            streams.err.flush();
            return hz::exit_io_failure;
        }
    }
    // The summary is of the whole input: when reading or writing failed
    // partway, the failure is said instead.
    if (!streams.in.failed() && streams.out.flush())
        streams.err.write("hzmail: " + hzmail::describe(totals) + "\n");
    const int status = streams.finish("hzmail");
    if (status != hz::exit_ok) return status;
    // I/O failures have returned above, so exit_lossy means a complete run that met syntax errors
    // or skipped parts.
    return totals.with_errors > 0 || totals.with_skips > 0 ? hz::exit_lossy : hz::exit_ok;
}
