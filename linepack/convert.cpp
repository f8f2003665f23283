#include "linepack/convert.hpp"

#include "hzformat/bulk.hpp"
#include "hzformat/hz.hpp"

namespace linepack {

using hz::Mode;

namespace {

constexpr int marker_first = 'z';
constexpr int marker_second = 'W';
constexpr int line_end_mark = '#';
constexpr std::string_view gb_space = "~} ~{";

void put_ascii_text(hz::Writer& out, int c) {
    out.put(c);
    if (c == hz::tilde) out.put(hz::tilde);
}

// Handles at once a run at the front of the buffered input that the per-byte
// rules copy unchanged: inside a line of ASCII text the bytes other than LF
// and tilde, inside a zW line the pairs with no mark and no LF. The first
// byte of a line is always left to the per-byte rules. Returns false once the
// output has failed: what follows would be lost, so reading stops.
bool bulk_step(hz::Reader& in, hz::Writer& out, Mode mode, bool at_line_start) {
    if (out.failed()) return false;
    if (at_line_start || !in.fill()) return true;
    const unsigned char* p = in.data();
    std::size_t len = mode == Mode::ascii
                          ? hz::bulk::span_until(p, in.available(),
                                                 {hz::lf, hz::tilde, hz::tilde, false, false})
                          : hz::bulk::plain_zw_pairs(p, in.available());
    out.write(p, len);
    in.consume(len);
    return true;
}

}  // namespace

void convert_zw(hz::Reader& in, hz::Writer& out, const Settings& settings) {
    Mode mode = Mode::ascii;
    bool at_line_start = true;

    for (;;) {
        if (settings.bulk && !bulk_step(in, out, mode, at_line_start)) break;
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

}  // namespace linepack
