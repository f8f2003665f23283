// GB 2312 written in UTF-8 a block at a time: the cells of a block's pairs
// found at once and the block's text written with them, for the block
// kernels (simd/block.hpp). `BlockCells<ScalarBlock>` is the reference,
// which the others must agree with on every block.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "hzformat/gb2312.hpp"
#include "hzformat/hz.hpp"
#include "simd/block.hpp"
#include "simd/kernels.hpp"
#include "utf8/cells.hpp"

namespace hz::utf8 {

// A block's text in UTF-8 before it is written, two slots a byte: for
// each byte, the byte it writes first (`text[0]`: an ASCII byte itself, a
// pair's first byte its character's first, the pair's second byte the
// character's third, if any) and the one that may follow it (`text[1]`: a
// pair's first byte the character's second); the pairs whose character has
// three bytes, by their first byte; the third byte of a pair across the
// block's end, which is written after the block; and whether every pair
// found has a character.
template <class Bytes>
struct BlockText {
    Bytes text[2];
    std::uint64_t three = 0;
    int last_third = 0;
    bool all_characters = true;
};

// The most a block's store writes past the end of what it keeps.
inline constexpr std::size_t block_store_slack = simd::block;

template <class Block>
struct BlockCells;

template <>
struct BlockCells<simd::ScalarBlock> {
    using Bytes = simd::ScalarBlock::Bytes;
    // The text of the block `v` with each pair whose first byte is in
    // `firsts` (its second byte at the same place in `after`) as its
    // character's bytes, the other bytes as they are.
    static BlockText<Bytes> find(const Cell* cells, const Bytes& v, const Bytes& after,
                                 std::uint64_t firsts) {
        BlockText<Bytes> found{{v, v}};
        for (std::size_t k = 0; k < simd::block; ++k) {
            if ((firsts >> k & 1) == 0) continue;
            const Cell& cell = cells[cell_index(v.b[k], after.b[k])];
            found.text[0].b[k] = cell.bytes[0];
            found.text[1].b[k] = cell.bytes[1];
            if (k + 1 < simd::block)
                found.text[0].b[k + 1] = cell.bytes[2];
            else
                found.last_third = cell.bytes[2];
            found.three |= static_cast<std::uint64_t>(cell.length == 3) << k;
            found.all_characters = found.all_characters && cell.length != 0;
        }
        return found;
    }
    // Writes, for each byte k in order, text[0][k] where `keep` has k or k
    // is the second byte of a pair of three bytes, then text[1][k] where
    // `firsts` has k; returns the number written.
    static std::size_t store(unsigned char* dst, const BlockText<Bytes>& found, std::uint64_t keep,
                             std::uint64_t firsts) {
        const std::uint64_t own = keep | found.three << 1;
        std::size_t at = 0;
        for (std::size_t k = 0; k < simd::block; ++k) {
            if (own >> k & 1) dst[at++] = found.text[0].b[k];
            if (firsts >> k & 1) dst[at++] = found.text[1].b[k];
        }
        return at;
    }
};

#if defined(HZ_TARGET_AVX512)
// The pairs packed by two compresses, their cell indexes by a multiply and
// an add on 16 bits, the cells by two gathers of 16, and each of their
// bytes unpacked by a permute and an expand back to its pair's first byte
// (the third to the pair's second byte). The text is written by two
// compresses of slots, two a byte: each slot vector one two-source permute
// of the two texts, its mask the two texts' masks interleaved by two bit
// deposits.
template <>
struct BlockCells<simd::Avx512Block> {
    using Block = simd::Avx512Block;
    using Bytes = Block::Bytes;

    // Byte j of each of 32 cells in two vectors of 16: cell i's at 4i + j.
    struct CellBytes {
        alignas(64) unsigned char index[4][64];
    };
    static constexpr CellBytes cell_bytes = [] {
        CellBytes bytes{};
        for (std::size_t j = 0; j < 4; ++j)
            for (std::size_t i = 0; i < 64; ++i)
                bytes.index[j][i] = static_cast<unsigned char>(4 * (i % 32) + j);
        return bytes;
    }();
    // The slots of a half of the block: byte k's slot j (of text[j]) at
    // 2k + j.
    struct Slots {
        alignas(64) unsigned char index[2][64];
    };
    static constexpr Slots slots = [] {
        Slots s{};
        for (std::size_t half = 0; half < 2; ++half)
            for (std::size_t at = 0; at < 64; ++at)
                s.index[half][at] = static_cast<unsigned char>(64 * (at % 2) + 32 * half + at / 2);
        return s;
    }();

    HZ_TARGET_AVX512 static BlockText<Bytes> find(const Cell* cells, const Bytes& v,
                                                  const Bytes& after, std::uint64_t firsts) {
        // The zeroing forms, as in Avx512Block::all().
        const __m512i first = _mm512_maskz_compress_epi8(firsts, v.v);
        const __m512i second = _mm512_maskz_compress_epi8(firsts, after.v);
        const __m512i index = _mm512_sub_epi16(
            _mm512_add_epi16(
                _mm512_mullo_epi16(
                    _mm512_maskz_cvtepu8_epi16(~0U, _mm512_maskz_extracti64x4_epi64(0xF, first, 0)),
                    _mm512_set1_epi16(gb2312::cells)),
                _mm512_maskz_cvtepu8_epi16(~0U, _mm512_maskz_extracti64x4_epi64(0xF, second, 0))),
            _mm512_set1_epi16(hz::first_byte_min * gb2312::cells + hz::second_byte_min));
        const auto pairs = static_cast<unsigned>(std::popcount(firsts));
        const std::uint64_t present = simd::below(pairs);
        const int* table = reinterpret_cast<const int*>(cells);
        const __m512i low = _mm512_mask_i32gather_epi32(
            _mm512_setzero_si512(), static_cast<__mmask16>(present),
            _mm512_maskz_cvtepu16_epi32(0xFFFF, _mm512_maskz_extracti64x4_epi64(0xF, index, 0)),
            table, 4);
        __m512i high = _mm512_setzero_si512();
        if (pairs > 16)
            high = _mm512_mask_i32gather_epi32(
                high, static_cast<__mmask16>(present >> 16),
                _mm512_maskz_cvtepu16_epi32(0xFFFF, _mm512_maskz_extracti64x4_epi64(0xF, index, 1)),
                table, 4);
        auto packed = [&](std::size_t j) HZ_TARGET_AVX512 {
            return _mm512_permutex2var_epi8(low, Block::load(cell_bytes.index[j]).v, high);
        };
        BlockText<Bytes> found;
        const __m512i thirds = packed(2);
        found.text[0] = {_mm512_mask_expand_epi8(_mm512_mask_expand_epi8(v.v, firsts, packed(0)),
                                                 firsts << 1, thirds)};
        found.text[1] = {_mm512_maskz_expand_epi8(firsts, packed(1))};
        // The last pair's, wherever it is: read only where it crosses the end.
        found.last_third = _mm_cvtsi128_si32(_mm512_maskz_extracti32x4_epi32(
                               0xF,
                               _mm512_maskz_permutexvar_epi8(
                                   ~0ULL, _mm512_set1_epi8(static_cast<char>(pairs - 1)), thirds),
                               0)) &
                           0xFF;
        const __m512i lengths = packed(offsetof(Cell, length));
        found.all_characters = (_mm512_testn_epi8_mask(lengths, lengths) & present) == 0;
        found.three = _pdep_u64(_mm512_cmpeq_epi8_mask(lengths, Block::all(3)), firsts);
        return found;
    }
    HZ_TARGET_AVX512 static std::size_t store(unsigned char* dst, const BlockText<Bytes>& found,
                                              std::uint64_t keep, std::uint64_t firsts) {
        const std::uint64_t own = keep | found.three << 1;
        constexpr std::uint64_t evens = 0x5555'5555'5555'5555ULL;
        const std::uint64_t low = _pdep_u64(own, evens) | _pdep_u64(firsts, ~evens);
        const std::uint64_t high = _pdep_u64(own >> 32, evens) | _pdep_u64(firsts >> 32, ~evens);
        auto half = [&](std::size_t h) HZ_TARGET_AVX512 {
            return _mm512_permutex2var_epi8(found.text[0].v, Block::load(slots.index[h]).v,
                                            found.text[1].v);
        };
        _mm512_storeu_si512(dst, _mm512_maskz_compress_epi8(low, half(0)));
        unsigned char* const at = dst + std::popcount(low);
        _mm512_storeu_si512(at, _mm512_maskz_compress_epi8(high, half(1)));
        return static_cast<std::size_t>(at - dst) + static_cast<std::size_t>(std::popcount(high));
    }
};
#endif

}  // namespace hz::utf8
