// The decoder's block path: a block of 64 bytes of HZ decoded from masks,
// its escapes dropped by one compress. It takes a block whose text the
// rules pass through on their plain paths alone (ASCII bytes, LFs, "~~",
// "~{", "~\n", valid pairs, "~}"), and hands any other block, unchanged, to
// the per-event path.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "hzformat/hz.hpp"
#include "simd/block.hpp"
#include "simd/driver.hpp"
#include "tildeunpack/decode.hpp"

namespace tildeunpack {

// A block step reads the byte after its block, the second byte of an escape
// or a pair that begins in the block's last byte, and writes at most
// `decode_block_bound` bytes.
inline constexpr std::size_t decode_read_past = 1;
inline constexpr std::size_t decode_block_bound = hz::simd::compress_bound + 1;

// The state of the decoding, which the per-byte routine, the runs and the
// blocks share: the mode; without -8, the bytes read that had bit 7 set,
// which the rules read as 7-bit bytes; and whether the next block's first
// byte was taken with the block before (the second byte of an escape or a
// pair across its end), which is never so between bulk steps.
struct State {
    hz::Mode mode = hz::Mode::ascii;
    long long high_bit_bytes = 0;
    bool skip = false;
};

namespace block {

namespace simd = hz::simd;

// The options the blocks read, known when compiling: no -n or -t, with or
// without -8; no option, the common case, is `PlainSettings`. Their tests
// then fold away, which leaves the compiler the registers to carry a
// block's masks to the next in; the blocks take a Settings for any other
// options.
template <bool EightBit>
struct FixedSettings {
    static constexpr bool lf_to_cr = false, eight_bit = EightBit, keep_breaks = false;
    static bool holds(const Settings& settings) {
        return !settings.lf_to_cr && settings.eight_bit == EightBit && !settings.keep_breaks;
    }
};
using PlainSettings = FixedSettings<false>;
using EightBitSettings = FixedSettings<true>;

// The masks of a block that its decoding is made from, by the byte each
// bit stands for; those that look at the next byte see the byte after the
// block too.
struct Masks {
    std::uint64_t tildes;
    std::uint64_t switches;       // "~{" and "~}", by the tilde
    std::uint64_t closes;         // "~}", by its tilde
    std::uint64_t plain_escapes;  // bytes that "~", "{" or an LF follows
    std::uint64_t valid_pairs;    // by the first byte
    std::uint64_t switched;       // the prefix XOR of `switches`
    // Made with the block's text rather than ahead of it, where the masks
    // are made one block ahead: the fewer masks carried from one block to
    // the next, the fewer the compiler keeps in memory.
    std::uint64_t lfs;    // only under -n, which writes them as CR
    std::uint64_t first;  // the byte taken with the block before, if any
    int next;             // the byte after the block, masked
};

// What the block writes: the bytes kept, those written with bit 7 set and
// the LFs written as CR; the byte written for the second byte of an escape
// or a pair across the block's end, and whether it is kept; the state
// after the block.
struct Plan {
    std::uint64_t kept = 0, gb = 0, crs = 0;
    // The bytes in GB mode, kept or not, for a writer that reads only the
    // kept ones: `gb` is those kept, which takes more to make.
    std::uint64_t in_gb = 0;
    int extra = 0;
    bool extra_kept = false;
    bool taken = true;
    hz::Mode mode = hz::Mode::ascii;
    bool skip = false;
};

// The flags of a byte, for the kernels that look them up
// (simd::HasFlagTables): of the byte itself, and of the byte after it.
namespace flags {
inline constexpr int tilde = 1, first = 2;
inline constexpr simd::FlagTable here = simd::make_flag_table(
    [](int b) { return (b == hz::tilde ? tilde : 0) | (hz::is_valid_first(b) ? first : 0); });
inline constexpr int open_brace = 1, close_brace = 2, plain = 4, second = 8;
inline constexpr simd::FlagTable after = simd::make_flag_table([](int b) {
    return (b == hz::open_brace ? open_brace : 0) | (b == hz::close_brace ? close_brace : 0) |
           (hz::is_plain_escape(b) ? plain : 0) | (hz::is_valid_second(b) ? second : 0);
});
}  // namespace flags

// The escape or the pair that begins in the block's last byte, if any
// (`escapes` and `leads` have bit 63 for it), with the byte after the
// block. An escape of a plain path writes its second byte as the rules say
// ("~~" alone, with -t "~\n" too), a pair unless it is "~}": that is, unless
// it begins with a tilde, which only "~}" does in GB mode. In real text a
// pair crosses half the blocks' ends, and by no pattern: the choice by bit
// arithmetic measured a tenth faster there than by branches.
template <class Options>
HZ_ALWAYS_INLINE void across_the_end(Plan& plan, std::uint64_t escapes, std::uint64_t leads,
                                     const Masks& m, const Options& settings) {
    const std::uint64_t across = (escapes | leads) >> 63;
    const std::uint64_t second_written =
        ~m.tildes >> 63 |
        static_cast<std::uint64_t>(hz::escape_writes_second(m.next, settings.keep_breaks));
    plan.skip = plan.skip || across != 0;
    plan.extra = m.next | static_cast<int>(leads >> 56 & hz::high_bit);
    plan.extra_kept = (across & second_written) != 0;
}

// The second bytes of the escapes that write nothing, by those bytes: of
// "~{", and without -t of "~\n", which leaves only the tildes of "~~"
// written; with -t, where "~\n" writes its LF, those of the escapes that
// switch, which are "~{" in a plan of plain escapes.
template <class Options>
HZ_ALWAYS_INLINE std::uint64_t silent_seconds(std::uint64_t escapes, const Masks& m,
                                              const Options& settings) {
    return settings.keep_breaks ? (escapes & m.switches) << 1 : escapes << 1 & ~m.tildes;
}

// The modes at once, on the assumption that every "~{" and "~}" switches
// the mode: their count up to each byte (`switched`, the prefix XOR of
// m.switches) gives the mode there. The assumption fails only where such a
// pair is no escape (after "~~", or its tilde is the second byte of a pair,
// or the byte taken with the block before), which the tests below see as a
// tilde of a switch that is neither an ASCII escape nor the first byte of
// a pair; then `taken` is false. `m.switched` is of the block's bytes
// alone, so that it is made off the chain from one block's state to the
// next.
template <class Options>
HZ_ALWAYS_INLINE Plan plan_at_once(const Masks& m, hz::Mode mode, const Options& settings) {
    const std::uint64_t switched = m.switched;
    Plan plan;
    static_assert(static_cast<int>(hz::Mode::ascii) == 0 && static_cast<int>(hz::Mode::gb) == 1);
    const std::uint64_t in_gb = static_cast<std::uint64_t>(mode) & 1;
    const std::uint64_t start = -in_gb;
    // A switch takes effect after its second byte.
    const std::uint64_t gb = switched << 2 ^ start;
    const std::uint64_t ascii = ~gb;
    const std::uint64_t escapes = simd::unit_starts(m.tildes & ascii & ~m.first);
    const std::uint64_t leads = simd::unit_starts(gb & ~m.first);
    const std::uint64_t closes = leads & m.closes;
    const std::uint64_t bad = (escapes & ~m.plain_escapes) | (leads & ~m.valid_pairs & ~closes) |
                              (m.switches & ~escapes & ~closes);
    if (bad != 0) {
        plan.taken = false;
        return plan;
    }
    const std::uint64_t seconds = escapes << 1;
    plan.gb = gb & ~(closes | closes << 1) & ~m.first;
    plan.in_gb = gb;
    // Escapes write nothing in GB mode, nor "~}" in ASCII mode, and the
    // second byte of a "~}" is in GB mode, as that of any escape in ASCII.
    plan.kept = ~(escapes | silent_seconds(escapes, m, settings) | closes | closes << 1 | m.first);
    if (settings.lf_to_cr) plan.crs = ascii & m.lfs & ~seconds & ~m.first;
    plan.mode = static_cast<hz::Mode>((switched >> 63) ^ in_gb);
    across_the_end(plan, escapes, leads, m, settings);
    return plan;
}

// The same by the runs of each mode, one turn per run: for the blocks
// where a "~{" or "~}" is no escape.
template <class Options>
inline Plan plan_by_runs(const Masks& m, hz::Mode mode, const Options& settings) {
    Plan plan;
    std::size_t at = m.first & 1;
    bool pair_across = false, escape_across = false;
    while (at < simd::block) {
        const std::uint64_t rest = simd::from_bit(at);
        std::size_t stop;
        if (mode == hz::Mode::ascii) {
            const std::uint64_t escapes = simd::unit_starts(m.tildes & rest);
            // The run ends at "~{".
            stop = simd::first_set(escapes & m.switches & ~m.closes);
            const std::uint64_t run = rest & simd::below(stop);
            if ((escapes & run & ~m.plain_escapes) != 0) {
                plan.taken = false;
                return plan;
            }
            const std::uint64_t seconds = escapes << 1 & run;
            plan.kept |= run & ~escapes & ~silent_seconds(escapes, m, settings);
            if (settings.lf_to_cr) plan.crs |= run & m.lfs & ~seconds;
            escape_across = stop == simd::block && (escapes >> 63) != 0;
        } else {
            // The run ends at "~}", or at a pair it does not take.
            stop = simd::first_set(simd::pair_bits(at) & ~m.valid_pairs);
            const std::uint64_t run = rest & simd::below(stop);
            plan.kept |= run;
            plan.gb |= run;
            if (stop < simd::block && (m.closes >> stop & 1) == 0) {
                plan.taken = false;
                return plan;
            }
            pair_across = stop == simd::block && (at & 1) != 0;
        }
        if (stop >= simd::block) break;
        mode = mode == hz::Mode::ascii ? hz::Mode::gb : hz::Mode::ascii;
        at = stop + 2;
        // A switch across the block's end.
        if (at > simd::block) {
            plan.skip = true;
            pair_across = escape_across = false;
        }
    }
    plan.mode = mode;
    plan.in_gb = plan.gb;
    across_the_end(plan, escape_across ? 1ULL << 63 : 0, pair_across ? 1ULL << 63 : 0, m, settings);
    return plan;
}

// What a block's writer returns to refuse the block.
inline constexpr std::size_t refused = ~std::size_t{0};

}  // namespace block

namespace block {

// The masks of the block at p but `lfs`, `first` and `next`, which are
// made with the block's text (decode_block_by()): reads the block and
// `decode_read_past` bytes after it.
template <class Kernel, class Options>
HZ_ALWAYS_INLINE Masks masks_of(const unsigned char* p, const Options& settings) {
    const int keep = settings.eight_bit ? 0xFF : hz::seven_bits;
    const typename Kernel::Bytes bytes = Kernel::load(p);
    // The bytes one on, each next to the byte before it: the block again
    // from its second byte, the byte after it last.
    const typename Kernel::Bytes next = Kernel::load(p + 1);
    Masks m;
    if constexpr (simd::HasFlagTables<Kernel>) {
        const typename Kernel::Bytes here =
            Kernel::flags_of(bytes, flags::here, settings.eight_bit);
        const typename Kernel::Bytes after =
            Kernel::flags_of(next, flags::after, settings.eight_bit);
        m.tildes = Kernel::any(here, flags::tilde);
        m.switches = m.tildes & Kernel::any(after, flags::open_brace | flags::close_brace);
        m.closes = m.tildes & Kernel::any(after, flags::close_brace);
        m.plain_escapes = Kernel::any(after, flags::plain);
        m.valid_pairs = Kernel::any(here, flags::first) & Kernel::any(after, flags::second);
    } else {
        const typename Kernel::Bytes v = Kernel::and_all(bytes, keep);
        const typename Kernel::Bytes after = Kernel::and_all(next, keep);
        m.tildes = Kernel::eq(v, hz::tilde);
        const std::uint64_t before_open = Kernel::eq(after, hz::open_brace);
        const std::uint64_t before_lf = Kernel::eq(after, hz::lf);
        m.closes = m.tildes & Kernel::eq(after, hz::close_brace);
        m.switches = (m.tildes & before_open) | m.closes;
        m.plain_escapes = Kernel::eq(after, hz::tilde) | before_open | before_lf;
        m.valid_pairs = Kernel::within(v, hz::first_byte_min, hz::first_byte_max) &
                        Kernel::within(after, hz::second_byte_min, hz::second_byte_max);
    }
    m.switched = Kernel::prefix_xor(m.switches);
    m.lfs = 0;
    m.first = 0;
    m.next = 0;
    return m;
}

}  // namespace block

// The block at p decoded by its masks `m` (block::masks_of()) and its
// plan, its text written by `write(v, after, plan, dst)`: the block and the
// bytes one on, masked, and the plan, which returns the number of bytes
// written or block::refused, having written none. Reads the block and
// `decode_read_past` bytes after it. Takes the whole block, the next one
// beginning 64 bytes on whatever it took, or refuses it, having changed
// nothing.
//
// `count_high` false leaves the count of the bytes with bit 7 set to the
// caller, for a run of blocks that counts them once for the whole run. It
// is known when compiling: as an argument, folded all the same, it left
// the code of AVX2, which has no such runs, laid out otherwise and 2 to 4%
// slower.
template <class Kernel, bool count_high = true, class Options, class Write>
HZ_ALWAYS_INLINE hz::simd::BlockStep decode_block_by(const unsigned char* p, block::Masks m,
                                                     unsigned char* dst, State& state,
                                                     const Options& settings, Write write) {
    namespace simd = hz::simd;
    const int keep = settings.eight_bit ? 0xFF : hz::seven_bits;
    const typename Kernel::Bytes bytes = Kernel::load(p);
    const typename Kernel::Bytes v = Kernel::and_all(bytes, keep);
    const typename Kernel::Bytes next = Kernel::load(p + 1);
    m.first = state.skip ? 1 : 0;
    m.next = p[simd::block] & keep;
    if (settings.lf_to_cr) m.lfs = Kernel::eq(v, hz::lf);

    block::Plan plan = block::plan_at_once(m, state.mode, settings);
    if (!plan.taken) [[unlikely]] {
        plan = block::plan_by_runs(m, state.mode, settings);
        if (!plan.taken) return {};
    }
    const std::size_t produced = write(v, Kernel::and_all(next, keep), plan, dst);
    if (produced == block::refused) return {};
    // HZ has no bytes with bit 7 set: one test for the block and the byte
    // after it, and the count only where there are.
    if (count_high && keep != 0xFF && (Kernel::tops(bytes) | Kernel::tops(next)) != 0) [[unlikely]]
        state.high_bit_bytes +=
            std::popcount(Kernel::tops(bytes) & ~m.first) + (plan.skip ? p[simd::block] >> 7 : 0);
    state.mode = plan.mode;
    state.skip = plan.skip;
    const bool one_run = (plan.kept | m.first) == ~0ULL;
    return {one_run ? simd::Taken::one_run : simd::Taken::yes, simd::block, produced};
}

// Decodes the block at p into dst, which has `decode_block_bound` bytes of
// room, as decode_block_by() does, by its masks `m`, or by those made here.
template <class Kernel, bool count_high = true, class Options>
HZ_ALWAYS_INLINE hz::simd::BlockStep decode_block(const unsigned char* p, const block::Masks& m,
                                                  unsigned char* dst, State& state,
                                                  const Options& settings) {
    return decode_block_by<Kernel, count_high>(
        p, m, dst, state, settings,
        [](const auto& v, const auto&, const block::Plan& plan, unsigned char* to)
            HZ_ALWAYS_INLINE_LAMBDA {
                auto out = Kernel::xor_where(v, plan.in_gb, hz::high_bit);
                if (plan.crs != 0) out = Kernel::xor_where(out, plan.crs, hz::lf ^ hz::cr);
                std::size_t produced = Kernel::compress_store(to, out, plan.kept);
                to[produced] = static_cast<unsigned char>(plan.extra);
                return produced + plan.extra_kept;
            });
}

template <class Kernel, class Options>
HZ_ALWAYS_INLINE hz::simd::BlockStep decode_block(const unsigned char* p, unsigned char* dst,
                                                  State& state, const Options& settings) {
    return decode_block<Kernel>(p, block::masks_of<Kernel>(p, settings), dst, state, settings);
}

}  // namespace tildeunpack
