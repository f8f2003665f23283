#include "tildeunpack/decode.hpp"

#include "hzformat/hz.hpp"
#include "simd/choice.hpp"
#include "simd/driver.hpp"

namespace tildeunpack {

using hz::Mode;

namespace {

namespace simd = hz::simd;

// The bulk step's policy: it handles what the buffer holds while the rules
// below take only their plain paths: ASCII bytes written masked, LFs (as CR
// under -n), the escapes "~~", "~{" and "~\n", valid pairs written with bit 7
// set, and "~}". It stops at the first byte that needs more (a bad escape, a
// bad pair, a byte that is no pair start, an escape or pair cut by the end of
// the buffer), leaving the mode as the rules below would.
template <class Kernel>
class DecodeSteps {
  public:
    static constexpr std::size_t max_output_per_byte = 1;

    DecodeSteps(const Settings& settings, Mode& mode)
        : keep_(settings.eight_bit ? 0xFF : hz::seven_bits),
          keep_breaks_(settings.keep_breaks),
          // An LF stops a run only under -n.
          stops_(simd::ByteSet::of(hz::tilde).with(hz::lf, settings.lf_to_cr).masked(keep_)),
          mode_(mode) {}

    HZ_ALWAYS_INLINE bool whole_window(const unsigned char* w, simd::Output& out) {
        if (mode_ == Mode::ascii) {
            if (Kernel::find(w, stops_) != 0) return false;
            out.copy<Kernel>(w, simd::window, {.keep = keep_});
        } else {
            if ((~valid_pairs(w) & simd::even_bits) != 0) return false;
            out.copy<Kernel>(w, simd::window, {.keep = keep_, .flip = hz::high_bit});
        }
        return true;
    }

    HZ_ALWAYS_INLINE bool scan(const unsigned char* w, std::size_t left) {
        const std::uint64_t valid = simd::first_bits(left);
        ascii_stops_ = Kernel::find(w, stops_) | ~valid;
        // Valid pairs with their second byte in the window; one across the
        // window's end is left to the per-byte rules.
        pairs_ = valid_pairs(w) & (valid >> 1);
        return (mode_ == Mode::ascii ? ascii_stops_ : ~pairs_ & simd::even_bits) == 0;
    }

    HZ_ALWAYS_INLINE std::size_t run(const unsigned char* w, std::size_t j, std::size_t,
                                     simd::Output& out) {
        if (mode_ == Mode::ascii) {
            std::size_t k = simd::first_set(ascii_stops_ & simd::from_bit(j));
            out.copy<Kernel>(w + j, k - j, {.keep = keep_});
            return k;
        }
        std::size_t k = simd::first_set(~pairs_ & simd::pair_bits(j));
        out.copy<Kernel>(w + j, k - j, {.keep = keep_, .flip = hz::high_bit});
        return k;
    }

    HZ_ALWAYS_INLINE std::size_t event(const unsigned char* w, std::size_t j, std::size_t left,
                                       simd::Output& out) {
        if (mode_ == Mode::ascii) {
            if ((w[j] & keep_) == hz::lf) {  // a stop only under -n
                out.put(hz::cr);
                return j + 1;
            }
            if (j + 1 >= left) return simd::stop;
            int c2 = w[j + 1] & keep_;
            if (c2 == hz::open_brace) {
                mode_ = Mode::gb;
            } else if (c2 == hz::tilde) {
                out.put(hz::tilde);
            } else if (c2 == hz::lf) {
                if (keep_breaks_) out.put(hz::lf);
            } else {
                return simd::stop;
            }
            return j + 2;
        }
        if (j + 1 >= left) return simd::stop;
        int c = w[j] & keep_, c2 = w[j + 1] & keep_;
        if (hz::is_valid_first(c) && hz::is_valid_second(c2)) {  // across the window's end
            out.put(static_cast<unsigned char>(c | hz::high_bit));
            out.put(static_cast<unsigned char>(c2 | hz::high_bit));
        } else if (c == hz::tilde && c2 == hz::close_brace) {
            mode_ = Mode::ascii;
        } else {
            return simd::stop;
        }
        return j + 2;
    }

  private:
    // Valid pairs starting at the even bits whose second byte is in the window.
    std::uint64_t valid_pairs(const unsigned char* w) const {
        return Kernel::in_range(w, {hz::first_byte_min, hz::first_byte_max, keep_}) &
               (Kernel::in_range(w, {hz::second_byte_min, hz::second_byte_max, keep_}) >> 1);
    }

    const int keep_;
    const bool keep_breaks_;
    const simd::ByteSet stops_;
    Mode& mode_;
    std::uint64_t ascii_stops_ = 0;
    std::uint64_t pairs_ = 0;
};

}  // namespace

void ErrorChannel::report_unexpected_eof() {
    ++count_;
    if (verbose_) channel_.write("\nUnexpected EOF\n");
}

void ErrorChannel::report_bad_escape(int c2) {
    ++count_;
    if (!verbose_) return;
    channel_.write("\nInvalid ASCII escape sequence:\"~");
    channel_.put(c2);
    channel_.write("\"\n");
}

void ErrorChannel::report_bad_gb_code(int c, int c2) {
    ++count_;
    if (!verbose_) return;
    channel_.write("\nInvalid GB code:\"");
    channel_.put(c);
    channel_.put(c2);
    channel_.write("\"(0x");
    channel_.put_hex(static_cast<unsigned>((c & 0xFF) << 8 | (c2 & 0xFF)), 4);
    channel_.write(")\n");
}

void ErrorChannel::report_bad_first_byte(int c) {
    ++count_;
    if (!verbose_) return;
    channel_.write("\nInvalid GB code first byte:'");
    channel_.put(c);
    channel_.write("'(0x");
    channel_.put_hex(static_cast<unsigned>(c), 2);
    channel_.write(")\n");
}

void write_summary(hz::Writer& channel, long long count) {
    channel.write("\nNumber of syntax errors caught and recovered = ");
    channel.put_decimal(count);
    channel.put('\n');
}

namespace {

// The rules byte by byte, as they are stated; the bulk step only takes over
// runs that these rules would handle the same way.
template <class Kernel>
void decode_with(hz::Reader& in, hz::Writer& out, ErrorChannel& errors, const Settings& settings) {
    const int mask = settings.eight_bit ? 0xFF : hz::seven_bits;
    auto read = [&] {
        int b = in.get();
        return b == hz::end_of_input ? b : b & mask;
    };
    Mode mode = Mode::ascii;
    DecodeSteps<Kernel> steps(settings, mode);

    for (;;) {
        if (settings.bulk && !simd::run_step(in, out, steps)) break;
        int c = read();
        if (c == hz::end_of_input) break;
        if (mode == Mode::ascii) {
            if (c == hz::tilde) {
                int c2 = read();
                if (c2 == hz::end_of_input) {
                    errors.report_unexpected_eof();
                    break;
                }
                if (c2 == hz::lf) {
                    if (settings.keep_breaks) out.put(hz::lf);
                } else if (c2 == hz::open_brace) {
                    mode = Mode::gb;
                } else if (c2 == hz::tilde) {
                    out.put(hz::tilde);
                } else {
                    errors.report_bad_escape(c2);
                    out.put(hz::tilde);
                    out.put(c2);
                }
            } else if (c == hz::lf && settings.lf_to_cr) {
                out.put(hz::cr);
            } else {
                out.put(c);
            }
            continue;
        }

        if (!hz::is_pair_start(c)) {
            errors.report_bad_first_byte(c);
            mode = Mode::ascii;
            out.put(c);
            continue;
        }
        int c2 = read();
        if (c2 == hz::end_of_input) {
            errors.report_unexpected_eof();
            break;
        }
        if (hz::is_valid_first(c) && hz::is_valid_second(c2)) {
            hz::Pair gb = hz::hz_pair_to_gb(c, c2);
            out.put(gb.first);
            out.put(gb.second);
        } else if (c == hz::tilde && c2 == hz::close_brace) {
            mode = Mode::ascii;
        } else if (hz::is_unused_first(c) && hz::is_valid_second(c2)) {
            errors.report_bad_gb_code(c, c2);
            out.put(hz::white_square.first);
            out.put(hz::white_square.second);
        } else if (c == hz::tilde) {
            errors.report_bad_gb_code(c, c2);
            out.put(hz::tilde);
            out.put(c2);
            mode = Mode::ascii;
        } else if (c == hz::space) {
            errors.report_bad_gb_code(c, c2);
            out.put(c2);
        } else if (c2 == hz::space) {
            errors.report_bad_gb_code(c, c2);
            out.put(hz::ideographic_space.first);
            out.put(hz::ideographic_space.second);
        } else {
            errors.report_bad_gb_code(c, c2);
            out.put(c);
            out.put(c2);
            mode = Mode::ascii;
        }
    }
}

}  // namespace

void decode_hz(hz::Reader& in, hz::Writer& out, ErrorChannel& errors, const Settings& settings) {
    hz::simd::with_kernel(
        [&](auto kernel) { decode_with<decltype(kernel)>(in, out, errors, settings); });
}

}  // namespace tildeunpack
