// What the tests and fuzz targets share: a source and a sink in memory, a
// conversion run over memory (or over UTF-8 in memory) with the input cut
// into reads of a given size,
// the read sizes and paths every case runs under, and hex dumps for failures.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "simd/choice.hpp"
#include "stream/stream.hpp"
#include "stream/utf8.hpp"

namespace hztest {

// Delivers a byte string at most `chunk` bytes per read, so that tests can
// cut the input at every possible place.
class MemorySource final : public hz::Source {
  public:
    explicit MemorySource(std::string_view data, std::size_t chunk = hz::buffer_size)
        : data_(data), chunk_(chunk == 0 ? 1 : chunk) {}
    std::ptrdiff_t read(unsigned char* buf, std::size_t n) override {
        std::size_t take = std::min({n, chunk_, data_.size()});
        std::memcpy(buf, data_.data(), take);
        data_.remove_prefix(take);
        return static_cast<std::ptrdiff_t>(take);
    }

  private:
    std::string_view data_;
    std::size_t chunk_;
};

class StringSink final : public hz::Sink {
  public:
    bool write(const unsigned char* buf, std::size_t n) override {
        text.append(reinterpret_cast<const char*>(buf), n);
        return true;
    }
    std::string text;
};

// Reads of 1, 2, 3 and 7 bytes, and of the real buffer size.
inline constexpr std::size_t chunk_sizes[] = {1, 2, 3, 7, hz::buffer_size};

// Calls f(label) once with each kernel that this build and processor can
// run forced on the conversions.
template <class F>
void for_every_kernel(F&& f) {
    for (hz::simd::Kernel kernel :
         {hz::simd::Kernel::scalar, hz::simd::Kernel::sse2, hz::simd::Kernel::avx2}) {
        if (!hz::simd::supported(kernel)) continue;
        hz::simd::ForceKernel force(kernel);
        f(std::string(hz::simd::name(kernel)));
    }
}

// Calls check(bulk, chunk, label) for the per-byte routine and for the bulk
// steps with every kernel, each under every read size of chunk_sizes;
// `label` names the run for a failure message.
template <class Check>
void for_every_read_size_and_path(Check&& check) {
    auto every_read_size = [&](bool bulk, const std::string& path) {
        for (std::size_t chunk : chunk_sizes)
            check(bulk, chunk, "reads of " + std::to_string(chunk) + ", " + path);
    };
    every_read_size(false, "per byte");
    for_every_kernel([&](const std::string& kernel) { every_read_size(true, kernel); });
}

// A read size for the equivalence tests: small reads, reads around the
// 64-byte windows of the bulk steps, and whole buffers, a third each.
template <class Rng>
std::size_t random_chunk(Rng& rng) {
    switch (rng() % 3) {
        case 0:
            return 1 + rng() % 16;
        case 1:
            return 17 + rng() % 300;
        default:
            return hz::buffer_size;
    }
}

// Runs convert(reader, writer) with the reader on `source` and the writer
// into memory; returns what was written.
template <class Convert>
std::string run_over_source(hz::Source& source, Convert&& convert) {
    hz::Reader in(source);
    StringSink sink;
    hz::Writer out(sink);
    convert(in, out);
    out.flush();
    return sink.text;
}

// Runs convert(reader, writer) over `input` delivered `chunk` bytes a read.
template <class Convert>
std::string run_over(std::string_view input, std::size_t chunk, Convert&& convert) {
    MemorySource source(input, chunk);
    return run_over_source(source, convert);
}

// The same with `input` read as UTF-8 through a utf8::ToGbSource, as under
// tildepack -u; its count of replacements goes to `replaced` when asked.
template <class Convert>
std::string run_over_utf8(std::string_view input, std::size_t chunk, Convert&& convert,
                          long long* replaced = nullptr) {
    MemorySource memory(input, chunk);
    hz::utf8::ToGbSource source(memory);
    std::string text = run_over_source(source, convert);
    if (replaced != nullptr) *replaced = source.replaced();
    return text;
}

// Whether `text` is well-formed UTF-8, by the table of well-formed byte
// sequences (no overlong forms, no surrogates, nothing past U+10FFFF).
inline bool is_valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
        unsigned b = byte(i);
        std::size_t length = b < 0x80                 ? 1
                             : b >= 0xC2 && b <= 0xDF ? 2
                             : b >= 0xE0 && b <= 0xEF ? 3
                             : b >= 0xF0 && b <= 0xF4 ? 4
                                                      : 0;
        if (length == 0 || i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            unsigned lo = 0x80, hi = 0xBF;
            if (k == 1 && b == 0xE0) lo = 0xA0;
            if (k == 1 && b == 0xED) hi = 0x9F;
            if (k == 1 && b == 0xF0) lo = 0x90;
            if (k == 1 && b == 0xF4) hi = 0x8F;
            if (byte(i + k) < lo || byte(i + k) > hi) return false;
        }
        i += length;
    }
    return true;
}

// "41 7e 7b" form, so that a mismatch shows every byte.
inline std::string hex(std::string_view bytes) {
    std::string text;
    for (unsigned char b : bytes) {
        if (!text.empty()) text += ' ';
        text += "0123456789abcdef"[b >> 4];
        text += "0123456789abcdef"[b & 0xF];
    }
    return text;
}

}  // namespace hztest
