// What debug and sanitizer builds check and release builds leave out: the
// bounds the bulk steps are reasoned to keep, and the limits of the kernels'
// own types. A broken check says which condition failed and aborts.
#pragma once

#include <cstdio>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#define HZ_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HZ_SANITIZED 1
#endif
#endif

namespace hz::simd {

#if !defined(NDEBUG) || defined(HZ_SANITIZED)
inline constexpr bool check_bounds = true;
#else
inline constexpr bool check_bounds = false;
#endif

[[noreturn]] inline void check_broken(const char* what, const char* condition) {
    std::fprintf(stderr, "%s: %s\n", what, condition);
    std::abort();
}

}  // namespace hz::simd

#define HZ_CHECK(what, holds) \
    (::hz::simd::check_bounds && !(holds) ? ::hz::simd::check_broken(what, #holds) : void())
