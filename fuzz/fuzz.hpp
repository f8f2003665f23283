// What the fuzz targets share: the settings and read size drawn from the
// first bytes of the input, and a check that aborts with a message.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "testing/support.hpp"

namespace hzfuzz {

// Takes bytes off the front of the input for the target's choices; past the
// end it gives zeros.
class Choices {
  public:
    Choices(const unsigned char* data, std::size_t size)
        : rest_(reinterpret_cast<const char*>(data), size) {}

    unsigned byte() {
        if (rest_.empty()) return 0;
        unsigned b = static_cast<unsigned char>(rest_.front());
        rest_.remove_prefix(1);
        return b;
    }
    bool flag(unsigned bits, unsigned bit) const { return (bits >> bit & 1) != 0; }
    // A read size: small, around the bulk steps' windows, or whole buffers.
    std::size_t chunk() {
        unsigned b = byte();
        return b < 128 ? 1 + b % 16 : b < 250 ? 17 + (b - 128) * 3 : hz::buffer_size;
    }
    std::string_view rest() const { return rest_; }

  private:
    std::string_view rest_;
};

// How often `what` stands in `text`, overlaps counted.
inline long long occurrences(std::string_view text, std::string_view what) {
    long long n = 0;
    for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

inline void check(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "property failed: %s\n", what);
        std::abort();
    }
}

// For hztest::against_per_byte: the bulk steps give what the per-byte
// routine gives.
template <class Result>
void agree(const Result& bulk, const Result& per_byte, const std::string&) {
    check(bulk == per_byte, "bulk steps agree with the per-byte routine");
}

}  // namespace hzfuzz
