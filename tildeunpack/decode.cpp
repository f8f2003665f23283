#include "tildeunpack/decode.hpp"

#include <array>
#include <bit>
#include <type_traits>

#include "hzformat/gb2312.hpp"
#include "hzformat/hz.hpp"
#include "hzformat/utf8.hpp"
#include "simd/kernels.hpp"
#include "tildeunpack/decode_step.hpp"
#include "utf8/cells.hpp"

namespace tildeunpack {

namespace {

// The replacement character in UTF-8, for what has no character there.
constexpr auto replacement_utf8 = [] {
    std::array<unsigned char, 3> bytes{};
    utf8::encode(hz::gb2312::replacement_character, bytes.data());
    return bytes;
}();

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

// The driver: one step of the core over what the reader has buffered, into
// the writer's buffer. Returns false once the output has failed: what
// follows would be lost, so the conversion stops reading.
template <class Core>
bool step_over(hz::Reader& in, hz::Writer& out, Core& core, StepState& state) {
    if (out.failed()) return false;
    if (!in.fill()) return true;
    std::size_t room = Core::max_output_per_byte * in.available() + simd::copy_slack;
    unsigned char* const dst = out.reserve_up_to(room);
    const Stepped stepped = core.step(state, in.data(), in.data() + in.available(), hz::read_slack,
                                      dst, dst + room, false);
    out.commit(stepped.produced);
    in.consume(stepped.consumed);
    return true;
}

// The rules byte by byte, as they are stated; the bulk step only takes over
// runs that these rules would handle the same way. With `utf8_out` the text is
// written in UTF-8: a pair as its character, and a byte of 0x80 or above
// that the rules pass on as U+FFFD, so that the output stays UTF-8.
template <class Kernel, bool utf8_out, class Options>
Counts decode_with(hz::Reader& in, hz::Writer& out, hz::Writer& messages,
                   const Settings& settings) {
    ErrorChannel errors(messages, settings);
    StepState step_state;
    State& state = step_state.decoding;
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
    DecodeCore<Kernel, utf8_out, false, Options> core(settings, cells);

    for (;;) {
        if (settings.path.bulk() && !step_over(in, out, core, step_state)) break;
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
        // The common options fixed when compiling, where the kernel has
        // blocks to fold their tests in; elsewhere a second copy only
        // costs code (and measured more instructions in the runs of -u on
        // avx2).
        const bool plain = block::PlainSettings::holds(settings);
        if (settings.utf8) {
            if constexpr (!std::is_void_v<Utf8Block<Kernel>>)
                if (plain)
                    return decode_with<Kernel, true, block::PlainSettings>(in, out, messages,
                                                                           settings);
            return decode_with<Kernel, true, Settings>(in, out, messages, settings);
        }
        if constexpr (Kernel::uses.decode != simd::Blocks::never) {
            if (plain)
                return decode_with<Kernel, false, block::PlainSettings>(in, out, messages,
                                                                        settings);
            // -8 fixed too only on AVX-512: on AVX2 that copy left the
            // compiler's code of -u 1.4% more instructions.
            if constexpr (Kernel::uses.avx512_steps)
                if (block::EightBitSettings::holds(settings))
                    return decode_with<Kernel, false, block::EightBitSettings>(in, out, messages,
                                                                               settings);
        }
        return decode_with<Kernel, false, Settings>(in, out, messages, settings);
    });
}

}  // namespace tildeunpack
