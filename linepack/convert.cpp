#include "linepack/convert.hpp"

#include <cstring>

#include "hzformat/hz.hpp"
#include "simd/choice.hpp"
#include "simd/driver.hpp"

namespace linepack {

using hz::Mode;

namespace {

namespace simd = hz::simd;

constexpr int marker_first = 'z';
constexpr int marker_second = 'W';
constexpr int line_end_mark = '#';
constexpr std::string_view gb_space = "~} ~{";

void put_ascii_text(hz::Writer& out, int c) {
    out.put(c);
    if (c == hz::tilde) out.put(hz::tilde);
}

// The bulk step's policy: it handles what the buffer holds by the same
// rules as the per-byte routine below, for every case but one: a marker or
// pair cut by the end of the buffer, where it stops, leaving mode and
// at-line-start flag as the rules would.
template <class Kernel>
class ConvertSteps {
  public:
    // No input byte gives more than 4 output bytes (an LF that ends a zW line).
    static constexpr std::size_t max_output_per_byte = 4;

    // The state of the rules, which the step keeps in its own copy: a copy
    // stays in registers, where a reference would be read again after each
    // store to the output.
    Mode mode_ = Mode::ascii;
    bool at_line_start_ = true;

    HZ_ALWAYS_INLINE bool whole_window(const unsigned char* w, simd::Output& out) {
        std::uint64_t lfs = Kernel::equal(w, hz::lf);
        if (mode_ == Mode::ascii) {
            // No tilde, and no "z" to begin a line.
            std::uint64_t line_starts = lfs << 1 | (at_line_start_ ? 1 : 0);
            if ((Kernel::equal(w, hz::tilde) | (line_starts & Kernel::equal(w, marker_first))) != 0)
                return false;
            at_line_start_ = (lfs >> (simd::window - 1)) != 0;
        } else {
            if (((lfs | lfs >> 1 | marks(w)) & simd::even_bits) != 0) return false;
        }
        out.copy<Kernel>(w, simd::window, {});
        return true;
    }

    HZ_ALWAYS_INLINE bool scan(const unsigned char* w, std::size_t left) {
        const std::uint64_t valid = simd::first_bits(left);
        const std::uint64_t lfs = Kernel::equal(w, hz::lf);
        ascii_stops_ = lfs | Kernel::equal(w, hz::tilde) | ~valid;
        // Pairs copied unchanged: no LF in either byte, no mark first, the
        // second byte in the window.
        plain_pairs_ = ~(lfs | (lfs >> 1) | marks(w)) & (valid >> 1);
        return (mode_ == Mode::ascii ? ascii_stops_ : ~plain_pairs_ & simd::even_bits) == 0;
    }

    HZ_ALWAYS_INLINE std::size_t run(const unsigned char* w, std::size_t j, std::size_t,
                                     simd::Output& out) {
        if (mode_ == Mode::ascii) {
            if (at_line_start_ && w[j] == marker_first) return j;  // a marker, maybe
            std::size_t k = simd::first_set(ascii_stops_ & simd::from_bit(j));
            if (k > j) at_line_start_ = false;
            out.copy<Kernel>(w + j, k - j, {});
            return k;
        }
        std::size_t k = simd::first_set(~plain_pairs_ & simd::pair_bits(j));
        out.copy<Kernel>(w + j, k - j, {});
        return k;
    }

    HZ_ALWAYS_INLINE std::size_t event(const unsigned char* w, std::size_t j, std::size_t left,
                                       simd::Output& out) {
        if (mode_ == Mode::ascii) {
            if (at_line_start_ && w[j] == marker_first) {
                if (j + 1 >= left) return simd::stop;
                int c2 = w[j + 1];
                if (c2 == marker_second) {
                    out.put(hz::gb_open);
                    mode_ = Mode::gb;
                    at_line_start_ = false;
                    return j + 2;
                }
                out.put(marker_first);
                if (c2 == hz::lf) {
                    out.put(hz::lf);
                } else {
                    put_ascii_text(c2, out);
                    at_line_start_ = false;
                }
                return j + 2;
            }
            if (w[j] == hz::lf) {
                out.put(hz::lf);
                at_line_start_ = true;
            } else {
                out.put(hz::doubled_tilde);
                at_line_start_ = false;
            }
            return j + 1;
        }
        if (j + 1 >= left) return simd::stop;
        int c = w[j], c2 = w[j + 1];
        if (c == hz::lf) {
            out.put(hz::gb_close_continuation);
            mode_ = Mode::ascii;
            at_line_start_ = true;
            return j + 1;  // c2 begins the next line
        }
        if (c2 == hz::lf) {
            out.put(hz::gb_close_line);
            mode_ = Mode::ascii;
            at_line_start_ = true;
        } else if (c == line_end_mark && c2 == hz::space) {
            out.put(gb_space);
        } else if (c == hz::space) {
            out.put(hz::gb_close);
            put_ascii_text(c2, out);
            out.put(hz::gb_open);
        } else {
            out.put(static_cast<unsigned char>(c));
            out.put(static_cast<unsigned char>(c2));
        }
        return j + 2;
    }

  private:
    // The in-line marks, which stop a run of plain pairs when first.
    static std::uint64_t marks(const unsigned char* w) {
        return Kernel::find(w, simd::ByteSet::of(line_end_mark).with(hz::space));
    }
    static void put_ascii_text(int c, simd::Output& out) {
        if (c == hz::tilde)
            out.put(hz::doubled_tilde);
        else
            out.put(static_cast<unsigned char>(c));
    }

    std::uint64_t ascii_stops_ = 0;
    std::uint64_t plain_pairs_ = 0;
};

// The rules byte by byte, as they are stated; the bulk step only takes over
// runs that these rules would handle the same way.
template <class Kernel>
void convert_with(hz::Reader& in, hz::Writer& out, const Settings& settings) {
    Mode mode = Mode::ascii;
    bool at_line_start = true;
    ConvertSteps<Kernel> steps;

    for (;;) {
        if (settings.bulk) {
            steps.mode_ = mode;
            steps.at_line_start_ = at_line_start;
            bool go = simd::run_step(in, out, steps);
            mode = steps.mode_;
            at_line_start = steps.at_line_start_;
            if (!go) break;
        }
        int c = in.get();
        if (c == hz::end_of_input) break;
        if (mode == Mode::ascii) {
            if (c == hz::lf) {
                out.put(hz::lf);
                at_line_start = true;
            } else if (c == marker_first && at_line_start) {
                int c2 = in.get();
                if (c2 == marker_second) {
                    out.write(hz::gb_open);
                    mode = Mode::gb;
                    at_line_start = false;
                    continue;
                }
                out.put(marker_first);
                if (c2 == hz::end_of_input) break;
                if (c2 == hz::lf) {
                    out.put(hz::lf);
                    at_line_start = true;
                } else {
                    put_ascii_text(out, c2);
                    at_line_start = false;
                }
            } else {
                put_ascii_text(out, c);
                at_line_start = false;
            }
            continue;
        }

        int c2 = in.get();
        if (c == hz::lf) {
            // The zW line ended at a pair boundary: c2 begins the next line.
            out.write(hz::gb_close_continuation);
            in.unget(c2);
            mode = Mode::ascii;
            at_line_start = true;
        } else if (c2 == hz::end_of_input) {
            out.put(c);
            break;
        } else if (c2 == hz::lf) {
            // "#" or an odd character before the line end: dropped.
            out.write(hz::gb_close_line);
            mode = Mode::ascii;
            at_line_start = true;
        } else if (c == line_end_mark && c2 == hz::space) {
            out.write(gb_space);
        } else if (c == hz::space) {
            out.write(hz::gb_close);
            put_ascii_text(out, c2);
            out.write(hz::gb_open);
        } else {
            out.put(c);
            out.put(c2);
        }
    }
}

}  // namespace

void convert_zw(hz::Reader& in, hz::Writer& out, const Settings& settings) {
    hz::simd::with_kernel([&](auto kernel) { convert_with<decltype(kernel)>(in, out, settings); },
                          [&]() HZ_AVX2_ENTRY { convert_with<hz::simd::Avx2>(in, out, settings); });
}

}  // namespace linepack
