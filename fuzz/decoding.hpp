// What the decoder's fuzz targets share: a run of decode_hz over memory
// with its messages on a channel of their own.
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

}  // namespace hzfuzz
