#include "tildepack/encode.hpp"

#include <algorithm>
#include <bit>

#include "hzformat/gb2312.hpp"
#include "hzformat/hz.hpp"
#include "simd/driver.hpp"
#include "simd/kernels.hpp"
#include "tildepack/encode_block.hpp"
#include "tildepack/fold.hpp"

namespace tildepack {

using hz::Mode;

namespace {

namespace simd = hz::simd;

// The state of the conversion, which the per-byte routine and the bulk step
// share.
struct State {
    Mode mode = Mode::ascii;
    long long column = 0;   // bytes on the current output line, escapes included
    long long outside = 0;  // pairs that are no GB 2312 character
};

// The bulk step's policy: it handles what the buffer holds by the same rules
// as the per-byte routine below, for every case but one: a character cut by
// the end of the buffer, where it stops. It leaves mode and column as the
// rules would. The column is kept exact only with folding, its one reader,
// and folding is a template argument so that without it the column work
// goes.
template <class Kernel, bool fold>
class EncodeSteps {
  public:
    // No input byte gives more than 6 output bytes (a tilde after a run, on
    // a full line: "~}~\n~~"; a character after a fold: "~}~\n~{" and the
    // pair).
    static constexpr std::size_t max_output_per_byte = 6;

    // The block path where the kernel takes it: by tables, on AVX2, it
    // measured no faster than the runs, with or without folding. It takes
    // every block it is given.
    static_assert(Kernel::uses.encode != simd::Blocks::dense &&
                  Kernel::uses.encode != simd::Blocks::most);
    using Block = std::conditional_t<Kernel::uses.encode == simd::Blocks::always,
                                     typename Kernel::Block, void>;
    static constexpr std::size_t block_bound = encode_block_bound;
    static constexpr std::size_t read_past = encode_read_past;
    static constexpr bool by_places = [] {
        if constexpr (std::is_void_v<Block>)
            return false;
        else
            return HasLaneSums<Block>;
    }();
    // Blocks are tried with a window and what a block reads past it still
    // buffered, and the room reserved for those bytes holds a block's most.
    static_assert(block_bound <=
                  max_output_per_byte * (simd::window + read_past + 1) + simd::copy_slack);

    EncodeSteps(const Settings& settings, FoldRule rule)
        : settings_(settings),
          rule_(rule),
          // Bytes that end a run of ASCII: tildes, CR under -n and every
          // lead byte; in a window also LFs with folding, where a whole
          // window checks its LFs against the fold rule instead.
          window_stops_(
              simd::ByteSet::of(hz::tilde).with(hz::cr, settings.cr_to_lf).with_high_bit()),
          stops_(window_stops_.with(hz::lf, fold)),
          blocks_(!fold || !rule.due(0, Item::gb_new_run)) {}

    // Where a run ends, and whether it ended because the line was full: the
    // byte there then goes on the next line.
    struct End {
        std::size_t at;
        bool full;
    };

    HZ_ALWAYS_INLINE simd::BlockStep block(const unsigned char* w, unsigned char* o, State& s,
                                           bool) requires(!std::is_void_v<Block>) {
        if (!blocks_ || runs_left_ != 0) return {};
        BlockState state{s.mode, skip_, s.column, s.outside};
        const BlockStep step = encode_block<Block, fold>(w, o, state, settings_, rule_);
        s.mode = state.mode;
        s.column = state.column;
        s.outside = state.outside;
        skip_ = state.skip;
        // A block goes on past its folds, but the runs fold for less where
        // a block that folds is long runs and, where a block's folds are
        // found from the places of its bytes, its folds come close together
        // or it is ASCII alone; or, where a block's folds are searched line
        // by line, where folds come close together: the next windows then
        // go by runs.
        if (step.folded) {
            const bool close = since_fold_ < dense_folds;
            if (by_places ? step.few_events && (close || step.ascii_alone)
                          : step.few_events || close)
                runs_left_ = runs_after_fold;
            since_fold_ = 0;
        } else {
            since_fold_ += step.took;
        }
        return {state.one_run ? simd::Taken::one_run : simd::Taken::yes, step.took, step.written};
    }
    // The second byte of a character across the last block's end, which that
    // block wrote.
    HZ_ALWAYS_INLINE simd::Settled settle(const unsigned char*, unsigned char*,
                                          State&) requires(!std::is_void_v<Block>) {
        const std::size_t took = skip_;
        skip_ = false;
        return {took, 0};
    }

    HZ_ALWAYS_INLINE bool whole_window(const unsigned char* w, simd::Output& out, State& s) {
        if (skip_) return false;
        if (s.mode == Mode::ascii) {
            if (Kernel::find(w, window_stops_) != 0) return false;
            if (fold && !lines_fit(Kernel::equal(w, hz::lf), s)) {
                // Where a block would take the window, a fold at most once
                // in it is put in here.
                if constexpr (by_places) {
                    if (fold_once()) {
                        fold_window(w, Kernel::equal(w, hz::lf), out, s);
                        return true;
                    }
                }
                return false;
            }
            out.copy_window<Kernel>(w, {});
        } else {
            if (fold && !rule_.fits(s.column, simd::window, Item::gb_in_run)) return false;
            if ((~Kernel::high_bit(w) & simd::even_bits) != 0) return false;
            count_outside(~in_gb2312(w) & simd::even_bits, s);
            out.copy_window<Kernel>(w, {.flip = hz::high_bit});
            s.column += static_cast<long long>(simd::window);
        }
        return true;
    }

    HZ_ALWAYS_INLINE bool scan(const unsigned char* w, std::size_t left, const State& s) {
        runs_left_ -= runs_left_ != 0;
        const std::uint64_t valid = simd::first_bits(left);
        ascii_stops_ = Kernel::find(w, stops_) | ~valid;
        // Characters with their second byte in the window; one across the
        // window's end is taken on its own by event().
        pairs_ = Kernel::high_bit(w) & valid & (valid >> 1);
        // Only windows with characters need it: not computed for ASCII.
        gb2312_ = pairs_ != 0 ? in_gb2312(w) : 0;
        // Runs after a fold in long runs, until text turns from one kind to
        // the other more than `few_events` times inside a window (the ends of
        // a line of characters turn it twice), where blocks do better.
        if (runs_left_ != 0 && by_places &&
            std::popcount((pairs_ ^ pairs_ << 1) & (valid >> 1) & ~1ULL) > few_events)
            runs_left_ = 0;
        return (s.mode == Mode::ascii ? ascii_stops_ : ~pairs_ & simd::even_bits) == 0;
    }

    HZ_ALWAYS_INLINE End run(const unsigned char* w, std::size_t j, std::size_t, simd::Output& out,
                             State& s) {
        if (s.mode == Mode::ascii) {
            std::size_t length = simd::first_set(ascii_stops_ & simd::from_bit(j)) - j;
            const bool full = fold && length > 0 && !rule_.fits(s.column, length, Item::ascii);
            if (full) length = rule_.room(s.column, Item::ascii);
            out.copy<Kernel>(w + j, length, {});
            s.column += static_cast<long long>(length);
            return {j + length, full};
        }
        std::size_t length = simd::first_set(~pairs_ & simd::pair_bits(j)) - j;
        const bool full = fold && length > 0 && !rule_.fits(s.column, length, Item::gb_in_run);
        if (full) length = rule_.room(s.column, Item::gb_in_run);
        count_outside(~gb2312_ & simd::pair_bits(j) & simd::first_bits(j + length), s);
        out.copy<Kernel>(w + j, length, {.flip = hz::high_bit});
        s.column += static_cast<long long>(length);
        return {j + length, full};
    }

    HZ_ALWAYS_INLINE std::size_t event(const unsigned char* w, End end, std::size_t left,
                                       simd::Output& out, State& s) {
        const std::size_t j = end.at;
        if (s.mode == Mode::ascii) {
            if (end.full) {
                // The byte that found the line full goes on the next one.
                fold_line(out, s);
                out.put(w[j]);
                s.column = 1;
                return j + 1;
            }
            int c = w[j];
            if (c == hz::lf || c == hz::cr) {  // a stop only with folding or -n
                ascii_fold_if(out, s, fold && rule_.due(s.column, Item::ascii));
                out.put(hz::lf);
                s.column = 0;
                return j + 1;
            }
            if (c == hz::tilde) {
                ascii_fold_if(out, s, fold && rule_.due(s.column, Item::tilde));
                out.put(hz::doubled_tilde);
                s.column += 2;
                return j + 1;
            }
            if (j + 1 >= left) return simd::stop;  // the character is cut by the buffer's end
            ascii_fold_if(out, s, fold && rule_.due(s.column, Item::gb_new_run));
            out.put(hz::gb_open);
            put_pair(w + j, out, s);
            s.column += 4;
            s.mode = Mode::gb;
            return j + 2;
        }
        if (end.full || hz::has_high_bit(w[j])) {
            // A fold, or a character across the window's end or cut by the
            // buffer's end.
            if (j + 1 >= left) return simd::stop;
            if (fold && rule_.due(s.column, Item::gb_in_run)) {
                fold_line(out, s);
                out.put(hz::gb_open);
                s.column += 2;
                s.mode = Mode::gb;
            }
            put_pair(w + j, out, s);
            s.column += 2;
            return j + 2;
        }
        out.put(hz::gb_close);
        s.column += 2;
        s.mode = Mode::ascii;
        return j;
    }

  private:
    // Whether a line of plain ASCII that begins in a window holds fewer
    // items than the rule lets it (`fold_window`).
    bool fold_once() const {
        return rule_.last_column(Item::ascii) >= static_cast<long long>(simd::window) - 1;
    }
    // A window of plain ASCII whose LFs are `lfs`, where the rule lets a
    // line hold more items than a window and a fold is due: it is due once,
    // on the line the window begins on, at its first item past the last
    // column.
    HZ_ALWAYS_INLINE void fold_window(const unsigned char* w, std::uint64_t lfs, simd::Output& out,
                                      State& s) {
        const std::size_t at =
            static_cast<std::size_t>(std::max(0LL, rule_.last_column(Item::ascii) + 1 - s.column));
        HZ_CHECK("a fold on the window's first line",
                 at < simd::window && (lfs == 0 || at <= simd::first_set(lfs)));
        out.copy<Kernel>(w, at, {});
        out.put(hz::continuation);
        out.copy<Kernel>(w + at, simd::window - at, {});
        s.column = lfs != 0 ? std::countl_zero(lfs) : static_cast<long long>(simd::window - at);
    }

    // Whether a window of plain ASCII whose LFs are `lfs` fits the lines it
    // ends and begins, so that no fold is due. Moves the column past the
    // window when so.
    HZ_ALWAYS_INLINE bool lines_fit(std::uint64_t lfs, State& s) {
        long long at = s.column;
        std::size_t start = 0;
        for (; lfs != 0; lfs &= lfs - 1) {
            std::size_t lf = simd::first_set(lfs);
            if (rule_.due(at + static_cast<long long>(lf - start), Item::ascii)) return false;
            at = 0;
            start = lf + 1;
        }
        if (!rule_.fits(at, simd::window - start, Item::ascii)) return false;
        s.column = at + static_cast<long long>(simd::window - start);
        return true;
    }

    // Pairs that lie in the rows and cells of GB 2312, by the bit of their
    // lead byte. A byte with bit 7 inverted is in the 7-bit ranges just when
    // the byte is in the 8-bit ones.
    static std::uint64_t in_gb2312(const unsigned char* w) {
        constexpr int flip = hz::high_bit;
        constexpr simd::ByteRange rows{hz::gb2312::lead_min ^ flip, hz::gb2312::lead_max ^ flip,
                                       0xFF, flip};
        constexpr simd::ByteRange cells{hz::gb2312::trail_min ^ flip, hz::gb2312::trail_max ^ flip,
                                        0xFF, flip};
        return Kernel::in_range(w, rows) & (Kernel::in_range(w, cells) >> 1);
    }

    // Text in GB 2312 has none: the count is the exception.
    HZ_ALWAYS_INLINE static void count_outside(std::uint64_t leads, State& s) {
        if (leads != 0) [[unlikely]]
            s.outside += std::popcount(leads);
    }

    HZ_ALWAYS_INLINE static void put_pair(const unsigned char* lead, simd::Output& out, State& s) {
        s.outside += !hz::gb2312::in_range(lead[0], lead[1]);
        out.put(static_cast<unsigned char>(lead[0] ^ hz::high_bit));
        out.put(static_cast<unsigned char>(lead[1] ^ hz::high_bit));
    }
    // A fold in ASCII mode without a branch: the marker is written anyway
    // and kept only when due, as folds come at unforeseeable places.
    HZ_ALWAYS_INLINE static void ascii_fold_if(simd::Output& out, State& s, bool due) {
        out.put_if<hz::continuation.size()>(hz::continuation, due);
        s.column = due ? 0 : s.column;
    }
    HZ_ALWAYS_INLINE static void fold_line(simd::Output& out, State& s) {
        out.put(s.mode == Mode::gb ? hz::gb_close_continuation : hz::continuation);
        s.mode = Mode::ascii;
        s.column = 0;
    }

    const Settings& settings_;
    const FoldRule rule_;
    const simd::ByteSet window_stops_;
    const simd::ByteSet stops_;
    std::uint64_t ascii_stops_ = 0;
    std::uint64_t pairs_ = 0;
    std::uint64_t gb2312_ = 0;
    bool skip_ = false;  // the next block's first byte was taken with the last one
    // Folds closer than this (bytes) come from lines near the maximum, line
    // after line; the next `runs_after_fold` windows then go by runs.
    static constexpr std::size_t dense_folds = 256;
    static constexpr unsigned runs_after_fold = 64;  // windows
    std::size_t since_fold_ = dense_folds;           // bytes the blocks took since the last fold
    unsigned runs_left_ = 0;
    // A block that folds takes what comes before the item that folds, and
    // the next block begins with it at column 0, where the rule must let it
    // be: with a maximum too small for that, only the per-event path folds.
    const bool blocks_;
};

template <class Kernel, bool fold>
long long encode_with(hz::Reader& in, hz::Writer& out, const Settings& settings) {
    const FoldRule rule(settings.max_line_length);
    State state;
    Mode& mode = state.mode;
    long long& column = state.column;
    EncodeSteps<Kernel, fold> steps(settings, rule);

    // The rules byte by byte, as they are stated; the bulk step only takes
    // over runs that these rules would handle the same way.
    for (;;) {
        if (settings.path.bulk() && !simd::run_step(in, out, steps, state)) break;
        int c = in.get();
        if (c == hz::end_of_input) break;
        if (hz::has_high_bit(c)) {
            if (settings.fold) {
                if (mode == Mode::gb && rule.due(column, Item::gb_in_run)) {
                    out.write(hz::gb_close_continuation);
                    mode = Mode::ascii;
                    column = 0;
                } else if (mode == Mode::ascii && rule.due(column, Item::gb_new_run)) {
                    out.write(hz::continuation);
                    column = 0;
                }
            }
            if (mode == Mode::ascii) {
                out.write(hz::gb_open);
                column += 2;
            }
            mode = Mode::gb;
            int c2 = in.get();
            if (c2 == hz::end_of_input) c2 = missing_second_byte + hz::high_bit;
            state.outside += !hz::gb2312::in_range(c, c2);
            hz::Pair pair = hz::gb_pair_to_hz(c, c2);
            out.put(pair.first);
            out.put(pair.second);
            column += 2;
        } else {
            if (mode == Mode::gb) {
                out.write(hz::gb_close);
                column += 2;
            }
            if (settings.fold && rule.due(column, c == hz::tilde ? Item::tilde : Item::ascii)) {
                out.write(hz::continuation);
                column = 0;
            }
            mode = Mode::ascii;
            if (settings.cr_to_lf && c == hz::cr) c = hz::lf;
            out.put(c);
            ++column;
            if (c == hz::lf) {
                column = 0;
            } else if (c == hz::tilde) {
                out.put(hz::tilde);
                ++column;
            }
        }
    }
    if (mode == Mode::gb) out.write(hz::gb_close);
    return state.outside;
}

}  // namespace

long long encode_hz(hz::Reader& in, hz::Writer& out, const Settings& settings) {
    return hz::simd::run_with(settings.path, [&](auto kernel) {
        using Kernel = decltype(kernel);
        return settings.fold ? encode_with<Kernel, true>(in, out, settings)
                             : encode_with<Kernel, false>(in, out, settings);
    });
}

}  // namespace tildepack
