#include "tildepack/encode.hpp"

#include <algorithm>
#include <cstring>

#include "simd/kernels.hpp"
#include "hzformat/hz.hpp"

namespace tildepack {

using hz::Mode;

namespace {

// Whether a window of plain ASCII whose LFs are `lfs` fits the lines it
// ends and begins, so that no fold is due: every byte and every LF at a
// column of at most max - 2. Moves the column past the window when so.
bool lines_fit(std::uint64_t lfs, long long max, long long& column) {
    long long at = column;
    std::size_t start = 0;
    for (; lfs != 0; lfs &= lfs - 1) {
        std::size_t lf = hz::bulk::first_set(lfs);
        if (at + static_cast<long long>(lf - start) > max - 2) return false;
        at = 0;
        start = lf + 1;
    }
    at += static_cast<long long>(hz::bulk::window - start);
    if (at > max - 1) return false;
    column = at;
    return true;
}

// Handles at once what follows in the buffer by the same rules as the
// per-byte routine below, for every case but one: a character cut by the end
// of the buffer, where it stops. It leaves mode and column as the rules
// would. The column is kept exact only with folding, its one reader, and
// folding is a template argument so that without it the column work goes.
// Returns false once the output has failed: what follows would be lost, so
// reading stops.
template <bool fold>
bool bulk_step(hz::Reader& in, hz::Writer& out, const Settings& settings, Mode& mode,
               long long& column) {
    using namespace hz::bulk;
    // No input byte gives more than 6 output bytes (a tilde after a run, on
    // a full line: "~}~\n~~"; a character after a fold: "~}~\n~{" and the
    // pair).
    Step step;
    if (!open_step(in, out, 6, step)) return false;
    const unsigned char* p = step.in;
    const std::size_t n = step.n;
    unsigned char* dst = step.out;

    const long long max = settings.max_line_length;
    // ASCII bytes that stop a run, besides the tilde: CR under -n, LF with folding.
    const int cr = settings.cr_to_lf ? hz::cr : hz::tilde;
    const int lf = fold ? hz::lf : hz::tilde;
    std::size_t i = 0, o = 0;
    // Inlined at every use, so that each copy has the literal's fixed size.
    auto put = [&](std::string_view literal) __attribute__((always_inline)) {
        std::memcpy(dst + o, literal.data(), literal.size());
        o += literal.size();
    };
    // A fold in ASCII mode without a branch: the marker is written anyway
    // and kept only when due, as folds come at unforeseeable places.
    auto ascii_fold_if = [&](bool due) __attribute__((always_inline)) {
        std::memcpy(dst + o, hz::continuation.data(), 2);
        o += due ? 2 : 0;
        column = due ? 0 : column;
    };
    auto fold_if = [&](bool due) __attribute__((always_inline)) {
        if (due) {
            if (mode == Mode::gb)
                put(hz::gb_close_continuation);
            else
                put(hz::continuation);
            mode = Mode::ascii;
            column = 0;
        }
    };
    // Whole windows are tried only after a window that was one run: in mixed
    // text the test would only cost.
    bool plain = true;
    for (bool more = true; more && i < n;) {
        // Whole windows of plain ASCII or of characters: the bulk of long runs.
        for (; plain && n - i >= window; i += window, o += window) {
            const unsigned char* w = p + i;
            if (mode == Mode::ascii) {
                if (any_of(w, hz::tilde, cr, hz::tilde, 0xFF, true) != 0) break;
                if (fold && !lines_fit(equal(w, hz::lf, 0xFF), max, column)) break;
                copy(dst + o, w, window, 0xFF, 0);
            } else {
                // The last character starts at byte 62, at most at max - 5.
                if (fold && column + static_cast<long long>(window) - 2 > max - 5) break;
                if ((~high_bit(w) & even_bits) != 0) break;
                copy(dst + o, w, window, 0xFF, hz::high_bit);
                column += static_cast<long long>(window);
            }
        }
        if (i == n) break;
        const unsigned char* w = p + i;
        const std::size_t left = n - i;
        const std::uint64_t valid = first_bits(left);
        const std::uint64_t high = high_bit(w) & valid;
        const std::uint64_t ascii_stops = any_of(w, hz::tilde, cr, lf, 0xFF, true) | ~valid;
        // Characters with their second byte in the window; one across the
        // window's end is taken on its own below.
        const std::uint64_t pairs = high & (valid >> 1);

        plain = (mode == Mode::ascii ? ascii_stops : ~pairs & even_bits) == 0;
        std::size_t j = 0;
        while (j < window && j < left) {
            if (mode == Mode::ascii) {
                std::size_t k = first_set(ascii_stops & from_bit(j));
                std::size_t run = k - j;
                // Bytes are written while the column is at most max - 2.
                bool full = fold && run > 0 && column + static_cast<long long>(run) > max - 1;
                if (full) run = static_cast<std::size_t>(std::max(0LL, max - 1 - column));
                copy(dst + o, w + j, run, 0xFF, 0);
                o += run;
                column += static_cast<long long>(run);
                j += run;
                if (full) {
                    // The byte that found the line full goes on the next one.
                    fold_if(true);
                    dst[o++] = w[j++];
                    column = 1;
                    continue;
                }
                if (j == window || j >= left) continue;
                int c = w[j];
                if (c == hz::lf || c == hz::cr) {  // a stop only with folding or -n
                    ascii_fold_if(fold && column > max - 2);
                    dst[o++] = hz::lf;
                    column = 0;
                    ++j;
                } else if (c == hz::tilde) {
                    ascii_fold_if(fold && column > max - 3);
                    put(hz::doubled_tilde);
                    column += 2;
                    ++j;
                } else {
                    if (j + 1 >= left) {
                        more = false;  // the character is cut by the buffer's end
                        break;
                    }
                    ascii_fold_if(fold && column > max - 7);
                    put(hz::gb_open);
                    dst[o++] = static_cast<unsigned char>(w[j] ^ hz::high_bit);
                    dst[o++] = static_cast<unsigned char>(w[j + 1] ^ hz::high_bit);
                    column += 4;
                    j += 2;
                    mode = Mode::gb;
                }
            } else {
                std::size_t k = first_set(~pairs & pair_bits(j));
                std::size_t run = k - j;
                // Characters are written while the column is at most max - 5.
                bool full = fold && run > 0 && column + static_cast<long long>(run) - 2 > max - 5;
                if (full)
                    run = column <= max - 5
                              ? static_cast<std::size_t>((max - 5 - column) / 2 + 1) * 2
                              : 0;
                copy(dst + o, w + j, run, 0xFF, hz::high_bit);
                o += run;
                column += static_cast<long long>(run);
                j += run;
                if (j >= window || j >= left) continue;
                if (full || hz::has_high_bit(w[j])) {
                    // A fold, or a character across the window's end or cut by
                    // the buffer's end.
                    if (j + 1 >= left) {
                        more = false;
                        break;
                    }
                    if (fold && column > max - 5) {
                        fold_if(true);
                        put(hz::gb_open);
                        column += 2;
                        mode = Mode::gb;
                    }
                    dst[o++] = static_cast<unsigned char>(w[j] ^ hz::high_bit);
                    dst[o++] = static_cast<unsigned char>(w[j + 1] ^ hz::high_bit);
                    column += 2;
                    j += 2;
                    continue;
                }
                put(hz::gb_close);
                column += 2;
                mode = Mode::ascii;
            }
        }
        i += std::min(j, left);
    }
    close_step(in, out, i, o);
    return true;
}

}  // namespace

// The rules byte by byte, as they are stated; the bulk step only takes over
// runs that these rules would handle the same way.
void encode_hz(hz::Reader& in, hz::Writer& out, const Settings& settings) {
    const long long max = settings.max_line_length;
    Mode mode = Mode::ascii;
    long long column = 0;  // bytes on the current output line, escapes included

    for (;;) {
        if (settings.bulk && !(settings.fold ? bulk_step<true>(in, out, settings, mode, column)
                                             : bulk_step<false>(in, out, settings, mode, column)))
            break;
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
