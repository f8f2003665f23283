#include "linepack/convert.hpp"

#include <cstring>

#include "simd/kernels.hpp"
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

// Handles at once what follows in the buffer by the same rules as the
// per-byte routine below, for every case but one: a marker or pair cut by
// the end of the buffer, where it stops, leaving mode and at-line-start flag
// as the rules would. Returns false once the output has failed: what follows would
// be lost, so reading stops.
bool bulk_step(hz::Reader& in, hz::Writer& out, Mode& mode, bool& at_line_start) {
    using namespace hz::bulk;
    // No input byte gives more than 4 output bytes (an LF that ends a zW line).
    Step step;
    if (!open_step(in, out, 4, step)) return false;
    const unsigned char* p = step.in;
    const std::size_t n = step.n;
    unsigned char* dst = step.out;

    // The in-line marks, which stop a run of plain pairs when first.
    auto marks = [](const unsigned char* w) {
        return any_of(w, line_end_mark, hz::space, hz::space, 0xFF, false);
    };
    std::size_t i = 0, o = 0;
    // Inlined at every use, so that each copy has the literal's fixed size.
    auto put = [&](std::string_view literal) __attribute__((always_inline)) {
        std::memcpy(dst + o, literal.data(), literal.size());
        o += literal.size();
    };
    // Whole windows are tried only after a window that was one run: in mixed
    // text the test would only cost.
    bool plain = true;
    for (bool more = true; more && i < n;) {
        // Whole windows of ASCII text or of plain pairs: the bulk of long runs.
        for (; plain && n - i >= window; i += window, o += window) {
            const unsigned char* w = p + i;
            std::uint64_t lfs = equal(w, hz::lf, 0xFF);
            if (mode == Mode::ascii) {
                // No tilde, and no "z" to begin a line.
                std::uint64_t line_starts = lfs << 1 | (at_line_start ? 1 : 0);
                if ((equal(w, hz::tilde, 0xFF) | (line_starts & equal(w, marker_first, 0xFF))) != 0)
                    break;
                at_line_start = (lfs >> (window - 1)) != 0;
            } else {
                if (((lfs | lfs >> 1 | marks(w)) & even_bits) != 0) break;
            }
            copy(dst + o, w, window, 0xFF, 0);
        }
        if (i == n) break;
        const unsigned char* w = p + i;
        const std::size_t left = n - i;
        const std::uint64_t valid = first_bits(left);
        const std::uint64_t lfs = equal(w, hz::lf, 0xFF);
        const std::uint64_t ascii_stops = lfs | equal(w, hz::tilde, 0xFF) | ~valid;
        // Pairs copied unchanged: no LF in either byte, no mark first, the
        // second byte in the window.
        const std::uint64_t plain_pairs = ~(lfs | (lfs >> 1) | marks(w)) & (valid >> 1);

        plain = (mode == Mode::ascii ? ascii_stops : ~plain_pairs & even_bits) == 0;
        std::size_t j = 0;
        while (j < window && j < left) {
            if (mode == Mode::ascii) {
                if (at_line_start && w[j] == marker_first) {
                    if (j + 1 >= left) {
                        more = false;
                        break;
                    }
                    int c2 = w[j + 1];
                    j += 2;
                    if (c2 == marker_second) {
                        put(hz::gb_open);
                        mode = Mode::gb;
                        at_line_start = false;
                        continue;
                    }
                    dst[o++] = marker_first;
                    if (c2 == hz::lf) {
                        dst[o++] = hz::lf;
                    } else {
                        c2 == hz::tilde ? put(hz::doubled_tilde)
                                        : void(dst[o++] = static_cast<unsigned char>(c2));
                        at_line_start = false;
                    }
                    continue;
                }
                std::size_t k = first_set(ascii_stops & from_bit(j));
                if (k > j) at_line_start = false;
                copy(dst + o, w + j, k - j, 0xFF, 0);
                o += k - j;
                j = k;
                if (j == window || j >= left) break;
                if (w[j] == hz::lf) {
                    dst[o++] = hz::lf;
                    at_line_start = true;
                } else {
                    put(hz::doubled_tilde);
                    at_line_start = false;
                }
                ++j;
                continue;
            }
            std::size_t k = first_set(~plain_pairs & pair_bits(j));
            copy(dst + o, w + j, k - j, 0xFF, 0);
            o += k - j;
            j = k;
            if (j >= window || j + 1 >= left) break;
            int c = w[j], c2 = w[j + 1];
            if (c == hz::lf) {
                put(hz::gb_close_continuation);
                j += 1;  // c2 begins the next line
                mode = Mode::ascii;
                at_line_start = true;
                continue;
            }
            if (c2 == hz::lf) {
                put(hz::gb_close_line);
                mode = Mode::ascii;
                at_line_start = true;
            } else if (c == line_end_mark && c2 == hz::space) {
                put(gb_space);
            } else if (c == hz::space) {
                put(hz::gb_close);
                c2 == hz::tilde ? put(hz::doubled_tilde)
                                : void(dst[o++] = static_cast<unsigned char>(c2));
                put(hz::gb_open);
            } else {
                dst[o++] = static_cast<unsigned char>(c);
                dst[o++] = static_cast<unsigned char>(c2);
            }
            j += 2;
        }
        i += std::min(j, left);
        // Stopped inside the window: the byte there is the per-byte rules'.
        if (j < window && j < left) more = false;
    }
    close_step(in, out, i, o);
    return true;
}

}  // namespace

// The rules byte by byte, as they are stated; the bulk step only takes over
// runs that these rules would handle the same way.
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
