// hzcheck's detection on any bytes and read size: the verdict is the same
// under any read size, with the counts asked for or not; the errors of
// 7-bit input are those tildeunpack -v counts.
#include "fuzz.hpp"
#include "hzcheck/detect.hpp"
#include "tildeunpack/decode.hpp"

namespace {

hzcheck::Verdict detect(std::string_view input, std::size_t chunk, hzcheck::Settings settings) {
    hztest::MemorySource source(input, chunk);
    hz::Reader in(source);
    return hzcheck::detect(in, settings);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    hzfuzz::Choices choices(data, size);
    const std::size_t chunk = choices.chunk();
    const std::string_view input = choices.rest();

    const hzcheck::Verdict whole = detect(input, hz::buffer_size, {});
    hzfuzz::check(detect(input, chunk, {}) == whole, "the same verdict under any read size");
    hzfuzz::check(detect(input, chunk, {.verdict_only = true}).kind == whole.kind,
                  "the same verdict without the counts");
    if (whole.kind != hzcheck::Kind::eight_bit) {
        hztest::MemorySource source(input);
        hz::Reader in(source);
        hztest::StringSink sink;
        hz::Writer out(sink);
        const auto counts = tildeunpack::decode_hz(in, out, out, {});
        hzfuzz::check(whole.errors == counts.errors, "the errors of tildeunpack -v");
    }
    return 0;
}
