// GB 2312 written in UTF-8, by the HZ bytes of a pair: every cell's UTF-8
// form, and a lane step that writes eight pairs at once where all eight are
// characters of three bytes (the Hanzi, the full-width forms, most
// punctuation), for the kernels that take steps in AVX2.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "hzformat/gb2312.hpp"
#include "hzformat/hz.hpp"
#include "hzformat/utf8.hpp"
#include "simd/driver.hpp"
#include "simd/kernels.hpp"

namespace hz::utf8 {

// A GB 2312 character in UTF-8: up to three bytes, then their number, so
// that a cell is written with one store of four bytes.
struct Cell {
    unsigned char bytes[3];
    unsigned char length;  // 0 for a cell that holds no character
};
static_assert(sizeof(Cell) == 4);

inline constexpr std::size_t gb_cell_count = gb2312::rows * gb2312::cells;

// Fills `table` (gb_cell_count cells, all zero) with the UTF-8 form of every
// cell, for a caller that may hold no C++ static, as the iconv module.
inline void fill_gb_cells(Cell* table) {
    for (std::size_t i = 0; i < gb_cell_count; ++i) {
        char32_t c = gb2312::to_unicode[i];
        if (c == 0) continue;
        unsigned char bytes[4];
        table[i].length = static_cast<unsigned char>(hz::utf8::encode(c, bytes));
        std::memcpy(table[i].bytes, bytes, 3);
    }
}

// The UTF-8 form of every cell, by the HZ bytes of its pair.
inline const Cell* gb_cells() {
    static const auto cells = [] {
        std::array<Cell, gb_cell_count> table{};
        fill_gb_cells(table.data());
        return table;
    }();
    return cells.data();
}

inline std::size_t cell_index(int c, int c2) {
    return static_cast<std::size_t>((c - hz::first_byte_min) * gb2312::cells +
                                    (c2 - hz::second_byte_min));
}

// Pairs that a lane step takes, the bytes it reads for them, what it
// writes (three bytes each), and how far past where it writes its store
// reaches.
inline constexpr std::size_t lane_pairs = 8;
inline constexpr std::size_t lane_input = 2 * lane_pairs;
inline constexpr std::size_t lane_output = 3 * lane_pairs;
inline constexpr std::size_t lane_store = 32;

#if defined(HZ_TARGET_AVX2)
// The cell index of each of 8 pairs, cell_index() for 16-bit lanes: first
// * 94 + second by one multiply-add, less the index's offset.
HZ_TARGET_AVX2 inline __m128i lane_cell_indexes(__m128i pairs) {
    const __m128i weights = _mm_set1_epi16(static_cast<short>(1 << 8 | gb2312::cells));
    return _mm_sub_epi16(_mm_maddubs_epi16(pairs, weights),
                         _mm_set1_epi16(hz::first_byte_min * gb2312::cells + hz::second_byte_min));
}

// Writes at dst the UTF-8 of the 8 valid pairs at p (their bytes ANDed
// with `keep`) when all are characters of three bytes, as in runs of Hanzi
// and full-width forms, and returns true; else writes nothing and returns
// false. The cell indexes come from one multiply-add of each pair's
// bytes, the cells from one gather, and their bytes from one shuffle in
// each half and one move across them.
HZ_TARGET_AVX2 inline bool put_lanes_avx2(const unsigned char* p, int keep, const Cell* cells,
                                          unsigned char* dst) {
    const __m128i bytes = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)),
                                        _mm_set1_epi8(static_cast<char>(keep)));
    const __m128i index = lane_cell_indexes(bytes);
    const __m256i found = _mm256_i32gather_epi32(reinterpret_cast<const int*>(cells),
                                                 _mm256_cvtepu16_epi32(index), 4);
    // Bit 0 of each length, at the top of its cell: lengths are 0, 2 or 3.
    constexpr int length_bit = 8 * static_cast<int>(offsetof(Cell, length));
    if (_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_slli_epi32(found, 31 - length_bit))) != 0xFF)
        return false;
    const __m256i packed = _mm256_shuffle_epi8(
        found, _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1, 0, 1, 2, 4,
                                5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1));
    _mm256_storeu_si256(
        reinterpret_cast<__m256i*>(dst),
        _mm256_permutevar8x32_epi32(packed, _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7)));
    return true;
}
#endif

#if defined(HZ_TARGET_AVX512)
// Bytes 0, 1 and 2 of each of the `Size / sizeof(Cell)` cells in a
// vector of `Size` bytes, in order.
template <std::size_t Size>
inline constexpr auto text_bytes = [] {
    std::array<unsigned char, Size> index{};
    for (std::size_t k = 0; k < Size / sizeof(Cell) * 3; ++k)
        index[k] = static_cast<unsigned char>(k / 3 * sizeof(Cell) + k % 3);
    return index;
}();
inline constexpr auto& lane_text_bytes = text_bytes<32>;
static_assert(32 / sizeof(Cell) * 3 == lane_output);

// Four cells by their indexes at `at`, by a load each: a gather measured
// twice their time here.
HZ_TARGET_AVX512 inline __m128i four_cells(const std::uint16_t* at, const Cell* cells) {
    auto cell = [&](std::size_t k) HZ_TARGET_AVX512 {
        int bytes;
        std::memcpy(&bytes, &cells[at[k]], sizeof bytes);
        return bytes;
    };
    return _mm_insert_epi32(
        _mm_insert_epi32(_mm_insert_epi32(_mm_cvtsi32_si128(cell(0)), cell(1), 1), cell(2), 2),
        cell(3), 3);
}

// Eight cells by their indexes at `at` (four_cells()).
HZ_TARGET_AVX512 inline __m256i eight_cells(const std::uint16_t* at, const Cell* cells) {
    return _mm256_inserti128_si256(_mm256_castsi128_si256(four_cells(at, cells)),
                                   four_cells(at + 4, cells), 1);
}

// put_lanes_avx2() for the first `pairs` (up to 8) of a lane, by masked
// loads, the cells by a load each (eight_cells()): a whole lane, and the
// rest of a run, which would take a turn a pair, a branch on its length
// each.
HZ_TARGET_AVX512 inline bool put_lane_part_avx512(const unsigned char* p, std::size_t pairs,
                                                  int keep, const Cell* cells, unsigned char* dst) {
    const auto present = static_cast<__mmask8>((1U << pairs) - 1);
    const __m128i bytes =
        _mm_and_si128(_mm_maskz_loadu_epi16(present, p), _mm_set1_epi8(static_cast<char>(keep)));
    // The pairs not present look up the first cell.
    alignas(16) std::uint16_t at[lane_pairs];
    _mm_store_si128(reinterpret_cast<__m128i*>(at),
                    _mm_maskz_mov_epi16(present, lane_cell_indexes(bytes)));
    const __m256i found = eight_cells(at, cells);
    constexpr int length_bit = 8 * static_cast<int>(offsetof(Cell, length));
    if ((_mm256_test_epi32_mask(found, _mm256_set1_epi32(1 << length_bit)) & present) != present)
        return false;
    // The zeroing form, as the plain one's undefined source is taken by
    // g++ 12 for an uninitialized value.
    _mm256_storeu_si256(
        reinterpret_cast<__m256i*>(dst),
        _mm256_maskz_permutexvar_epi8(
            ~0U, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lane_text_bytes.data())),
            found));
    return true;
}
#endif

// Pairs that a wide lane takes, and the bytes it reads for them and writes.
inline constexpr std::size_t wide_lane_pairs = 2 * lane_pairs;
inline constexpr std::size_t wide_lane_input = 2 * wide_lane_pairs;
inline constexpr std::size_t wide_lane_output = 3 * wide_lane_pairs;

#if defined(HZ_TARGET_AVX512)
inline constexpr auto& wide_lane_text_bytes = text_bytes<64>;
static_assert(64 / sizeof(Cell) * 3 == wide_lane_output);

// put_lane_part_avx512() for up to 16 pairs, which writes only the bytes
// of their characters: a run of pairs takes half the steps, and their
// fixed costs, of lanes of eight.
HZ_TARGET_AVX512 inline bool put_wide_lane_avx512(const unsigned char* p, std::size_t pairs,
                                                  int keep, const Cell* cells, unsigned char* dst) {
    const auto present = static_cast<__mmask16>((1U << pairs) - 1);
    const __m256i bytes = _mm256_and_si256(_mm256_maskz_loadu_epi16(present, p),
                                           _mm256_set1_epi8(static_cast<char>(keep)));
    const __m256i index = _mm256_sub_epi16(
        _mm256_maddubs_epi16(bytes, _mm256_set1_epi16(static_cast<short>(1 << 8 | gb2312::cells))),
        _mm256_set1_epi16(hz::first_byte_min * gb2312::cells + hz::second_byte_min));
    // The pairs not present look up the first cell.
    alignas(32) std::uint16_t at[wide_lane_pairs];
    _mm256_store_si256(reinterpret_cast<__m256i*>(at), _mm256_maskz_mov_epi16(present, index));
    // The zeroing form, as in put_lane_part_avx512().
    const __m512i found = _mm512_maskz_inserti64x4(
        0xFF, _mm512_maskz_inserti64x4(0xFF, _mm512_setzero_si512(), eight_cells(at, cells), 0),
        eight_cells(at + 8, cells), 1);
    constexpr int length_bit = 8 * static_cast<int>(offsetof(Cell, length));
    if ((_mm512_test_epi32_mask(found, _mm512_set1_epi32(1 << length_bit)) & present) != present)
        return false;
    _mm512_mask_storeu_epi8(dst, _bzhi_u64(~0ULL, static_cast<unsigned>(3 * pairs)),
                            _mm512_maskz_permutexvar_epi8(
                                ~0ULL, _mm512_loadu_si512(wide_lane_text_bytes.data()), found));
    return true;
}
#endif

// Whether `Kernel` takes the step for the rest of a lane, which is
// compiled for AVX-512.
template <class Kernel>
inline constexpr bool has_lane_parts = Kernel::uses.avx512_steps;

// The step of `Kernel` for up to a wide lane (put_lane_part_avx512, or
// put_wide_lane_avx512 for more than a lane), or false, having written
// nothing, where it has none.
template <class Kernel>
HZ_ALWAYS_INLINE bool put_lane_part([[maybe_unused]] const unsigned char* p,
                                    [[maybe_unused]] std::size_t pairs, [[maybe_unused]] int keep,
                                    [[maybe_unused]] const Cell* cells,
                                    [[maybe_unused]] unsigned char* dst) {
#if defined(HZ_TARGET_AVX512)
    if constexpr (has_lane_parts<Kernel>)
        return pairs > lane_pairs ? put_wide_lane_avx512(p, pairs, keep, cells, dst)
                                  : put_lane_part_avx512(p, pairs, keep, cells, dst);
#endif
    return false;
}

// Whether `Kernel` takes the lane step, which is compiled for AVX2.
template <class Kernel>
inline constexpr bool has_lanes = Kernel::uses.avx2_steps;

// The lane step of `Kernel` (put_lanes_avx2, or put_lane_part_avx512 for
// a whole lane where it has lane parts), or false, having written nothing,
// where it has none.
template <class Kernel>
HZ_ALWAYS_INLINE bool put_lanes([[maybe_unused]] const unsigned char* p, [[maybe_unused]] int keep,
                                [[maybe_unused]] const Cell* cells,
                                [[maybe_unused]] unsigned char* dst) {
#if defined(HZ_TARGET_AVX512)
    if constexpr (has_lane_parts<Kernel>)
        return put_lane_part_avx512(p, lane_pairs, keep, cells, dst);
#endif
#if defined(HZ_TARGET_AVX2)
    if constexpr (has_lanes<Kernel>) return put_lanes_avx2(p, keep, cells, dst);
#endif
    return false;
}

}  // namespace hz::utf8
