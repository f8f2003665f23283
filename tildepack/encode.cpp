#include "tildepack/encode.hpp"

#include <algorithm>

#include "hzformat/bulk.hpp"
#include "hzformat/hz.hpp"

namespace tildepack {

using hz::Mode;

namespace {

// Handles at once a run at the front of the buffered input that the per-byte
// rules pass through uniformly: in ASCII mode bytes written unchanged, in GB
// mode whole characters with bit 7 inverted. It stops where the rules make a
// decision: a tilde, a CR under -n, a change of mode, a fold, a character cut
// by the end of the buffer. The column is kept exact only with folding, the
// one reader of it. Returns false once the output has failed: what follows
// would be lost, so reading stops.
bool bulk_step(hz::Reader& in, hz::Writer& out, const Settings& settings, Mode mode,
               long long& column) {
    if (out.failed()) return false;
    if (!in.fill()) return true;
    const unsigned char* p = in.data();
    std::size_t n = in.available();
    const long long max = settings.max_line_length;
    std::size_t len;
    if (mode == Mode::ascii) {
        const unsigned char cr = settings.cr_to_lf ? hz::cr : hz::tilde;
        const unsigned char lf = settings.fold ? hz::lf : hz::tilde;
        len = hz::bulk::span_until(p, n, {hz::tilde, cr, lf, true, false});
        if (settings.fold) {
            // Bytes written while the column is at most max - 2.
            long long room = column <= max - 2 ? max - 1 - column : 0;
            len = std::min(len, static_cast<std::size_t>(room));
        }
        out.write(p, len);
    } else {
        if (settings.fold) {
            // Characters written while the column is at most max - 5.
            if (column > max - 5) return true;
            n = std::min(n, static_cast<std::size_t>((max - 5 - column) / 2 + 1) * 2);
        }
        len = hz::bulk::encode_gb_pairs(p, n, out.reserve(n));
        out.commit(len);
    }
    column += static_cast<long long>(len);
    in.consume(len);
    return true;
}

}  // namespace

void encode_hz(hz::Reader& in, hz::Writer& out, const Settings& settings) {
    const long long max = settings.max_line_length;
    Mode mode = Mode::ascii;
    long long column = 0;  // bytes on the current output line, escapes included

    for (;;) {
        if (settings.bulk && !bulk_step(in, out, settings, mode, column)) break;
        int c = in.get();
        if (c == hz::end_of_input) break;
        if (hz::has_high_bit(c)) {
            if (settings.fold) {
                if (mode == Mode::gb && column > max - 5) {
                    out.write(hz::gb_close_continuation);
                    mode = Mode::ascii;
                    column = 0;
                } else if (mode == Mode::ascii && column > max - 7) {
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
            hz::Pair pair = hz::gb_pair_to_hz(c, c2);
            out.put(pair.first);
            out.put(pair.second);
            column += 2;
        } else {
            if (mode == Mode::gb) {
                out.write(hz::gb_close);
                column += 2;
            }
            if (settings.fold && (column > max - 2 || (c == hz::tilde && column > max - 3))) {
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
}

}  // namespace tildepack
