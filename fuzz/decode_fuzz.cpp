// decode_hz on any bytes and settings: the bulk steps agree with the per-byte
// routine under any read size, the text is never longer than the input,
// every error reported under -v is counted exactly once, and without -8 so
// is every byte with bit 7 set.
#include <algorithm>

#include "decoding.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    hzfuzz::Choices choices(data, size);
    tildeunpack::Settings settings = hzfuzz::decoder_settings(choices, false);
    std::size_t chunk = choices.chunk();
    std::string_view input = choices.rest();

    hzfuzz::Decoded decoded = hzfuzz::decode_every_way(input, settings, chunk);
    hzfuzz::check(decoded.text.size() <= input.size(), "text no longer than the input");
    hzfuzz::check(hzfuzz::messages_in(decoded.messages) == decoded.count,
                  "every reported error counted once");
    const auto high =
        settings.eight_bit ? 0 : std::count_if(input.begin(), input.end(), [](char b) {
            return static_cast<unsigned char>(b) >= 0x80;
        });
    hzfuzz::check(decoded.high_bit_bytes == high,
                  "without -8 each byte with bit 7 set counted once");

    settings.verbose = false;
    hzfuzz::Decoded quiet = hzfuzz::decode(input, settings, chunk);
    hzfuzz::check(
        quiet.messages.empty() && quiet.count == decoded.count && quiet.text == decoded.text,
        "quiet mode counts the same errors");
    return 0;
}
