#include "entry/entry.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace hz {

void write_stderr(std::string_view text) {
    FdSink sink(STDERR_FILENO);
    sink.write(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

void grow_pipe(int fd) {
#ifdef F_SETPIPE_SZ
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return;
    long size = 1L << 20;
    if (std::FILE* limit = std::fopen("/proc/sys/fs/pipe-max-size", "r")) {
        long most = 0;
        if (std::fscanf(limit, "%ld", &most) == 1 && most > 0 && most < size) size = most;
        std::fclose(limit);
    }
    if (fcntl(fd, F_GETPIPE_SZ) < size) fcntl(fd, F_SETPIPE_SZ, static_cast<int>(size));
#else
    (void)fd;
#endif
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

int finish_filter(std::string_view program, const Reader& in, Writer& out, Writer* messages) {
    // The messages first: a failure line must follow them, never cut one.
    bool messages_ok = messages == nullptr || messages == &out || messages->flush();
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
