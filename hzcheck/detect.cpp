#include "hzcheck/detect.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "hzcheck/model.hpp"
#include "hzformat/gb2312.hpp"
#include "hzformat/hz.hpp"

namespace hzcheck {

namespace {

using hz::Mode;

// In quarters of a nat, as the model's scores; chosen by measurement
// (bench/hzcheck_measure.py) on ASCII files that hold "~{" or "~}" and on HZ
// of Chinese text the model was not built from.
// A syntax error: rare in HZ, the common case of ASCII read as pairs (a
// space, a line end, a misplaced "~}").
constexpr int error_score = -32;
// What a run's best reading must score to read as Chinese text, 7 nats: two
// common characters do.
constexpr int run_threshold = 28;
// What each run costs the input's total, so that many runs of ASCII outweigh
// a chance Chinese-looking one.
constexpr int run_cost = 8;
// What each syntax error costs it: little, since a lost "~}" leaves a line
// of ASCII read as pairs, an error at each space.
constexpr int error_cost = -2;

// The model's scores with rows for every byte a valid second byte can be,
// those of no valid first byte scoring as an error: the pair one byte on
// inside a run of valid pairs, without a test.
constexpr int byte_rows = hz::second_byte_max - hz::first_byte_min + 1;
const auto shifted_score = [] {
    std::array<std::int8_t, byte_rows * hz::gb2312::cells> table;
    table.fill(static_cast<std::int8_t>(error_score));
    std::copy(std::begin(model::pair_score), std::end(model::pair_score), table.begin());
    return table;
}();

constexpr std::uint64_t high_bits = 0x8080808080808080;

std::uint64_t load(const unsigned char* p) {
    std::uint64_t x;
    std::memcpy(&x, p, sizeof x);
    return x;
}

// The bytes at p, of n, before the first with bit 7 set.
std::size_t seven_bit(const unsigned char* p, std::size_t n) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8)
        if (load(p + i) & high_bits) break;
    while (i < n && !hz::has_high_bit(p[i]))
        ++i;
    return i;
}

// Well-formed UTF-8, byte by byte: shortest forms, no surrogates, nothing
// above U+10FFFF.
class Utf8Check {
  public:
    bool valid() const { return valid_; }
    bool at_boundary() const { return need_ == 0; }
    void take(int b) {
        if (!valid_) return;
        if (need_ > 0) {
            if (b < lo_ || b > hi_) {
                valid_ = false;
                return;
            }
            --need_;
            lo_ = 0x80;
            hi_ = 0xBF;
            return;
        }
        if (b < 0x80) return;
        if (b >= 0xC2 && b <= 0xDF) {
            need_ = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            need_ = 2;
            if (b == 0xE0) lo_ = 0xA0;
            if (b == 0xED) hi_ = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            need_ = 3;
            if (b == 0xF0) lo_ = 0x90;
            if (b == 0xF4) hi_ = 0x8F;
        } else {
            valid_ = false;
        }
    }
    void end() {
        if (need_ > 0) valid_ = false;
    }

  private:
    bool valid_ = true;
    int need_ = 0;               // continuation bytes still to come
    int lo_ = 0x80, hi_ = 0xBF;  // the range of the next one
};

// 8-bit GB 2312 with every pair a character.
class GbCheck {
  public:
    bool valid() const { return valid_; }
    bool at_boundary() const { return lead_ == 0; }
    void take(int b) {
        if (!valid_) return;
        if (lead_ != 0) {
            valid_ = hz::gb2312::decode(lead_, b) != 0;
            lead_ = 0;
        } else if (hz::has_high_bit(b)) {
            lead_ = b;
        }
    }
    void end() {
        if (lead_ != 0) valid_ = false;
    }

  private:
    bool valid_ = true;
    int lead_ = 0;  // a first byte waiting for its second
};

// A reading of a run pair by pair, and the best score of a start of it: a
// lost "~}" leaves ASCII after the Chinese text.
struct Start {
    int sum = 0;
    int best = 0;
    void add(int score) {
        sum += score;
        best = std::max(best, sum);
    }
};

// A reading of a run pair by pair, and the best score of a stretch of it that
// ends where its run does: after a lost byte the pairs come back in step in
// this reading, up to the run's "~}". Any stretch would also find one in
// ASCII; one that must end at a "~}" seldom does.
struct End {
    int sum = 0;  // of the best stretch that ends at the last pair
    int best = 0;
    void add(int score) { sum = std::max(sum, 0) + score; }
    void end() { best = std::max(best, sum); }
};

class Scan {
  public:
    Scan(hz::Reader& in, const Settings& settings) : in_(in), settings_(settings) {}

    Verdict run() {
        for (;;) {
            if (mode_ == Mode::ascii && !after_)
                skip(hz::plain_prefix);
            else if (mode_ == Mode::gb)
                characters();
            const int c = in_.get();
            if (c == hz::end_of_input) break;
            if (hz::has_high_bit(c)) return eight_bit(c);
            const bool go_on = mode_ == Mode::ascii ? ascii(c) : gb(c);
            if (eight_bit_) return eight_bit(high_);
            if (!go_on) break;
        }
        end_run();
        total_ += v_.errors * error_cost;
        if (v_.chinese_runs > 0 && total_ >= 0) v_.kind = Kind::hz;
        return v_;
    }

  private:
    void skip(std::size_t (*plain)(const unsigned char*, std::size_t)) {
        while (in_.available() > 0 || in_.fill()) {
            const std::size_t n = plain(in_.data(), in_.available());
            in_.consume(n);
            if (in_.available() > 0) return;
        }
    }

    // The valid pairs of a run that the buffer holds whole, straight from it:
    // gb() would take each as these lines do. A pair across the buffer's end
    // is left to gb(), which reads on.
    void characters() {
        const unsigned char* p = in_.data();
        const std::size_t n = in_.available();
        std::size_t i = 0;
        if (n < 2 || !valid_pair(p[0], p[1])) return;
        // In locals: stores through the members could alias the bytes.
        Start read = read_;
        End shifted = shifted_;
        int last = last_;
        // The first as gb() takes it: the byte before may be any.
        if (last != none) shifted.add(score(last, p[0]));
        read.add(pair_score(p[0], p[1]));
        last = p[1];
        i = 2;
        for (; i + 2 <= n; i += 2) {
            const int c = p[i];
            const int c2 = p[i + 1];
            if (!valid_pair(c, c2)) break;
            // A valid first byte is no "}": the shifted pair is no "~}".
            shifted.add(shifted_score[(last - hz::first_byte_min) * hz::gb2312::cells +
                                      (c - hz::second_byte_min)]);
            last = c2;
            read.add(pair_score(c, c2));
        }
        read_ = read;
        shifted_ = shifted;
        last_ = last;
        v_.characters += static_cast<long long>(i / 2);
        in_.consume(i);
    }

    static bool valid_pair(int c, int c2) {
        return hz::is_valid_first(c) && hz::is_valid_second(c2);
    }

    // The second byte of an escape or a pair; false at the end of input,
    // which is then an error, or at a byte with bit 7 set.
    bool second(int& c2) {
        c2 = in_.get();
        if (c2 == hz::end_of_input) {
            ++v_.errors;
            return false;
        }
        if (hz::has_high_bit(c2)) {
            eight_bit_ = true;
            high_ = c2;
            return false;
        }
        return true;
    }

    // The rules of tildeunpack -v; false where the reading ends.
    bool ascii(int c) {
        if (after_) {
            if (c != hz::tilde && hz::is_pair_start(c)) {
                if (pending_ == none) {
                    pending_ = c;
                } else {
                    after_run_.add(score(pending_, c));
                    pending_ = none;
                }
                return true;
            }
            tally();
        }
        if (c != hz::tilde) return true;
        int c2;
        if (!second(c2)) return false;
        if (c2 == hz::open_brace) {
            mode_ = Mode::gb;
            ++v_.runs;
            read_ = {};
            shifted_ = {};
            after_run_ = {};
            last_ = none;
        } else if (c2 != hz::lf && c2 != hz::tilde) {
            ++v_.errors;
        }
        return true;
    }

    bool gb(int c) {
        if (!hz::is_pair_start(c)) {
            ++v_.errors;
            end_run();
            return true;
        }
        int c2;
        if (!second(c2)) return false;
        // The pair one byte earlier, the last one's second byte and this
        // first: as the run reads when a byte of it was lost before.
        if (last_ != none) {
            if (last_ == hz::tilde && c == hz::close_brace)
                shifted_.end();
            else
                shifted_.add(score(last_, c));
        }
        last_ = c2;
        if (hz::is_valid_first(c) && hz::is_valid_second(c2)) {
            ++v_.characters;
            read_.add(pair_score(c, c2));
            return true;
        }
        if (c == hz::tilde && c2 == hz::close_brace) {
            end_run();
            return true;
        }
        // The rows of the decoder's recovery, in its order: some stay in GB mode.
        ++v_.errors;
        if (c == hz::tilde && hz::is_pair_start(c2)) {
            // Pairs out of step (a byte or a "~}" lost) that meet a tilde:
            // the decoder reads the rest as ASCII, the next run's "~{" or a
            // character's second byte. That text, paired as it was written
            // (after the "~{", or from the byte after the tilde), scores for
            // this run.
            mode_ = Mode::ascii;
            after_ = true;
            pending_ = c2 == hz::open_brace ? none : c2;
            return true;
        }
        const bool stays = (hz::is_unused_first(c) && hz::is_valid_second(c2)) ||
                           (c != hz::tilde && (c == hz::space || c2 == hz::space));
        if (stays)
            read_.add(error_score);
        else
            end_run();
        return true;
    }

    static int pair_score(int c, int c2) {
        return model::pair_score[(c - hz::first_byte_min) * hz::gb2312::cells +
                                 (c2 - hz::second_byte_min)];
    }
    static int score(int c, int c2) {
        return hz::is_valid_first(c) && hz::is_valid_second(c2) ? pair_score(c, c2) : error_score;
    }

    void end_run() {
        if (mode_ == Mode::gb) {
            mode_ = Mode::ascii;
            tally();
        } else if (after_) {
            tally();
        }
    }

    // The run scores the best of its readings.
    void tally() {
        after_ = false;
        shifted_.end();
        const int best = std::max({read_.best, shifted_.best, after_run_.best});
        if (best >= run_threshold) ++v_.chinese_runs;
        total_ += best - run_cost;
    }

    // From the first byte with bit 7 set on, only what 8-bit text it could be
    // is left to tell; nothing is when neither form holds.
    Verdict eight_bit(int first) {
        v_ = Verdict{.kind = Kind::eight_bit};
        if (settings_.verdict_only) return v_;
        // Every byte before was 7-bit: both checks start on a boundary.
        Utf8Check utf8;
        GbCheck gb;
        for (int c = first; c != hz::end_of_input; c = in_.get()) {
            utf8.take(c);
            gb.take(c);
            if (!utf8.valid() && !gb.valid()) return v_;
            if (utf8.at_boundary() && gb.at_boundary()) skip(seven_bit);
        }
        utf8.end();
        gb.end();
        v_.utf8 = utf8.valid();
        v_.gb2312 = gb.valid();
        return v_;
    }

    hz::Reader& in_;
    const Settings& settings_;
    Verdict v_;
    Mode mode_ = Mode::ascii;
    static constexpr int none = -1;
    // The run as the decoder reads it, and one byte later.
    Start read_;
    End shifted_;
    int last_ = none;  // the second byte of the run's last pair
    // After a tilde that ended the run out of step, what the decoder reads as
    // ASCII, up to the next tilde or byte that starts no pair.
    bool after_ = false;
    Start after_run_;
    int pending_ = none;  // a first byte there
    long long total_ = 0;
    bool eight_bit_ = false;  // a second byte had bit 7 set
    int high_ = 0;            // that byte
};

}  // namespace

Verdict detect(hz::Reader& in, const Settings& settings) {
    return Scan(in, settings).run();
}

std::string describe(const Verdict& v) {
    const auto count = [](long long n, const char* one, const char* many) {
        return std::to_string(n) + (n == 1 ? one : many);
    };
    switch (v.kind) {
        case Kind::hz: {
            std::string line = "HZ, " + count(v.characters, " character", " characters") + " in " +
                               count(v.runs, " run", " runs");
            if (v.errors > 0) line += ", " + count(v.errors, " error", " errors");
            return line;
        }
        case Kind::ascii: {
            if (v.runs == 0) return "not HZ (ASCII; no \"~{\")";
            const long long idle = v.runs - v.chinese_runs;
            std::string line = "not HZ (ASCII; " + std::to_string(idle);
            if (v.chinese_runs > 0) line += " of " + std::to_string(v.runs);
            return line + (idle == 1 ? " \"~{\" opens" : " \"~{\" open") +
                   " no run of Chinese text)";
        }
        case Kind::eight_bit:
            if (v.utf8 && v.gb2312) return "not HZ (8-bit; valid UTF-8 and GB 2312)";
            if (v.utf8) return "not HZ (8-bit; valid UTF-8)";
            if (v.gb2312) return "not HZ (8-bit; valid GB 2312)";
            return "not HZ (8-bit; neither UTF-8 nor GB 2312)";
    }
    return {};
}

}  // namespace hzcheck
