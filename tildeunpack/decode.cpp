#include "tildeunpack/decode.hpp"

#include "hzformat/bulk.hpp"
#include "hzformat/hz.hpp"

namespace tildeunpack {

using hz::Mode;

namespace {

// Handles at once a run at the front of the buffered input that the per-byte
// rules pass through uniformly: in ASCII mode bytes other than a tilde (and
// an LF under -n), written masked; in GB mode valid pairs, written with bit 7
// set. It stops at the first byte that needs a decision. Returns false once
// the output has failed: what follows would be lost, so reading stops.
bool bulk_step(hz::Reader& in, hz::Writer& out, const Settings& settings, Mode mode) {
    if (out.failed()) return false;
    if (!in.fill()) return true;
    const unsigned char* p = in.data();
    const std::size_t n = in.available();
    const unsigned mask = settings.eight_bit ? 0xFF : hz::seven_bits;
    std::size_t len;
    if (mode == Mode::ascii) {
        const unsigned char lf = settings.lf_to_cr ? hz::lf : hz::tilde;
        len = hz::bulk::span_until(p, n, {hz::tilde, lf, hz::tilde, false, !settings.eight_bit});
        unsigned char* dst = out.reserve(len);
        for (std::size_t i = 0; i < len; ++i) dst[i] = static_cast<unsigned char>(p[i] & mask);
    } else {
        len = hz::bulk::decode_valid_pairs(p, n, mask, out.reserve(n));
    }
    out.commit(len);
    in.consume(len);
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
