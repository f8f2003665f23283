// What the kernels of the bulk steps share: bit masks over a window of 64
// buffered bytes (bit k for byte k), so that a conversion finds where each
// run ends with a count of trailing zeros rather than a test per byte, the
// byte sets and ranges they look for, and the recoding of a copy.
//
// A kernel reads whole windows (a reader keeps `hz::read_slack` bytes after
// its data), and a copy may read and write up to `copy_slack` bytes past its
// length, into room the caller has reserved.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "simd/check.hpp"

namespace hz::simd {

inline constexpr std::size_t window = 64;
// A window: a kernel may copy a run of up to a window, whatever its length,
// as a whole window.
inline constexpr std::size_t copy_slack = 64;
inline constexpr std::uint64_t even_bits = 0x5555555555555555ULL;

// Bits of the window at and after bit `from`, which is below 64.
constexpr std::uint64_t from_bit(std::size_t from) {
    return ~0ULL << from;
}
// Bits for the first `count` bytes.
constexpr std::uint64_t first_bits(std::size_t count) {
    return count >= window ? ~0ULL : (1ULL << count) - 1;
}
// Bits of the pairs that start at `from`, `from` + 2, ... (`from` below 64);
// a shift rather than a choice, so that the parity costs no branch.
constexpr std::uint64_t pair_bits(std::size_t from) {
    return (even_bits << (from & 1)) & from_bit(from);
}
// Index of the lowest set bit, or 64.
inline std::size_t first_set(std::uint64_t bits) {
    return static_cast<std::size_t>(std::countr_zero(bits));
}

// What a kernel's bulk steps do with blocks in a conversion: never (its
// runs alone), only for blocks dense in events (the others by runs), for
// every block but those the runs take in one or two events, or for every
// block.
enum class Blocks { never, dense, most, always };

// What a kernel does in each conversion, beside its window functions: the
// kernel list in kernels.hpp has the table.
struct Uses {
    Blocks encode;   // tildepack, 8-bit text in
    Blocks decode;   // tildeunpack, 8-bit text out
    Blocks convert;  // linepack
    // Compiled for AVX2, so that the conversions take their steps in AVX2
    // (HZ_TARGET_AVX2): UTF-8 in and out by lanes (utf8/), hzmail's scan.
    bool avx2_steps;
    // Compiled for AVX-512 (HZ_TARGET_AVX512): UTF-8 in by blocks (utf8/).
    bool avx512_steps;
};

// Bytes a kernel looks for: one to three values (0..0x7F), compared after
// ANDing each byte with `keep`, and, when asked, every byte with bit 7 set
// whatever `keep` is.
class ByteSet {
  public:
    static constexpr ByteSet of(int value) { return ByteSet(value); }
    // The set with `value` added too, when `when` holds; a set holds at
    // most `max_values`.
    constexpr ByteSet with(int value, bool when = true) const {
        HZ_CHECK("byte set full", !when || count_ < max_values);
        ByteSet set = *this;
        if (when && count_ < max_values) set.values_[set.count_++] = value;
        return set;
    }
    constexpr ByteSet with_high_bit(bool when = true) const {
        ByteSet set = *this;
        set.high_ = when;
        return set;
    }
    constexpr ByteSet masked(int keep) const {
        ByteSet set = *this;
        set.keep_ = keep;
        return set;
    }

    static constexpr int max_values = 3;
    // Value i; the unused places repeat the first value, so that a kernel
    // may compare with all three.
    constexpr int value(int i) const { return values_[i]; }
    constexpr int count() const { return count_; }
    constexpr int keep() const { return keep_; }
    constexpr bool high_bit() const { return high_; }

  private:
    constexpr explicit ByteSet(int value) : values_{value, value, value} {}
    int values_[max_values];
    int count_ = 1;
    int keep_ = 0xFF;
    bool high_ = false;
};

// Bytes whose value, ANDed with `keep` and XORed with `flip`, lies in
// lo..hi, lo in 0..0x7F and hi in 0..0x7E; where lo > hi the range is empty
// and every kernel finds no byte in it.
struct ByteRange {
    int lo;
    int hi;
    int keep = 0xFF;
    int flip = 0;
};

// What a copy does to each byte: (b AND keep) XOR flip.
struct Recode {
    int keep = 0xFF;
    int flip = 0;
};

}  // namespace hz::simd
