// What the three programs' entries share: writing to stderr at once, and
// turning the state of the standard streams after a conversion into an exit
// status.
#pragma once

#include <string_view>

#include "hzformat/stream.hpp"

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

}  // namespace hz
