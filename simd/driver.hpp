// The one bulk loop that the three conversions share. A bulk step takes what
// the reader has buffered, tries whole windows while the text is one run,
// and otherwise goes through each window run by run, leaving what a
// converter's policy says to it: how a whole window is taken, where the next
// run ends, and what the byte that ended it writes. It stops early only
// where the policy says so; the per-byte routine takes over there.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstring>
#include <string_view>

#include "simd/block.hpp"
#include "simd/check.hpp"
#include "simd/window.hpp"
#include "stream/stream.hpp"

// Forces inlining where a call must become straight-line code, such as a
// copy of a literal whose size is then fixed.
#if defined(__GNUC__) || defined(__clang__)
#define HZ_ALWAYS_INLINE [[gnu::always_inline]] inline
#define HZ_ALWAYS_INLINE_LAMBDA __attribute__((always_inline))
#else
#define HZ_ALWAYS_INLINE inline
#define HZ_ALWAYS_INLINE_LAMBDA
#endif

namespace hz::simd {

// Debug and sanitizer builds check at each write and copy of a step that it
// stays in the room reserved and in the bytes the reader keeps: the bounds
// the steps are reasoned to keep (`max_output_per_byte`, `copy_slack`,
// `hz::read_slack`).
#define HZ_CHECK_BOUND(holds) HZ_CHECK("bulk step out of bounds", holds)

// Where a step writes: straight into the writer's buffer, in room reserved
// (up to `room_end`) for the most the step can write plus a copy's slack.
// Copies read from the reader's buffer, which is readable up to `read_end`.
class Output {
  public:
    Output(unsigned char* at, const unsigned char* room_end, const unsigned char* read_end)
        : at_(at), room_end_(room_end), read_end_(read_end) {}

    // Writes the low 8 bits of b; put() and put(literal) are the writer's
    // names too.
    HZ_ALWAYS_INLINE void put(int b) {
        HZ_CHECK_BOUND(at_ + 1 + copy_slack <= room_end_);
        *at_++ = static_cast<unsigned char>(b);
    }
    HZ_ALWAYS_INLINE void put(std::string_view literal) {
        HZ_CHECK_BOUND(at_ + literal.size() + copy_slack <= room_end_);
        std::memcpy(at_, literal.data(), literal.size());
        at_ += literal.size();
    }
    // Writes `Size` bytes and keeps the first `keep` of them: one store of
    // fixed size where the length varies.
    template <std::size_t Size>
    HZ_ALWAYS_INLINE void put_prefix(const void* bytes, std::size_t keep) {
        HZ_CHECK_BOUND(at_ + Size <= room_end_ && at_ + keep + copy_slack <= room_end_);
        std::memcpy(at_, bytes, Size);
        at_ += keep;
    }
    // Writes a literal of `Size` bytes and keeps it only when `keep` holds:
    // no branch where the outcome cannot be foreseen.
    template <std::size_t Size>
    HZ_ALWAYS_INLINE void put_if(std::string_view literal, bool keep) {
        put_prefix<Size>(literal.data(), keep ? Size : 0);
    }
    template <class Kernel>
    HZ_ALWAYS_INLINE void copy(const unsigned char* src, std::size_t n, Recode recode) {
        HZ_CHECK_BOUND(at_ + n + copy_slack <= room_end_ && src + n + copy_slack <= read_end_);
        Kernel::copy(at_, src, n, recode);
        at_ += n;
    }
    // A whole window, by the kernel's copy of one where it has it.
    template <class Kernel>
    HZ_ALWAYS_INLINE void copy_window(const unsigned char* src, Recode recode) {
        if constexpr (requires { Kernel::copy_window(at_, src, recode); }) {
            HZ_CHECK_BOUND(at_ + window <= room_end_ && src + window <= read_end_);
            Kernel::copy_window(at_, src, recode);
            at_ += window;
        } else {
            copy<Kernel>(src, window, recode);
        }
    }
    // Takes `n` bytes that a block step wrote at at().
    HZ_ALWAYS_INLINE void advance(std::size_t n) {
        HZ_CHECK_BOUND(at_ + n <= room_end_);
        at_ += n;
    }
    unsigned char* at() const { return at_; }
    // Whether `bytes` from at() lie in the room reserved.
    bool has_room(std::size_t bytes) const { return at_ + bytes <= room_end_; }
    // Whether a window from w lies in the bytes the reader keeps.
    bool readable(const unsigned char* w) const { return w + window <= read_end_; }

  private:
    unsigned char* at_;
    const unsigned char* room_end_;
    const unsigned char* read_end_;
};

// Where a run ends, as a policy's run() returns it; a policy may return a
// type of its own with more in it for its event().
struct RunEnd {
    std::size_t at;
};

// What a policy's event returns to end the step at the byte it was given.
inline constexpr std::size_t stop = ~std::size_t{0};

template <class Policy, class State>
concept HasBlocks = requires(Policy& policy, const unsigned char* w, unsigned char* o, State& s,
                             bool next_too) {
    { policy.block(w, o, s, next_too) } -> std::same_as<BlockStep>;
    { policy.settle(w, o, s) } -> std::same_as<Settled>;
};

// A policy that runs its blocks in a loop of its own, a run of blocks at a
// time, so that what one block hands to the next stays in registers.
template <class Policy, class State>
concept HasBlockRuns = HasBlocks<Policy, State> &&
    requires(Policy& policy, const unsigned char* w, unsigned char* o, State& s,
             std::size_t count) {
    { policy.blocks(w, count, o, s) } -> std::same_as<BlockStep>;
};

// Runs one bulk step of `policy` over what `in` has buffered, with the
// conversion's state `state`, which the step keeps in a copy of its own: a
// copy stays in registers, where the state behind a reference would be read
// again after each store to the output.
//
// The step goes window by window. After a window that was text of one run
// it tries whole windows (`whole_window`), where the policy has blocks it
// tries blocks (`block`), and it takes any other window run by run: `scan`
// makes the window's masks, `run` writes a run and says where it ends, and
// `event` writes what ended it and says where the next run begins, or stops
// the step. A block step takes a whole block, or fewer bytes where it stops
// inside it, or refuses it, having changed nothing; what a block took past
// its end is `settle`d before a window goes any other way. The members:
//   static constexpr std::size_t max_output_per_byte;
//   bool whole_window(const unsigned char* w, Output& out, State& state);
//       all `window` bytes at w as one run, or false having changed nothing;
//   bool scan(const unsigned char* w, std::size_t left, State& state);
//       the masks of the window at w (`left` bytes buffered from w), and
//       whether it is one run; it may count into the state what the whole
//       window holds, and an event that stops the step takes back the rest;
//   End run(const unsigned char* w, std::size_t j, std::size_t left, Output& out,
//           State& state);
//   std::size_t event(const unsigned char* w, End end, std::size_t left, Output& out,
//                     State& state);
//       the next run's start may lie past the window;
// and, with a block path,
//   static constexpr std::size_t block_bound, read_past;
//   BlockStep block(const unsigned char* w, unsigned char* o, State& state, bool next_too);
//       the block of `window` bytes at w, reading `read_past` bytes after it
//       and writing at most `block_bound` at o; `next_too` where the next
//       block is buffered too (with the bytes after it that it reads), so
//       that the step may read it ahead, and is tried next if this one is
//       taken whole, not as one run;
//   Settled settle(const unsigned char* w, unsigned char* o, State& state);
//       finishes at w what the last block took past its end: one byte at
//       most;
// and optionally
//   BlockStep blocks(const unsigned char* w, std::size_t count, unsigned char* o,
//                    State& state);
//       what block() would do over the `count` blocks at w, called on each
//       in turn with `next_too` for all but the last, up to the first that
//       is not taken whole or is taken as one run: the bytes taken and
//       written by all it took (before one refused, too), and how it took
//       the last one it tried.
//
// run_over is that step over n bytes at p, readable up to read_end (at
// least read_slack bytes after them), into `room` bytes at `start`, which
// hold at least max_output_per_byte * n + copy_slack: for a caller that owns
// its buffers. It returns what it took of the input and wrote.
struct Ran {
    std::size_t took;
    std::size_t wrote;
};

template <class Policy, class State>
HZ_ALWAYS_INLINE Ran run_over(const unsigned char* const p, const std::size_t n,
                              const unsigned char* read_end, unsigned char* const start,
                              std::size_t room, Policy& policy, State& state) {
    Output out(start, start + room, read_end);
    State s = state;
    std::size_t i = 0;
    bool stopped = false;
    // Whole windows are tried only after a window that was one run: in mixed
    // text the test would only cost.
    bool plain = true;
    // One window run by run, from i, with `left` bytes buffered from there
    // (or as many as the window and the bytes after it that a step may read,
    // where there are more, which the compiler then knows); says whether it
    // was one run.
    auto window_by_runs = [&](std::size_t left) HZ_ALWAYS_INLINE_LAMBDA {
        const unsigned char* w = p + i;
        HZ_CHECK_BOUND(out.readable(w));
        // Copies of their own, which the stores to the output cannot change.
        State runs = s;
        Output text = out;
        const bool one_run = policy.scan(w, left, runs);
        std::size_t j = 0;
        while (j < window && j < left) {
            const auto end = policy.run(w, j, left, text, runs);
            j = end.at;
            if (j >= window || j >= left) break;
            const std::size_t next = policy.event(w, end, left, text, runs);
            if (next == stop) {
                stopped = true;
                break;
            }
            j = next;
        }
        s = runs;
        out = text;
        i += std::min(j, left);
        return one_run;
    };
    auto settle = [&]() HZ_ALWAYS_INLINE_LAMBDA {
        if constexpr (HasBlocks<Policy, State>) {
            const Settled settled = policy.settle(p + i, out.at(), s);
            out.advance(settled.written);
            i += settled.took;
        }
    };
    if constexpr (!HasBlocks<Policy, State>) {
        for (;;) {
            if (plain)
                for (; n - i >= window; i += window)
                    if (!policy.whole_window(p + i, out, s)) break;
            if (i >= n) break;
            plain = window_by_runs(n - i);
            if (stopped) break;
        }
    }
    while (HasBlocks<Policy, State> && !stopped && i < n) {
        if (plain) {
            for (; n - i >= window; i += window)
                if (!policy.whole_window(p + i, out, s)) break;
            plain = false;
        }
        if constexpr (HasBlocks<Policy, State>) {
            // Blocks, and a block refused by its runs, until a block or a
            // window is one run. The runs of a block refused take as many
            // bytes as a block reads, after the byte that the block before
            // may have taken past its end: blocks are tried only where all
            // those are buffered.
            while (!plain && !stopped && n - i >= window + Policy::read_past + 1) {
                HZ_CHECK_BOUND(out.has_room(Policy::block_bound) &&
                               out.readable(p + i + Policy::read_past));
                const BlockStep step = [&]() HZ_ALWAYS_INLINE_LAMBDA {
                    if constexpr (HasBlockRuns<Policy, State>) {
                        // The blocks write at most max_output_per_byte for
                        // each byte they take, so that the room left before
                        // each of the run holds a block's bound.
                        static_assert(Policy::block_bound <=
                                      Policy::max_output_per_byte * window + copy_slack);
                        const std::size_t count = (n - i - Policy::read_past - 1) / window;
                        HZ_CHECK_BOUND(
                            out.readable(p + i + (count - 1) * window + Policy::read_past));
                        return policy.blocks(p + i, count, out.at(), s);
                    } else {
                        const bool next_too = n - i >= 2 * window + Policy::read_past + 1;
                        HZ_CHECK_BOUND(!next_too ||
                                       out.readable(p + i + window + Policy::read_past));
                        return policy.block(p + i, out.at(), s, next_too);
                    }
                }();
                // A run of blocks may have taken blocks before the one it
                // refused.
                if constexpr (HasBlockRuns<Policy, State>) {
                    out.advance(step.written);
                    i += step.took;
                }
                if (step.taken == Taken::no) {
                    settle();
                    HZ_CHECK_BOUND(n - i >= window + Policy::read_past);
                    plain = window_by_runs(window + Policy::read_past);
                    continue;
                }
                if constexpr (!HasBlockRuns<Policy, State>) {
                    out.advance(step.written);
                    i += step.took;
                }
                plain = step.taken == Taken::one_run;
            }
            settle();
            if (plain || stopped || i >= n) continue;
        }
        plain = window_by_runs(n - i);
    }
    HZ_CHECK_BOUND(static_cast<std::size_t>(out.at() - start) <= Policy::max_output_per_byte * i);
    state = s;
    return {i, static_cast<std::size_t>(out.at() - start)};
}

// Returns false once the output has failed: what follows would be lost, so
// the conversion stops reading.
template <class Policy, class State>
HZ_ALWAYS_INLINE bool run_step(Reader& in, Writer& writer, Policy& policy, State& state) {
    if (writer.failed()) return false;
    if (!in.fill()) return true;
    const unsigned char* const p = in.data();
    std::size_t room = Policy::max_output_per_byte * in.available() + copy_slack;
    unsigned char* const start = writer.reserve_up_to(room);
    const std::size_t n =
        room > copy_slack
            ? std::min(in.available(), (room - copy_slack) / Policy::max_output_per_byte)
            : 0;
    const Ran ran = run_over(p, n, p + in.available() + read_slack, start, room, policy, state);
    writer.commit(ran.wrote);
    in.consume(ran.took);
    return true;
}

}  // namespace hz::simd
