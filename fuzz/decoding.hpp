// What the decoder's fuzz targets share: their settings, a run of decode_hz
// over memory with its messages on a channel of their own, the check that
// every kernel agrees with the per-byte routine, and the count of messages.
#pragma once

#include <string>
#include <string_view>

#include "fuzz.hpp"
#include "tildeunpack/decode.hpp"

namespace hzfuzz {

struct Decoded {
    std::string text;
    std::string messages;
    long long count;
};

inline Decoded decode(std::string_view input, const tildeunpack::Settings& settings,
                      std::size_t reads) {
    hztest::StringSink message_sink;
    hz::Writer messages(message_sink);
    tildeunpack::ErrorChannel channel(messages, settings.verbose, settings.utf8);
    std::string text = hztest::run_over(input, reads, [&](hz::Reader& in, hz::Writer& out) {
        tildeunpack::decode_hz(in, out, channel, settings);
    });
    messages.flush();
    return {text, message_sink.text, channel.count()};
}

// The settings from the input's first byte; verbose, so that every error
// has its message.
inline tildeunpack::Settings decoder_settings(Choices& choices, bool utf8) {
    unsigned flags = choices.byte();
    return {.lf_to_cr = choices.flag(flags, 0),
            .verbose = true,
            .eight_bit = choices.flag(flags, 1),
            .keep_breaks = choices.flag(flags, 2),
            .utf8 = utf8};
}

// Decodes with the bulk steps of every kernel, `reads` bytes a read, and
// checks each against the per-byte routine on whole buffers.
inline Decoded decode_every_way(std::string_view input, const tildeunpack::Settings& settings,
                                std::size_t reads) {
    tildeunpack::Settings per_byte = settings;
    per_byte.bulk = false;
    Decoded slow = decode(input, per_byte, hz::buffer_size);
    hztest::for_every_kernel([&](const std::string&) {
        Decoded fast = decode(input, settings, reads);
        check(fast.text == slow.text && fast.messages == slow.messages && fast.count == slow.count,
              "bulk steps agree with the per-byte routine");
    });
    return slow;
}

// The messages in `messages`: each begins in a way no byte quoted in one
// can, so that none is counted twice.
inline long long messages_in(std::string_view messages) {
    return occurrences(messages, "\nUnexpected EOF\n") +
           occurrences(messages, "\nInvalid ASCII escape sequence:\"~") +
           occurrences(messages, "\nInvalid GB code:\"") +
           occurrences(messages, "\nInvalid GB code first byte:'") +
           occurrences(messages, "\nInvalid ASCII byte:'");
}

}  // namespace hzfuzz
