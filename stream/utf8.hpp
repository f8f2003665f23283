// UTF-8 at the edges of the conversions: a source that delivers UTF-8 text
// as 8-bit GB 2312 text for the encoder, and the writing of one character.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "stream/stream.hpp"

namespace hz::utf8 {

// Writes the UTF-8 form of `c` (below 0x110000) at dst; returns its length.
inline std::size_t encode(char32_t c, unsigned char* dst) {
    if (c < 0x80) {
        dst[0] = static_cast<unsigned char>(c);
        return 1;
    }
    if (c < 0x800) {
        dst[0] = static_cast<unsigned char>(0xC0 | c >> 6);
        dst[1] = static_cast<unsigned char>(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        dst[0] = static_cast<unsigned char>(0xE0 | c >> 12);
        dst[1] = static_cast<unsigned char>(0x80 | (c >> 6 & 0x3F));
        dst[2] = static_cast<unsigned char>(0x80 | (c & 0x3F));
        return 3;
    }
    dst[0] = static_cast<unsigned char>(0xF0 | c >> 18);
    dst[1] = static_cast<unsigned char>(0x80 | (c >> 12 & 0x3F));
    dst[2] = static_cast<unsigned char>(0x80 | (c >> 6 & 0x3F));
    dst[3] = static_cast<unsigned char>(0x80 | (c & 0x3F));
    return 4;
}

// The sequence at p, of which the bytes up to `end` are buffered: its
// length when it is one well-formed character (stored in c); minus the
// length of its longest well-formed start when it is malformed (-1 for a
// byte that starts nothing, such as a stray continuation byte, an overlong
// lead or a surrogate's); 0 when the bytes up to `end` are a well-formed
// start that more input may complete.
int next(const unsigned char* p, const unsigned char* end, char32_t& c);

// Where a character stood: line and column from 1, the column in characters.
struct Position {
    long long line = 0;  // 0 when there is no such character
    long long column = 0;
};

// Reads UTF-8 text from another source and delivers it as 8-bit GB 2312
// text. A byte order mark at the start is skipped. Each character outside
// GB 2312, and each malformed sequence (its longest well-formed start, or a
// single byte), becomes the white square A1F5 and is counted, so that the
// text keeps its shape and nothing is lost unseen. A character cut by the
// end of the input is malformed; one cut by a read is joined up. A read
// failure of the other source is passed on once what came before it has
// been delivered.
class ToGbSource final : public Source {
  public:
    explicit ToGbSource(Source& utf8);
    // n must be at least 8, as a Reader's reads are.
    std::ptrdiff_t read(unsigned char* buf, std::size_t n) override;

    long long replaced() const { return replaced_; }
    Position first_replaced() const { return first_; }

  private:
    void refill();
    std::size_t convert(unsigned char* buf, std::size_t n);
    void replace(const unsigned char* at, const unsigned char* from);
    void track(const unsigned char* from, const unsigned char* to);

    static constexpr std::size_t raw_size = 64 * 1024;
    Source& source_;
    std::unique_ptr<unsigned char[]> raw_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    bool at_end_ = false;
    bool started_ = false;  // the byte order mark has been looked for
    int error_ = 0;
    const std::uint16_t* to_gb_;
    long long replaced_ = 0;
    // Until the first replacement: the lines and the characters of the
    // current line before what is left in raw_.
    long long lines_ = 0;
    long long column_ = 0;
    Position first_;
};

}  // namespace hz::utf8
