// What the three programs' entries share: the standard streams behind
// buffers, writing to stderr at once, and turning the state of the streams
// after a conversion into an exit status.
#pragma once

#include <optional>
#include <string_view>

#include "stream/stream.hpp"
#include "utf8/to_gb.hpp"

namespace hz {

inline constexpr int exit_ok = 0;
inline constexpr int exit_usage = 1;
inline constexpr int exit_io_failure = 2;
// The conversion completed, but the input held errors or characters that
// could not be converted; their count is on stderr or the error channel.
inline constexpr int exit_lossy = 3;

// Unbuffered, as a usage text must be out before the program exits.
void write_stderr(std::string_view text);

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

// What stdin holds for the conversion.
enum class Input {
    bytes,  // read as it is
    utf8,   // UTF-8, delivered as 8-bit GB 2312 through a utf8::ToGbSource
};

// stdin, stdout and stderr of a filter, each behind a buffer; a pipe on
// stdout is grown. A buffer that is never written to is never touched, so
// an unused stderr costs nothing. What stderr holds is written out before
// each refill of stdin, so that messages reach their reader as the input
// goes, not all at the end.
class StandardStreams {
  public:
    explicit StandardStreams(Input input = Input::bytes)
        : in(input == Input::utf8 ? utf8_.emplace(stdin_source_)
                                  : static_cast<Source&>(stdin_source_)) {
        grow_pipe(1);
        in.before_refill([this] {
            if (!err.empty()) err.flush();
        });
    }
    StandardStreams(const StandardStreams&) = delete;
    StandardStreams& operator=(const StandardStreams&) = delete;

    // finish_filter over the three streams.
    int finish(std::string_view program) { return finish_filter(program, in, out, &err); }
    // The UTF-8 source of Input::utf8, or null.
    const utf8::ToGbSource* utf8_input() const { return utf8_ ? &*utf8_ : nullptr; }

  private:
    FdSource stdin_source_{0};
    FdSink stdout_sink_{1};
    FdSink stderr_sink_{2};
    std::optional<utf8::ToGbSource> utf8_;

  public:
    Reader in;
    Writer out{stdout_sink_};
    Writer err{stderr_sink_};
};

}  // namespace hz
