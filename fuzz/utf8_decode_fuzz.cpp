// tildeunpack -u on any bytes and settings: the same text, messages and
// count under any read size and either path, text and messages always
// well-formed UTF-8, and every error reported under -v counted once.
#include "decoding.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    hzfuzz::Choices choices(data, size);
    tildeunpack::Settings settings = hzfuzz::decoder_settings(choices, true);
    std::size_t chunk = choices.chunk();
    std::string_view input = choices.rest();

    hzfuzz::Decoded decoded = hzfuzz::decode_every_way(input, settings, chunk);
    hzfuzz::check(hztest::is_valid_utf8(decoded.text), "the text is UTF-8");
    hzfuzz::check(hztest::is_valid_utf8(decoded.messages), "the messages are UTF-8");
    hzfuzz::check(hzfuzz::messages_in(decoded.messages) == decoded.count,
                  "every reported error counted once");
    return 0;
}
