#include "tildepack/encode.hpp"

#include "hzformat/hz.hpp"

namespace tildepack {

using hz::Mode;

void encode_hz(hz::Reader& in, hz::Writer& out, const Settings& settings) {
    const long long max = settings.max_line_length;
    Mode mode = Mode::ascii;
    long long column = 0;  // bytes on the current output line, escapes included

    for (int c; (c = in.get()) != hz::end_of_input;) {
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
