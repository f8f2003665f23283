// tildepack -u on any bytes: the same output, count and place of the first
// replacement under any read size and either path (of the UTF-8 source and
// of the encoder), 7-bit HZ whose characters are all GB 2312, and every
// replacement counted: decoded back, the text holds one white square for
// each replacement and each white square of the input.
#include "fuzz.hpp"
#include "tildepack/encode.hpp"
#include "tildeunpack/decode.hpp"

namespace {

struct Encoded {
    std::string hz;
    long long replaced;
    hz::utf8::Position first_replaced;
    long long outside;
    bool operator==(const Encoded&) const = default;
};

// Both the UTF-8 source and the encoder on `settings.path`.
Encoded encode(std::string_view input, const tildepack::Settings& settings, std::size_t reads) {
    Encoded encoded{};
    encoded.hz = hztest::run_over_utf8(
        input, reads, settings.path,
        [&](hz::Reader& in, hz::Writer& out) {
            encoded.outside = tildepack::encode_hz(in, out, settings);
        },
        &encoded.replaced, &encoded.first_replaced);
    return encoded;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    hzfuzz::Choices choices(data, size);
    unsigned flags = choices.byte();
    tildepack::Settings settings{.cr_to_lf = choices.flag(flags, 0),
                                 .fold = choices.flag(flags, 1),
                                 .max_line_length = 7 + static_cast<int>(choices.byte() % 100)};
    std::size_t chunk = choices.chunk();
    std::string_view input = choices.rest();

    const Encoded fast = hztest::against_per_byte(
        [&](hz::simd::Path path) {
            return encode(input, hztest::on_path(settings, path), hztest::reads_on(path, chunk));
        },
        hzfuzz::agree<Encoded>);
    hzfuzz::check(fast.outside == 0, "every character is GB 2312");
    for (char b : fast.hz)
        hzfuzz::check(static_cast<unsigned char>(b) < 0x80, "7-bit output");

    long long errors = -1;
    std::string back = hztest::run_over(fast.hz, chunk, [&](hz::Reader& in, hz::Writer& out) {
        errors = tildeunpack::decode_hz(in, out, out, {.verbose = true, .utf8 = true}).errors;
    });
    hzfuzz::check(errors == 0, "the output decodes without error");
    hzfuzz::check(hztest::is_valid_utf8(back), "and gives UTF-8");
    const std::string_view square = "\xE2\x96\xA1";
    hzfuzz::check(
        hzfuzz::occurrences(back, square) == fast.replaced + hzfuzz::occurrences(input, square),
        "every replacement counted");
    return 0;
}
