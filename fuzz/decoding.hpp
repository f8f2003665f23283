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
    long long high_bit_bytes;
    bool operator==(const Decoded&) const = default;
};

inline Decoded decode(std::string_view input, const tildeunpack::Settings& settings,
                      std::size_t reads) {
    hztest::StringSink message_sink;
    hz::Writer messages(message_sink);
    tildeunpack::Counts counts;
    std::string text = hztest::run_over(input, reads, [&](hz::Reader& in, hz::Writer& out) {
        counts = tildeunpack::decode_hz(in, out, messages, settings);
    });
    messages.flush();
    return {text, message_sink.text, counts.errors, counts.high_bit_bytes};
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

// Decodes with the bulk steps of every kernel, `chunk` bytes a read, and
// checks each against the per-byte routine on whole buffers.
inline Decoded decode_every_way(std::string_view input, const tildeunpack::Settings& settings,
                                std::size_t chunk) {
    return hztest::against_per_byte(
        [&](hz::simd::Path path) {
            return decode(input, hztest::on_path(settings, path), hztest::reads_on(path, chunk));
        },
        agree<Decoded>);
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
