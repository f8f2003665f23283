// Whether a byte stream is HZ: text whose runs hold Chinese text, not ASCII
// that happens to stand between "~{" and "~}".
#pragma once

#include <string>

#include "stream/stream.hpp"

namespace hzcheck {

struct Settings {
    // Only whether the input is HZ is wanted, not the counts nor the hint of
    // what 8-bit text is: reading stops at the first byte with bit 7 set.
    bool verdict_only = false;
};

enum class Kind {
    hz,         // HZ, its runs Chinese text
    ascii,      // 7-bit, but no "~{" or no run of Chinese text
    eight_bit,  // a byte with bit 7 set: no HZ
};

struct Verdict {
    Kind kind = Kind::ascii;
    // As tildeunpack -v reads the input: the characters of the runs, the runs
    // ("~{" that entered GB mode), and the syntax errors. Of 7-bit input only.
    long long characters = 0;
    long long runs = 0;
    long long errors = 0;
    long long chinese_runs = 0;  // runs whose text reads as Chinese
    // For 8-bit input without Settings::verdict_only: whether the whole input
    // is well-formed UTF-8, and whether it is 8-bit GB 2312 with every pair a
    // character.
    bool utf8 = false;
    bool gb2312 = false;
    bool operator==(const Verdict&) const = default;
};

// Reads `in` once, in constant memory, and tells whether it is HZ. A run
// scores what its pairs hold: each pair the log of how much more likely it is
// as a character of Chinese text than as two ASCII bytes, a syntax error a
// fixed loss; a run counts as Chinese text when the best of three readings
// scores the threshold: some start of it as the decoder reads it (a lost
// "~}" leaves ASCII text after the Chinese); a stretch of it one byte on
// that ends at its "~}" (a lost byte puts the rest out of step); and the
// text after a tilde that ended it out of step, which the decoder reads as
// ASCII (the next run, its "~{" read as a pair). The input is HZ when it is
// 7-bit, some run is Chinese text, and the runs' scores less a cost for each
// run and each error add up to 0 or more: ASCII with many "~{" and a chance
// Chinese-looking pair stays ASCII. Reads to the end of input but at a
// byte with bit 7 set that leaves nothing to tell. A read failure reads as
// the end of input; the caller checks in.failed().
Verdict detect(hz::Reader& in, const Settings& settings);

// The verdict as a line says it after the input's name: "HZ, 12 characters
// in 3 runs", with ", 2 errors" where there are any; "not HZ (ASCII; no
// \"~{\")", "not HZ (ASCII; 2 \"~{\" open no run of Chinese text)", "not HZ
// (8-bit; valid UTF-8)".
std::string describe(const Verdict& verdict);

}  // namespace hzcheck
