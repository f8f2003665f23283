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

// A block's text in UTF-8 before it is written: for each byte, the byte it
// writes first (`text[0]`) and the two that may follow it (`text[1]`,
// `text[2]`); the pairs whose character has three bytes; and whether every
// pair found has a character.
template <class Bytes>
struct BlockText {
    Bytes text[3];
    std::uint64_t three = 0;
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
    // character's bytes at that first byte, the other bytes as they are.
    static BlockText<Bytes> find(const Cell* cells, const Bytes& v, const Bytes& after,
                                 std::uint64_t firsts) {
        BlockText<Bytes> found{{v, v, v}};
        for (std::size_t k = 0; k < simd::block; ++k) {
            if ((firsts >> k & 1) == 0) continue;
            const Cell& cell = cells[cell_index(v.b[k], after.b[k])];
            for (std::size_t j = 0; j < 3; ++j)
                found.text[j].b[k] = cell.bytes[j];
            found.three |= static_cast<std::uint64_t>(cell.length == 3) << k;
            found.all_characters = found.all_characters && cell.length != 0;
        }
        return found;
    }
    // Writes, for each byte k that `keep` has, in order, text[0][k], then
    // text[1][k] where `two` has k and text[2][k] where `found.three` has;
    // returns the number written.
    static std::size_t store(unsigned char* dst, const BlockText<Bytes>& found, std::uint64_t keep,
                             std::uint64_t two) {
        std::size_t at = 0;
        for (std::size_t k = 0; k < simd::block; ++k) {
            if ((keep >> k & 1) == 0) continue;
            dst[at++] = found.text[0].b[k];
            if (two >> k & 1) dst[at++] = found.text[1].b[k];
            if (found.three >> k & 1) dst[at++] = found.text[2].b[k];
        }
        return at;
    }
};

#if defined(HZ_TARGET_AVX512)
// The pairs packed by two compresses, their cell indexes by a multiply and
// an add on 16 bits, the cells by two gathers of 16, and each of their
// bytes unpacked by a permute and an expand back to its pair's first byte.
// The text is written by compresses of slots, three a byte (the byte and
// the two after it), as an append is (Avx512Block::append_store).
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
    // The slots: the byte (kind 0) and the first after it (1) from one
    // permute, the second after it (2) from the other.
    static constexpr auto slots = simd::slot_vectors<3>([](std::size_t kind) { return kind == 1; },
                                                        [](std::size_t kind) { return kind == 2; });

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
        found.text[0] = {_mm512_mask_expand_epi8(v.v, firsts, packed(0))};
        found.text[1] = {_mm512_maskz_expand_epi8(firsts, packed(1))};
        found.text[2] = {_mm512_maskz_expand_epi8(firsts, packed(2))};
        const __m512i lengths = packed(offsetof(Cell, length));
        found.all_characters = (_mm512_testn_epi8_mask(lengths, lengths) & present) == 0;
        found.three = _pdep_u64(_mm512_cmpeq_epi8_mask(lengths, Block::all(3)), firsts);
        return found;
    }
    HZ_TARGET_AVX512 static std::size_t store(unsigned char* dst, const BlockText<Bytes>& found,
                                              std::uint64_t keep, std::uint64_t two) {
        const __m512i flags = _mm512_mask_mov_epi8(
            _mm512_mask_mov_epi8(_mm512_maskz_mov_epi8(keep, Block::all(1)), two, Block::all(3)),
            found.three, Block::all(7));
        unsigned char* at = dst;
        for (const simd::SlotVector& s : slots)
            at = Block::store_slots(
                at, s, flags, Block::slots_of(s, found.text[0].v, found.text[1].v),
                _mm512_maskz_permutexvar_epi8(~0ULL, Block::load(s.index).v, found.text[2].v));
        return static_cast<std::size_t>(at - dst);
    }
};
#endif

}  // namespace hz::utf8
