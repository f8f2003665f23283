// encode_hz on any bytes and settings: the bulk steps agree with the
// per-byte routine under any read size, in output and in the pairs counted
// outside GB 2312, the output stays within 6 bytes per input byte, and with
// folding no line is over the maximum when every second byte has bit 7 set.
#include "fuzz.hpp"
#include "tildepack/encode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    hzfuzz::Choices choices(data, size);
    unsigned flags = choices.byte();
    tildepack::Settings settings{.cr_to_lf = choices.flag(flags, 0),
                                 .fold = choices.flag(flags, 1),
                                 .max_line_length = static_cast<int>(choices.byte() % 110) - 3};
    std::size_t chunk = choices.chunk();
    std::string_view input = choices.rest();

    struct Encoded {
        std::string hz;
        long long outside = -1;
        bool operator==(const Encoded&) const = default;
    };
    const std::string fast =
        hztest::against_per_byte(
            [&](hz::simd::Path path) {
                Encoded encoded;
                encoded.hz = hztest::run_over(
                    input, hztest::reads_on(path, chunk), [&](hz::Reader& in, hz::Writer& out) {
                        encoded.outside =
                            tildepack::encode_hz(in, out, hztest::on_path(settings, path));
                    });
                return encoded;
            },
            hzfuzz::agree<Encoded>)
            .hz;
    hzfuzz::check(fast.size() <= 6 * input.size() + 2, "output bounded");

    bool seconds_high = true;
    for (std::size_t i = 0; i < input.size(); ++i) {
        if (static_cast<unsigned char>(input[i]) >= 0x80) {
            if (i + 1 < input.size() && static_cast<unsigned char>(input[i + 1]) < 0x80)
                seconds_high = false;
            ++i;
        }
    }
    if (settings.fold && settings.max_line_length >= 7 && seconds_high) {
        std::size_t line = 0;
        for (char b : fast) {
            line = b == '\n' ? 0 : line + 1;
            hzfuzz::check(line <= static_cast<std::size_t>(settings.max_line_length),
                          "no folded line over the maximum");
        }
    }
    return 0;
}
