// Which kernel the bulk steps run with: chosen here and nowhere else, once,
// from what the processor reports. HZ_KERNEL=scalar|sse2|avx2 in the
// environment asks for one, for tests and benchmarks; a kernel that the
// build or the processor lacks is not taken. The HZ_SIMD setting of the
// build can leave out the SIMD kernels (HZ_SIMD_SCALAR) or AVX2 alone
// (HZ_SIMD_SSE2, which also insists on SSE2).
#pragma once

#include "simd/kernels.hpp"

#if defined(HZ_SIMD_SSE2) && !defined(HZ_HAVE_SSE2)
#error "HZ_SIMD is sse2, but the target has no SSE2"
#endif

// The entry of a conversion for the AVX2 kernel: compiled for AVX2, with
// everything it calls inlined into it, kernel included.
#if defined(HZ_HAVE_AVX2)
#define HZ_AVX2_ENTRY __attribute__((target("avx2,bmi,bmi2"), flatten))
#else
#define HZ_AVX2_ENTRY
#endif

namespace hz::simd {

enum class Kernel { scalar, sse2, avx2 };

// Whether this build and this processor can run `kernel`.
bool supported(Kernel kernel);
// The kernel the conversions run with: the fastest supported, or the one
// HZ_KERNEL names when it is supported.
Kernel chosen();
const char* name(Kernel kernel);

// Makes the conversions run with `kernel` while it lives, so that a test
// can hold every supported kernel to the same results.
class ForceKernel {
  public:
    explicit ForceKernel(Kernel kernel);
    ~ForceKernel();
    ForceKernel(const ForceKernel&) = delete;
    ForceKernel& operator=(const ForceKernel&) = delete;

  private:
    Kernel before_;
};

// Calls the entry of the chosen kernel: `generic` with a value of the
// Scalar or Sse2 type, or `avx2`, a callable whose body is an HZ_AVX2_ENTRY
// and runs the conversion with Avx2.
template <class Generic, class Avx2Entry>
decltype(auto) with_kernel(Generic&& generic, Avx2Entry&& avx2) {
    switch (chosen()) {
        case Kernel::avx2:
            return avx2();
#if defined(HZ_HAVE_SSE2) && !defined(HZ_SIMD_SCALAR)
        case Kernel::sse2:
            return generic(Sse2{});
#endif
        default:
            return generic(Scalar{});
    }
}

}  // namespace hz::simd
