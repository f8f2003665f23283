// HZ to 8-bit GB 2312 text, recovering from every malformation.
#pragma once

#include <string_view>

#include "stream/stream.hpp"

namespace tildeunpack {

struct Settings {
    bool lf_to_cr = false;          // -n
    bool verbose = false;           // -v
    bool errors_to_stderr = false;  // -e: where main points the error channel
    bool eight_bit = false;         // -8: bit 7 of the input is kept
    bool keep_breaks = false;       // -t: a line-continuation marker becomes LF
    bool utf8 = false;              // -u: the text is written in UTF-8
    bool bulk = true;  // bulk steps for plain runs; off gives the byte-at-a-time routine
};

// The error channel: counts every syntax error and, in verbose mode, writes
// its message. With the channel on the output writer itself, each message
// stands in the decoded text where the error was found. With `utf8` a byte
// of 0x80 or above that a message quotes is shown as U+FFFD, so that the
// channel stays UTF-8.
class ErrorChannel {
  public:
    ErrorChannel(hz::Writer& channel, bool verbose, bool utf8 = false)
        : channel_(channel), verbose_(verbose), utf8_(utf8) {}

    void report_unexpected_eof();
    void report_bad_escape(int c2);
    void report_bad_gb_code(int c, int c2);
    void report_bad_first_byte(int c);
    // Under -u -8: a byte of 0x80 or above in ASCII mode, which has no
    // character in UTF-8.
    void report_bad_ascii_byte(int c);

    long long count() const { return count_; }

  private:
    void report_byte(std::string_view opening, int c);
    void quote(int b);

    hz::Writer& channel_;
    bool verbose_;
    bool utf8_;
    long long count_ = 0;
};

// Reads HZ from `in` to its end and writes 8-bit GB 2312 text to `out`.
// Every malformation has a fixed recovery and is one syntax error on
// `errors`, which counts it; the end of input inside an escape or a pair is
// one such error. With settings.utf8 the text is UTF-8 instead, always well
// formed: a valid pair of a cell without a character becomes U+FFFD and is
// an invalid GB code; under -8 a byte of 0x80 or above in ASCII mode becomes
// U+FFFD and is an error, and one the rules pass on in recovery U+FFFD.
void decode_hz(hz::Reader& in, hz::Writer& out, ErrorChannel& errors, const Settings& settings);

// The closing line, written when at least one error was caught.
void write_summary(hz::Writer& channel, long long count);

}  // namespace tildeunpack
