/*
 * Settles on one kernel at first use and keeps it in a function-local static, which chosen()
 * reads. ForceKernel overwrites that same static and puts the earlier value back when destroyed,
 * so nested ones must end in reverse order of creation.
 */
#include "simd/choice.hpp"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace hz::simd {

namespace {

Kernel best() {
    if (supported(Kernel::avx2)) return Kernel::avx2;
    if (supported(Kernel::sse2)) return Kernel::sse2;
    return Kernel::scalar;
}

Kernel from_environment() {
    const char* asked = std::getenv("HZ_KERNEL");
    if (asked != nullptr) {
        // A name that matches nothing, or a kernel that can't run here, falls through to best():
        // "avx2" without bmi2 ends at sse2 if built, else scalar.
        for (Kernel kernel : {Kernel::scalar, Kernel::sse2, Kernel::avx2})
            if (std::strcmp(asked, name(kernel)) == 0 && supported(kernel)) return kernel;
    }
    return best();
}

Kernel& current() {
    static Kernel kernel = from_environment();
    return kernel;
}

}  // namespace

bool supported(Kernel kernel) {
    switch (kernel) {
        case Kernel::scalar:
            return true;
        case Kernel::sse2:
#if defined(HZ_HAVE_SSE2) && !defined(HZ_SIMD_SCALAR)
            return true;
#else
            return false;
#endif
        case Kernel::avx2:
#if defined(HZ_HAVE_AVX2)
            // All three are needed, as HZ_AVX2_ENTRY compiles its functions for exactly these.
            return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
                   __builtin_cpu_supports("bmi2");
#else
            return false;
#endif
    }
    return false;
}

Kernel chosen() {
    return current();
}

const char* name(Kernel kernel) {
    switch (kernel) {
        case Kernel::scalar:
            return "scalar";
        case Kernel::sse2:
            return "sse2";
        case Kernel::avx2:
            return "avx2";
    }
    return "?";
}

// Reading current() first also makes the environment's choice happen before the overwrite.
ForceKernel::ForceKernel(Kernel kernel) : before_(current()) {
    current() = kernel;
}

ForceKernel::~ForceKernel() {
    current() = before_;
}

}  // namespace hz::simd
