// Block kernels: a whole block of 64 bytes converted at once, its output
// computed from bit masks (bit k for byte k) and written by a compress or a
// spread of the block's bytes, with no branch per byte or per escape.
//
// A kernel that has a block path names its block kernel `Block`: a type
// with the same static members over `Bytes`, a block's 64 bytes held in
// registers. `ScalarBlock` here is the reference, which the others must
// agree with on every block. None reads past the 64 bytes of its block. A
// compress writes up to `compress_bound` bytes from its destination, a
// spread or an append up to `spread_bound`, whatever it keeps; the caller
// reserves that room.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>

#include "simd/window.hpp"

namespace hz::simd {

inline constexpr std::size_t block = 64;
inline constexpr std::size_t compress_bound = block;
inline constexpr std::size_t spread_bound = 4 * block;
// A spread of pairs (`spread_pairs_store`) writes up to 8 bytes a byte.
inline constexpr std::size_t pairs_spread_bound = 8 * block;
// What a spread of pairs writes before bytes: marks[0], then marks[1 + j]
// for pair j.
using PairMarks = std::array<unsigned char, 4>;

// Bits below bit `n` (n up to 64).
constexpr std::uint64_t below(std::size_t n) {
    return n >= 64 ? ~0ULL : (1ULL << n) - 1;
}

// Bit k set when an odd number of the bits up to k are.
constexpr std::uint64_t prefix_xor(std::uint64_t bits) {
    for (unsigned shift = 1; shift < 64; shift *= 2)
        bits ^= bits << shift;
    return bits;
}

static_assert(prefix_xor(0b1000'0100) == 0b0111'1100);

// The starts of two-byte units in a block that begins at a unit boundary,
// where each byte of `starters` begins a unit unless it is the second byte
// of one: in each run of set bits the bytes at an even distance from the
// run's start. Adding the first bit of each run that begins at an even
// place carries through that run and clears it, so that a bit of a run
// starts a unit just where its carried value and its parity differ.
constexpr std::uint64_t unit_starts(std::uint64_t starters) {
    const std::uint64_t run_starts = starters & ~(starters << 1);
    const std::uint64_t carried = starters + (run_starts & even_bits);
    return starters & (carried ^ even_bits);
}

static_assert(unit_starts(0b0111) == 0b0101);
static_assert(unit_starts(0b1110) == 0b1010);
static_assert(unit_starts(0b1011) == 0b1001);

// The spread of a group of 4 bytes, by its key: for byte j, key bit 2j asks
// for two bytes before it (the fill, then byte j of the second source) and
// bit 2j+1 for byte j again after it. `control` picks from a source holding
// the group's bytes at 0..3 and the second bytes at 4..7; 0x80 is the fill.
struct SpreadGroup {
    std::array<unsigned char, 16> control;
    unsigned char length;
};

inline constexpr unsigned char fill_lane = 0x80;

constexpr SpreadGroup spread_group(unsigned key) {
    SpreadGroup group{};
    for (auto& c : group.control)
        c = fill_lane;
    std::size_t at = 0;
    for (unsigned j = 0; j < 4; ++j) {
        if (key >> (2 * j) & 1) {
            group.control[at++] = fill_lane;
            group.control[at++] = static_cast<unsigned char>(4 + j);
        }
        group.control[at++] = static_cast<unsigned char>(j);
        if (key >> (2 * j + 1) & 1) group.control[at++] = static_cast<unsigned char>(j);
    }
    group.length = static_cast<unsigned char>(at);
    return group;
}

// The compress of a group of 8 bytes, by the mask of those kept: their
// places in order, then 0x80 (a zero byte).
constexpr std::array<unsigned char, 8> compress_group(unsigned keep) {
    std::array<unsigned char, 8> control{};
    std::size_t at = 0;
    for (unsigned j = 0; j < 8; ++j)
        if (keep >> j & 1) control[at++] = static_cast<unsigned char>(j);
    for (; at < 8; ++at)
        control[at] = fill_lane;
    return control;
}

// The append of a group of 4 bytes, by its key: for byte j, key bits 2j
// and 2j+1 give how many of the bytes after it (0 to 3) follow it.
// `control` picks from a source holding the group's bytes at 0..3 and the
// first, second and third bytes after them at 4..7, 8..11 and 12..15.
constexpr SpreadGroup append_group(unsigned key) {
    SpreadGroup group{};
    std::size_t at = 0;
    for (unsigned j = 0; j < 4; ++j) {
        const unsigned after = key >> (2 * j) & 3;
        for (unsigned k = 0; k <= after; ++k)
            group.control[at++] = static_cast<unsigned char>(4 * k + j);
    }
    group.length = static_cast<unsigned char>(at);
    for (; at < 16; ++at)
        group.control[at] = fill_lane;
    return group;
}

template <class Entry, std::size_t N, class Make>
constexpr std::array<Entry, N> make_table(Make make) {
    std::array<Entry, N> table{};
    for (std::size_t k = 0; k < N; ++k)
        table[k] = make(static_cast<unsigned>(k));
    return table;
}

inline constexpr auto spread_groups = make_table<SpreadGroup, 256>(spread_group);
inline constexpr auto append_groups = make_table<SpreadGroup, 256>(append_group);
inline constexpr auto compress_groups =
    make_table<std::array<unsigned char, 8>, 256>(compress_group);

// How a block step took its block: not at all, having changed nothing (the
// window then goes by runs), or as text of one run without escapes, so that
// whole windows are worth trying next, or else.
enum class Taken { no, yes, one_run };

// What a block step did: how it took the block, how many of its bytes (a
// whole block, or fewer where it stops inside it: 0 only where it changed
// the state so that the next step goes on), and how many bytes it wrote.
struct BlockStep {
    Taken taken = Taken::no;
    std::size_t took = 0;
    std::size_t written = 0;
};

// What finishing after the last block took: the bytes after it that the
// block had taken, and how many bytes that wrote.
struct Settled {
    std::size_t took = 0;
    std::size_t written = 0;
};

// A flag byte for each 7-bit value, which a block kernel that has
// `flags_of` looks up for every byte of a block at once (by the byte's low
// 7 bits, as the 7-bit rules read it): the masks of several byte values and
// ranges from one look-up and a test each, where compares take one each.
struct FlagTable {
    alignas(64) std::array<unsigned char, 128> flags;
};

template <class Flag>
constexpr FlagTable make_flag_table(Flag flag) {
    FlagTable table{};
    for (std::size_t b = 0; b < 128; ++b)
        table.flags[b] = static_cast<unsigned char>(flag(static_cast<int>(b)));
    return table;
}

template <class Block>
concept HasFlagTables = requires(const typename Block::Bytes& v, const FlagTable& table) {
    { Block::flags_of(v, table, true) } -> std::same_as<typename Block::Bytes>;
    { Block::any(v, 1) } -> std::same_as<std::uint64_t>;
};

struct ScalarBlock {
    struct Bytes {
        std::array<unsigned char, block> b;
    };
    static Bytes load(const unsigned char* p) {
        Bytes v;
        for (std::size_t k = 0; k < block; ++k)
            v.b[k] = p[k];
        return v;
    }
    static Bytes splat(int value) {
        Bytes v;
        v.b.fill(static_cast<unsigned char>(value));
        return v;
    }
    // Of a value found as it runs, which a kernel may make otherwise than
    // a constant.
    static Bytes splat_value(int value) { return splat(value); }
    // Every byte the byte of v at the first bit of `where` (not 0).
    static Bytes splat_first(const Bytes& v, std::uint64_t where) {
        return splat(v.b[static_cast<std::size_t>(std::countr_zero(where))]);
    }
    static Bytes and_all(Bytes v, int keep) {
        for (auto& b : v.b)
            b = static_cast<unsigned char>(b & keep);
        return v;
    }
    template <class Test>
    static std::uint64_t bits_where(const Bytes& v, Test test) {
        std::uint64_t bits = 0;
        for (std::size_t k = 0; k < block; ++k)
            bits |= static_cast<std::uint64_t>(test(v.b[k])) << k;
        return bits;
    }
    static std::uint64_t eq(const Bytes& v, int value) {
        return bits_where(v, [&](int b) { return b == value; });
    }
    // Bytes in lo..hi (0..0xFF, lo <= hi: the AVX2 kernel moves the bytes by
    // lo and would wrap on an empty range).
    static std::uint64_t within(const Bytes& v, int lo, int hi) {
        return bits_where(v, [&](int b) { return b >= lo && b <= hi; });
    }
    static std::uint64_t tops(const Bytes& v) {
        return bits_where(v, [](int b) { return b >= 0x80; });
    }
    // The flags of each byte's low 7 bits; with `whole_bytes` none for a
    // byte with bit 7 set, as for an 8-bit reading.
    static Bytes flags_of(Bytes v, const FlagTable& table, bool whole_bytes) {
        for (auto& b : v.b)
            b = whole_bytes && b >= 0x80 ? 0 : table.flags[b & 0x7F];
        return v;
    }
    // Bytes with any of `flags` set.
    static std::uint64_t any(const Bytes& v, int flags) {
        return bits_where(v, [&](int b) { return (b & flags) != 0; });
    }
    static std::uint64_t prefix_xor(std::uint64_t bits) { return simd::prefix_xor(bits); }
    static Bytes xor_where(Bytes v, std::uint64_t where, int value) {
        for (std::size_t k = 0; k < block; ++k)
            if (where >> k & 1) v.b[k] = static_cast<unsigned char>(v.b[k] ^ value);
        return v;
    }
    static Bytes set_where(Bytes v, std::uint64_t where, int value) {
        for (std::size_t k = 0; k < block; ++k)
            if (where >> k & 1) v.b[k] = static_cast<unsigned char>(value);
        return v;
    }
    // The bits of a or b: where a kernel has it, the bytes of many blocks
    // looked at together.
    static Bytes either(Bytes a, const Bytes& b) {
        for (std::size_t k = 0; k < block; ++k)
            a.b[k] = static_cast<unsigned char>(a.b[k] | b.b[k]);
        return a;
    }
    // Bytes as numbers 0..255: sums (mod 256, and held at 0 and 255), a
    // byte of a where `where` has its bit and of b elsewhere, where a byte of
    // a is at least b's, the sum of the bytes before each (0 before byte
    // 0), and the largest of those up to each. A kernel with these finds its folds by them.
    static Bytes add(Bytes a, const Bytes& b) {
        for (std::size_t k = 0; k < block; ++k)
            a.b[k] = static_cast<unsigned char>(a.b[k] + b.b[k]);
        return a;
    }
    static Bytes add_saturated(Bytes a, const Bytes& b) {
        for (std::size_t k = 0; k < block; ++k)
            a.b[k] = static_cast<unsigned char>(std::min(a.b[k] + b.b[k], 0xFF));
        return a;
    }
    static Bytes sub_saturated(Bytes a, const Bytes& b) {
        for (std::size_t k = 0; k < block; ++k)
            a.b[k] = static_cast<unsigned char>(std::max(a.b[k] - b.b[k], 0));
        return a;
    }
    static Bytes select(std::uint64_t where, Bytes a, const Bytes& b) {
        for (std::size_t k = 0; k < block; ++k)
            if ((where >> k & 1) == 0) a.b[k] = b.b[k];
        return a;
    }
    static std::uint64_t at_least(const Bytes& a, const Bytes& b) {
        std::uint64_t bits = 0;
        for (std::size_t k = 0; k < block; ++k)
            bits |= static_cast<std::uint64_t>(a.b[k] >= b.b[k]) << k;
        return bits;
    }
    static Bytes sum_before(const Bytes& v) {
        Bytes sums{};
        for (std::size_t k = 1; k < block; ++k)
            sums.b[k] = static_cast<unsigned char>(sums.b[k - 1] + v.b[k - 1]);
        return sums;
    }
    static Bytes max_up_to(Bytes v) {
        for (std::size_t k = 1; k < block; ++k)
            v.b[k] = std::max(v.b[k - 1], v.b[k]);
        return v;
    }
    // Writes the bytes of v that `keep` has, in order; returns their number.
    static std::size_t compress_store(unsigned char* dst, const Bytes& v, std::uint64_t keep) {
        std::size_t at = 0;
        for (std::size_t k = 0; k < block; ++k)
            if (keep >> k & 1) dst[at++] = v.b[k];
        return at;
    }
    // Writes every byte of v in order, with `fill` and byte k of `second`
    // before byte k where `pre` has bit k, and byte k twice where `twice`
    // has; returns the number written.
    static std::size_t spread_store(unsigned char* dst, const Bytes& v, std::uint64_t pre,
                                    const Bytes& second, std::uint64_t twice, int fill) {
        std::size_t at = 0;
        for (std::size_t k = 0; k < block; ++k) {
            if (pre >> k & 1) {
                dst[at++] = static_cast<unsigned char>(fill);
                dst[at++] = second.b[k];
            }
            dst[at++] = v.b[k];
            if (twice >> k & 1) dst[at++] = v.b[k];
        }
        return at;
    }
    // Writes the bytes of v in order, each after up to three pairs, the
    // pair j (marks[0], marks[1 + j]) where pre[j] has its bit, in the
    // order of j; the byte itself only where `keep` has it, and once more
    // where `twice` has; returns the number written.
    static std::size_t spread_pairs_store(unsigned char* dst, const Bytes& v,
                                          const std::uint64_t* pre, const PairMarks& marks,
                                          std::uint64_t keep, std::uint64_t twice) {
        std::size_t at = 0;
        for (std::size_t k = 0; k < block; ++k) {
            for (std::size_t j = 0; j < 3; ++j) {
                if (pre[j] >> k & 1) {
                    dst[at++] = marks[0];
                    dst[at++] = marks[1 + j];
                }
            }
            if (keep >> k & 1) dst[at++] = v.b[k];
            if (twice >> k & 1) dst[at++] = v.b[k];
        }
        return at;
    }
    // Writes every byte of v in order, each followed by as many of the
    // bytes of `after` (0 to 3) as it has bits in `more` (more[0] for at
    // least one, more[1] for two, more[2] for three), byte k of after[0]
    // first; returns the number written.
    static std::size_t append_store(unsigned char* dst, const Bytes& v, const std::uint64_t* more,
                                    const Bytes* after) {
        std::size_t at = 0;
        for (std::size_t k = 0; k < block; ++k) {
            dst[at++] = v.b[k];
            for (std::size_t m = 0; m < 3 && (more[m] >> k & 1) != 0; ++m)
                dst[at++] = after[m].b[k];
        }
        return at;
    }
};

}  // namespace hz::simd
