#include "simd/kernels.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace hz::simd {

namespace {

// A name that is no kernel of this build is a mistake the user would not
// see otherwise, as the conversion is the same on every kernel: one line
// on stderr, and the default runs.
void report_unknown(std::string_view asked, std::size_t instead) {
    std::string line;
#ifdef __GLIBC__
    line = program_invocation_short_name;
    line += ": ";
#endif
    line += "HZ_KERNEL=";
    line += asked;
    line += " names no kernel (";
    for (std::size_t kernel = 0; kernel < kernels.size(); ++kernel) {
        if (kernel > 0) line += ", ";
        line += kernels[kernel].name;
    }
    line += "); ";
    line += kernels[instead].name;
    line += " runs\n";
    // Best effort: the conversion's own reports say whether stderr works.
    [[maybe_unused]] ssize_t written = write(STDERR_FILENO, line.data(), line.size());
}

std::size_t from_environment() {
    const char* asked = std::getenv("HZ_KERNEL");
    if (asked == nullptr || *asked == '\0') return best();
    for (std::size_t kernel = 0; kernel < kernels.size(); ++kernel) {
        // A kernel the processor lacks gives way to the best it has.
        if (kernels[kernel].name == asked) return supported(kernel) ? kernel : best();
    }
    report_unknown(asked, best());
    return best();
}

}  // namespace

std::size_t chosen() {
    static const std::size_t kernel = from_environment();
    return kernel;
}

}  // namespace hz::simd
