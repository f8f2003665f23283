// HZ-GB-2312 to UTF-8 and to GB2312 through iconv(3) with this build's
// module, on any bytes: it fails exactly where tildeunpack -u -8 finds its
// first error or at an empty run, and otherwise gives tildeunpack's text.
#include "fuzz.hpp"
#include "iconv_checks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    static const bool set = (hztest::use_build_gconv(), true);
    hzfuzz::check(set, "GCONV_PATH set");
    std::string_view input(reinterpret_cast<const char*>(data), size);
    hzfuzz::check(hzfuzz::decoding_mismatch(input).empty(), "the module decodes as tildeunpack");
    hzfuzz::check(hzfuzz::decoding_mismatch(input, true).empty(),
                  "the module decodes to GB2312 as tildeunpack -8");
    return 0;
}
