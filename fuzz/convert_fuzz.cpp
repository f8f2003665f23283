// convert_zw on any bytes: the bulk steps agree with the per-byte routine
// under any read size, and the output stays within 4 bytes per input byte.
#include "fuzz.hpp"
#include "linepack/convert.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    hzfuzz::Choices choices(data, size);
    std::size_t chunk = choices.chunk();
    std::string_view input = choices.rest();
    std::string slow = hztest::against_per_byte(
        [&](hz::simd::Path path) {
            return hztest::run_over(input, hztest::reads_on(path, chunk),
                                    [&](hz::Reader& in, hz::Writer& out) {
                                        linepack::convert_zw(in, out, {.path = path});
                                    });
        },
        hzfuzz::agree<std::string>);
    hzfuzz::check(slow.size() <= 4 * input.size(), "output bounded");
    return 0;
}
