#include "utf8/to_gb.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

#include "hzformat/gb2312.hpp"
#include "hzformat/utf8.hpp"
#include "utf8/skim_avx512.hpp"

namespace hz::utf8 {

ToGbSource::ToGbSource(Source& utf8, simd::Path path)
    : source_(utf8),
      path_(path),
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

// Converts what is buffered into buf, at most n bytes (n is at least 8),
// stopping before a sequence that more input may complete.
std::size_t ToGbSource::convert(unsigned char* buf, std::size_t n) {
    if (!path_.bulk()) return convert_with<simd::Scalar, false>(buf, n);
    return simd::run_with(
        path_, [&](auto kernel) { return convert_with<decltype(kernel), true>(buf, n); });
}

template <class Kernel, bool bulk>
std::size_t ToGbSource::convert_with(unsigned char* buf, std::size_t n) {
    const unsigned char* p = raw_.get() + begin_;
    const unsigned char* const end = raw_.get() + end_;
    const unsigned char* const tracked = p;
    unsigned char* o = buf;
    unsigned char* const o_end = buf + n;
    while (p < end && o_end - o >= 8) {
        if constexpr (bulk) {
            if (!skim_on<Kernel>(p, end, o, o_end, to_gb_)) continue;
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
    if (replaced_ == 0) {
        const unsigned char* from = tracked;
        if constexpr (bulk) count_on<Kernel>(from, p, lines_, column_);
        track(from, p);
    }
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
