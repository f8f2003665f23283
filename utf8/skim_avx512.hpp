// The fast path of the UTF-8 source in 64-byte blocks, for the kernels with
// `uses.avx512_steps`: ASCII and common characters mixed in one block, with
// no branch per character. Compiled for functions of their own and run only
// on those kernels; the others, and the ends of the input and of the room,
// take the lanes of skim_avx2.hpp or skim itself.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "simd/kernels.hpp"
#include "utf8/skim_avx2.hpp"

namespace hz::utf8 {

#ifdef HZ_TARGET_AVX512

template <class Kernel>
inline constexpr bool skims_by_blocks = Kernel::uses.avx512_steps;

// What a block reads at p and writes at o, at most.
inline constexpr std::ptrdiff_t block_read = 64;
inline constexpr std::ptrdiff_t block_write = 64;
// The common characters a block takes at most: one gather's lanes.
inline constexpr int block_characters = 16;

// The byte permutes of a block, in their zeroing forms, as g++ 12 takes
// the plain ones' undefined source for an uninitialized value: each
// character's three bytes, side by side after a compress, spread to a
// 32-bit lane each (the lead in bits 16..23, then the other two; the top
// byte is zeroed by the permute's mask), and the pairs of the lanes
// gathered (in their high half) written first byte first.
struct BlockIndices {
    alignas(64) unsigned char spread[64];
    alignas(64) unsigned char pairs[64];
};
inline constexpr std::uint64_t spread_bytes = 0x7777777777777777ULL;
// What the tags of a common character's bytes add to its code point as
// write_characters computes it: E0 times 4096, 80 times 64, and 80.
inline constexpr std::uintptr_t code_tags = 0xE0 * 4096 + 0x80 * 64 + 0x80;
inline constexpr BlockIndices block_indices = [] {
    BlockIndices indices{};
    for (int lane = 0; lane < block_characters; ++lane) {
        for (int k = 0; k < 3; ++k)
            indices.spread[4 * lane + k] = static_cast<unsigned char>(3 * lane + 2 - k);
        indices.pairs[2 * lane] = static_cast<unsigned char>(4 * lane + 3);
        indices.pairs[2 * lane + 1] = static_cast<unsigned char>(4 * lane + 2);
    }
    return indices;
}();

// Writes at `at` the bytes `keep` of the block `v`, where the first two
// bytes of each character whose lead is in `mine` (common characters, at
// most block_characters) have become its pair, by one compress. Returns
// the characters outside GB 2312, a bit each in their order.
HZ_TARGET_AVX512 inline std::uint32_t write_characters(unsigned char* at, __m512i v,
                                                       std::uint64_t mine, std::uint64_t keep,
                                                       const std::uint16_t* to_gb) {
    const __m512i bytes = _mm512_maskz_compress_epi8(mine | mine << 1 | mine << 2, v);
    const __m512i lanes =
        _mm512_maskz_permutexvar_epi8(spread_bytes, _mm512_load_si512(block_indices.spread), bytes);
    // The code point plus the bits its bytes' tags add, by two multiplies:
    // the last byte and 64 times the middle one in the low half, the lead in
    // the high half, then the low half and 4096 times the high one. The
    // tags (E0 of the lead, 80 of each other byte) add code_tags, which the
    // gather's base takes off.
    const __m512i tagged = _mm512_madd_epi16(
        _mm512_maddubs_epi16(lanes, _mm512_set1_epi32(0x00014001)), _mm512_set1_epi32(0x10000001));
    // The 32 bits at to_gb[c - 1], the pair in their high half, for the
    // lanes of characters (c is at least 0x1000, and the read ends within
    // the table). The base, before the table, is only an address: made
    // from an integer, it is never read.
    const auto present = static_cast<__mmask16>(_bzhi_u32(0xFFFF, std::popcount(mine)));
    const auto* const base =
        reinterpret_cast<const int*>(reinterpret_cast<std::uintptr_t>(to_gb) - 2 * (code_tags + 1));
    const __m512i words =
        _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), present, tagged, base, 2);
    const __m512i pairs =
        _mm512_maskz_permutexvar_epi8(~0ULL, _mm512_load_si512(block_indices.pairs), words);
    _mm512_storeu_si512(
        at, _mm512_maskz_compress_epi8(keep, _mm512_mask_expand_epi8(v, mine | mine << 1, pairs)));
    // The pairs of 0, by their 16-bit lanes, one a character.
    return _mm512_mask_testn_epi16_mask(present, pairs, pairs);
}

// The leads of common characters (three bytes, as common_characters takes
// them): E1..EF but ED.
HZ_TARGET_AVX512 inline std::uint64_t common_leads(__m512i v) {
    return _mm512_cmplt_epu8_mask(_mm512_sub_epi8(v, _mm512_set1_epi8(static_cast<char>(0xE1))),
                                  _mm512_set1_epi8(0x0F)) &
           _mm512_cmpneq_epi8_mask(v, _mm512_set1_epi8(static_cast<char>(0xED)));
}
// Continuation bytes, 80..BF: the signed bytes below -64.
HZ_TARGET_AVX512 inline std::uint64_t continuation_bytes(__m512i v) {
    return _mm512_cmplt_epi8_mask(v, _mm512_set1_epi8(-64));
}

// Takes from the 64 bytes at p the longest start that is ASCII and common
// characters (three bytes, as common_characters takes them, in GB 2312),
// at most block_characters of those, and writes it at o as GB 2312: one
// compress of the block, where the first two bytes of each character have
// become its pair. Returns the bytes taken, 0 where the byte at p is the
// general path's, and moves o past what it wrote. The bytes taken are known
// from masks alone, before the lookups: the next block need not wait on
// them, and a character outside GB 2312, which is rare, ends the block
// again by a branch.
HZ_TARGET_AVX512 inline std::size_t block_of_characters(const unsigned char* p, unsigned char*& o,
                                                        const std::uint16_t* to_gb) {
    const __m512i v = _mm512_loadu_si512(p);
    const std::uint64_t high = _mm512_movepi8_mask(v);
    if (high == 0) {
        _mm512_storeu_si512(o, v);
        o += 64;
        return 64;
    }
    const std::uint64_t leads = common_leads(v);
    const std::uint64_t continuations = continuation_bytes(v);
    // The first byte out of place: a continuation byte where none is due or
    // none where one is, or another byte with bit 7 set. The characters
    // whose last byte is not before it, and those past the most a block
    // takes, are left to the next.
    const std::uint64_t wrong =
        (continuations ^ (leads << 1 | leads << 2)) | (high & ~continuations & ~leads);
    std::uint64_t taken = wrong == 0 ? ~0ULL : (1ULL << std::countr_zero(wrong)) - 1;
    const std::uint64_t cut =
        (leads & taken & ~(taken >> 2)) | _pdep_u64(1ULL << block_characters, leads);
    if (cut != 0) taken &= (cut & -cut) - 1;
    const std::uint64_t mine = leads & taken;
    const std::uint64_t keep = taken & ~(mine << 2);
    unsigned char* const at = o;
    o += std::popcount(keep);
    if (mine == 0) {
        _mm512_storeu_si512(at, _mm512_maskz_compress_epi8(keep, v));
        return static_cast<std::size_t>(std::popcount(taken));
    }
    const std::uint32_t outside = write_characters(at, v, mine, keep, to_gb);
    if (outside != 0) [[unlikely]] {
        // Up to the lead of the first, which is the general path's.
        const std::uint64_t before = _pdep_u64(outside & -outside, mine) - 1;
        o = at + std::popcount(keep & before);
        return static_cast<std::size_t>(std::popcount(before));
    }
    return static_cast<std::size_t>(std::popcount(taken));
}

// The leads that a stride block owns: those of its first `block_stride`
// bytes, which hold block_characters at most, or of its first
// `wide_stride` where those hold no more (the last character's bytes then
// still within the block).
inline constexpr std::ptrdiff_t block_stride = 3 * block_characters;
inline constexpr std::ptrdiff_t wide_stride = 64 - 2;
inline constexpr std::uint64_t stride_leads = (1ULL << block_stride) - 1;
inline constexpr std::uint64_t wide_stride_leads = (1ULL << wide_stride) - 1;

// block_of_characters for the block at p where it takes the characters of
// its first block_stride bytes (wide_stride where those hold
// block_characters at most), a character cut there ending in the bytes
// after them: `carried` has the bytes at p that end the last block's
// character, and gets those of this block's. Returns the bytes to the next
// block (the stride, or 64 for ASCII alone), or 0, having written nothing
// that counts and left `carried` as it was, where the block is anything
// else, or holds a character outside GB 2312. The blocks start a stride
// apart, not where each one's masks end it, so that the next one waits on
// nothing of this one but `carried` and the choice of stride, where waiting
// on its masks took 1.14 times as long on real text; the wide stride takes
// text of ASCII and characters in fewer blocks, and so fewer gathers.
HZ_TARGET_AVX512 inline std::size_t stride_block(const unsigned char* p, unsigned char*& o,
                                                 std::uint64_t& carried,
                                                 const std::uint16_t* to_gb) {
    const __m512i v = _mm512_loadu_si512(p);
    const std::uint64_t high = _mm512_movepi8_mask(v);
    if (high == 0) {  // and none carried, as those have bit 7 set
        _mm512_storeu_si512(o, v);
        o += 64;
        return 64;
    }
    const std::uint64_t leads = common_leads(v);
    const std::uint64_t continuations = continuation_bytes(v);
    const bool wide = std::popcount(leads & ~carried & wide_stride_leads) <= block_characters;
    const std::uint64_t own = (wide ? wide_stride_leads : stride_leads) & ~carried;
    const std::uint64_t mine = leads & own;
    const std::uint64_t due = mine << 1 | mine << 2;
    // Any byte out of place among those the block owns and those its
    // characters end in, as in block_of_characters.
    const std::uint64_t wrong =
        ((continuations ^ due) | (high & ~continuations & ~leads)) & (own | due);
    if (wrong != 0) return 0;
    const std::uint64_t keep = (own & ~(mine << 2)) | mine << 1;
    unsigned char* const at = o;
    if (mine == 0) {
        _mm512_storeu_si512(at, _mm512_maskz_compress_epi8(keep, v));
    } else if (write_characters(at, v, mine, keep, to_gb) != 0) [[unlikely]] {
        return 0;
    }
    o += std::popcount(keep);
    const std::ptrdiff_t stride = wide ? wide_stride : block_stride;
    carried = due >> stride;
    return static_cast<std::size_t>(stride);
}

// skim by blocks of 64 bytes, while the input and the room hold one; near
// their ends, skim by lanes. The blocks go by stride_block, and where it
// takes none by block_of_characters, from the first byte not carried. Says
// whether the general path is due at p: not after blocks, which leave the
// caller's loop to check the ends again.
HZ_TARGET_AVX512 inline bool skim_blocks(const unsigned char*& p, const unsigned char* end,
                                         unsigned char*& o, const unsigned char* o_end,
                                         const std::uint16_t* to_gb) {
    if (end - p < block_read || o_end - o < block_write) return skim_lanes(p, end, o, o_end, to_gb);
    std::uint64_t carried = 0;
    do {
        if (const std::size_t next = stride_block(p, o, carried, to_gb); next != 0) {
            p += next;
            continue;
        }
        p += std::popcount(carried);
        carried = 0;
        if (end - p < block_read) return false;
        const std::size_t taken = block_of_characters(p, o, to_gb);
        if (taken == 0) return true;
        p += taken;
    } while (end - p >= block_read && o_end - o >= block_write);
    p += std::popcount(carried);
    return false;
}

// What ToGbSource::track counts, as count_lines does, over the whole
// 64-byte blocks from `from` on: the LFs by one compare a block, then the
// characters only after the last LF (all of them where there is none),
// from the block that holds it on. A count of both for every block, with
// the column set again at each LF, took a quarter of the source's time.
HZ_TARGET_AVX512 inline void count_lines_blocks(const unsigned char*& from, const unsigned char* to,
                                                long long& lines, long long& column) {
    const __m512i lf = _mm512_set1_epi8('\n');
    const unsigned char* at = from;
    const unsigned char* last_line = from;  // the block of the last LF
    std::uint64_t last_lfs = 0;
    long long lf_count = 0;
    for (; to - at >= 64; at += 64) {
        const std::uint64_t lfs = _mm512_cmpeq_epi8_mask(_mm512_loadu_si512(at), lf);
        lf_count += std::popcount(lfs);
        last_line = lfs != 0 ? at : last_line;
        last_lfs = lfs != 0 ? lfs : last_lfs;
    }
    lines += lf_count;
    // The bytes of the first block counted: those after its last LF.
    std::uint64_t counted = ~0ULL;
    if (last_lfs != 0) {
        column = 0;
        const int start = 64 - std::countl_zero(last_lfs);
        counted = start == 64 ? 0 : ~0ULL << start;
    }
    // A character for each byte that continues none.
    long long characters = 0;
    for (const unsigned char* block = last_line; block != at; block += 64) {
        characters += std::popcount(counted & ~continuation_bytes(_mm512_loadu_si512(block)));
        counted = ~0ULL;
    }
    column += characters;
    from = at;
}

#else

template <class Kernel>
inline constexpr bool skims_by_blocks = false;

#endif

// The fast paths for `Kernel`.
template <class Kernel>
[[gnu::always_inline]] inline bool skim_on(const unsigned char*& p, const unsigned char* end,
                                           unsigned char*& o, const unsigned char* o_end,
                                           const std::uint16_t* to_gb) {
#ifdef HZ_TARGET_AVX512
    if constexpr (skims_by_blocks<Kernel>) return skim_blocks(p, end, o, o_end, to_gb);
#endif
#ifdef HZ_TARGET_AVX2
    if constexpr (skims_by_lanes<Kernel>) return skim_lanes(p, end, o, o_end, to_gb);
#endif
    return skim(p, end, o, o_end, to_gb);
}

// ToGbSource::track's count by blocks for `Kernel`: of 64 bytes where it
// skims by them, else count_lines_on.
template <class Kernel>
[[gnu::always_inline]] inline void count_on(const unsigned char*& from, const unsigned char* to,
                                            long long& lines, long long& column) {
#ifdef HZ_TARGET_AVX512
    if constexpr (skims_by_blocks<Kernel>) {
        count_lines_blocks(from, to, lines, column);
        return;
    }
#endif
    count_lines_on<Kernel>(from, to, lines, column);
}

}  // namespace hz::utf8
