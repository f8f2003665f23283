// The decoder's core as one resumable step: HZ from a source range to 8-bit
// GB 2312 or UTF-8 in a destination range, with the bulk step's fast paths
// (whole windows, blocks, runs) inside, taking the units that the rules take
// on their plain paths. tildeunpack drives it over its reader and writer and
// recovers from what it stops at; the iconv module runs it in strict mode.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "hzformat/hz.hpp"
#include "simd/driver.hpp"
#include "simd/kernels.hpp"
#include "tildeunpack/decode.hpp"
#include "tildeunpack/decode_block.hpp"
#include "tildeunpack/decode_block_utf8.hpp"
#include "utf8/cells.hpp"

namespace tildeunpack {

namespace simd = hz::simd;
namespace utf8 = hz::utf8;
using hz::Mode;

// Fewer stops of the runs than this in a block (tildes, and LFs under -n)
// leave it to the runs, which then take fewer instructions than the masks
// (measured on mixed text: 5 takes more instructions, 7 as many as 6 and
// more mispredicts).
inline constexpr int dense_escapes = 6;
// The same for UTF-8, where the runs write pairs by the same gathers as the
// blocks: fewer than this leave lines of pairs to the runs (measured on the
// GB 2312 lines and the real text: 3 leaves the lines slower than the runs
// alone, a block tried at each line's end and mostly refused; 4 the real
// text slower than 3, but well ahead of the runs).
inline constexpr int dense_utf8_escapes = 4;

// The rules of the plain paths, which the per-byte routine and the bulk
// step's events share; `out` is the writer or a bulk step's output.

// The ASCII escape "~" c2: writes what a plain escape stands for and enters
// GB mode at "~{"; returns false, having written nothing, for a bad escape.
template <class Out>
HZ_ALWAYS_INLINE bool take_escape(Out& out, int c2, Mode& mode, bool keep_breaks) {
    if (!hz::is_plain_escape(c2)) return false;
    if (c2 == hz::open_brace) mode = Mode::gb;
    if (hz::escape_writes_second(c2, keep_breaks)) out.put(c2);
    return true;
}

// Where the step's unit path writes: room it has checked for the unit.
struct UnitOutput {
    unsigned char* at;
    HZ_ALWAYS_INLINE void put(int b) { *at++ = static_cast<unsigned char>(b); }
};

// The UTF-8 of a cell, or nothing for one without a character.
HZ_ALWAYS_INLINE void put_cell(hz::Writer& out, const utf8::Cell& cell) {
    out.write(cell.bytes, cell.length);
}
HZ_ALWAYS_INLINE void put_cell(UnitOutput& out, const utf8::Cell& cell) {
    std::memcpy(out.at, cell.bytes, cell.length);
    out.at += cell.length;
}
HZ_ALWAYS_INLINE void put_cell(simd::Output& out, const utf8::Cell& cell) {
    out.put_prefix<sizeof cell>(&cell, cell.length);
}

// The unit c c2 of GB mode: writes a valid pair as its character (in UTF-8
// from `cells`), and leaves GB mode at "~}"; returns false, having written
// nothing, for any other unit, and for a pair of a cell without a character
// in UTF-8.
template <bool utf8_out, class Out>
HZ_ALWAYS_INLINE bool take_gb_unit(Out& out, int c, int c2, Mode& mode, const utf8::Cell* cells) {
    if (hz::is_valid_first(c) && hz::is_valid_second(c2)) {
        if constexpr (utf8_out) {
            const utf8::Cell& cell = cells[utf8::cell_index(c, c2)];
            put_cell(out, cell);
            return cell.length != 0;
        } else {
            const hz::Pair gb = hz::hz_pair_to_gb(c, c2);
            out.put(gb.first);
            out.put(gb.second);
        }
        return true;
    }
    if (c != hz::tilde || c2 != hz::close_brace) return false;
    mode = Mode::ascii;
    return true;
}

// The bulk step's policy: it handles what the buffer holds while the rules
// below take only their plain paths: ASCII bytes written masked, LFs (as CR
// under -n), the escapes "~~", "~{" and "~\n", valid pairs written with bit 7
// set (or in UTF-8), and "~}". It stops at the first byte that needs more (a
// bad escape, a bad pair, a cell without a character in UTF-8, a byte that is
// no pair start, a byte of 0x80 or above in ASCII mode for UTF-8, an escape
// or pair cut by the end of the buffer), leaving the mode as the rules below
// would. In strict mode (the iconv module's) it also stops at a byte of
// 0x80 or above in ASCII mode, at a pair of a cell without a character in
// 8-bit GB too, and at a "~{" whose next unit it cannot see or which is
// "~}", and it has no blocks. Its blocks read the options as `Options`
// (Settings, or a block::FixedSettings where one holds).
template <class Kernel, bool utf8_out, bool strict = false, class Options = Settings>
class DecodeSteps {
  public:
    // A pair gives at most three bytes of UTF-8.
    static constexpr std::size_t max_output_per_byte = utf8_out ? 2 : 1;

    // `most` is linepack's alone.
    static_assert(Kernel::uses.decode != simd::Blocks::most);
    // The block path where the kernel takes it (for UTF-8 where it has one
    // of its own and takes every block), but in strict mode.
    using Block = std::conditional_t<
        strict, void,
        std::conditional_t<utf8_out, Utf8Block<Kernel>,
                           std::conditional_t<Kernel::uses.decode != simd::Blocks::never,
                                              typename Kernel::Block, void>>>;
    static constexpr std::size_t block_bound =
        utf8_out ? decode_utf8_block_bound : decode_block_bound;
    static constexpr std::size_t read_past = decode_read_past;

    DecodeSteps(const Settings& settings, const utf8::Cell* cells)
        : settings_(options_of(settings)),
          keep_(settings.eight_bit ? 0xFF : hz::seven_bits),
          dropped_(~keep_ & 0xFF),
          keep_breaks_(settings.keep_breaks),
          // An LF stops a run only under -n.
          stops_(simd::ByteSet::of(hz::tilde)
                     .with(hz::lf, settings.lf_to_cr)
                     .masked(keep_)
                     .with_high_bit(strict || (utf8_out && settings.eight_bit))),
          cells_(cells) {}

    // Where every block is tried, a block's masks are made one block ahead
    // (in blocks(), which the driver takes in place of block()), so that
    // they are made before this block's branches, whose outcomes cannot all
    // be foreseen: measured a third faster in GB text.
    static constexpr bool masks_ahead = !utf8_out && Kernel::uses.decode == simd::Blocks::always;

    HZ_ALWAYS_INLINE simd::BlockStep block(const unsigned char* w, unsigned char* o, State& s,
                                           bool) requires(!std::is_void_v<Block>) {
        if constexpr (Kernel::uses.decode == simd::Blocks::dense || utf8_out) {
            // Each stop costs the runs an event, and the masks cost the same
            // for any number of them.
            const std::uint64_t stops = Kernel::find(w, stops_);
            if (std::popcount(stops) < (utf8_out ? dense_utf8_escapes : dense_escapes)) {
                refused_ = w;
                refused_stops_ = stops;
                return {};
            }
        }
        simd::BlockStep step;
        if constexpr (utf8_out) {
            step = decode_block_utf8<Block>(w, o, s, settings_, cells_);
        } else {
            step = decode_block<Block>(w, o, s, settings_);
        }
        // A block of one run sends the driver to whole windows, which in
        // GB text of short lines fail at the next one: where every block is
        // tried, only the second of two such blocks in a row does (one_run
        // less one is yes), by arithmetic, as which blocks are one run
        // cannot be foreseen. A kernel that takes only dense blocks keeps
        // the rule of every block, which measured fewer instructions there.
        static_assert(static_cast<int>(simd::Taken::one_run) - 1 ==
                      static_cast<int>(simd::Taken::yes));
        if constexpr (Kernel::uses.decode == simd::Blocks::always) {
            const bool one_run = step.taken == simd::Taken::one_run;
            step.taken = static_cast<simd::Taken>(static_cast<int>(step.taken) -
                                                  static_cast<int>(one_run && !one_run_before_));
            one_run_before_ = one_run;
        }
        return step;
    }
    // Where the masks are made ahead, the blocks of a run in a loop of
    // their own: the masks made ahead, the mode and the byte taken with the
    // block before stay in registers, where those kept in the steps were
    // stored and read again at each block. Without -8 the bytes with bit 7
    // set are looked for in the blocks together and counted after the run,
    // only where there are.
    HZ_ALWAYS_INLINE simd::BlockStep blocks(const unsigned char* w, std::size_t count,
                                            unsigned char* o, State& s) requires(masks_ahead) {
        State state = s;
        bool one_run_before = one_run_before_;
        simd::Taken taken = simd::Taken::yes;
        const unsigned char* b = w;
        std::size_t left = count;
        unsigned char* to = o;
        // The blocks' bytes ORed, by the kernel's bytes where it has that.
        constexpr bool either = requires(typename Block::Bytes v) {
            Block::either(v, v);
        };
        std::conditional_t<either, typename Block::Bytes, std::uint64_t> high{};
        // Of the options, which may be known when compiling.
        const int dropped = settings_.eight_bit ? 0 : hz::high_bit;
        block::Masks m = block::masks_of<Block>(b, settings_);
        for (;;) {
            const bool next_too = --left != 0;
            block::Masks next{};
            if (next_too) next = block::masks_of<Block>(b + simd::window, settings_);
            const simd::BlockStep step = decode_block<Block, false>(b, m, to, state, settings_);
            if (step.taken == simd::Taken::no) {
                taken = step.taken;
                one_run_before = false;
                break;
            }
            if (dropped != 0) {
                if constexpr (either)
                    high = Block::either(high, Block::load(b));
                else
                    high |= Block::tops(Block::load(b));
            }
            b += simd::window;
            to += step.written;
            // As block() takes them: the second of two blocks of one run in
            // a row ends the run.
            const bool one_run = step.taken == simd::Taken::one_run;
            if (one_run && one_run_before) {
                taken = step.taken;
                break;
            }
            one_run_before = one_run;
            if (!next_too) break;
            m = next;
        }
        // The bytes the blocks took: from the first but the byte the block
        // before took, up to the last's end and the byte after it it took.
        const unsigned char* const from = w + s.skip;
        const unsigned char* const end = b + state.skip;
        if (dropped != 0 && b != w && (tops_of(high) != 0 || (end[-1] & dropped) != 0)) [[unlikely]]
            for (const unsigned char* q = from; q != end; ++q)
                state.high_bit_bytes += (*q & dropped) >> 7;
        s = state;
        one_run_before_ = one_run_before;
        return {taken, static_cast<std::size_t>(b - w), static_cast<std::size_t>(to - o)};
    }
    HZ_ALWAYS_INLINE static std::uint64_t tops_of(std::uint64_t tops) { return tops; }
    template <class Bytes>
    HZ_ALWAYS_INLINE static std::uint64_t tops_of(const Bytes& bytes) {
        return Block::tops(bytes);
    }
    // The second byte of an escape or a pair across the last block's end,
    // which that block wrote.
    HZ_ALWAYS_INLINE simd::Settled settle(const unsigned char*, unsigned char*,
                                          State& s) requires(!std::is_void_v<Block>) {
        const std::size_t took = s.skip;
        s.skip = false;
        return {took, 0};
    }

    HZ_ALWAYS_INLINE bool whole_window(const unsigned char* w, simd::Output& out, State& s) {
        if (s.mode == Mode::ascii) {
            if (Kernel::find(w, stops_) != 0) return false;
            out.copy_window<Kernel>(w, {.keep = keep_});
            count_window(w, s);
        } else {
            if ((~valid_pairs(w) & simd::even_bits) != 0) return false;
            if constexpr (utf8_out) {
                simd::Output text = out;
                if (put_cells(w, simd::window, text) != simd::window) return false;
                out = text;
            } else {
                if (strict && characters(w, simd::window) != simd::window) return false;
                out.copy_window<Kernel>(w, {.keep = keep_, .flip = hz::high_bit});
            }
            count_window(w, s);
        }
        return true;
    }

    // Counts the bytes with bit 7 set of the whole window at once: a step
    // that stops partway takes back those from where it stopped (stop()).
    HZ_ALWAYS_INLINE bool scan(const unsigned char* w, std::size_t left, State& s) {
        // The stops of the block refused just before for having few, found
        // already; the reader's buffer may hold other bytes there later.
        const std::uint64_t stops = w == refused_ ? refused_stops_ : Kernel::find(w, stops_);
        refused_ = nullptr;
        const std::uint64_t valid = simd::first_bits(left);
        ascii_stops_ = stops | ~valid;
        if (dropped() != 0) {
            high_ = Kernel::high_bit(w) & valid;
            if (high_ != 0) [[unlikely]]
                s.high_bit_bytes += std::popcount(high_);
        }
        // Valid pairs with their second byte in the window; one across the
        // window's end is taken by event(), or without UTF-8 by the run that
        // reaches it: where runs begin at odd bytes, as in blocks, a test
        // for it would end half the runs.
        const std::uint64_t across = !utf8_out && left > simd::window;
        pairs_ = valid_pairs(w) & (valid >> 1 | across << 63);
        return (s.mode == Mode::ascii ? ascii_stops_ : ~pairs_ & simd::even_bits) == 0;
    }

    HZ_ALWAYS_INLINE simd::RunEnd run(const unsigned char* w, std::size_t j, std::size_t,
                                      simd::Output& out, State& s) {
        if (s.mode == Mode::ascii) {
            std::size_t k = simd::first_set(ascii_stops_ & simd::from_bit(j));
            out.copy<Kernel>(w + j, k - j, {.keep = keep_});
            return {k};
        }
        std::size_t k = simd::first_set(~pairs_ & simd::pair_bits(j));
        if constexpr (utf8_out) {
            return {j + put_cells(w + j, k - j, out)};
        } else {
            // Through the pair across the window's end, which scan() did not
            // count, where the run begins at an odd byte and reaches it.
            const std::size_t across = k >> 6 & j;
            k += across;
            if constexpr (strict) k = j + characters(w + j, k - j);
            if ((w[simd::window] & dropped()) != 0) [[unlikely]]
                s.high_bit_bytes += static_cast<long long>(across);
            out.copy<Kernel>(w + j, k - j, {.keep = keep_, .flip = hz::high_bit});
        }
        return {k};
    }

    HZ_ALWAYS_INLINE std::size_t event(const unsigned char* w, simd::RunEnd end, std::size_t left,
                                       simd::Output& out, State& s) {
        const std::size_t j = end.at;
        if (s.mode == Mode::ascii) {
            if ((w[j] & keep_) == hz::lf) {  // a stop only under -n
                out.put(hz::cr);
                return j + 1;
            }
            if ((w[j] & keep_) != hz::tilde || j + 1 >= left) return stop(j, s);
            // An empty run is one malformed unit, which the unit path finds.
            if (strict && w[j + 1] == hz::open_brace &&
                (j + 3 >= left || (w[j + 2] == hz::tilde && w[j + 3] == hz::close_brace)))
                return stop(j, s);
            if (!take_escape(out, w[j + 1] & keep_, s.mode, keep_breaks_)) return stop(j, s);
            return past(j, w, s);
        }
        // "~}", or a pair across the window's end; in strict 8-bit GB the
        // runs took every pair of a character, and a pair here has none.
        if (j + 1 >= left) return stop(j, s);
        if (strict && !utf8_out && !(w[j] == hz::tilde && w[j + 1] == hz::close_brace))
            return stop(j, s);
        if (!take_gb_unit<utf8_out>(out, w[j] & keep_, w[j + 1] & keep_, s.mode, cells_))
            return stop(j, s);
        return past(j, w, s);
    }

  private:
    // Without -8, the bytes with bit 7 set of a window taken whole. HZ has
    // none: the count costs a test, and a popcount only where there are.
    HZ_ALWAYS_INLINE void count_window(const unsigned char* w, State& s) const {
        if (dropped() == 0) return;
        if (const std::uint64_t high = Kernel::high_bit(w); high != 0) [[unlikely]]
            s.high_bit_bytes += std::popcount(high);
    }
    // The bit the mask drops, known to be none in strict mode: the module
    // then calls no popcount, which a build for a processor without one
    // takes from libgcc_s.
    HZ_ALWAYS_INLINE int dropped() const { return strict ? 0 : dropped_; }
    // Ends the step at byte j of the window, which scan() counted from j on.
    HZ_ALWAYS_INLINE std::size_t stop(std::size_t j, State& s) const {
        if (!strict && high_ != 0) [[unlikely]]
            s.high_bit_bytes -= std::popcount(high_ & simd::from_bit(j));
        return simd::stop;
    }
    // Past the two bytes of an escape or a pair at j; a second byte past the
    // window's end is one scan() did not count.
    HZ_ALWAYS_INLINE std::size_t past(std::size_t j, const unsigned char* w, State& s) const {
        if (j + 1 == simd::window) s.high_bit_bytes += (w[j + 1] & dropped()) >> 7;
        return j + 2;
    }
    // Valid pairs by their first byte, the last with the byte after the
    // window, which the reader keeps readable whether buffered or not.
    HZ_ALWAYS_INLINE std::uint64_t valid_pairs(const unsigned char* w) const {
        return Kernel::in_range(w, {hz::first_byte_min, hz::first_byte_max, keep_}) &
               Kernel::in_range(w + 1, {hz::second_byte_min, hz::second_byte_max, keep_});
    }
    // Writes the UTF-8 of the n / 2 valid pairs at p, up to the first cell
    // without a character, and returns how many bytes of p it took: eight
    // pairs at a time where the kernel has lanes and they are all of three
    // bytes (sixteen where it has lane parts), the rest of them at once
    // where it has lane parts, the others one by one.
    HZ_ALWAYS_INLINE std::size_t put_cells(const unsigned char* p, std::size_t n,
                                           simd::Output& out) const {
        std::size_t j = 0;
        if constexpr (utf8::has_lane_parts<Kernel>) {
            for (; n - j >= utf8::wide_lane_input; j += utf8::wide_lane_input) {
                HZ_CHECK_BOUND(out.has_room(utf8::wide_lane_output + simd::copy_slack));
                if (utf8::put_lane_part<Kernel>(p + j, utf8::wide_lane_pairs, keep_, cells_,
                                                out.at())) [[likely]] {
                    out.advance(utf8::wide_lane_output);
                    continue;
                }
                for (std::size_t i = j; i < j + utf8::wide_lane_input; i += 2)
                    if (!put_cell(p + i, out)) return i;
            }
            HZ_CHECK_BOUND(out.has_room(utf8::lane_store));
            const std::size_t pairs = (n - j) / 2;
            // Apart, so that each call's choice of lane folds away.
            if (pairs > utf8::lane_pairs) {
                HZ_CHECK_BOUND(out.has_room(3 * pairs));
                if (utf8::put_lane_part<Kernel>(p + j, pairs, keep_, cells_, out.at())) {
                    out.advance(3 * pairs);
                    return n;
                }
            } else if (j < n &&
                       utf8::put_lane_part<Kernel>(p + j, pairs, keep_, cells_, out.at())) {
                out.advance(3 * pairs);
                return n;
            }
        } else if constexpr (utf8::has_lanes<Kernel>) {
            for (; n - j >= utf8::lane_input; j += utf8::lane_input) {
                HZ_CHECK_BOUND(out.has_room(utf8::lane_store) &&
                               out.has_room(utf8::lane_output + simd::copy_slack));
                if (utf8::put_lanes<Kernel>(p + j, keep_, cells_, out.at())) [[likely]] {
                    out.advance(utf8::lane_output);
                    continue;
                }
                for (std::size_t i = j; i < j + utf8::lane_input; i += 2)
                    if (!put_cell(p + i, out)) return i;
            }
        }
        for (; j < n; j += 2)
            if (!put_cell(p + j, out)) break;
        return j;
    }
    // How many of the n bytes of valid pairs at p are pairs of a character.
    HZ_ALWAYS_INLINE std::size_t characters(const unsigned char* p, std::size_t n) const {
        std::size_t j = 0;
        while (j < n && cells_[utf8::cell_index(p[j], p[j + 1])].length != 0)
            j += 2;
        return j;
    }
    // Writes the UTF-8 of the valid pair at p, or returns false for a cell
    // without a character.
    HZ_ALWAYS_INLINE bool put_cell(const unsigned char* p, simd::Output& out) const {
        const utf8::Cell& cell = cells_[utf8::cell_index(p[0] & keep_, p[1] & keep_)];
        tildeunpack::put_cell(out, cell);
        return cell.length != 0;
    }

    static Options options_of(const Settings& settings) {
        if constexpr (std::is_same_v<Options, Settings>) {
            return settings;
        } else {
            HZ_CHECK("the blocks' options fixed when compiling hold", Options::holds(settings));
            return {};
        }
    }

    const Options settings_;  // a copy, which no store to the output can change
    const int keep_;
    const int dropped_;  // the bit the mask drops: 0x80 without -8, else 0
    const bool keep_breaks_;
    const simd::ByteSet stops_;
    const utf8::Cell* const cells_;
    std::uint64_t ascii_stops_ = 0;
    std::uint64_t pairs_ = 0;
    std::uint64_t high_ = 0;  // bytes of the scanned window with bit 7 set, without -8
    const unsigned char* refused_ = nullptr;  // the last block refused, and its stops
    std::uint64_t refused_stops_ = 0;
    bool one_run_before_ = false;  // the last block taken was one run
};

// Why a step stopped.
enum class Stop {
    done,         // all the source is taken
    output_full,  // the next unit needs more room than is left (outside strict
                  // mode: or less than a window's worth is left)
    cut,          // the source ends inside a unit
    unit,         // the unit at `consumed` is none the plain rules take
};

struct Stepped {
    std::size_t consumed;
    std::size_t produced;
    Stop result;
};

// What a step keeps between calls: the decoding's state, and in strict mode
// whether GB mode was entered by a "~{" that ended the last call's source,
// with no unit yet, so that an empty run split across two calls is found.
struct StepState {
    State decoding;
    bool run_empty = false;
};

// The step over [src, src_end) into [dst, dst_end): the bulk step where the
// source has `slack` bytes readable after it (the reader's read_slack) or
// where the bulk step's reads stay before src_end, and the room holds what
// it may write; the units near either end one at a time, each taken whole
// or not at all. In strict mode (the iconv module's: 8 bits, no -n, no -t)
// a stop at a unit is a malformed unit: a byte of 0x80 or above in ASCII
// mode, a bad escape, an empty run "~{~}", a byte that begins no pair, a
// pair that is neither "~}" nor a character. `cells` is the table of
// utf8::gb_cells(), which UTF-8 and strict mode read.
template <class Kernel, bool utf8_out, bool strict = false, class Options = Settings>
class DecodeCore {
  public:
    using Steps = DecodeSteps<Kernel, utf8_out, strict, Options>;
    static constexpr std::size_t max_output_per_byte = Steps::max_output_per_byte;

    DecodeCore(const Settings& settings, const utf8::Cell* cells)
        : steps_(settings, cells),
          keep_(settings.eight_bit ? 0xFF : hz::seven_bits),
          lf_to_cr_(settings.lf_to_cr),
          keep_breaks_(settings.keep_breaks),
          high_stops_(strict || (utf8_out && settings.eight_bit)),
          cells_(cells) {}

    HZ_ALWAYS_INLINE Stepped step(StepState& state, const unsigned char* src,
                                  const unsigned char* src_end, std::size_t slack,
                                  unsigned char* dst, unsigned char* dst_end, bool at_end) {
        const unsigned char* p = src;
        unsigned char* o = dst;
        // The bulk step reads up to read_slack bytes past what it is given.
        const std::size_t short_of = slack >= hz::read_slack ? 0 : hz::read_slack - slack;
        Stop result = Stop::done;
        while (p != src_end) {
            if (!(strict && state.run_empty)) {
                const std::size_t left = static_cast<std::size_t>(src_end - p);
                const std::size_t room = static_cast<std::size_t>(dst_end - o);
                const std::size_t readable = left > short_of ? left - short_of : 0;
                const std::size_t fits =
                    room > simd::copy_slack ? (room - simd::copy_slack) / max_output_per_byte : 0;
                const std::size_t n = std::min(readable, fits);
                if (n != 0) {
                    const simd::Ran ran =
                        simd::run_over(p, n, src_end + slack, o, room, steps_, state.decoding);
                    p += ran.took;
                    o += ran.wrote;
                    if (p == src_end) break;
                }
                // Where the room ended the bulk step, it goes on in what room
                // is left; the module then fills its room to the last unit,
                // where the filter's writer drains instead: the units one by
                // one would only cost.
                if (fits < readable && p == src_end - left + n) {
                    if (fits >= simd::window) continue;
                    if (!strict) {
                        result = Stop::output_full;
                        break;
                    }
                }
            }
            result = unit(state, p, src_end, o, dst_end);
            if (result != Stop::done) break;
        }
        if (result == Stop::done && at_end) {
            state.decoding.mode = Mode::ascii;
            state.run_empty = false;
        }
        return {static_cast<std::size_t>(p - src), static_cast<std::size_t>(o - dst), result};
    }

  private:
    // The unit at p by the rules' plain paths, taken whole (done) or not at
    // all; byte for byte what the bulk step and the per-byte routine do.
    HZ_ALWAYS_INLINE Stop unit(StepState& state, const unsigned char*& p, const unsigned char* end,
                               unsigned char*& o, unsigned char* o_end) const {
        State& s = state.decoding;
        const std::size_t room = static_cast<std::size_t>(o_end - o);
        UnitOutput out{o};
        const int c = p[0] & keep_;
        std::size_t took = 1;
        if (s.mode == Mode::ascii) {
            if (c == hz::tilde) {
                if (end - p < 2) return Stop::cut;
                const int c2 = p[1] & keep_;
                if (!hz::is_plain_escape(c2)) return Stop::unit;
                if (strict && c2 == hz::open_brace) {
                    // An empty run is malformed as a whole: the ASCII on
                    // either side of it would join.
                    if (end - p >= 4 && p[2] == hz::tilde && p[3] == hz::close_brace)
                        return Stop::unit;
                    state.run_empty = end - p < 4;
                }
                if (room < (hz::escape_writes_second(c2, keep_breaks_) ? 1u : 0u))
                    return Stop::output_full;
                take_escape(out, c2, s.mode, keep_breaks_);
                took = 2;
            } else if (c == hz::lf && lf_to_cr_) {
                if (room < 1) return Stop::output_full;
                out.put(hz::cr);
            } else {
                if (high_stops_ && c >= hz::high_bit) return Stop::unit;
                if (room < 1) return Stop::output_full;
                out.put(c);
            }
        } else {
            if (strict && state.run_empty) {
                if (c == hz::tilde && end - p < 2) return Stop::cut;
                if (c == hz::tilde && p[1] == hz::close_brace) return Stop::unit;
                state.run_empty = false;
            }
            if (!hz::is_pair_start(c)) return Stop::unit;
            if (end - p < 2) return Stop::cut;
            const int c2 = p[1] & keep_;
            std::size_t size = 0;
            if (hz::is_valid_first(c) && hz::is_valid_second(c2)) {
                size = utf8_out || strict ? cells_[utf8::cell_index(c, c2)].length : 2;
                if (size == 0) return Stop::unit;
                if (!utf8_out) size = 2;
            } else if (c != hz::tilde || c2 != hz::close_brace) {
                return Stop::unit;
            }
            if (room < size) return Stop::output_full;
            take_gb_unit<utf8_out>(out, c, c2, s.mode, cells_);
            took = 2;
        }
        for (std::size_t k = 0; k < took; ++k)
            s.high_bit_bytes += (p[k] & ~keep_ & 0xFF) >> 7;
        p += took;
        o = out.at;
        return Stop::done;
    }

    Steps steps_;
    const int keep_;
    const bool lf_to_cr_;
    const bool keep_breaks_;
    const bool high_stops_;  // a byte of 0x80 or above in ASCII mode is no plain unit
    const utf8::Cell* const cells_;
};

}  // namespace tildeunpack
