// UTF-8 and GB2312 to HZ-GB-2312 through iconv(3) with this build's module,
// on any bytes: from UTF-8 it fails exactly where tildepack -u replaces its
// first character, from GB2312 at the first byte that begins no pair of a
// character, and otherwise gives tildepack's bytes.
#include "fuzz.hpp"
#include "iconv_checks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    static const bool set = (hztest::use_build_gconv(), true);
    hzfuzz::check(set, "GCONV_PATH set");
    std::string_view input(reinterpret_cast<const char*>(data), size);
    hzfuzz::check(hzfuzz::encoding_mismatch(input).empty(), "the module encodes as tildepack");
    hzfuzz::check(hzfuzz::gb_encoding_mismatch(input).empty(),
                  "the module encodes GB2312 as tildepack");
    return 0;
}
