// decode_hz on any bytes and settings: the bulk steps agree with the per-byte
// routine under any read size, the text is never longer than the input, and
// every error reported under -v is counted exactly once.
#include "decoding.hpp"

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
    hzfuzz::Decoded slow = hzfuzz::decode(input, per_byte, hz::buffer_size);
    hzfuzz::Decoded fast;
    hztest::for_every_kernel([&](const std::string&) {
        fast = hzfuzz::decode(input, settings, chunk);
        hzfuzz::check(
            fast.text == slow.text && fast.messages == slow.messages && fast.count == slow.count,
            "bulk steps agree with the per-byte routine");
    });
    hzfuzz::check(fast.text.size() <= input.size(), "text no longer than the input");

    // Each message is one of four, and no byte quoted in one can begin another.
    long long reported = hzfuzz::occurrences(fast.messages, "\nUnexpected EOF\n") +
                         hzfuzz::occurrences(fast.messages, "\nInvalid ASCII escape sequence:\"~") +
                         hzfuzz::occurrences(fast.messages, "\nInvalid GB code:\"") +
                         hzfuzz::occurrences(fast.messages, "\nInvalid GB code first byte:'");
    hzfuzz::check(reported == fast.count, "every reported error counted once");

    settings.verbose = false;
    hzfuzz::Decoded quiet = hzfuzz::decode(input, settings, chunk);
    hzfuzz::check(quiet.messages.empty() && quiet.count == fast.count && quiet.text == fast.text,
                  "quiet mode counts the same errors");
    return 0;
}
