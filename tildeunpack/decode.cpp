#include "tildeunpack/decode.hpp"

#include <array>
#include <bit>

#include "hzformat/gb2312.hpp"
#include "hzformat/hz.hpp"
#include "hzformat/utf8.hpp"
#include "simd/driver.hpp"
#include "simd/kernels.hpp"
#include "tildeunpack/decode_block.hpp"
#include "utf8/cells.hpp"

namespace tildeunpack {

using hz::Mode;

namespace {

namespace simd = hz::simd;
namespace utf8 = hz::utf8;

// The replacement character in UTF-8, for what has no character there.
constexpr auto replacement_utf8 = [] {
    std::array<unsigned char, 3> bytes{};
    utf8::encode(hz::gb2312::replacement_character, bytes.data());
    return bytes;
}();

// Fewer stops of the runs than this in a block (tildes, and LFs under -n)
// leave it to the runs, which then take fewer instructions than the masks
// (measured on mixed text: 5 takes more instructions, 7 as many as 6 and
// more mispredicts).
constexpr int dense_escapes = 6;

// The rules of the plain paths, which the per-byte routine and the bulk
// step's events share; `out` is the writer or a bulk step's output.

// The ASCII escape "~" c2: writes what a plain escape stands for and enters
// GB mode at "~{"; returns false, having written nothing, for a bad escape.
template <class Out>
HZ_ALWAYS_INLINE bool take_escape(Out& out, int c2, Mode& mode, bool keep_breaks) {
    if (!hz::is_plain_escape(c2)) return false;
    if (c2 == hz::open_brace) mode = Mode::gb;
    if (hz::escape_writes_second(c2, keep_breaks)) out.put(c2);
    return true;
}

// The UTF-8 of a cell, or nothing for one without a character.
HZ_ALWAYS_INLINE void put_cell(hz::Writer& out, const utf8::Cell& cell) {
    out.write(cell.bytes, cell.length);
}
HZ_ALWAYS_INLINE void put_cell(simd::Output& out, const utf8::Cell& cell) {
    out.put_prefix<sizeof cell>(&cell, cell.length);
}

// The unit c c2 of GB mode: writes a valid pair as its character (in UTF-8
// from `cells`), and leaves GB mode at "~}"; returns false, having written
// nothing, for any other unit, and for a pair of a cell without a character
// in UTF-8.
template <bool utf8_out, class Out>
HZ_ALWAYS_INLINE bool take_gb_unit(Out& out, int c, int c2, Mode& mode, const utf8::Cell* cells) {
    if (hz::is_valid_first(c) && hz::is_valid_second(c2)) {
        if constexpr (utf8_out) {
            const utf8::Cell& cell = cells[utf8::cell_index(c, c2)];
            put_cell(out, cell);
            return cell.length != 0;
        } else {
            const hz::Pair gb = hz::hz_pair_to_gb(c, c2);
            out.put(gb.first);
            out.put(gb.second);
        }
        return true;
    }
    if (c != hz::tilde || c2 != hz::close_brace) return false;
    mode = Mode::ascii;
    return true;
}

// The bulk step's policy: it handles what the buffer holds while the rules
// below take only their plain paths: ASCII bytes written masked, LFs (as CR
// under -n), the escapes "~~", "~{" and "~\n", valid pairs written with bit 7
// set (or in UTF-8), and "~}". It stops at the first byte that needs more (a
// bad escape, a bad pair, a cell without a character in UTF-8, a byte that is
// no pair start, a byte of 0x80 or above in ASCII mode for UTF-8, an escape
// or pair cut by the end of the buffer), leaving the mode as the rules below
// would.
template <class Kernel, bool utf8_out>
class DecodeSteps {
  public:
    // A pair gives at most three bytes of UTF-8.
    static constexpr std::size_t max_output_per_byte = utf8_out ? 2 : 1;

    // The block path where the kernel takes it, but for UTF-8; `most` is
    // linepack's alone.
    static_assert(Kernel::uses.decode != simd::Blocks::most);
    using Block = std::conditional_t<!utf8_out && Kernel::uses.decode != simd::Blocks::never,
                                     typename Kernel::Block, void>;
    static constexpr std::size_t block_bound = decode_block_bound;
    static constexpr std::size_t read_past = decode_read_past;

    explicit DecodeSteps(const Settings& settings)
        : settings_(settings),
          keep_(settings.eight_bit ? 0xFF : hz::seven_bits),
          dropped_(~keep_ & 0xFF),
          keep_breaks_(settings.keep_breaks),
          // An LF stops a run only under -n.
          stops_(simd::ByteSet::of(hz::tilde)
                     .with(hz::lf, settings.lf_to_cr)
                     .masked(keep_)
                     .with_high_bit(utf8_out && settings.eight_bit)),
          cells_(utf8_out ? utf8::gb_cells() : nullptr) {}

    HZ_ALWAYS_INLINE simd::BlockStep block(const unsigned char* w, unsigned char* o,
                                           State& s) requires(!std::is_void_v<Block>) {
        if constexpr (Kernel::uses.decode == simd::Blocks::dense) {
            // Each stop costs the runs an event, and the masks cost the same
            // for any number of them.
            const std::uint64_t stops = Kernel::find(w, stops_);
            if (std::popcount(stops) < dense_escapes) {
                refused_ = w;
                refused_stops_ = stops;
                return {};
            }
        }
        return decode_block<Block>(w, o, s, settings_);
    }
    // The second byte of an escape or a pair across the last block's end,
    // which that block wrote.
    HZ_ALWAYS_INLINE simd::Settled settle(const unsigned char*, unsigned char*,
                                          State& s) requires(!std::is_void_v<Block>) {
        const std::size_t took = s.skip;
        s.skip = false;
        return {took, 0};
    }

    HZ_ALWAYS_INLINE bool whole_window(const unsigned char* w, simd::Output& out, State& s) {
        if (s.mode == Mode::ascii) {
            if (Kernel::find(w, stops_) != 0) return false;
            out.copy_window<Kernel>(w, {.keep = keep_});
            count_window(w, s);
        } else {
            if ((~valid_pairs(w) & simd::even_bits) != 0) return false;
            if constexpr (utf8_out) {
                simd::Output text = out;
                if (put_cells(w, simd::window, text) != simd::window) return false;
                out = text;
            } else {
                out.copy_window<Kernel>(w, {.keep = keep_, .flip = hz::high_bit});
            }
            count_window(w, s);
        }
        return true;
    }

    // Counts the bytes with bit 7 set of the whole window at once: a step
    // that stops partway takes back those from where it stopped (stop()).
    HZ_ALWAYS_INLINE bool scan(const unsigned char* w, std::size_t left, State& s) {
        // The stops of the block refused just before for having few, found
        // already; the reader's buffer may hold other bytes there later.
        const std::uint64_t stops = w == refused_ ? refused_stops_ : Kernel::find(w, stops_);
        refused_ = nullptr;
        const std::uint64_t valid = simd::first_bits(left);
        ascii_stops_ = stops | ~valid;
        if (dropped_ != 0) {
            high_ = Kernel::high_bit(w) & valid;
            if (high_ != 0) [[unlikely]]
                s.high_bit_bytes += std::popcount(high_);
        }
        // Valid pairs with their second byte in the window; one across the
        // window's end is taken by event(), or without UTF-8 by the run that
        // reaches it: where runs begin at odd bytes, as in blocks, a test
        // for it would end half the runs.
        const std::uint64_t across = !utf8_out && left > simd::window;
        pairs_ = valid_pairs(w) & (valid >> 1 | across << 63);
        return (s.mode == Mode::ascii ? ascii_stops_ : ~pairs_ & simd::even_bits) == 0;
    }

    HZ_ALWAYS_INLINE simd::RunEnd run(const unsigned char* w, std::size_t j, std::size_t,
                                      simd::Output& out, State& s) {
        if (s.mode == Mode::ascii) {
            std::size_t k = simd::first_set(ascii_stops_ & simd::from_bit(j));
            out.copy<Kernel>(w + j, k - j, {.keep = keep_});
            return {k};
        }
        std::size_t k = simd::first_set(~pairs_ & simd::pair_bits(j));
        if constexpr (utf8_out) {
            return {j + put_cells(w + j, k - j, out)};
        } else {
            // Through the pair across the window's end, which scan() did not
            // count, where the run begins at an odd byte and reaches it.
            const std::size_t across = k >> 6 & j;
            k += across;
            if ((w[simd::window] & dropped_) != 0) [[unlikely]]
                s.high_bit_bytes += static_cast<long long>(across);
            out.copy<Kernel>(w + j, k - j, {.keep = keep_, .flip = hz::high_bit});
        }
        return {k};
    }

    HZ_ALWAYS_INLINE std::size_t event(const unsigned char* w, simd::RunEnd end, std::size_t left,
                                       simd::Output& out, State& s) {
        const std::size_t j = end.at;
        if (s.mode == Mode::ascii) {
            if ((w[j] & keep_) == hz::lf) {  // a stop only under -n
                out.put(hz::cr);
                return j + 1;
            }
            if ((w[j] & keep_) != hz::tilde || j + 1 >= left) return stop(j, s);
            if (!take_escape(out, w[j + 1] & keep_, s.mode, keep_breaks_)) return stop(j, s);
            return past(j, w, s);
        }
        // "~}", or a pair across the window's end.
        if (j + 1 >= left ||
            !take_gb_unit<utf8_out>(out, w[j] & keep_, w[j + 1] & keep_, s.mode, cells_))
            return stop(j, s);
        return past(j, w, s);
    }

  private:
    // Without -8, the bytes with bit 7 set of a window taken whole. HZ has
    // none: the count costs a test, and a popcount only where there are.
    HZ_ALWAYS_INLINE void count_window(const unsigned char* w, State& s) const {
        if (dropped_ == 0) return;
        if (const std::uint64_t high = Kernel::high_bit(w); high != 0) [[unlikely]]
            s.high_bit_bytes += std::popcount(high);
    }
    // Ends the step at byte j of the window, which scan() counted from j on.
    HZ_ALWAYS_INLINE std::size_t stop(std::size_t j, State& s) const {
        if (high_ != 0) [[unlikely]]
            s.high_bit_bytes -= std::popcount(high_ & simd::from_bit(j));
        return simd::stop;
    }
    // Past the two bytes of an escape or a pair at j; a second byte past the
    // window's end is one scan() did not count.
    HZ_ALWAYS_INLINE std::size_t past(std::size_t j, const unsigned char* w, State& s) const {
        if (j + 1 == simd::window) s.high_bit_bytes += (w[j + 1] & dropped_) >> 7;
        return j + 2;
    }
    // Valid pairs by their first byte, the last with the byte after the
    // window, which the reader keeps readable whether buffered or not.
    HZ_ALWAYS_INLINE std::uint64_t valid_pairs(const unsigned char* w) const {
        return Kernel::in_range(w, {hz::first_byte_min, hz::first_byte_max, keep_}) &
               Kernel::in_range(w + 1, {hz::second_byte_min, hz::second_byte_max, keep_});
    }
    // Writes the UTF-8 of the n / 2 valid pairs at p, up to the first cell
    // without a character, and returns how many bytes of p it took: eight
    // pairs at a time where the kernel has lanes and they are all of three
    // bytes, the others one by one.
    HZ_ALWAYS_INLINE std::size_t put_cells(const unsigned char* p, std::size_t n,
                                           simd::Output& out) const {
        std::size_t j = 0;
        if constexpr (utf8::has_lanes<Kernel>) {
            for (; n - j >= utf8::lane_input; j += utf8::lane_input) {
                HZ_CHECK_BOUND(out.has_room(utf8::lane_store) &&
                               out.has_room(utf8::lane_output + simd::copy_slack));
                if (utf8::put_lanes<Kernel>(p + j, keep_, cells_, out.at())) [[likely]] {
                    out.advance(utf8::lane_output);
                    continue;
                }
                for (std::size_t i = j; i < j + utf8::lane_input; i += 2)
                    if (!put_cell(p + i, out)) return i;
            }
        }
        for (; j < n; j += 2)
            if (!put_cell(p + j, out)) break;
        return j;
    }
    // Writes the UTF-8 of the valid pair at p, or returns false for a cell
    // without a character.
    HZ_ALWAYS_INLINE bool put_cell(const unsigned char* p, simd::Output& out) const {
        const utf8::Cell& cell = cells_[utf8::cell_index(p[0] & keep_, p[1] & keep_)];
        tildeunpack::put_cell(out, cell);
        return cell.length != 0;
    }

    const Settings settings_;  // a copy, which no store to the output can change
    const int keep_;
    const int dropped_;  // the bit the mask drops: 0x80 without -8, else 0
    const bool keep_breaks_;
    const simd::ByteSet stops_;
    const utf8::Cell* const cells_;
    std::uint64_t ascii_stops_ = 0;
    std::uint64_t pairs_ = 0;
    std::uint64_t high_ = 0;  // bytes of the scanned window with bit 7 set, without -8
    const unsigned char* refused_ = nullptr;  // the last block refused, and its stops
    std::uint64_t refused_stops_ = 0;
};

// The error channel: counts every syntax error and, in verbose mode, writes
// its message. With the channel on the output writer itself, each message
// stands in the decoded text where the error was found. With -u a byte of
// 0x80 or above that a message quotes is shown as U+FFFD, so that the
// channel stays UTF-8.
class ErrorChannel {
  public:
    ErrorChannel(hz::Writer& channel, const Settings& settings)
        : channel_(channel), verbose_(settings.verbose), utf8_(settings.utf8) {}

    void report_unexpected_eof();
    void report_bad_escape(int c2);
    void report_bad_gb_code(int c, int c2);
    void report_bad_first_byte(int c);
    // Under -u -8: a byte of 0x80 or above in ASCII mode, which has no
    // character in UTF-8.
    void report_bad_ascii_byte(int c);

    long long count() const { return count_; }

  private:
    void report_byte(std::string_view opening, int c);
    void quote(int b);

    hz::Writer& channel_;
    const bool verbose_;
    const bool utf8_;
    long long count_ = 0;
};

void ErrorChannel::report_unexpected_eof() {
    ++count_;
    if (verbose_) channel_.write("\nUnexpected EOF\n");
}

void ErrorChannel::report_bad_escape(int c2) {
    ++count_;
    if (!verbose_) return;
    channel_.write("\nInvalid ASCII escape sequence:\"~");
    quote(c2);
    channel_.write("\"\n");
}

void ErrorChannel::report_bad_gb_code(int c, int c2) {
    ++count_;
    if (!verbose_) return;
    channel_.write("\nInvalid GB code:\"");
    quote(c);
    quote(c2);
    channel_.write("\"(0x");
    channel_.put_hex(static_cast<unsigned>((c & 0xFF) << 8 | (c2 & 0xFF)), 4);
    channel_.write(")\n");
}

void ErrorChannel::report_bad_first_byte(int c) {
    report_byte("\nInvalid GB code first byte:'", c);
}

void ErrorChannel::report_bad_ascii_byte(int c) {
    report_byte("\nInvalid ASCII byte:'", c);
}

// `opening`, then "%c'(0x%2x)\n" with c.
void ErrorChannel::report_byte(std::string_view opening, int c) {
    ++count_;
    if (!verbose_) return;
    channel_.write(opening);
    quote(c);
    channel_.write("'(0x");
    channel_.put_hex(static_cast<unsigned>(c), 2);
    channel_.write(")\n");
}

void ErrorChannel::quote(int b) {
    if (utf8_ && (b & 0xFF) >= hz::high_bit)
        channel_.write(replacement_utf8.data(), replacement_utf8.size());
    else
        channel_.put(b);
}

}  // namespace

void write_summary(hz::Writer& channel, long long count) {
    channel.write("\nNumber of syntax errors caught and recovered = ");
    channel.put_decimal(count);
    channel.put('\n');
}

namespace {

// The rules byte by byte, as they are stated; the bulk step only takes over
// runs that these rules would handle the same way. With `utf8_out` the text is
// written in UTF-8: a pair as its character, and a byte of 0x80 or above
// that the rules pass on as U+FFFD, so that the output stays UTF-8.
template <class Kernel, bool utf8_out>
Counts decode_with(hz::Reader& in, hz::Writer& out, hz::Writer& messages,
                   const Settings& settings) {
    ErrorChannel errors(messages, settings);
    State state;
    const int mask = settings.eight_bit ? 0xFF : hz::seven_bits;
    auto read = [&] {
        int b = in.get();
        if (b == hz::end_of_input) return b;
        state.high_bit_bytes += (b & ~mask) >> 7;
        return b & mask;
    };
    const utf8::Cell* cells = utf8_out ? utf8::gb_cells() : nullptr;
    // A byte the rules write unchanged.
    auto put_byte = [&](int b) {
        if (utf8_out && b >= hz::high_bit)
            out.write(replacement_utf8.data(), replacement_utf8.size());
        else
            out.put(b);
    };
    // One of the replacement characters.
    auto put_replacement = [&](hz::Pair gb, char32_t c) {
        if constexpr (utf8_out) {
            unsigned char bytes[4];
            out.write(bytes, utf8::encode(c, bytes));
        } else {
            out.put(gb.first);
            out.put(gb.second);
        }
    };
    Mode& mode = state.mode;
    DecodeSteps<Kernel, utf8_out> steps(settings);

    for (;;) {
        if (settings.path.bulk() && !simd::run_step(in, out, steps, state)) break;
        int c = read();
        if (c == hz::end_of_input) break;
        if (mode == Mode::ascii) {
            if (c == hz::tilde) {
                int c2 = read();
                if (c2 == hz::end_of_input) {
                    errors.report_unexpected_eof();
                    break;
                }
                if (!take_escape(out, c2, mode, settings.keep_breaks)) {
                    errors.report_bad_escape(c2);
                    out.put(hz::tilde);
                    put_byte(c2);
                }
            } else if (c == hz::lf && settings.lf_to_cr) {
                out.put(hz::cr);
            } else {
                // Under -8 a byte of 0x80 or above has no character in UTF-8.
                if (utf8_out && c >= hz::high_bit) errors.report_bad_ascii_byte(c);
                put_byte(c);
            }
            continue;
        }

        if (!hz::is_pair_start(c)) {
            errors.report_bad_first_byte(c);
            mode = Mode::ascii;
            put_byte(c);
            continue;
        }
        int c2 = read();
        if (c2 == hz::end_of_input) {
            errors.report_unexpected_eof();
            break;
        }
        if (take_gb_unit<utf8_out>(out, c, c2, mode, cells)) continue;
        if (hz::is_valid_first(c) && hz::is_valid_second(c2)) {
            // In UTF-8: in the valid range, but no GB 2312 character.
            errors.report_bad_gb_code(c, c2);
            out.write(replacement_utf8.data(), replacement_utf8.size());
        } else if (hz::is_unused_first(c) && hz::is_valid_second(c2)) {
            errors.report_bad_gb_code(c, c2);
            put_replacement(hz::white_square, hz::gb2312::white_square);
        } else if (c == hz::tilde) {
            errors.report_bad_gb_code(c, c2);
            out.put(hz::tilde);
            put_byte(c2);
            mode = Mode::ascii;
        } else if (c == hz::space) {
            errors.report_bad_gb_code(c, c2);
            put_byte(c2);
        } else if (c2 == hz::space) {
            errors.report_bad_gb_code(c, c2);
            put_replacement(hz::ideographic_space, hz::gb2312::ideographic_space);
        } else {
            errors.report_bad_gb_code(c, c2);
            out.put(c);
            put_byte(c2);
            mode = Mode::ascii;
        }
    }
    return {errors.count(), state.high_bit_bytes};
}

}  // namespace

Counts decode_hz(hz::Reader& in, hz::Writer& out, hz::Writer& messages, const Settings& settings) {
    return hz::simd::run_with(settings.path, [&](auto kernel) {
        using Kernel = decltype(kernel);
        return settings.utf8 ? decode_with<Kernel, true>(in, out, messages, settings)
                             : decode_with<Kernel, false>(in, out, messages, settings);
    });
}

}  // namespace tildeunpack
