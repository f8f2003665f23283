#include "tildeunpack/decode.hpp"

#include "simd/kernels.hpp"
#include "hzformat/hz.hpp"

namespace tildeunpack {

using hz::Mode;

namespace {

// Handles at once what follows in the buffer while the rules below take only
// their plain paths: ASCII bytes written masked, LFs (as CR under -n), the
// escapes "~~", "~{" and "~\n", valid pairs written with bit 7 set, and "~}".
// It stops at the first byte that needs more (a bad escape, a bad pair, a
// byte that is no pair start, an escape or pair cut by the end of the
// buffer), leaving the mode as the rules below would. Returns false once the
// output has failed: what follows would be lost, so reading stops.
bool bulk_step(hz::Reader& in, hz::Writer& out, const Settings& settings, Mode& mode) {
    using namespace hz::bulk;
    Step step;  // no byte read gives more than one byte written
    if (!open_step(in, out, 1, step)) return false;
    const unsigned char* p = step.in;
    const std::size_t n = step.n;
    unsigned char* dst = step.out;

    const int keep = settings.eight_bit ? 0xFF : hz::seven_bits;
    const int lf = settings.lf_to_cr ? hz::lf : hz::tilde;  // an LF stops a run only under -n
    // Valid pairs starting at the even bits whose second byte is in the window.
    auto valid_pairs = [keep](const unsigned char* w) {
        return in_range(w, hz::first_byte_min, hz::first_byte_max, keep) &
               (in_range(w, hz::second_byte_min, hz::second_byte_max, keep) >> 1);
    };
    std::size_t i = 0, o = 0;
    // Whole windows are tried only after a window that was one run: in mixed
    // text the test would only cost.
    bool plain = true;
    for (bool more = true; more && i < n;) {
        // Whole windows of plain ASCII or of valid pairs: the bulk of long runs.
        for (; plain && n - i >= window; i += window, o += window) {
            const unsigned char* w = p + i;
            if (mode == Mode::ascii) {
                if (any_of(w, hz::tilde, lf, hz::tilde, keep, false) != 0) break;
                copy(dst + o, w, window, keep, 0);
            } else {
                if ((~valid_pairs(w) & even_bits) != 0) break;
                copy(dst + o, w, window, keep, hz::high_bit);
            }
        }
        if (i == n) break;
        const unsigned char* w = p + i;
        const std::size_t left = n - i;
        const std::uint64_t valid = first_bits(left);
        const std::uint64_t ascii_stops = any_of(w, hz::tilde, lf, hz::tilde, keep, false) | ~valid;
        // Valid pairs with their second byte in the window; one across the
        // window's end is taken byte by byte below.
        const std::uint64_t pairs = valid_pairs(w) & (valid >> 1);

        plain = (mode == Mode::ascii ? ascii_stops : ~pairs & even_bits) == 0;
        std::size_t j = 0;
        while (j < window && j < left) {
            if (mode == Mode::ascii) {
                std::size_t k = first_set(ascii_stops & from_bit(j));
                copy(dst + o, w + j, k - j, keep, 0);
                o += k - j;
                j = k;
                if (j == window || j >= left) break;
                if ((w[j] & keep) == hz::lf) {  // a stop only under -n
                    dst[o++] = hz::cr;
                    ++j;
                    continue;
                }
                if (j + 1 >= left) break;
                int c2 = w[j + 1] & keep;
                if (c2 == hz::open_brace) {
                    mode = Mode::gb;
                } else if (c2 == hz::tilde) {
                    dst[o++] = hz::tilde;
                } else if (c2 == hz::lf) {
                    if (settings.keep_breaks) dst[o++] = hz::lf;
                } else {
                    break;
                }
                j += 2;
            } else {
                std::size_t k = first_set(~pairs & pair_bits(j));
                copy(dst + o, w + j, k - j, keep, hz::high_bit);
                o += k - j;
                j = k;
                if (j >= window || j + 1 >= left) break;
                int c = w[j] & keep, c2 = w[j + 1] & keep;
                if (hz::is_valid_first(c) && hz::is_valid_second(c2)) {
                    dst[o++] = static_cast<unsigned char>(c | hz::high_bit);
                    dst[o++] = static_cast<unsigned char>(c2 | hz::high_bit);
                } else if (c == hz::tilde && c2 == hz::close_brace) {
                    mode = Mode::ascii;
                } else {
                    break;
                }
                j += 2;
            }
        }
        i += std::min(j, left);
        // Stopped inside the window: the byte there is the per-byte rules'.
        if (j < window && j < left) more = false;
    }
    close_step(in, out, i, o);
    return true;
}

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

// The rules byte by byte, as they are stated; the bulk step only takes over
// runs that these rules would handle the same way.
long long decode_hz(hz::Reader& in, hz::Writer& out, ErrorChannel& errors,
                    const Settings& settings) {
    const int mask = settings.eight_bit ? 0xFF : hz::seven_bits;
    auto read = [&] {
        int b = in.get();
        return b == hz::end_of_input ? b : b & mask;
    };
    Mode mode = Mode::ascii;

    for (;;) {
        if (settings.bulk && !bulk_step(in, out, settings, mode)) break;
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
    return errors.count();
}

}  // namespace tildeunpack
