// Which kernel the bulk steps run with: chosen here and nowhere else, at
// build time by the HZ_SIMD setting of the build (HZ_SIMD_SCALAR runs the
// scalar kernel, as on a machine without SSE2; HZ_SIMD_SSE2 insists on SSE2).
#pragma once

#include "simd/kernels.hpp"

#if defined(HZ_SIMD_SSE2) && !defined(HZ_HAVE_SSE2)
#error "HZ_SIMD is sse2, but the target has no SSE2"
#endif

namespace hz::simd {

#if defined(HZ_HAVE_SSE2) && !defined(HZ_SIMD_SCALAR)
using Chosen = Sse2;
#else
using Chosen = Scalar;
#endif

// Calls f with a value of the chosen kernel's type, so that a conversion
// instantiates its bulk steps for that kernel.
template <class F>
decltype(auto) with_kernel(F&& f) {
    return f(Chosen{});
}

}  // namespace hz::simd
