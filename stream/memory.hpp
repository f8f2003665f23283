// A source and a sink in memory, for a conversion run over bytes a program
// already holds (a part of a message, a header).
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "stream/stream.hpp"

namespace hz {

class BytesSource final : public Source {
  public:
    explicit BytesSource(std::string_view data) : data_(data) {}
    std::ptrdiff_t read(unsigned char* buf, std::size_t n) override {
        const std::size_t take = std::min(n, data_.size());
        std::memcpy(buf, data_.data(), take);
        data_.remove_prefix(take);
        return static_cast<std::ptrdiff_t>(take);
    }

  private:
    std::string_view data_;
};

// Appends to a string the caller owns.
class AppendSink final : public Sink {
  public:
    explicit AppendSink(std::string& text) : text_(text) {}
    bool write(const unsigned char* buf, std::size_t n) override {
        text_.append(reinterpret_cast<const char*>(buf), n);
        return true;
    }

  private:
    std::string& text_;
};

// Takes every byte and keeps none.
class NullSink final : public Sink {
  public:
    bool write(const unsigned char*, std::size_t) override { return true; }
};

}  // namespace hz
