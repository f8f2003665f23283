// decode_hz on any bytes and settings: the bulk steps agree with the per-byte
// routine under any read size, the text is never longer than the input, and
// every error reported under -v is counted exactly once.
#include "fuzz.hpp"
#include "tildeunpack/decode.hpp"

namespace {

struct Run {
    std::string text;
    std::string messages;
    long long count;
};

Run decode(std::string_view input, const tildeunpack::Settings& settings, std::size_t reads) {
    hztest::StringSink message_sink;
    hz::Writer messages(message_sink);
    tildeunpack::ErrorChannel channel(messages, settings.verbose);
    long long count = 0;
    std::string text = hztest::run_over(input, reads, [&](hz::Reader& in, hz::Writer& out) {
        tildeunpack::decode_hz(in, out, channel, settings);
        count = channel.count();
    });
    messages.flush();
    return {text, message_sink.text, count};
}

long long occurrences(std::string_view text, std::string_view what) {
    long long n = 0;
    for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    hzfuzz::Choices choices(data, size);
    unsigned flags = choices.byte();
    tildeunpack::Settings settings{.lf_to_cr = choices.flag(flags, 0),
                                   .verbose = true,
                                   .eight_bit = choices.flag(flags, 1),
                                   .keep_breaks = choices.flag(flags, 2)};
    std::size_t chunk = choices.chunk();
    std::string_view input = choices.rest();

    tildeunpack::Settings per_byte = settings;
    per_byte.bulk = false;
    Run fast = decode(input, settings, chunk);
    Run slow = decode(input, per_byte, hz::buffer_size);
    hzfuzz::check(
        fast.text == slow.text && fast.messages == slow.messages && fast.count == slow.count,
        "bulk steps agree with the per-byte routine");
    hzfuzz::check(fast.text.size() <= input.size(), "text no longer than the input");

    // Each message is one of four, and no byte quoted in one can begin another.
    long long reported = occurrences(fast.messages, "\nUnexpected EOF\n") +
                         occurrences(fast.messages, "\nInvalid ASCII escape sequence:\"~") +
                         occurrences(fast.messages, "\nInvalid GB code:\"") +
                         occurrences(fast.messages, "\nInvalid GB code first byte:'");
    hzfuzz::check(reported == fast.count, "every reported error counted once");

    settings.verbose = false;
    Run quiet = decode(input, settings, chunk);
    hzfuzz::check(quiet.messages.empty() && quiet.count == fast.count && quiet.text == fast.text,
                  "quiet mode counts the same errors");
    return 0;
}
