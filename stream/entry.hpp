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

// Unbuffered, as a usage text must be out before the program exits.
void write_stderr(std::string_view text);

// Flushes the output writers, then reports the first read or write failure as
// "program: what failed: reason" on stderr. Returns exit_ok or exit_io_failure.
int finish_filter(std::string_view program, const Reader& in, Writer& out,
                  Writer* messages = nullptr);

// stdin, stdout and stderr of a filter, each behind a buffer. A buffer that
// is never written to is never touched, so an unused stderr costs nothing.
class StandardStreams {
  public:
    StandardStreams() = default;
    StandardStreams(const StandardStreams&) = delete;
    StandardStreams& operator=(const StandardStreams&) = delete;

    // finish_filter over the three streams.
    int finish(std::string_view program) { return finish_filter(program, in, out, &err); }

  private:
    FdSource stdin_source_{0};
    FdSink stdout_sink_{1};
    FdSink stderr_sink_{2};

  public:
    Reader in{stdin_source_};
    Writer out{stdout_sink_};
    Writer err{stderr_sink_};
};

}  // namespace hz
