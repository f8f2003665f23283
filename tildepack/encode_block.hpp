// The encoder's block path: a block of 64 bytes of 8-bit text encoded from
// masks, its escapes spread in among the bytes by one spread. With folding,
// a count of what it writes before, between and after its LFs shows most
// blocks to hold no fold; in the others the lines are searched, each item
// that folds found exactly, one after the other, and the marker put in
// before it.
#pragma once

#include <algorithm>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "hzformat/gb2312.hpp"
#include "hzformat/hz.hpp"
#include "simd/block.hpp"
#include "simd/driver.hpp"
#include "tildepack/encode.hpp"
#include "tildepack/fold.hpp"

namespace tildepack {

// A block step reads the byte after its block, the second byte of a
// character that begins in the block's last byte, and writes at most
// `encode_block_bound` bytes from its destination; with the first byte
// taken with the block before, it rewrites the byte before its destination
// with what it held.
inline constexpr std::size_t encode_read_past = 1;
// Folds a block goes on past; it ends at the next one.
inline constexpr std::size_t block_folds = 7;
// A fold in a run: "~}", the marker, and "~{" before the character.
inline constexpr std::string_view fold_in_run = "~}~\n~{";
static_assert(fold_in_run.substr(0, hz::gb_close_continuation.size()) ==
                  hz::gb_close_continuation &&
              fold_in_run.substr(hz::gb_close_continuation.size()) == hz::gb_open);
inline constexpr std::size_t encode_block_bound =
    hz::simd::spread_bound + 1 + (block_folds + 1) * fold_in_run.size() + hz::simd::block;

// A block's mode is the bit of its last byte's pairs.
static_assert(static_cast<int>(hz::Mode::ascii) == 0 && static_cast<int>(hz::Mode::gb) == 1);

// The encoder's state between blocks.
struct BlockState {
    hz::Mode mode = hz::Mode::ascii;
    bool skip = false;      // the block's first byte was taken with the block before
    long long column = 0;   // kept only with folding
    long long outside = 0;  // pairs that are no GB 2312 character
    bool one_run = false;   // the last block was text of one mode without escapes
};

// What a block step wrote, and how many bytes of its block it took: all 64
// unless more than `block_folds` folds fall in the block, where it takes
// the bytes before the item that folds last and writes the marker, so that
// the next block begins with that item on a new line.
// Whether it folded, whether it was text that the runs fold for less
// (`few_events`: lines of characters folded near their end, or ASCII alone
// folded more than once) and whether it was ASCII alone tell the caller
// which way to go next.
struct BlockStep {
    std::size_t written;
    std::size_t took;
    bool folded = false;
    bool few_events = false;
    bool ascii_alone = false;  // a block of ASCII alone without tildes
};
inline constexpr int few_events = 2;

// Copies `n` bytes (none if n <= 0) by blocks, writing up to a block less
// one past them, which what is written next may overwrite.
HZ_ALWAYS_INLINE void copy_chunks(unsigned char* to, const unsigned char* from, long long n) {
    for (long long at = 0; at < n; at += hz::simd::block)
        std::memcpy(to + at, from + at, hz::simd::block);
}

// Where the search for a fold in a block ended: the first item at which a
// fold is due, or 64; and, where none is, the column of the block's start
// on the line it ends, less 0: the block's output is then to be added.
struct FoldSearch {
    std::size_t at;
    long long line;
};

// The first item of a block at which a fold is due: line by line, the
// first place where the strictest item would be due is found by halving
// (places only grow), and the few items from there are tried by the rule.
// `place(k)` is the column of item k less that of the block's start;
// `column` is the column there.
template <class Place>
HZ_ALWAYS_INLINE FoldSearch first_fold(std::uint64_t lfs, std::uint64_t ascii, std::uint64_t leads,
                                       std::uint64_t escapes, std::uint64_t tildes,
                                       long long column, const FoldRule& rule, const Place& place) {
    namespace simd = hz::simd;
    const long long strictest = rule.last_column(Item::gb_new_run);
    const std::uint64_t items = ascii | leads;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = lfs != 0 ? simd::first_set(lfs) : simd::block - 1;
        const long long end_place = place(end);
        if (column + end_place > strictest) [[unlikely]] {
            std::size_t lo = start, hi = end;
            while (lo < hi) {
                const std::size_t mid = (lo + hi) / 2;
                if (column + place(mid) > strictest)
                    hi = mid;
                else
                    lo = mid + 1;
            }
            for (std::size_t k = lo; k <= end; ++k) {
                if ((items >> k & 1) == 0) continue;
                const Item item =
                    (leads >> k & 1) != 0
                        ? ((escapes >> k & 1) != 0 ? Item::gb_new_run : Item::gb_in_run)
                        : ((tildes >> k & 1) != 0 ? Item::tilde : Item::ascii);
                if (rule.due(column + place(k), item)) return {k, 0};
            }
        }
        if (lfs == 0) return {simd::block, column};
        column = -(end_place + 1);
        start = end + 1;
        lfs &= lfs - 1;
    }
}

// A kernel with sums over its lanes finds a block's folds from the place of
// every byte in the block's output, all at once (`FoldPlaces`); another
// searches the lines for them (`first_fold`).
template <class Kernel>
concept HasLaneSums = requires(const typename Kernel::Bytes& b) {
    { Kernel::sum_before(b) } -> std::same_as<typename Kernel::Bytes>;
};

// A kernel that spreads pairs before bytes writes a block's folds in the
// same spread as its escapes; another copies its spread out line by line.
template <class Kernel>
concept HasPairSpreads = requires(unsigned char* dst, const typename Kernel::Bytes& b,
                                  const std::uint64_t* pre) {
    {
        Kernel::spread_pairs_store(dst, b, pre, hz::simd::PairMarks{}, 0, 0)
        } -> std::same_as<std::size_t>;
};

// The marks of a fold's pairs: "~}", "~\n", "~{".
inline constexpr hz::simd::PairMarks fold_marks = {
    static_cast<unsigned char>(hz::gb_close[0]), static_cast<unsigned char>(hz::gb_close[1]),
    static_cast<unsigned char>(hz::continuation[1]), static_cast<unsigned char>(hz::gb_open[1])};
static_assert(hz::gb_close.size() == 2 && hz::continuation.size() == 2 && hz::gb_open.size() == 2 &&
              hz::continuation[0] == hz::gb_close[0] && hz::gb_open[0] == hz::gb_close[0]);

// Places as bytes: that of each byte of a block in its output, counted
// from the byte before it where the block's first byte was taken with the
// block before (never below 0, and as 3 bytes write at most 8, "~}~~",
// "~{" and a pair, below 180 in a block of 64 bytes); and
// for each item the place from which a fold is due before it, which is the
// place where its line begins with the rule's last column for its kind
// added, held to a byte: at 0, and at 255 less the item's margin at most,
// which is past every place.
template <class Kernel>
struct FoldPlaces {
    using Bytes = typename Kernel::Bytes;
    Bytes places;
    Bytes margins;       // the room each item must leave (`margin`)
    long long line_end;  // the maximum, plus 1
    Bytes rooms;         // the last column of each item's kind, plus 1
    Bytes due_from;
    // The items due by the lines as they begin at LFs, before any fold:
    // those after the line of a fold keep them.
    std::uint64_t due_by_lines = 0;
    // For each item, the place where the line that a fold before it
    // begins starts, plus `fold_bias` (in a run that line begins with the
    // "~{" before the item, which may be the block's first), and the places
    // plus as much to compare with it: from fold to fold the line's start
    // is picked by the mask of the items due and stays in vectors, where
    // counting it from the masks took popcounts and a move from a register.
    static constexpr int fold_bias = static_cast<int>(hz::gb_open.size());
    Bytes fold_lines;
    Bytes biased_places;

    // For items whose line begins at place `base`: the margins are taken
    // off after the line's end is held to a byte, so that a line longer
    // than a byte counts is as exact near its end.
    HZ_ALWAYS_INLINE Bytes due_from_line(long long base) const {
        const int end = static_cast<int>(std::clamp(line_end + base, 0LL, 0xFFLL));
        return Kernel::sub_saturated(Kernel::splat_value(end), margins);
    }
    // The items of `items` at which a fold is due.
    HZ_ALWAYS_INLINE std::uint64_t due(std::uint64_t items) const {
        return Kernel::at_least(places, due_from) & items;
    }
    // Those of `items`, on the line that a fold before the first item of
    // `folding` begins.
    HZ_ALWAYS_INLINE std::uint64_t due_after_fold(std::uint64_t folding,
                                                  std::uint64_t items) const {
        return Kernel::at_least(
                   biased_places,
                   Kernel::add_saturated(rooms, Kernel::splat_first(fold_lines, folding))) &
               items;
    }
};

// Encodes the block at p into dst, which has `encode_block_bound` bytes of
// room; reads the block and `encode_read_past` bytes after it.
template <class Kernel, bool fold>
HZ_ALWAYS_INLINE BlockStep encode_block(const unsigned char* p, unsigned char* dst,
                                        BlockState& state, const Settings& settings,
                                        const FoldRule& rule) {
    namespace simd = hz::simd;
    const typename Kernel::Bytes bytes = Kernel::load(p);
    const std::uint64_t first = state.skip ? 1 : 0;
    // Every byte with bit 7 set leads a character unless it is the second
    // byte of one; a lead in the last byte takes the byte after the block.
    const std::uint64_t leads = simd::unit_starts(Kernel::tops(bytes) & ~first);
    const std::uint64_t across = leads >> 63;
    const int next = p[simd::block];
    const std::uint64_t pairs = leads | leads << 1 | first;
    const std::uint64_t ascii = ~pairs;
    const std::uint64_t after_pair = pairs << 1 | static_cast<std::uint64_t>(state.mode);
    // "~{" before a character after ASCII, "~}" before ASCII after one.
    const std::uint64_t escapes = (leads & ~after_pair) | (ascii & after_pair);
    const std::uint64_t tildes = Kernel::eq(bytes, hz::tilde) & ascii;
    const std::uint64_t crs = settings.cr_to_lf ? Kernel::eq(bytes, hz::cr) & ascii : 0;
    // Characters outside GB 2312, by their lead, the second byte read from
    // one byte on.
    const std::uint64_t outside =
        leads &
        ~(Kernel::within(bytes, hz::gb2312::lead_min, hz::gb2312::lead_max) &
          Kernel::within(Kernel::load(p + 1), hz::gb2312::trail_min, hz::gb2312::trail_max));

    typename Kernel::Bytes v = Kernel::xor_where(bytes, pairs, hz::high_bit);
    if (settings.cr_to_lf) v = Kernel::xor_where(v, crs, hz::cr ^ hz::lf);
    const typename Kernel::Bytes braces =
        Kernel::xor_where(Kernel::splat(hz::close_brace), leads, hz::close_brace ^ hz::open_brace);
    // Writes the block from `to` and returns the end of its output: a first
    // byte taken with the block before is written again where that block
    // wrote it, as it was; a second byte after the block goes last.
    auto spread_to = [&](unsigned char* to) HZ_ALWAYS_INLINE_LAMBDA {
        unsigned char* const end =
            to + Kernel::spread_store(to, v, escapes, braces, tildes, hz::tilde);
        *end = static_cast<unsigned char>(next ^ hz::high_bit);
        return end + across;
    };

    // Where item k begins in the block's output: after a "~}" that goes
    // before it, but before a "~{".
    auto place = [&](std::size_t k) HZ_ALWAYS_INLINE_LAMBDA {
        return static_cast<long long>(k) - static_cast<long long>(first) +
               2 * std::popcount(escapes & simd::below(k)) +
               2 * static_cast<long long>((escapes & ascii) >> k & 1) +
               std::popcount(tildes & simd::below(k));
    };
    // The column of the block's start on the line that a fold before item
    // k begins: in a run, the marker closes it and the item opens it again.
    auto fold_line = [&](std::size_t k) HZ_ALWAYS_INLINE_LAMBDA {
        const bool in_run = (leads & ~escapes) >> k & 1;
        return (in_run ? static_cast<long long>(hz::gb_open.size()) : 0) - place(k);
    };
    // What the block writes without its folds.
    const long long unfolded = static_cast<long long>(simd::block - first) +
                               2 * std::popcount(escapes) + std::popcount(tildes) +
                               static_cast<long long>(across);
    const std::uint64_t lfs = fold ? (Kernel::eq(bytes, hz::lf) & ascii) | crs : 0;
    const std::uint64_t items = ascii | leads;
    constexpr bool by_places = HasLaneSums<Kernel>;
    FoldSearch search{simd::block, 0};
    FoldPlaces<Kernel> at_places{};
    // The places from which folds are due before each item of the block,
    // and the first item at which one is.
    auto first_due = [&](auto kernel) HZ_ALWAYS_INLINE_LAMBDA {
        using K = decltype(kernel);
        using Bytes = typename K::Bytes;
        const Bytes none = K::splat(0);
        // What each byte writes before the next: itself, an escape, a tilde
        // again; and a "~}" before ASCII is before its place.
        const Bytes widths = K::add(K::add(K::splat(1), K::set_where(none, escapes, 2)),
                                    K::set_where(none, tildes, 1));
        const Bytes sums = K::sum_before(widths);
        at_places.places = K::add(sums, K::set_where(none, escapes & ascii, 2));
        Bytes margins = K::splat(margin(Item::ascii));
        margins = K::set_where(margins, tildes, margin(Item::tilde));
        margins = K::set_where(margins, leads & ~escapes, margin(Item::gb_in_run));
        at_places.margins = K::set_where(margins, leads & escapes, margin(Item::gb_new_run));
        at_places.line_end = rule.last_column(Item::ascii) + margin(Item::ascii) + 1;
        at_places.rooms = at_places.due_from_line(0);
        // A line after an LF begins at the place of the byte after it, which
        // writes nothing before it; the first at the place that is column 0.
        const Bytes from_column =
            at_places.due_from_line(static_cast<long long>(first) - state.column);
        if (std::popcount(lfs) <= 2) {
            // Few lines: each from the place after its LF.
            at_places.due_from = from_column;
            for (std::uint64_t m = lfs; m != 0; m &= m - 1) {
                const std::size_t lf = simd::first_set(m);
                at_places.due_from = K::select(
                    ~simd::below(lf + 1),
                    at_places.due_from_line(place(lf) + 1 + static_cast<long long>(first)),
                    at_places.due_from);
            }
        } else {
            const Bytes line_starts = K::max_up_to(K::select(lfs << 1, sums, none));
            const std::uint64_t first_line =
                lfs != 0 ? simd::below(simd::first_set(lfs) + 1) : ~0ULL;
            at_places.due_from =
                K::select(first_line, from_column, K::add_saturated(line_starts, at_places.rooms));
        }
        // In a run, the item after a fold opens it again: its line begins
        // before that.
        using Places = FoldPlaces<K>;
        at_places.fold_lines =
            K::add(at_places.places,
                   K::set_where(K::splat(Places::fold_bias), leads & ~escapes,
                                Places::fold_bias - static_cast<int>(hz::gb_open.size())));
        at_places.biased_places = K::add_saturated(at_places.places, K::splat(Places::fold_bias));
        at_places.due_by_lines = at_places.due(items);
        const std::uint64_t due = at_places.due_by_lines;
        return due != 0 ? simd::first_set(due) : simd::block;
    };
    // ASCII without tildes, in ASCII mode: every byte an item one column
    // wide, so that a fold is due `ascii_room` items after the start of its line,
    // found by arithmetic.
    const bool plain_ascii = fold && (leads | tildes | first) == 0 && state.mode == hz::Mode::ascii;
    const long long ascii_room = rule.last_column(Item::ascii) + 1;
    // The first fold from item `k` on, where the line of item k has room up
    // to it, and each line after an LF of `ends` (those from k on) from its
    // start.
    auto next_ascii_fold = [&](long long k, std::uint64_t ends) HZ_ALWAYS_INLINE_LAMBDA {
        for (;;) {
            const long long end = ends != 0 ? static_cast<long long>(simd::first_set(ends))
                                            : static_cast<long long>(simd::block) - 1;
            if (k <= end) return static_cast<std::size_t>(k);
            if (ends == 0) return simd::block;
            k = end + 1 + ascii_room;
            ends &= ends - 1;
        }
    };
    if constexpr (fold) {
        // What the block writes before its first LF, between its first and
        // last, and after its last, where it has any: when none of those
        // holds an item past the last column of the strictest kind of item
        // in the block (a tilde at least, for the LF after it), no fold is
        // due anywhere in it, and the folds are looked for only otherwise.
        const long long last = rule.last_column((leads & escapes) != 0 ? Item::gb_new_run
                                                : leads != 0           ? Item::gb_in_run
                                                                       : Item::tilde);
        bool clear;
        if (lfs == 0) {
            clear = state.column + unfolded - 1 <= last;
            search.line = state.column;
        } else {
            const long long head = place(simd::first_set(lfs));
            const long long tail = place(63 - static_cast<std::size_t>(std::countl_zero(lfs)));
            clear = state.column + head - 1 <= last && tail - head - 2 <= last &&
                    unfolded - tail - 2 <= last;
            search.line = -(tail + 1);
        }
        if (!clear) [[unlikely]] {
            if (plain_ascii)
                search.at = next_ascii_fold(std::max(0LL, ascii_room - state.column), lfs);
            else if constexpr (by_places)
                search.at = first_due(Kernel{});
            else
                search = first_fold(lfs, ascii, leads, escapes, tildes, state.column, rule, place);
        }
    }
    if (fold && search.at < simd::block) [[unlikely]] {
        // The block goes on past its folds, the item that folds at the start
        // of the next line; after `block_folds` folds it ends at the next
        // one, which bounds what it writes. The folds are found first, one
        // after the other, then written.
        std::uint64_t folded = 0;
        std::size_t cut = simd::block;  // the item the block ends at
        std::size_t last_fold = 0;
        // Items due, the first of them the next fold.
        std::uint64_t folding = at_places.due_by_lines;
        for (std::size_t folds = 0;; ++folds) {
            const std::size_t fold_at = search.at;
            if (folds == block_folds) {
                cut = fold_at;
                break;
            }
            folded |= 1ULL << fold_at;
            last_fold = fold_at;
            // The items after it, on the line it begins: an LF that folds
            // still ends that line.
            const std::uint64_t after = ~1ULL << fold_at;
            if (plain_ascii) {
                search.at = next_ascii_fold(static_cast<long long>(fold_at) + ascii_room,
                                            lfs & ~simd::below(fold_at));
            } else if constexpr (by_places) {
                // Due on the rest of its line, which begins at the item;
                // after that line, the items due as before.
                const std::uint64_t ends = lfs & ~0ULL << fold_at;
                const std::uint64_t line = after & (ends ^ (ends - 1));
                folding = at_places.due_after_fold(folding, items & line) |
                          (at_places.due_by_lines & after & ~line);
                search.at = folding != 0 ? simd::first_set(folding) : simd::block;
            } else {
                search = first_fold(lfs & ~simd::below(fold_at), ascii & after, leads & after,
                                    escapes, tildes, fold_line(fold_at), rule, place);
            }
            if (search.at == simd::block) break;
        }
        if (by_places || plain_ascii) search.line = fold_line(last_fold);
        const bool ends_inside = cut < simd::block;
        const std::uint64_t kept = simd::below(cut);
        // Where a marker goes, and where it closes a run and the item opens
        // it again.
        const std::uint64_t marked = folded | (ends_inside ? 1ULL << cut : 0);
        const std::uint64_t in_run = marked & leads & ~escapes;
        std::size_t written;
        if (plain_ascii && !ends_inside) {
            // Its markers are its only escapes.
            written = Kernel::spread_store(dst, v, marked, Kernel::splat(hz::continuation[1]), 0,
                                           hz::continuation[0]);
        } else if constexpr (HasPairSpreads<Kernel>) {
            // In one spread: "~}" before an item, "~\n" and "~{", each where
            // due; the item that the block ends at only closes its run and
            // folds.
            const std::uint64_t pre[3] = {((escapes & ascii) | in_run) & simd::below(cut + 1),
                                          marked, ((escapes & leads) | in_run) & kept};
            written =
                Kernel::spread_pairs_store(dst - first, v, pre, fold_marks, kept, tildes & kept) -
                first;
        } else {
            // Spread aside and copied out line by line with the marker at
            // each fold.
            unsigned char spread[simd::spread_bound + 2 * simd::block];
            const unsigned char* const text = spread + first;
            const long long total = spread_to(spread) - text;
            written = 0;
            long long copied = 0;  // of the output without the folds
            for (std::uint64_t m = marked; m != 0; m &= m - 1) {
                const std::size_t k = simd::first_set(m);
                const long long at = place(k);
                copy_chunks(dst + written, text + copied, at - copied);
                written += static_cast<std::size_t>(at - copied);
                copied = at;
                const std::string_view marker =
                    (in_run >> k & 1) != 0 ? (k == cut ? hz::gb_close_continuation : fold_in_run)
                                           : hz::continuation;
                std::memcpy(dst + written, marker.data(), marker.size());
                written += marker.size();
            }
            if (!ends_inside) {
                copy_chunks(dst + written, text + copied, total - copied);
                written += static_cast<std::size_t>(total - copied);
            }
        }
        // Runs fold for less a block of ASCII alone that folds more than
        // once, and lines of characters that fold near their end: a block
        // without escapes and tildes, or one whose only ASCII is its LFs,
        // with few escapes. ASCII with characters in it goes by blocks.
        const int events = std::popcount(escapes | tildes);
        const bool few =
            plain_ascii ? (marked & (marked - 1)) != 0
                        : events == 0 || (events <= few_events && lfs != 0 && (ascii & ~lfs) == 0);
        // Whole windows are worth trying after a block of ASCII alone that
        // folds once.
        state.one_run = plain_ascii && !few;
        if (ends_inside) {
            // The next block begins with the item, in ASCII mode at column 0.
            state.mode = hz::Mode::ascii;
            state.skip = false;
            state.outside += std::popcount(outside & kept);
            state.column = 0;
            return {written, cut, true, few, plain_ascii};
        }
        if constexpr (HasPairSpreads<Kernel>) {
            dst[written] = static_cast<unsigned char>(next ^ hz::high_bit);
            written += across;
        }
        if (by_places || plain_ascii) {
            // The line the block ends on begins at the last fold or after
            // the last LF.
            const std::uint64_t ends = lfs & ~simd::below(last_fold);
            if (ends != 0)
                search.line = -(place(63 - static_cast<std::size_t>(std::countl_zero(ends))) + 1);
        }
        state.column = search.line + unfolded;
        state.mode = static_cast<hz::Mode>(pairs >> 63);
        state.skip = static_cast<bool>(across);
        state.outside += std::popcount(outside);
        return {written, simd::block, true, few, plain_ascii};
    }
    const std::size_t size = static_cast<std::size_t>(spread_to(dst - first) - dst);
    if constexpr (fold) state.column = search.line + static_cast<long long>(size);
    state.mode = static_cast<hz::Mode>(pairs >> 63);
    state.skip = static_cast<bool>(across);
    state.one_run = (escapes | tildes) == 0;
    // Two instructions, where a test for none takes as many.
    state.outside += std::popcount(outside);
    return {size, simd::block};
}

}  // namespace tildepack
