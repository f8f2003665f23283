// iconv(3) with this build's HZ-GB-2312 module: glibc pointed at the build's
// gconv directory, a descriptor that closes itself, and conversions driven
// as hosts drive them. A target that includes this defines
// HZ_GCONV_BUILD_DIR.
#pragma once

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace hztest {

// glibc reads its configuration once, at the first descriptor a process
// opens: this must run before that.
inline void use_build_gconv() {
    setenv("GCONV_PATH", HZ_GCONV_BUILD_DIR, 1);
}

class Descriptor {
  public:
    Descriptor(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
    ~Descriptor() {
        if (ok()) iconv_close(cd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
    iconv_t get() const { return cd_; }

  private:
    iconv_t cd_;
};

struct Converted {
    std::string out;
    int error = 0;             // errno of the call that failed, or 0
    std::size_t consumed = 0;  // input bytes read
    std::size_t returned = 0;  // what the last successful call returned
};

// One call on the whole input into room enough, then the reset call, which
// is made after a failure too.
inline Converted convert(iconv_t cd, std::string_view input) {
    std::vector<char> buf(input.size() * 4 + 16);
    char* in = const_cast<char*>(input.data());
    std::size_t in_left = input.size();
    char* out = buf.data();
    std::size_t out_left = buf.size();
    Converted result;
    errno = 0;
    std::size_t r = iconv(cd, &in, &in_left, &out, &out_left);
    if (r == static_cast<std::size_t>(-1))
        result.error = errno;
    else
        result.returned = r;
    result.consumed = input.size() - in_left;
    if (iconv(cd, nullptr, nullptr, &out, &out_left) == static_cast<std::size_t>(-1) &&
        result.error == 0)
        result.error = errno;
    result.out.assign(buf.data(), static_cast<std::size_t>(out - buf.data()));
    return result;
}

inline Converted convert(const char* to, const char* from, std::string_view input) {
    Descriptor cd(to, from);
    if (!cd.ok()) return {"", errno, 0, 0};
    return convert(cd.get(), input);
}

// As a host reading in pieces converts: `piece` bytes of input at a time,
// what a call leaves unread (a unit cut by the piece's end) kept before the
// next piece, and `room` bytes of output a call. A call that could not
// write even its first unit (E2BIG with no progress) is made again with
// room for one, as a host grows its buffer. Ends with the reset call; stops
// at a failure other than E2BIG, and at EINVAL at the end of the input.
inline Converted drive(iconv_t cd, std::string_view input, std::size_t piece, std::size_t room) {
    constexpr std::size_t largest_unit = 4;
    Converted result;
    std::size_t available = std::min(piece, input.size());
    std::vector<char> buf(std::max(room, largest_unit));
    auto call = [&](char** in, std::size_t* in_left) {
        std::size_t size = room;
        for (;;) {
            char* out = buf.data();
            std::size_t out_left = size;
            const std::size_t in_before = in_left ? *in_left : 0;
            errno = 0;
            std::size_t r = iconv(cd, in, in_left, &out, &out_left);
            int error = r == static_cast<std::size_t>(-1) ? errno : 0;
            result.out.append(buf.data(), static_cast<std::size_t>(out - buf.data()));
            const bool progress = out_left != size || (in_left && *in_left != in_before);
            if (error == E2BIG && !progress && size < largest_unit) {
                size = largest_unit;
                continue;
            }
            if (error != E2BIG) return error;
            size = room;
        }
    };
    for (;;) {
        char* in = const_cast<char*>(input.data()) + result.consumed;
        std::size_t in_left = available - result.consumed;
        int error = call(&in, &in_left);
        result.consumed = available - in_left;
        const bool at_end = available == input.size();
        if (error == EILSEQ || (error != 0 && error != EINVAL) || (error == EINVAL && at_end)) {
            result.error = error;
            break;
        }
        if (at_end) break;
        available = std::min(available + piece, input.size());
    }
    int error = call(nullptr, nullptr);
    if (result.error == 0) result.error = error;
    return result;
}

}  // namespace hztest
