// The fast paths of the UTF-8 source in 32-byte vectors, for the kernels of
// AVX2 (and those built on it): ASCII 32 bytes at a time and eight common
// characters at once, and the count of lines and columns by blocks.
// Compiled for functions of their own and run only on those kernels;
// without them, `skims_by_lanes` is false for every kernel.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "simd/kernels.hpp"
#include "utf8/skim.hpp"

namespace hz::utf8 {

#ifdef HZ_TARGET_AVX2

template <class Kernel>
inline constexpr bool skims_by_lanes = Kernel::uses.avx2_steps;

// What skim_lanes reads and writes for ASCII, a block at a time.
inline constexpr std::ptrdiff_t ascii_block = 32;
// What eight_characters reads at p and writes at o, at most.
inline constexpr std::ptrdiff_t eight_read = 28;
inline constexpr std::ptrdiff_t eight_write = 16;

// Decodes the eight three-byte sequences at p, one in each 32-bit lane,
// checks each is a common character (as common_characters takes them), and
// looks GB 2312 up for all lanes; writes their 16 bytes of pairs at o and
// returns one bit for each that is not, bit i for the character at 3i: the
// pairs from the first such on are to be written again.
HZ_TARGET_AVX2 inline unsigned eight_characters(const unsigned char* p, unsigned char* o,
                                                const std::uint16_t* to_gb) {
    // Characters 0..3 from the low half, 4..7 from the high half loaded at
    // p + 12: each lane the lead byte in bits 16..23, then the other two.
    const __m256i bytes = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 12)), 1);
    const __m256i spread = _mm256_setr_epi8(2, 1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9, -1, 2,
                                            1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9, -1);
    const __m256i v = _mm256_shuffle_epi8(bytes, spread);
    const __m256i formed = _mm256_cmpeq_epi32(_mm256_and_si256(v, _mm256_set1_epi32(0xF0C0C0)),
                                              _mm256_set1_epi32(0xE08080));
    const __m256i c = _mm256_or_si256(
        _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi32(v, 4), _mm256_set1_epi32(0xF000)),
                        _mm256_and_si256(_mm256_srli_epi32(v, 2), _mm256_set1_epi32(0x0FC0))),
        _mm256_and_si256(v, _mm256_set1_epi32(0x3F)));
    // Leads E0 (forms below U+0800 among them) and ED (surrogates) are the
    // general path's.
    const __m256i top = _mm256_and_si256(c, _mm256_set1_epi32(0xF000));
    const __m256i common =
        _mm256_andnot_si256(_mm256_or_si256(_mm256_cmpeq_epi32(top, _mm256_setzero_si256()),
                                            _mm256_cmpeq_epi32(top, _mm256_set1_epi32(0xD000))),
                            formed);
    // The 32 bits at to_gb[c - 1], the pair in their high half, read for
    // common lanes only (c is at least 0x1000 there, and the read ends
    // within the table): other lanes give 0, as a character outside does.
    const __m256i words =
        _mm256_mask_i32gather_epi32(_mm256_setzero_si256(), reinterpret_cast<const int*>(to_gb),
                                    _mm256_sub_epi32(c, _mm256_set1_epi32(1)), common, 2);
    const __m256i pairs = _mm256_srli_epi32(words, 16);
    // Each pair first byte first, the halves' eight bytes side by side.
    const __m256i order =
        _mm256_setr_epi8(1, 0, 5, 4, 9, 8, 13, 12, -1, -1, -1, -1, -1, -1, -1, -1, 1, 0, 5, 4, 9, 8,
                         13, 12, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(pairs, order), 0x08);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm256_castsi256_si128(packed));
    const unsigned bad = static_cast<unsigned>(
        _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(pairs, _mm256_setzero_si256()))));
    return bad;
}

// skim by vectors: ASCII 32 bytes at a time, then a run of common
// characters eight at once and the rest of it one at a time. Near the ends
// of the input or of the room at o, skim itself; o has room for 8 bytes.
HZ_TARGET_AVX2 inline bool skim_lanes(const unsigned char*& p, const unsigned char* end,
                                      unsigned char*& o, const unsigned char* o_end,
                                      const std::uint16_t* to_gb) {
    if (end - p < ascii_block || o_end - o < ascii_block) return skim(p, end, o, o_end, to_gb);
    // All 32 are copied, and those from the first byte with bit 7 set on
    // are written again later. The next block is read before this one is
    // known to be ASCII: p does not wait on the test.
    unsigned high;
    for (;;) {
        const __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), block);
        high = static_cast<unsigned>(_mm256_movemask_epi8(block));
        if (high != 0) break;
        p += ascii_block;
        o += ascii_block;
        if (end - p < ascii_block || o_end - o < ascii_block) return false;
    }
    const auto ascii = static_cast<std::ptrdiff_t>(std::countr_zero(high));
    p += ascii;
    o += ascii;
    // The next eight are read before this eight's lookups are known, on
    // the bet that all are good: p does not wait on the table.
    while (end - p >= eight_read && o_end - o >= eight_write) {
        if (const unsigned bad = eight_characters(p, o, to_gb); bad != 0) {
            const int good = std::countr_zero(bad);
            p += 3 * good;
            o += 2 * good;
            // What ended the run is no common character, as the lanes
            // check them: the general path's, unless it is ASCII.
            return *p >= 0x80;
        }
        p += 24;
        o += 16;
    }
    return common_characters(p, end, o, o_end, to_gb);
}

// What ToGbSource::track counts, over the whole 32-byte blocks from `from`
// on, which it passes: the LFs into `lines`, and into `column` the
// characters (the bytes that are no continuation byte) after the last LF,
// or added to it where a block has none.
HZ_TARGET_AVX2 inline void count_lines(const unsigned char*& from, const unsigned char* to,
                                       long long& lines, long long& column) {
    const __m256i lf = _mm256_set1_epi8('\n');
    // Continuation bytes, 80..BF, are the signed bytes below -64.
    const __m256i below_characters = _mm256_set1_epi8(-65);
    for (; to - from >= 32; from += 32) {
        const __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from));
        const auto lfs =
            static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(block, lf)));
        const auto characters = static_cast<std::uint32_t>(
            _mm256_movemask_epi8(_mm256_cmpgt_epi8(block, below_characters)));
        lines += std::popcount(lfs);
        // Those after the last LF, or all of them where there is none.
        const int line_start = 32 - std::countl_zero(lfs);
        column = (lfs != 0 ? 0 : column) +
                 std::popcount(static_cast<std::uint64_t>(characters) >> line_start);
    }
}

#else

template <class Kernel>
inline constexpr bool skims_by_lanes = false;

#endif

// ToGbSource::track's count by blocks for `Kernel`, where it has one.
template <class Kernel>
[[gnu::always_inline]] inline void count_lines_on([[maybe_unused]] const unsigned char*& from,
                                                  [[maybe_unused]] const unsigned char* to,
                                                  [[maybe_unused]] long long& lines,
                                                  [[maybe_unused]] long long& column) {
#ifdef HZ_TARGET_AVX2
    if constexpr (skims_by_lanes<Kernel>) count_lines(from, to, lines, column);
#endif
}

}  // namespace hz::utf8
