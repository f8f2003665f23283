#include "linepack/convert.hpp"

#include <cstring>

#include "hzformat/hz.hpp"
#include "linepack/convert_block.hpp"
#include "simd/driver.hpp"
#include "simd/kernels.hpp"

namespace linepack {

using hz::Mode;

namespace {

namespace simd = hz::simd;

constexpr std::string_view gb_space = "~} ~{";

// A byte of text in ASCII mode, a tilde doubled; `out` is the writer or a
// bulk step's output.
template <class Out>
HZ_ALWAYS_INLINE void put_ascii_text(Out& out, int c) {
    out.put(c);
    if (c == hz::tilde) out.put(hz::tilde);
}

// The rules, which the per-byte routine and the bulk step's events share.

// A byte of an ASCII line other than a marker's "z": an LF ends the line.
template <class Out>
HZ_ALWAYS_INLINE void take_ascii(Out& out, int c, State& s) {
    put_ascii_text(out, c);
    s.at_line_start = c == hz::lf;
}

// The "z" at a line start and the byte c2 after it: "zW" begins a zW line,
// anything else leaves "z" as text that c2 goes on.
template <class Out>
HZ_ALWAYS_INLINE void take_line_start(Out& out, int c2, State& s) {
    if (c2 == marker_second) {
        out.put(hz::gb_open);
        s.mode = Mode::gb;
        s.at_line_start = false;
        return;
    }
    out.put(marker_first);
    take_ascii(out, c2, s);
}

// The pair c c2 of a zW line; returns how many of its bytes it took: one
// where the line ends at c, and c2 begins the next line.
template <class Out>
HZ_ALWAYS_INLINE std::size_t take_pair(Out& out, int c, int c2, State& s) {
    if (c == hz::lf) {
        out.put(hz::gb_close_continuation);
        s.mode = Mode::ascii;
        s.at_line_start = true;
        return 1;
    }
    if (c2 == hz::lf) {
        // "#" or an odd character before the line end: dropped.
        out.put(hz::gb_close_line);
        s.mode = Mode::ascii;
        s.at_line_start = true;
    } else if (c == line_end_mark && c2 == hz::space) {
        out.put(gb_space);
    } else if (c == hz::space) {
        out.put(hz::gb_close);
        put_ascii_text(out, c2);
        out.put(hz::gb_open);
    } else {
        out.put(c);
        out.put(c2);
    }
    return 2;
}

// Fewer spaces and LFs than this in a block leave it to the runs, which
// then take fewer instructions than the masks (measured: 12 to 16 alike).
constexpr int dense_marks = 12;

// The bulk step's policy: it handles what the buffer holds by the same
// rules as the per-byte routine below, for every case but one: a marker or
// pair cut by the end of the buffer, where it stops, leaving mode and
// at-line-start flag as the rules would.
template <class Kernel>
class ConvertSteps {
  public:
    // No input byte gives more than 4 output bytes (an LF that ends a zW line).
    static constexpr std::size_t max_output_per_byte = 4;

    // The block path of the kernel, where it has one: by tables on AVX2 too,
    // for the blocks dense in marks.
    using Block = std::conditional_t<Kernel::uses.convert != simd::Blocks::never,
                                     typename Kernel::Block, void>;
    static constexpr std::size_t block_bound = convert_block_bound;
    static constexpr std::size_t read_past = convert_read_past;

    HZ_ALWAYS_INLINE simd::BlockStep block(const unsigned char* w, unsigned char* o, State& s,
                                           bool) requires(!std::is_void_v<Block>) {
        if constexpr (Kernel::uses.convert == simd::Blocks::dense) {
            const int marks = std::popcount(Kernel::equal(w, hz::space) | Kernel::equal(w, hz::lf));
            if (marks < dense_marks) return {};
        } else if constexpr (Kernel::uses.convert == simd::Blocks::most) {
            // No space and at most one LF: a zW line's end and the marker of
            // the next by two compresses, or else two events for the runs;
            // on the block's own compares, which its masks share.
            const typename Block::Bytes v = Block::load(w);
            const std::uint64_t lfs = Block::eq(v, hz::lf);
            if (Block::eq(v, hz::space) == 0 && (lfs & (lfs - 1)) == 0)
                return convert_line_end_block<Block>(w, o, s);
        }
        return convert_block<Block>(w, o, s);
    }
    // The second byte of a pair or marker across the last block's end, which
    // the next block would have written.
    HZ_ALWAYS_INLINE simd::Settled settle(const unsigned char* w, unsigned char* o,
                                          State& s) requires(!std::is_void_v<Block>) {
        if (s.second == Second::none) return {};
        std::size_t written = 0;
        finish_second(s, *w, [&](int b) { o[written++] = static_cast<unsigned char>(b); });
        return {1, written};
    }

    HZ_ALWAYS_INLINE bool whole_window(const unsigned char* w, simd::Output& out, State& s) {
        std::uint64_t lfs = Kernel::equal(w, hz::lf);
        if (s.mode == Mode::ascii) {
            // No tilde, and no "z" to begin a line.
            std::uint64_t line_starts = lfs << 1 | (s.at_line_start ? 1 : 0);
            if ((Kernel::equal(w, hz::tilde) | (line_starts & Kernel::equal(w, marker_first))) != 0)
                return false;
            s.at_line_start = (lfs >> (simd::window - 1)) != 0;
        } else {
            if (((lfs | lfs >> 1 | marks(w)) & simd::even_bits) != 0) return false;
        }
        out.copy_window<Kernel>(w, {});
        return true;
    }

    HZ_ALWAYS_INLINE bool scan(const unsigned char* w, std::size_t left, const State& s) {
        const std::uint64_t valid = simd::first_bits(left);
        const std::uint64_t lfs = Kernel::equal(w, hz::lf);
        ascii_stops_ = lfs | Kernel::equal(w, hz::tilde) | ~valid;
        // Pairs copied unchanged: no LF in either byte, no mark first, the
        // second byte in the window.
        plain_pairs_ = ~(lfs | (lfs >> 1) | marks(w)) & (valid >> 1);
        return (s.mode == Mode::ascii ? ascii_stops_ : ~plain_pairs_ & simd::even_bits) == 0;
    }

    HZ_ALWAYS_INLINE simd::RunEnd run(const unsigned char* w, std::size_t j, std::size_t,
                                      simd::Output& out, State& s) {
        if (s.mode == Mode::ascii) {
            if (s.at_line_start && w[j] == marker_first) return {j};  // a marker, maybe
            std::size_t k = simd::first_set(ascii_stops_ & simd::from_bit(j));
            if (k > j) s.at_line_start = false;
            out.copy<Kernel>(w + j, k - j, {});
            return {k};
        }
        std::size_t k = simd::first_set(~plain_pairs_ & simd::pair_bits(j));
        out.copy<Kernel>(w + j, k - j, {});
        return {k};
    }

    HZ_ALWAYS_INLINE std::size_t event(const unsigned char* w, simd::RunEnd end, std::size_t left,
                                       simd::Output& out, State& s) {
        const std::size_t j = end.at;
        if (s.mode == Mode::ascii) {
            if (s.at_line_start && w[j] == marker_first) {
                if (j + 1 >= left) return simd::stop;
                take_line_start(out, w[j + 1], s);
                return j + 2;
            }
            take_ascii(out, w[j], s);  // an LF or a tilde
            return j + 1;
        }
        if (j + 1 >= left) return simd::stop;
        return j + take_pair(out, w[j], w[j + 1], s);
    }

  private:
    // The in-line marks, which stop a run of plain pairs when first.
    static std::uint64_t marks(const unsigned char* w) {
        return Kernel::find(w, simd::ByteSet::of(line_end_mark).with(hz::space));
    }

    std::uint64_t ascii_stops_ = 0;
    std::uint64_t plain_pairs_ = 0;
};

// The rules byte by byte, as they are stated; the bulk step only takes over
// runs that these rules would handle the same way.
template <class Kernel>
void convert_with(hz::Reader& in, hz::Writer& out, const Settings& settings) {
    State state;
    ConvertSteps<Kernel> steps;

    for (;;) {
        if (settings.path.bulk() && !simd::run_step(in, out, steps, state)) break;
        int c = in.get();
        if (c == hz::end_of_input) break;
        if (state.mode == Mode::ascii) {
            if (c == marker_first && state.at_line_start) {
                int c2 = in.get();
                if (c2 == hz::end_of_input) {
                    out.put(marker_first);
                    break;
                }
                take_line_start(out, c2, state);
            } else {
                take_ascii(out, c, state);
            }
            continue;
        }

        int c2 = in.get();
        if (c2 == hz::end_of_input && c != hz::lf) {
            out.put(c);
            break;
        }
        // The zW line ended at a pair boundary: c2 begins the next line.
        if (take_pair(out, c, c2, state) == 1) in.unget(c2);
    }
}

}  // namespace

void convert_zw(hz::Reader& in, hz::Writer& out, const Settings& settings) {
    hz::simd::run_with(settings.path,
                       [&](auto kernel) { convert_with<decltype(kernel)>(in, out, settings); });
}

}  // namespace linepack
