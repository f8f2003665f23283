// convert_zw on any bytes: the bulk steps agree with the per-byte routine
// under any read size, and the output stays within 4 bytes per input byte.
#include "fuzz.hpp"
#include "linepack/convert.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    hzfuzz::Choices choices(data, size);
    std::size_t chunk = choices.chunk();
    std::string_view input = choices.rest();
    auto convert = [&](bool bulk, std::size_t reads) {
        return hztest::run_over(input, reads, [&](hz::Reader& in, hz::Writer& out) {
            linepack::convert_zw(in, out, {.bulk = bulk});
        });
    };
    std::string slow = convert(false, hz::buffer_size);
    std::string fast;
    hztest::for_every_kernel([&](const std::string&) {
        fast = convert(true, chunk);
        hzfuzz::check(fast == slow, "bulk steps agree with the per-byte routine");
    });
    hzfuzz::check(fast.size() <= 4 * input.size(), "output bounded");
    return 0;
}
