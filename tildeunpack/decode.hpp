// HZ to 8-bit GB 2312 text, recovering from every malformation.
#pragma once

#include "stream/stream.hpp"

namespace tildeunpack {

struct Settings {
    bool lf_to_cr = false;          // -n
    bool verbose = false;           // -v
    bool errors_to_stderr = false;  // -e: where main points the error channel
    bool eight_bit = false;         // -8: bit 7 of the input is kept
    bool keep_breaks = false;       // -t: a line-continuation marker becomes LF
    bool bulk = true;  // bulk steps for plain runs; off gives the byte-at-a-time routine
};

// The error channel: counts every syntax error and, in verbose mode, writes
// its message. With the channel on the output writer itself, each message
// stands in the decoded text where the error was found.
class ErrorChannel {
  public:
    ErrorChannel(hz::Writer& channel, bool verbose) : channel_(channel), verbose_(verbose) {}

    void report_unexpected_eof();
    void report_bad_escape(int c2);
    void report_bad_gb_code(int c, int c2);
    void report_bad_first_byte(int c);

    long long count() const { return count_; }

  private:
    hz::Writer& channel_;
    bool verbose_;
    long long count_ = 0;
};

// Reads HZ from `in` to its end and writes 8-bit GB 2312 text to `out`.
// Every malformation has a fixed recovery and is one syntax error on
// `errors`, which counts it; the end of input inside an escape or a pair is
// one such error.
void decode_hz(hz::Reader& in, hz::Writer& out, ErrorChannel& errors, const Settings& settings);

// The closing line, written when at least one error was caught.
void write_summary(hz::Writer& channel, long long count);

}  // namespace tildeunpack
