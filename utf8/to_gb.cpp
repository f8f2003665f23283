#include "utf8/to_gb.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <iterator>

#include "hzformat/gb2312.hpp"
#include "hzformat/utf8.hpp"

namespace hz::utf8 {

ToGbSource::ToGbSource(Source& utf8, bool bulk)
    : source_(utf8),
      bulk_(bulk),
      raw_(new unsigned char[raw_size]),
      to_gb_(gb2312::from_unicode()) {}

void ToGbSource::refill() {
    std::size_t left = end_ - begin_;
    std::memmove(raw_.get(), raw_.get() + begin_, left);
    begin_ = 0;
    end_ = left;
    std::ptrdiff_t got = source_.read(raw_.get() + end_, raw_size - end_);
    if (got > 0) {
        end_ += static_cast<std::size_t>(got);
    } else {
        if (got < 0) error_ = errno != 0 ? errno : EIO;
        at_end_ = true;
    }
}

std::ptrdiff_t ToGbSource::read(unsigned char* buf, std::size_t n) {
    static constexpr unsigned char bom[] = {0xEF, 0xBB, 0xBF};
    // The other source is read only when what is buffered gives nothing
    // yet: nothing at all, the start of a byte order mark, or the start of a
    // sequence. So a reader of a pipe gets each line as it comes.
    bool wanting = false;
    for (;;) {
        const std::size_t left = end_ - begin_;
        if (!at_end_ && (wanting || left == 0 ||
                         (!started_ && left < sizeof bom &&
                          std::memcmp(raw_.get() + begin_, bom, left) == 0))) {
            refill();
            wanting = false;
            continue;
        }
        if (!started_) {
            started_ = true;
            if (left >= sizeof bom && std::memcmp(raw_.get() + begin_, bom, sizeof bom) == 0)
                begin_ += sizeof bom;
            continue;
        }
        if (begin_ == end_) {  // only at the end of input
            if (error_ == 0) return 0;
            errno = error_;
            return -1;
        }
        std::size_t done = convert(buf, n);
        if (done > 0) return static_cast<std::ptrdiff_t>(done);
        wanting = true;
    }
}

namespace {

constexpr std::uint64_t high_bits = 0x8080808080808080ULL;

// The number of bytes before the first with bit 7 set of the eight loaded
// into `word`, which holds one (`high` is word & high_bits).
inline std::size_t ascii_before(std::uint64_t high) {
    if constexpr (std::endian::native == std::endian::little)
        return static_cast<std::size_t>(std::countr_zero(high)) / 8;
    else
        return static_cast<std::size_t>(std::countl_zero(high)) / 8;
}

// Takes from p what needs no decision: ASCII eight bytes at a time, and
// runs of the commonest characters of Chinese text, three bytes, E1..EC or
// EE..EF and two continuation bytes, which need no more checks. Stops at
// anything else, or where the room at o runs short, for the general path.
// Says whether the general path is due at p: not after ASCII, which the
// caller's loop takes again at once. Inlined, so that p and o stay in
// registers.
[[gnu::always_inline]] inline bool skim(const unsigned char*& p, const unsigned char* end,
                                        unsigned char*& o, const unsigned char* o_end,
                                        const std::uint16_t* to_gb) {
    if (end - p >= 8) {
        // All eight are copied, and those from the first byte with bit 7
        // set on are written again later.
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        std::memcpy(o, p, 8);
        const std::uint64_t high = word & high_bits;
        if (high == 0) {
            p += 8;
            o += 8;
            return false;
        }
        const std::size_t ascii = ascii_before(high);
        p += ascii;
        o += ascii;
    } else if (*p < 0x80) {
        *o++ = *p++;
        return false;
    }
    while (end - p >= 3 && o_end - o >= 2 && (p[0] & 0xF0) == 0xE0 && p[0] != 0xE0 &&
           p[0] != 0xED && (p[1] & 0xC0) == 0x80 && (p[2] & 0xC0) == 0x80) {
        const char32_t c = (p[0] & 0x0Fu) << 12 | (p[1] & 0x3Fu) << 6 | (p[2] & 0x3Fu);
        const std::uint16_t pair = to_gb[c];
        if (pair == 0) break;
        o[0] = static_cast<unsigned char>(pair >> 8);
        o[1] = static_cast<unsigned char>(pair & 0xFF);
        o += 2;
        p += 3;
    }
    return p != end && *p >= 0x80 && o_end - o >= 2;
}

}  // namespace

// Converts what is buffered into buf, at most n bytes (n is at least 8),
// stopping before a sequence that more input may complete.
std::size_t ToGbSource::convert(unsigned char* buf, std::size_t n) {
    return bulk_ ? convert_with<true>(buf, n) : convert_with<false>(buf, n);
}

template <bool bulk>
std::size_t ToGbSource::convert_with(unsigned char* buf, std::size_t n) {
    const unsigned char* p = raw_.get() + begin_;
    const unsigned char* const end = raw_.get() + end_;
    const unsigned char* const tracked = p;
    unsigned char* o = buf;
    unsigned char* const o_end = buf + n;
    while (p < end && o_end - o >= 8) {
        if constexpr (bulk) {
            if (!skim(p, end, o, o_end, to_gb_)) continue;
        } else if (*p < 0x80) {
            *o++ = *p++;
            continue;
        }
        char32_t c;
        int length = next(p, end, c);
        if (length == 0) {
            if (!at_end_) break;  // the rest comes with the next read
            length = -static_cast<int>(end - p);
        }
        std::uint16_t pair = length > 0 && c < 0x10000 ? to_gb_[c] : 0;
        if (pair == 0) {
            replace(p, tracked);
            pair =
                static_cast<std::uint16_t>(hz::white_square.first << 8 | hz::white_square.second);
        }
        o[0] = static_cast<unsigned char>(pair >> 8);
        o[1] = static_cast<unsigned char>(pair & 0xFF);
        o += 2;
        p += length > 0 ? length : -length;
    }
    if (replaced_ == 0) track(tracked, p);
    begin_ = static_cast<std::size_t>(p - raw_.get());
    return static_cast<std::size_t>(o - buf);
}

void ToGbSource::replace(const unsigned char* at, const unsigned char* from) {
    if (replaced_++ > 0) return;
    track(from, at);
    first_ = {lines_ + 1, column_ + 1};
}

// Counts the lines and characters of well-formed text, as far as the first
// replacement needs them: the LFs, and the characters after the last.
void ToGbSource::track(const unsigned char* from, const unsigned char* to) {
    auto last_lf =
        std::find(std::make_reverse_iterator(to), std::make_reverse_iterator(from), '\n');
    if (last_lf != std::make_reverse_iterator(from)) {
        const unsigned char* line_start = last_lf.base();
        lines_ += std::count(from, line_start, '\n');
        column_ = 0;
        from = line_start;
    }
    column_ += std::count_if(from, to, [](unsigned char b) { return (b & 0xC0) != 0x80; });
}

}  // namespace hz::utf8
