// AVX-512 with VBMI, VBMI2, BW and VL, compiled for functions of its own
// (HZ_TARGET_AVX512), like AVX2, and run only where the processor has them:
// the AVX2 kernel with its masks straight from byte compares, and a block
// path that compresses and expands a block's bytes in one instruction each
// (vpcompressb, vpexpandb) and spreads them by compresses of slots built by
// byte permutes (vpermb, vpermt2b).
#pragma once

#include <immintrin.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "simd/avx2.hpp"
#include "simd/block.hpp"
#include "simd/window.hpp"

#define HZ_TARGET_AVX512                                                         \
    __attribute__((                                                              \
        target("avx512f,avx512bw,avx512vl,avx512vbmi,avx512vbmi2,avx2,bmi,bmi2," \
               "popcnt,pclmul")))

namespace hz::simd {

// The slots of a spread or an append (Avx512Block::spread_store and
// append_store), `per_byte` to an input byte, in vectors of 64. For each
// slot: its place in the two sources of a two-source permute (0..63 the
// first, 64..127 the second); 0xFF where the slot is taken from the other
// value of a select instead (a spread's fill; an append's second permute);
// the input byte it belongs to; and the bit of that byte's flags that keeps
// it (1 << its kind, the slot's place among the byte's).
struct SlotVector {
    alignas(64) unsigned char index[64];
    alignas(64) unsigned char other[64];
    alignas(64) unsigned char byte[64];
    alignas(64) unsigned char kind[64];
};

template <std::size_t per_byte, class FromSecond, class FromOther>
constexpr std::array<SlotVector, per_byte> slot_vectors(FromSecond from_second,
                                                        FromOther from_other) {
    std::array<SlotVector, per_byte> vectors{};
    for (std::size_t slot = 0; slot < 64 * per_byte; ++slot) {
        SlotVector& v = vectors[slot / 64];
        const std::size_t at = slot % 64, byte = slot / per_byte, kind = slot % per_byte;
        v.index[at] = static_cast<unsigned char>((from_second(kind) ? 64 : 0) + byte);
        v.other[at] = from_other(kind) ? 0xFF : 0;
        v.byte[at] = static_cast<unsigned char>(byte);
        v.kind[at] = static_cast<unsigned char>(1 << kind);
    }
    return vectors;
}

// A spread's slots: the fill (kind 0), the second byte (1), the byte (2)
// and, with four, the byte again (3); with three, the middle one is the
// second byte or the byte again.
inline constexpr auto spread_slots = [](std::size_t kind) { return kind == 1; };
inline constexpr auto the_fill = [](std::size_t kind) { return kind == 0; };
inline constexpr auto three_slots = slot_vectors<3>(spread_slots, the_fill);
inline constexpr auto four_slots = slot_vectors<4>(spread_slots, the_fill);
// An append's: the byte, then the three that may follow it. Each vector
// of them takes 16 bytes and what follows them, the quarters of the four
// sources that hold those side by side in one register: its index is the
// source's quarter, then the byte in it.
inline constexpr auto append_slots = [] {
    auto vectors =
        slot_vectors<4>([](std::size_t) { return false; }, [](std::size_t) { return false; });
    for (SlotVector& v : vectors)
        for (std::size_t at = 0; at < 64; ++at)
            v.index[at] = static_cast<unsigned char>(at % 4 * 16 + at / 4);
    return vectors;
}();

// A spread of pairs' slots, eight a byte: the pairs' marks (kinds 0 to 5:
// marks[0], then marks[1 + j] for pair j), the byte and the byte again,
// from a permute of the bytes (0..63) and of the marks (64..67); the flag
// bit that keeps each (pair j: bit j; the byte: 3; again: 4).
inline constexpr auto pair_slots = [] {
    std::array<SlotVector, 8> vectors{};
    constexpr unsigned char mark_of[6] = {64, 65, 64, 66, 64, 67};
    for (std::size_t slot = 0; slot < 64 * 8; ++slot) {
        SlotVector& v = vectors[slot / 64];
        const std::size_t at = slot % 64, byte = slot / 8, kind = slot % 8;
        v.index[at] = kind < 6 ? mark_of[kind] : static_cast<unsigned char>(byte);
        v.byte[at] = static_cast<unsigned char>(byte);
        v.kind[at] = static_cast<unsigned char>(kind < 6 ? 1 << (kind / 2) : 1 << (kind - 3));
    }
    return vectors;
}();

// Every byte value, with room for a 16-byte load from any of them.
inline constexpr auto byte_values = [] {
    std::array<unsigned char, 256 + 15> values{};
    for (std::size_t k = 0; k < 256; ++k)
        values[k] = static_cast<unsigned char>(k);
    return values;
}();

// Rows of one flag byte, for the tests of looked-up flags 0..31.
// Not const: g++ folds the rows of a constant table into broadcasts of
// immediates, two instructions each in every block, where a row read as a
// memory operand costs none.
struct alignas(64) FlagRow {
    std::array<unsigned char, 64> bytes;
    const unsigned char* data() const { return bytes.data(); }
};
inline auto flag_rows = [] {
    std::array<FlagRow, 32> rows{};
    for (std::size_t k = 0; k < rows.size(); ++k)
        rows[k].bytes.fill(static_cast<unsigned char>(k));
    return rows;
}();

// Byte 0 of each 8 in all 8: a shuffle's indices in each 16 bytes.
inline constexpr auto group_firsts = [] {
    std::array<unsigned char, 64> lanes{};
    for (std::size_t k = 0; k < lanes.size(); ++k)
        lanes[k] = static_cast<unsigned char>(k % 16 / 8 * 8);
    return lanes;
}();

// Compress and spread in one instruction each (vpcompressb, vpexpandb), in
// their register forms, merging into a register so that no result waits on
// an older value of its destination, and a plain store: the form that
// writes memory is slow on some processors.
struct Avx512Block {
    // In a struct, as the functions that pass it on are compiled for any
    // processor and inlined into one compiled for this one.
    struct Bytes {
        __m512i v;
    };
    // Broadcast from a value loaded rather than from an immediate: g++ makes
    // an immediate's broadcast again in every block, two instructions, where
    // a loaded value stays in its register. The zeroing form, as the plain
    // one's undefined source is taken by g++ 12 for an uninitialized value.
    HZ_TARGET_AVX512 static __m512i all(int value) {
        return _mm512_maskz_broadcastb_epi8(
            ~0ULL,
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(byte_values.data() + (value & 0xFF))));
    }
    HZ_TARGET_AVX512 static Bytes load(const unsigned char* p) { return {_mm512_loadu_si512(p)}; }
    HZ_TARGET_AVX512 static Bytes splat(int value) { return {all(value)}; }
    // A value found as it runs, from its register: a load from the table
    // would wait for the address.
    HZ_TARGET_AVX512 static Bytes splat_value(int value) {
        return {_mm512_maskz_set1_epi8(~0ULL, static_cast<char>(value))};
    }
    // The byte compressed to the first place, and broadcast; the zeroing
    // forms, as with all().
    HZ_TARGET_AVX512 static Bytes splat_first(const Bytes& b, std::uint64_t where) {
        const __m512i first = _mm512_maskz_compress_epi8(where, b.v);
        return {
            _mm512_maskz_broadcastb_epi8(~0ULL, _mm512_maskz_extracti32x4_epi32(0xF, first, 0))};
    }

    HZ_TARGET_AVX512 static Bytes and_all(const Bytes& b, int keep) {
        return {_mm512_and_si512(b.v, all(keep))};
    }
    HZ_TARGET_AVX512 static std::uint64_t eq(const Bytes& b, int value) {
        return _mm512_cmpeq_epi8_mask(b.v, all(value));
    }
    // Two compares rather than one on b - lo, which wraps where lo > hi.
    HZ_TARGET_AVX512 static std::uint64_t within(const Bytes& b, int lo, int hi) {
        return _mm512_mask_cmple_epu8_mask(_mm512_cmpge_epu8_mask(b.v, all(lo)), b.v, all(hi));
    }
    HZ_TARGET_AVX512 static std::uint64_t tops(const Bytes& b) { return _mm512_movepi8_mask(b.v); }
    // One two-source permute, which reads the low 7 bits of each index.
    HZ_TARGET_AVX512 static Bytes flags_of(const Bytes& b, const FlagTable& table,
                                           bool whole_bytes) {
        const std::uint64_t looked_up = whole_bytes ? ~_mm512_movepi8_mask(b.v) : ~0ULL;
        return {_mm512_maskz_permutex2var_epi8(looked_up, load(table.flags.data()).v, b.v,
                                               load(table.flags.data() + 64).v)};
    }
    // The flags against a row read as a memory operand, where there is one:
    // a broadcast g++ makes again in every block.
    HZ_TARGET_AVX512 static std::uint64_t any(const Bytes& b, int flags) {
        if (static_cast<std::size_t>(flags) >= flag_rows.size())
            return _mm512_test_epi8_mask(b.v, all(flags));
        return _mm512_test_epi8_mask(b.v,
                                     load(flag_rows[static_cast<std::size_t>(flags)].data()).v);
    }
    HZ_TARGET_AVX512 static std::uint64_t prefix_xor(std::uint64_t bits) {
        return carryless_prefix_xor(bits);
    }
    HZ_TARGET_AVX512 static Bytes xor_where(const Bytes& b, std::uint64_t where, int value) {
        return {_mm512_mask_blend_epi8(where, b.v, _mm512_xor_si512(b.v, all(value)))};
    }
    HZ_TARGET_AVX512 static Bytes set_where(const Bytes& b, std::uint64_t where, int value) {
        return {_mm512_mask_blend_epi8(where, b.v, all(value))};
    }
    HZ_TARGET_AVX512 static Bytes either(const Bytes& a, const Bytes& b) {
        return {_mm512_or_si512(a.v, b.v)};
    }
    HZ_TARGET_AVX512 static Bytes add(const Bytes& a, const Bytes& b) {
        return {_mm512_add_epi8(a.v, b.v)};
    }
    HZ_TARGET_AVX512 static Bytes add_saturated(const Bytes& a, const Bytes& b) {
        return {_mm512_adds_epu8(a.v, b.v)};
    }
    HZ_TARGET_AVX512 static Bytes sub_saturated(const Bytes& a, const Bytes& b) {
        return {_mm512_subs_epu8(a.v, b.v)};
    }
    HZ_TARGET_AVX512 static Bytes select(std::uint64_t where, const Bytes& a, const Bytes& b) {
        return {_mm512_mask_blend_epi8(where, b.v, a.v)};
    }
    HZ_TARGET_AVX512 static std::uint64_t at_least(const Bytes& a, const Bytes& b) {
        return _mm512_cmpge_epu8_mask(a.v, b.v);
    }
    // A scan over the bytes up to each byte, of sums or of maxima (0 is
    // neutral to both): within each 8 bytes by shifts of their word, then
    // each 8 taking what the 8 before them ended with. The zeroing forms of the
    // shifts, as the plain ones' undefined source is taken by g++ 12 for an
    // uninitialized value.
    template <bool sums>
    HZ_TARGET_AVX512 static __m512i scan_op(__m512i a, __m512i b) {
        return sums ? _mm512_add_epi8(a, b) : _mm512_max_epu8(a, b);
    }
    // Each word from the word w before it, 0 in the first w.
    template <int w>
    HZ_TARGET_AVX512 static __m512i words_back(__m512i v) {
        return _mm512_maskz_alignr_epi64(0xFF, v, _mm512_setzero_si512(), 8 - w);
    }
    template <bool sums>
    HZ_TARGET_AVX512 static __m512i scan(__m512i v) {
        constexpr __mmask8 all_words = 0xFF;
        v = scan_op<sums>(v, _mm512_maskz_slli_epi64(all_words, v, 8));
        v = scan_op<sums>(v, _mm512_maskz_slli_epi64(all_words, v, 16));
        v = scan_op<sums>(v, _mm512_maskz_slli_epi64(all_words, v, 32));
        // Word w ends with what the 8 bytes up to its byte 7 hold.
        __m512i ends = _mm512_maskz_srli_epi64(all_words, v, 56);
        ends = scan_op<sums>(ends, words_back<1>(ends));
        ends = scan_op<sums>(ends, words_back<2>(ends));
        ends = scan_op<sums>(ends, words_back<4>(ends));
        ends = words_back<1>(ends);
        return scan_op<sums>(v, _mm512_shuffle_epi8(ends, _mm512_loadu_si512(group_firsts.data())));
    }
    HZ_TARGET_AVX512 static Bytes sum_before(const Bytes& b) {
        return {_mm512_sub_epi8(scan<true>(b.v), b.v)};
    }
    HZ_TARGET_AVX512 static Bytes max_up_to(const Bytes& b) { return {scan<false>(b.v)}; }
    // The bytes of quarter q first.
    HZ_TARGET_AVX512 static __m512i from_quarter(__m512i v, unsigned q) {
        switch (q) {
            case 1:
                return _mm512_mask_alignr_epi32(v, 0xFFFF, v, v, 4);
            case 2:
                return _mm512_mask_alignr_epi32(v, 0xFFFF, v, v, 8);
            case 3:
                return _mm512_mask_alignr_epi32(v, 0xFFFF, v, v, 12);
            default:
                return v;
        }
    }
    HZ_TARGET_AVX512 static std::size_t compress_store(unsigned char* dst, const Bytes& b,
                                                       std::uint64_t keep) {
        _mm512_storeu_si512(dst, _mm512_mask_compress_epi8(b.v, keep, b.v));
        return static_cast<std::size_t>(std::popcount(keep));
    }
    // The slots of one vector that the flags keep, each from `near` or, where
    // the slot's `other` byte is set, from `other`, by a select on a mask in
    // a vector: a mask register would be made again in every block. Returns
    // the end of what it wrote.
    HZ_TARGET_AVX512 static unsigned char* store_slots(unsigned char* at, const SlotVector& slots,
                                                       __m512i flags, __m512i near, __m512i other) {
        const __m512i out = _mm512_ternarylogic_epi32(near, other, load(slots.other).v, 0xD8);
        // The zeroing form, as with all().
        const __m512i own = _mm512_maskz_permutexvar_epi8(~0ULL, load(slots.byte).v, flags);
        const std::uint64_t present = _mm512_test_epi8_mask(own, load(slots.kind).v);
        _mm512_storeu_si512(at, _mm512_maskz_compress_epi8(present, out));
        return at + std::popcount(present);
    }
    // A slot vector of the two sources, by its index.
    HZ_TARGET_AVX512 static __m512i slots_of(const SlotVector& slots, __m512i a, __m512i b) {
        return _mm512_permutex2var_epi8(a, load(slots.index).v, b);
    }
    // A spread as compresses of slots: three slots a byte (the fill, the
    // second byte or the byte again, the byte) in three vectors of 64, or
    // four (the fill, the second byte, the byte, the byte again) in four
    // where a byte both follows an escape and is written twice. Each slot
    // vector is one two-source permute whose fill slots keep their index
    // byte, the fill; the slots present are a flag byte per input byte,
    // permuted to the slots and tested against the slot's kind.
    HZ_TARGET_AVX512 static std::size_t spread_store(unsigned char* dst, const Bytes& b,
                                                     std::uint64_t pre, const Bytes& second,
                                                     std::uint64_t twice, int fill) {
        // Text without escapes, as in long runs of one mode, is stored as it is.
        if ((pre | twice) == 0) {
            _mm512_storeu_si512(dst, b.v);
            return block;
        }
        unsigned char* at = dst;
        if ((pre & twice) == 0) [[likely]] {
            const __m512i flags =
                _mm512_mask_mov_epi8(_mm512_mask_mov_epi8(all(4), pre, all(7)), twice, all(6));
            const __m512i middle = _mm512_mask_mov_epi8(second.v, twice, b.v);
            for (const SlotVector& slots : three_slots)
                at = store_slots(at, slots, flags, slots_of(slots, b.v, middle), all(fill));
        } else {
            const __m512i once = _mm512_mask_mov_epi8(all(4), pre, all(7));
            const __m512i flags = _mm512_mask_add_epi8(once, twice, once, all(8));
            for (const SlotVector& slots : four_slots)
                at = store_slots(at, slots, flags, slots_of(slots, b.v, second.v), all(fill));
        }
        return static_cast<std::size_t>(at - dst);
    }
    // A spread of pairs as compresses of slots, eight a byte (three pairs,
    // the byte, the byte again) in eight vectors of 64, as in a spread.
    HZ_TARGET_AVX512 static std::size_t spread_pairs_store(unsigned char* dst, const Bytes& b,
                                                           const std::uint64_t* pre,
                                                           const PairMarks& marks,
                                                           std::uint64_t keep,
                                                           std::uint64_t twice) {
        std::uint32_t packed;
        std::memcpy(&packed, marks.data(), sizeof packed);
        const __m512i mark_bytes =
            _mm512_zextsi128_si512(_mm_cvtsi32_si128(static_cast<int>(packed)));
        __m512i flags = _mm512_maskz_mov_epi8(pre[0], all(1));
        flags = _mm512_mask_add_epi8(flags, pre[1], flags, all(2));
        flags = _mm512_mask_add_epi8(flags, pre[2], flags, all(4));
        flags = _mm512_mask_add_epi8(flags, keep, flags, all(8));
        flags = _mm512_mask_add_epi8(flags, twice, flags, all(16));
        unsigned char* at = dst;
        for (const SlotVector& slots : pair_slots) {
            const __m512i out = slots_of(slots, b.v, mark_bytes);
            const __m512i own = _mm512_maskz_permutexvar_epi8(~0ULL, load(slots.byte).v, flags);
            const std::uint64_t present = _mm512_test_epi8_mask(own, load(slots.kind).v);
            _mm512_storeu_si512(at, _mm512_maskz_compress_epi8(present, out));
            at += std::popcount(present);
        }
        return static_cast<std::size_t>(at - dst);
    }
    // An append as compresses of slots, four a byte (the byte, then the
    // three that may follow it) in four vectors of 64: the quarter q of the
    // bytes and of the three after them gathered in one register by
    // shuffles of quarters, each slot vector one permute of it; the slots
    // present are a flag byte per input byte, permuted to the slots and
    // tested against the slot's kind, as in a spread. Fewer permutes than
    // two of two sources for each vector and a select between them.
    HZ_TARGET_AVX512 static std::size_t append_store(unsigned char* dst, const Bytes& b,
                                                     const std::uint64_t* more,
                                                     const Bytes* after) {
        // A byte after it only where all before it follow it too.
        const std::uint64_t two = more[0] & more[1], three = two & more[2];
        const __m512i flags = _mm512_mask_mov_epi8(
            _mm512_mask_mov_epi8(_mm512_mask_mov_epi8(all(1), more[0], all(3)), two, all(7)), three,
            all(15));
        // Quarters 0 and 1, and 2 and 3, of the byte and the first after
        // it, and of the second and the third; then each quarter's four.
        // The zeroing forms, as with all().
        const __m512i low01 = _mm512_maskz_shuffle_i64x2(0xFF, b.v, after[0].v, 0x44);
        const __m512i low23 = _mm512_maskz_shuffle_i64x2(0xFF, b.v, after[0].v, 0xEE);
        const __m512i high01 = _mm512_maskz_shuffle_i64x2(0xFF, after[1].v, after[2].v, 0x44);
        const __m512i high23 = _mm512_maskz_shuffle_i64x2(0xFF, after[1].v, after[2].v, 0xEE);
        const __m512i quarters[4] = {_mm512_maskz_shuffle_i64x2(0xFF, low01, high01, 0x88),
                                     _mm512_maskz_shuffle_i64x2(0xFF, low01, high01, 0xDD),
                                     _mm512_maskz_shuffle_i64x2(0xFF, low23, high23, 0x88),
                                     _mm512_maskz_shuffle_i64x2(0xFF, low23, high23, 0xDD)};
        unsigned char* at = dst;
        for (std::size_t q = 0; q < 4; ++q) {
            const SlotVector& slots = append_slots[q];
            const __m512i out =
                _mm512_maskz_permutexvar_epi8(~0ULL, load(slots.index).v, quarters[q]);
            const __m512i own = _mm512_maskz_permutexvar_epi8(~0ULL, load(slots.byte).v, flags);
            const std::uint64_t present = _mm512_test_epi8_mask(own, load(slots.kind).v);
            _mm512_storeu_si512(at, _mm512_maskz_compress_epi8(present, out));
            at += std::popcount(present);
        }
        return static_cast<std::size_t>(at - dst);
    }
};

struct Avx512 : Avx2 {
    static constexpr std::string_view name = "avx512";
    static bool runs_here() {
        return Avx2::runs_here() && __builtin_cpu_supports("avx512f") &&
               __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") &&
               __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512vbmi2") &&
               __builtin_cpu_supports("pclmul");
    }
    template <class Entry>
    __attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi,avx512vbmi2,avx2,bmi,bmi2,popcnt,"
                          "pclmul"),
                   flatten)) static decltype(auto)
    enter(Entry& entry) {
        return entry(Avx512{});
    }
    // Asked for by HZ_KERNEL alone until a machine of the project's with
    // AVX-512 has run the tests with it.
    static constexpr bool by_default = false;
    // Its block path, in one instruction where AVX2 takes tables, for every
    // conversion, but for linepack's blocks of a zW line's end alone, which
    // go by two compresses (convert_line_end_block) or else by the runs,
    // both faster than the masks and the append; UTF-8 in by blocks of its
    // own (utf8/skim_avx512.hpp), out by blocks of its own and the lanes of
    // AVX2.
    using Block = Avx512Block;
    static constexpr Uses uses = {Blocks::always, Blocks::always, Blocks::most, true, true};

    // The window functions, straight from byte compares; their constants
    // from immediates, which g++ keeps in registers over the loop of whole
    // windows, where a broadcast from a table it makes again in each.
    HZ_TARGET_AVX512 static __m512i all(int value) {
        return _mm512_set1_epi8(static_cast<char>(value));
    }
    HZ_TARGET_AVX512 static std::uint64_t find(const unsigned char* p, const ByteSet& set) {
        const __m512i v = _mm512_loadu_si512(p);
        const __m512i kept = _mm512_and_si512(v, all(set.keep()));
        std::uint64_t hits = _mm512_cmpeq_epi8_mask(kept, all(set.value(0))) |
                             _mm512_cmpeq_epi8_mask(kept, all(set.value(1))) |
                             _mm512_cmpeq_epi8_mask(kept, all(set.value(2)));
        return set.high_bit() ? hits | _mm512_movepi8_mask(v) : hits;
    }
    HZ_TARGET_AVX512 static std::uint64_t equal(const unsigned char* p, int value) {
        return _mm512_cmpeq_epi8_mask(_mm512_loadu_si512(p), all(value));
    }
    HZ_TARGET_AVX512 static std::uint64_t in_range(const unsigned char* p, ByteRange range) {
        const __m512i v = _mm512_xor_si512(_mm512_and_si512(_mm512_loadu_si512(p), all(range.keep)),
                                           all(range.flip));
        return _mm512_mask_cmple_epu8_mask(_mm512_cmpge_epu8_mask(v, all(range.lo)), v,
                                           all(range.hi));
    }
    HZ_TARGET_AVX512 static std::uint64_t high_bit(const unsigned char* p) {
        return _mm512_movepi8_mask(_mm512_loadu_si512(p));
    }
    // A run, a window at most, as a whole window (`copy_slack`): one load
    // and one store, where a loop of stores of 32 bytes ended after a count
    // that varies with the run's length; a masked store measured slower.
    HZ_TARGET_AVX512 static void copy(unsigned char* dst, const unsigned char* src, std::size_t n,
                                      Recode recode) {
        HZ_CHECK("a copy of more than a window", n <= window);
        copy_window(dst, src, recode);
    }
    // A whole window in one store.
    HZ_TARGET_AVX512 static void copy_window(unsigned char* dst, const unsigned char* src,
                                             Recode recode) {
        _mm512_storeu_si512(
            dst, _mm512_xor_si512(_mm512_and_si512(_mm512_loadu_si512(src), all(recode.keep)),
                                  all(recode.flip)));
    }
};

}  // namespace hz::simd
