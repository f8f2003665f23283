// A source and a sink in memory, for conversions of texts a program already
// holds (the parts and headers of a message): each is set to its text before
// a run, so that one reader and writer over them serve every text.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "stream/stream.hpp"

namespace hz {

// Reads `text`, which the caller sets; a reader over it restarts for each.
class TextSource final : public Source {
  public:
    std::ptrdiff_t read(unsigned char* buf, std::size_t n) override {
        const std::size_t take = std::min(n, text.size());
        std::memcpy(buf, text.data(), take);
        text.remove_prefix(take);
        return static_cast<std::ptrdiff_t>(take);
    }
    std::string_view text;
};

// Appends to the string `text` points to, which the caller sets.
class AppendSink final : public Sink {
  public:
    bool write(const unsigned char* buf, std::size_t n) override {
        text->append(reinterpret_cast<const char*>(buf), n);
        return true;
    }
    std::string* text = nullptr;
};

// Takes every byte and keeps none.
class NullSink final : public Sink {
  public:
    bool write(const unsigned char*, std::size_t) override { return true; }
};

}  // namespace hz
