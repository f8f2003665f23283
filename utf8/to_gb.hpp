// UTF-8 text read as 8-bit GB 2312 text: a source for the encoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "simd/kernels.hpp"
#include "stream/stream.hpp"

namespace hz::utf8 {

// Where a character stood: line and column from 1, the column in characters.
struct Position {
    long long line = 0;  // 0 when there is no such character
    long long column = 0;
    bool operator==(const Position&) const = default;
};

// Reads UTF-8 text from another source and delivers it as 8-bit GB 2312
// text. A byte order mark at the start is skipped. Each character outside
// GB 2312, and each malformed sequence (its longest well-formed start, or a
// single byte), becomes the white square A1F5 and is counted, so that the
// text keeps its shape and nothing is lost unseen. A character cut by the
// end of the input is malformed; one cut by a read is joined up. A read
// failure of the other source is passed on once what came before it has
// been delivered. ASCII and the commonest three-byte characters go by fast
// paths on the kernel of `path` (by runs, or mixed in blocks of 64 bytes),
// beside the character-by-character routine, which alone runs on the
// per-byte path.
class ToGbSource final : public Source {
  public:
    explicit ToGbSource(Source& utf8, simd::Path path = {});
    // n must be at least 8, as a Reader's reads are.
    std::ptrdiff_t read(unsigned char* buf, std::size_t n) override;

    long long replaced() const { return replaced_; }
    Position first_replaced() const { return first_; }

  private:
    void refill();
    std::size_t convert(unsigned char* buf, std::size_t n);
    // convert() with the fast paths of `Kernel`, or none, chosen once per
    // call rather than tested for every character.
    template <class Kernel, bool bulk>
    std::size_t convert_with(unsigned char* buf, std::size_t n);
    void replace(const unsigned char* at, const unsigned char* from);
    void track(const unsigned char* from, const unsigned char* to);

    static constexpr std::size_t raw_size = 64 * 1024;
    Source& source_;
    const simd::Path path_;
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
