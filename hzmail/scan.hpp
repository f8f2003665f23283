// Where a message ends in an mbox, and whether it may hold HZ, in one pass
// over the bytes: the places a full look is needed are rare in mail.
#pragma once

#include <cstddef>

#include "simd/kernels.hpp"

namespace hzmail {

// Bytes the scan reads past its end; they must be readable.
inline constexpr std::size_t scan_slack = 2 * hz::simd::window;

// The first place at or after `from`, before `n`, where one of these may
// begin: "\n\nFrom " (a message's end in an mbox), "~" (an escape), and
// "hz" in either case (a label of HZ). A place it returns may be none of
// them; one it passes is none. Returns n when there is none. With
// `ends_only`, only where a message may end.
std::size_t next_mark(const unsigned char* p, std::size_t from, std::size_t n, bool ends_only,
                      hz::simd::Path path);

// Whether the mark next_mark found at `at` opens HZ: "~{", or the "hz" of
// a label of HZ after "=?", "charset=" or "charset=\"" (any case). Reads the
// bytes before `at` from `begin` on and after it up to `n`.
bool opens_hz(const unsigned char* p, std::size_t begin, std::size_t at, std::size_t n);

// Bytes after a mark that opens_hz may read: the longest label and more.
inline constexpr std::size_t mark_reach = 24;

}  // namespace hzmail
