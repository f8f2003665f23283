// tildeunpack -u on any bytes and settings: the same text, messages and
// count under any read size and either path, text and messages always
// well-formed UTF-8, and every error reported under -v counted once.
#include "decoding.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    hzfuzz::Choices choices(data, size);
    unsigned flags = choices.byte();
    tildeunpack::Settings settings{.lf_to_cr = choices.flag(flags, 0),
                                   .verbose = true,
                                   .eight_bit = choices.flag(flags, 1),
                                   .keep_breaks = choices.flag(flags, 2),
                                   .utf8 = true};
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
    hzfuzz::check(hztest::is_valid_utf8(fast.text), "the text is UTF-8");
    hzfuzz::check(hztest::is_valid_utf8(fast.messages), "the messages are UTF-8");

    long long reported = hzfuzz::occurrences(fast.messages, "\nUnexpected EOF\n") +
                         hzfuzz::occurrences(fast.messages, "\nInvalid ASCII escape sequence:\"~") +
                         hzfuzz::occurrences(fast.messages, "\nInvalid GB code:\"") +
                         hzfuzz::occurrences(fast.messages, "\nInvalid GB code first byte:'") +
                         hzfuzz::occurrences(fast.messages, "\nInvalid ASCII byte:'");
    hzfuzz::check(reported == fast.count, "every reported error counted once");
    return 0;
}
