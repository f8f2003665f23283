/*
 * Gives command-line filters their shared start and end: answering the two informational options,
 * enlarging a pipe on standard output, and turning stream errors into messages and an exit status.
 * Message lines are built whole and go straight to descriptor 2 through write_stderr, so they do
 * not wait in a Writer. A filter calls finish_filter last, since that closes its output.
 */
#include "entry/entry.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace hz {

bool write_stderr(std::string_view text) {
    FdSink sink(STDERR_FILENO);
    return sink.write(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

void grow_pipe(int fd) {
#ifdef F_SETPIPE_SZ
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return;
    long size = 1L << 20;
    if (std::FILE* limit = std::fopen("/proc/sys/fs/pipe-max-size", "r")) {
        long most = 0;
        // An unreadable or non-positive limit leaves 1 MiB; a limit of 65536 lowers the request to
        // 65536.
        if (std::fscanf(limit, "%ld", &most) == 1 && most > 0 && most < size) size = most;
        std::fclose(limit);
    }
    // Only ever enlarges: a 65536-byte pipe is raised to 1048576, a larger one stays. The result
    // is ignored because a refused resize leaves a working pipe.
    if (fcntl(fd, F_GETPIPE_SZ) < size) fcntl(fd, F_SETPIPE_SZ, static_cast<int>(size));
#else
    (void)fd;
#endif
}

bool StdoutSink::write(const unsigned char* buf, std::size_t n) {
    // The flag is set before the attempt, so even a failed one is not repeated, and output written
    // in small pieces never pays for the system calls.
    if (!grown_ && n >= large_write) {
        grown_ = true;
        grow_pipe(1);
    }
    return fd_.write(buf, n);
}

static void report_failure(std::string_view program, std::string_view what, int error) {
    std::string line(program);
    line += ": ";
    line += what;
    line += ": ";
    line += std::strerror(error);
    line += '\n';
    write_stderr(line);
}

bool report_count(std::string_view program, long long count, std::string_view one,
                  std::string_view many, std::string_view rest) {
    std::string line(program);
    line += ": " + std::to_string(count);
    // Only exactly 1 takes the singular; 0 takes `many`.
    line += count == 1 ? one : many;
    line += rest;
    line += '\n';
    return write_stderr(line);
}

// Returns only when `arg` is neither option; otherwise the process ends here.
void take_help_or_version(const char* arg, std::string_view program, std::string_view help) {
    std::string text;
    if (std::strcmp(arg, "--help") == 0) {
        text = help;
        text += "--help: write this text\n--version: write the version\n";
    } else if (std::strcmp(arg, "--version") == 0) {
        text = std::string(program) + " (" HZ_PACKAGE ") " HZ_VERSION "\n";
    } else {
        return;
    }
    FdSink sink(STDOUT_FILENO);
    Writer out(sink);
    out.write(text);
    // std::exit does not destroy locals, so the buffered text must be closed out explicitly first.
    if (out.close()) std::exit(exit_ok);
    report_failure(program, "cannot write standard output", out.error());
    std::exit(exit_io_failure);
}

int finish_filter(std::string_view program, const Reader& in, Writer& out, Writer* messages) {
    // The messages first: a failure line must follow them, never cut one.
    bool messages_ok = messages == nullptr || messages == &out || messages->flush();
    // Closed even after a read failure, so what was converted before it still goes out.
    bool out_ok = out.close();
    int status = exit_ok;
    if (in.failed()) {
        report_failure(program, "cannot read standard input", in.error());
        status = exit_io_failure;
    }
    if (!out_ok) {
        report_failure(program, "cannot write standard output", out.error());
        status = exit_io_failure;
    }
    if (!messages_ok) {
        report_failure(program, "cannot write standard error", messages->error());
        status = exit_io_failure;
    }
    return status;
}

}  // namespace hz
