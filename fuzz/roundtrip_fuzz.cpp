// Valid GB 2312 text made from any bytes comes back byte for byte through
// encode_hz and decode_hz, with any folding and any read sizes, and no error
// is counted.
#include "fuzz.hpp"
#include "tildepack/encode.hpp"
#include "tildeunpack/decode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    hzfuzz::Choices choices(data, size);
    unsigned flags = choices.byte();
    tildepack::Settings encoding{.fold = choices.flag(flags, 0),
                                 .max_line_length = 7 + static_cast<int>(choices.byte() % 100)};
    std::size_t encode_reads = choices.chunk(), decode_reads = choices.chunk();

    // An ASCII byte stays; a byte with bit 7 set leads a character in rows
    // 1..87 whose second byte comes from the next input byte.
    std::string text;
    std::string_view rest = choices.rest();
    for (std::size_t i = 0; i < rest.size(); ++i) {
        unsigned b = static_cast<unsigned char>(rest[i]);
        if (b < 0x80) {
            text += static_cast<char>(b);
        } else if (i + 1 < rest.size()) {
            text += static_cast<char>(0xA1 + b % 87);
            text += static_cast<char>(0xA1 + static_cast<unsigned char>(rest[++i]) % 94);
        }
    }

    std::string hz = hztest::run_over(text, encode_reads, [&](hz::Reader& in, hz::Writer& out) {
        tildepack::encode_hz(in, out, encoding);
    });
    long long errors = -1;
    std::string back = hztest::run_over(hz, decode_reads, [&](hz::Reader& in, hz::Writer& out) {
        errors = tildeunpack::decode_hz(in, out, out, {}).errors;
    });
    hzfuzz::check(errors == 0, "no error counted");
    hzfuzz::check(back == text, "the text comes back");
    return 0;
}
