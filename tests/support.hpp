// Helpers shared by the conversion tests: running a conversion over memory
// with the input cut into reads of a given size, and hex dumps for failures.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "hzformat/stream.hpp"

namespace hztest {

// Reads of 1, 2, 3 and 7 bytes, and of the real buffer size.
inline constexpr std::size_t chunk_sizes[] = {1, 2, 3, 7, hz::buffer_size};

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

// Runs convert(reader, writer) over `input` delivered `chunk` bytes a read.
template <class Convert>
std::string run_over(std::string_view input, std::size_t chunk, Convert&& convert) {
    hz::MemorySource source(input, chunk);
    hz::Reader in(source);
    hz::StringSink sink;
    hz::Writer out(sink);
    convert(in, out);
    out.flush();
    return sink.text;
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
