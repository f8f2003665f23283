// hzmail on any bytes, as an mbox or a message: the same output under any
// read size and on the per-byte scan; as many messages out as in; and a
// message that holds neither "~{" nor a label of HZ left as it came.
#include "fuzz.hpp"
#include "hzmail/mail.hpp"

namespace {

struct Run {
    std::string out;
    hzmail::Totals totals;
};

Run convert(std::string_view input, std::size_t chunk, const hzmail::Settings& settings) {
    hztest::MemorySource source(input, chunk);
    hz::Reader in(source);
    hztest::StringSink sink, report_sink;
    hz::Writer out(sink), report(report_sink);
    Run run;
    run.totals = hzmail::convert_mbox(in, out, report, settings);
    out.flush();
    run.out = std::move(sink.text);
    return run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    hzfuzz::Choices choices(data, size);
    const unsigned flags = choices.byte();
    const std::size_t chunk = choices.chunk();
    const std::string mbox = choices.flag(flags, 1) ? "From a@b Thu Jan  1 00:00:00 1998\n" : "";
    const std::string input = mbox + std::string(choices.rest());
    const hzmail::Settings settings{.labelled_only = choices.flag(flags, 0)};

    const Run whole = convert(input, hz::buffer_size, settings);
    hzfuzz::check(convert(input, chunk, settings).out == whole.out,
                  "the same output under any read size");
    hzfuzz::check(
        convert(input, chunk, {settings.labelled_only, false, hz::simd::Path::per_byte()}).out ==
            whole.out,
        "the same output on the per-byte scan");
    hzfuzz::check(
        convert(whole.out, hz::buffer_size, settings).totals.messages == whole.totals.messages,
        "as many messages out as in");
    if (whole.totals.messages == 1 && !hzmail::may_hold_hz(input))
        hzfuzz::check(whole.out == input, "a message without HZ left as it came");
    return 0;
}
