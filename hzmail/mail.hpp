// HZ in mail archives to UTF-8: the text parts and headers of each message
// that hold HZ, everything else byte for byte.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "simd/kernels.hpp"
#include "stream/stream.hpp"

namespace hzmail {

struct Settings {
    bool labelled_only = false;  // --labelled-only: nothing by detection
    bool dry_run = false;        // -n: the reports alone, nothing written
    hz::simd::Path path = {};    // the decoder's bulk steps
};

// What was done to one message.
struct Outcome {
    std::string message_id;              // as in its header, or empty
    std::vector<std::string> converted;  // "text/plain by label", "Subject by detection"
    std::vector<std::string> skipped;    // "multipart/signed", "unparsable multipart/mixed"
    long long errors = 0;                // syntax errors in what was converted
    bool changed() const { return !converted.empty(); }
};

// Converts one message (no mbox "From " line). When something was converted
// the new message is appended to `out`; otherwise `out` is left alone and
// the message stands as it is. Never fails: what cannot be parsed is left.
Outcome convert_message(std::string_view message, const Settings& settings, std::string& out);
// The same with the decoder's reader and writer of a whole run.
class HzText;
Outcome convert_message(std::string_view message, const Settings& settings, std::string& out,
                        HzText& text);

// Whether a message may hold something to convert: "~{" somewhere, or a
// label of HZ in a charset parameter or an encoded word. Cheap; a message
// for which it is false is left as it is.
bool may_hold_hz(std::string_view message);

struct Totals {
    long long messages = 0;
    long long converted = 0;
    long long with_errors = 0;
    long long with_skips = 0;
    bool operator==(const Totals&) const = default;
};

// An mbox (mboxo or mboxrd), or one message when the input does not begin
// with "From ", from `in` to `out`, one message in memory at a time. A line
// for each message converted or with a part skipped goes to `report`.
// A read failure reads as the end of input; the caller checks the streams.
Totals convert_mbox(hz::Reader& in, hz::Writer& out, hz::Writer& report, const Settings& settings);

// The messages of Maildir `source` (cur/ and new/) into Maildir `dest`
// under the same names, made with tmp/ first as Maildir asks; `source` is
// only read. On a failure to read or write a file, `failure` holds
// "cannot <what> <path>" and `error` the errno, and the walk stops.
struct MaildirFailure {
    std::string what;
    int error = 0;
};
Totals convert_maildir(const std::string& source, const std::string& dest, hz::Writer& report,
                       const Settings& settings, MaildirFailure& failure);

// The line a report gives a message: "message 3 <id@host>: converted
// text/plain by label, Subject by detection; 0 errors".
std::string describe(long long number, const Outcome& outcome);

// The closing line: "12 messages, 3 converted, 1 with errors, 0 with parts
// skipped".
std::string describe(const Totals& totals);

}  // namespace hzmail
