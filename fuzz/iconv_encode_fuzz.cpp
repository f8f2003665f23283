// UTF-8 to HZ-GB-2312 through iconv(3) with this build's module, on any
// bytes: it fails exactly where tildepack -u replaces its first character,
// and otherwise gives tildepack's bytes.
#include "fuzz.hpp"
#include "iconv_checks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    static const bool set = (hztest::use_build_gconv(), true);
    hzfuzz::check(set, "GCONV_PATH set");
    std::string_view input(reinterpret_cast<const char*>(data), size);
    hzfuzz::check(hzfuzz::encoding_mismatch(input).empty(), "the module encodes as tildepack");
    return 0;
}
