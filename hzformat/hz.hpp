// The HZ format shared by the three programs: modes, escapes, the ranges of a
// valid GB pair, the replacement codes and the two pair mappings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace hz {

enum class Mode {
    ascii,  // every byte stands for itself, "~" opens an escape
    gb,     // bytes come in pairs, "~}" returns to ASCII mode
};

// Bytes with a meaning of their own.
inline constexpr int lf = 0x0A;
inline constexpr int cr = 0x0D;
inline constexpr int space = 0x20;
inline constexpr int tilde = 0x7E;
inline constexpr int open_brace = 0x7B;   // "~{" enters GB mode
inline constexpr int close_brace = 0x7D;  // "~}" leaves it
inline constexpr int high_bit = 0x80;
inline constexpr int seven_bits = 0x7F;

// A pair in GB mode is a valid GB 2312 character when its first byte is in
// rows 1..87 and its second byte a valid cell.
inline constexpr int first_byte_min = 0x21;
inline constexpr int first_byte_max = 0x77;
inline constexpr int unused_first_min = 0x78;  // rows 88..93, not in use
inline constexpr int unused_first_max = 0x7D;
inline constexpr int second_byte_min = 0x21;
inline constexpr int second_byte_max = 0x7E;
// Bytes a reader in GB mode takes as the first byte of a pair at all.
inline constexpr int pair_start_min = 0x20;
inline constexpr int pair_start_max = 0x7E;

constexpr bool has_high_bit(int b) {
    return (b & high_bit) != 0;
}
constexpr bool is_valid_first(int b) {
    return b >= first_byte_min && b <= first_byte_max;
}
constexpr bool is_unused_first(int b) {
    return b >= unused_first_min && b <= unused_first_max;
}
constexpr bool is_valid_second(int b) {
    return b >= second_byte_min && b <= second_byte_max;
}
constexpr bool is_pair_start(int b) {
    return b >= pair_start_min && b <= pair_start_max;
}
// Plain ASCII: a byte below 0x80 other than "~", which stands for itself.
constexpr bool is_plain(int b) {
    return b != tilde && !has_high_bit(b);
}

// The escapes of ASCII mode that the rules take as they stand: "~~" is a
// tilde, "~{" enters GB mode, and "~\n" is a line continuation, a line
// break of the transport rather than of the text. After "~" any other byte
// makes a bad escape.
constexpr bool is_plain_escape(int c2) {
    return c2 == tilde || c2 == open_brace || c2 == lf;
}
// Whether a plain escape writes its second byte: "~~" its tilde, and "~\n"
// its LF where line breaks are kept; "~{" and a continuation dropped write
// nothing.
constexpr bool escape_writes_second(int c2, bool keep_breaks) {
    return c2 == tilde || (c2 == lf && keep_breaks);
}

// How many of the n bytes at p are plain before the first that is not.
// Eight at a time: a tilde is a zero byte of x = word ^ "~~~~~~~~", and
// (x - 0x01..01) & ~x & 0x80..80 is nonzero exactly when x has a zero byte.
inline std::size_t plain_prefix(const unsigned char* p, std::size_t n) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, p + i, 8);
        const std::uint64_t x = word ^ (ones * tilde);
        if ((((x - ones) & ~x) | word) & highs) break;
    }
    while (i < n && is_plain(p[i]))
        ++i;
    return i;
}

struct Pair {
    int first;
    int second;
    friend constexpr bool operator==(Pair, Pair) = default;
};

// 8-bit GB to HZ: (b - 0x80) for each byte; only the low 8 bits are written,
// which amounts to inverting bit 7.
constexpr Pair gb_pair_to_hz(int first, int second) {
    return {first - high_bit, second - high_bit};
}

// HZ to 8-bit GB: sets bit 7 and leaves the other bits alone.
constexpr Pair hz_pair_to_gb(int first, int second) {
    return {first | high_bit, second | high_bit};
}

// What the decoder writes in place of certain malformed pairs.
inline constexpr Pair white_square{0xA1, 0xF5};       // unused row, valid cell
inline constexpr Pair ideographic_space{0xA1, 0xA1};  // second byte is a space

// Literals the writers emit whole.
inline constexpr std::string_view gb_open = "~{";
inline constexpr std::string_view gb_close = "~}";
inline constexpr std::string_view continuation = "~\n";
inline constexpr std::string_view gb_close_continuation = "~}~\n";
inline constexpr std::string_view gb_close_line = "~}\n";
inline constexpr std::string_view doubled_tilde = "~~";

static_assert(gb_pair_to_hz(0xB0, 0xA1) == Pair{0x30, 0x21});
static_assert((gb_pair_to_hz(0xA1, 0xFE).second & 0xFF) == 0x7E);
static_assert((gb_pair_to_hz(0x41, 0x41).first & 0xFF) == 0xC1);
static_assert(hz_pair_to_gb(0x21, 0xA1) == Pair{0xA1, 0xA1});
static_assert(gb_open.size() == 2 && gb_close_continuation.size() == 4);

}  // namespace hz
