// What the tests and fuzz targets share: a source and a sink in memory, a
// conversion run over memory (or over UTF-8 in memory) with the input cut
// into reads of a given size, the read sizes and paths every case runs
// under, random text, and hex dumps for failures.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <random>
#include <string>
#include <string_view>

#include "hzformat/gb2312.hpp"
#include "hzformat/utf8.hpp"
#include "simd/kernels.hpp"
#include "stream/stream.hpp"
#include "utf8/to_gb.hpp"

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

// Calls f(path, name) with the bulk steps on each kernel that this build
// and processor can run.
template <class F>
void for_every_kernel(F&& f) {
    for (std::size_t kernel = 0; kernel < hz::simd::kernels.size(); ++kernel)
        if (hz::simd::supported(kernel))
            f(hz::simd::Path::with(kernel), std::string(hz::simd::kernels[kernel].name));
}

// The settings with `path` for the conversion.
template <class Settings>
Settings on_path(Settings settings, hz::simd::Path path) {
    settings.path = path;
    return settings;
}

// Calls check(path, chunk, label) for the per-byte routine and for the bulk
// steps with every kernel, each under every read size of chunk_sizes;
// `label` names the run for a failure message.
template <class Check>
void for_every_read_size_and_path(Check&& check) {
    auto every_read_size = [&](hz::simd::Path path, const std::string& name) {
        for (std::size_t chunk : chunk_sizes)
            check(path, chunk, "reads of " + std::to_string(chunk) + ", " + name);
    };
    every_read_size(hz::simd::Path::per_byte(), "per byte");
    for_every_kernel(every_read_size);
}

// Runs run(path) on the per-byte routine, then on the bulk steps with every
// kernel, and calls agree(bulk, per_byte, kernel) with each result of the
// bulk steps; returns the per-byte routine's.
template <class Run, class Agree>
auto against_per_byte(Run&& run, Agree&& agree) {
    const auto per_byte = run(hz::simd::Path::per_byte());
    for_every_kernel([&](hz::simd::Path path, const std::string& kernel) {
        agree(run(path), per_byte, kernel);
    });
    return per_byte;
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

// The read size of a run on `path` in the equivalence checks: whole buffers
// for the per-byte routine, `chunk` for the bulk steps.
inline std::size_t reads_on(hz::simd::Path path, std::size_t chunk) {
    return path.bulk() ? chunk : hz::buffer_size;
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
// tildepack -u, its fast paths on `path` too; its count of replacements goes
// to `replaced` and the place of the first to `first_replaced`, when asked.
template <class Convert>
std::string run_over_utf8(std::string_view input, std::size_t chunk, hz::simd::Path path,
                          Convert&& convert, long long* replaced = nullptr,
                          hz::utf8::Position* first_replaced = nullptr) {
    MemorySource memory(input, chunk);
    hz::utf8::ToGbSource source(memory, path);
    std::string text = run_over_source(source, convert);
    if (replaced != nullptr) *replaced = source.replaced();
    if (first_replaced != nullptr) *first_replaced = source.first_replaced();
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

// What random_text makes its two-byte characters of.
enum class Pairs {
    gb2312,      // characters of GB 2312
    rows,        // pairs in rows 1..87, cells A1..FE, a character there or not
    high_bytes,  // any two bytes of A1..FE, rows 88..94 included
};

struct TextMix {
    Pairs pairs = Pairs::gb2312;
    int max_run = 1;  // items of one kind in a row, at most
};

// Random 8-bit text of `length` bytes or a little more: two-byte
// characters, and ASCII with tildes, LFs and CRs, in runs of one kind (a run
// of ASCII begins with its tilde, LF or CR, the other bytes any of
// 0x00..0x7F, NUL, control bytes and DEL included).
inline std::string random_text(std::mt19937& rng, std::size_t length, TextMix mix = {}) {
    std::string text;
    std::uniform_int_distribution<int> run(1, mix.max_run);
    auto pair = [&] {
        int first, second;
        do {
            first = 0xA1 + static_cast<int>(rng() % (mix.pairs == Pairs::high_bytes ? 94 : 87));
            second = 0xA1 + static_cast<int>(rng() % 94);
        } while (mix.pairs == Pairs::gb2312 && hz::gb2312::decode(first, second) == 0);
        text += static_cast<char>(first);
        text += static_cast<char>(second);
    };
    while (text.size() < length) {
        const unsigned kind = rng() % 10;
        for (int i = 0, n = run(rng); i < n; ++i) {
            if (kind < 4) {
                pair();
            } else if (i == 0 && kind < 7) {
                text += "~\n\r"[kind - 4];
            } else {
                text += static_cast<char>(rng() % 0x80);
            }
        }
    }
    return text;
}

// The UTF-8 form of 8-bit text whose characters are all GB 2312's.
inline std::string utf8_of(std::string_view gb) {
    std::string text;
    for (std::size_t i = 0; i < gb.size(); ++i) {
        const auto b = static_cast<unsigned char>(gb[i]);
        if (b < 0x80) {
            text += static_cast<char>(b);
            continue;
        }
        unsigned char bytes[4];
        const std::size_t n =
            hz::utf8::encode(hz::gb2312::decode(b, static_cast<unsigned char>(gb[++i])), bytes);
        text.append(reinterpret_cast<const char*>(bytes), n);
    }
    return text;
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
