// What the three programs' entries share: the standard streams behind
// buffers, writing to stderr at once, and turning the state of the streams
// after a conversion into an exit status.
#pragma once

#include <string_view>

#include "stream/stream.hpp"

namespace hz {

inline constexpr int exit_ok = 0;
inline constexpr int exit_usage = 1;
inline constexpr int exit_io_failure = 2;
// The conversion completed, but the input held errors or characters that
// could not be converted; their count is on stderr or the error channel.
inline constexpr int exit_lossy = 3;

// Unbuffered, as a usage text must be out before the program exits. False
// when the text could not be written all.
bool write_stderr(std::string_view text);

// Writes "<program>: <count><one or many><rest>\n" to stderr, `one` when
// the count is 1: the line that says a conversion was not faithful, and
// why. False when it could not be written.
bool report_count(std::string_view program, long long count, std::string_view one,
                  std::string_view many, std::string_view rest);

// The options every program takes, each a whole argument: "--help" writes
// `help` (the usage line and the options' help lines) and the help lines of
// these two to stdout, "--version" the line "<program> (hztools) <version>";
// the program then ends with exit_ok, or with exit_io_failure when stdout
// failed. Returns for any other argument.
void take_help_or_version(const char* arg, std::string_view program, std::string_view help);

// Flushes the messages, then flushes and closes the output, then reports
// each read, write or close failure as "program: what failed: reason" on
// stderr. Returns exit_ok or exit_io_failure.
int finish_filter(std::string_view program, const Reader& in, Writer& out,
                  Writer* messages = nullptr);

// When `fd` is a pipe, asks the system to let it hold up to 1 MiB (or the
// most /proc/sys/fs/pipe-max-size allows), so that a whole buffer goes into
// it without waiting for the reader partway. Best effort: silent when
// refused, and nothing where the system has no such request.
void grow_pipe(int fd);

// stdout, whose pipe, if it is one, is grown at the first large write: an
// output that large gains from it, a short one never pays for it. A writer
// sends its buffer on a little short of full (when less room is left than
// the next step asks for), so half a buffer is the mark: every full buffer
// passes it, and the output of a small file, which goes in one write at the
// end, does not.
class StdoutSink final : public Sink {
  public:
    static constexpr std::size_t large_write = buffer_size / 2;
    bool write(const unsigned char* buf, std::size_t n) override;
    bool close() override { return fd_.close(); }

  private:
    FdSink fd_{1};
    bool grown_ = false;
};

// stdin, stdout and stderr of a filter, each behind a buffer. A buffer
// that is never written to is never touched, so an unused stderr costs
// nothing. What stderr holds is written out before each refill of stdin, so
// that messages reach their reader as the input goes, not all at the end;
// and before a read of stdin that would wait, what stdout holds goes too, so
// that a reader at the other end of a pipe gets each line as the input
// brings it. A file on stdin never makes a read wait: its output keeps the
// large writes.
class StandardStreams {
  public:
    StandardStreams()
        : StandardStreams([](Source& stdin_source) -> Source& { return stdin_source; }) {}
    // stdin read through the source that `through` returns for stdin's own,
    // such as one that converts what it reads; that source outlives the
    // streams.
    template <class Through>
    explicit StandardStreams(Through&& through) : in(through(stdin_source_)) {
        in.before_refill([this] {
            if (!err.empty()) err.flush();
        });
        stdin_source_.before_wait([this] {
            err.flush();
            out.flush();
        });
    }
    StandardStreams(const StandardStreams&) = delete;
    StandardStreams& operator=(const StandardStreams&) = delete;

    // finish_filter over the three streams.
    int finish(std::string_view program) { return finish_filter(program, in, out, &err); }

  private:
    FdSource stdin_source_{0};
    StdoutSink stdout_sink_;
    FdSink stderr_sink_{2};

  public:
    Reader in;
    Writer out{stdout_sink_};
    Writer err{stderr_sink_};
};

}  // namespace hz
