// The kernels this build has, in one list, and the one way to ask for one.
// Every kernel is a type with the same static members: `name`, `runs_here()`,
// `enter(entry)`, which calls entry(kernel) with the conversion compiled for
// that kernel, and the window functions of window.hpp's shape. A kernel is in
// the list when the target can have it and the build's HZ_SIMD setting does
// not leave it out (HZ_SIMD_SCALAR: the scalar kernel alone; HZ_SIMD_SSE2:
// no AVX2, and SSE2 insisted on).
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "simd/check.hpp"
#include "simd/scalar.hpp"

#if defined(__SSE2__) && !defined(HZ_SIMD_SCALAR)
#include "simd/sse2.hpp"
#define HZ_KERNEL_SSE2 , Sse2
#elif defined(HZ_SIMD_SSE2)
#error "HZ_SIMD is sse2, but the target has no SSE2"
#else
#define HZ_KERNEL_SSE2
#endif

// On any x86 target: AVX2 is compiled for functions of its own and chosen
// only where the processor runs it.
#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__)) && \
    !defined(HZ_SIMD_SCALAR) && !defined(HZ_SIMD_SSE2)
#include "simd/avx2.hpp"
#include "simd/avx512.hpp"
#define HZ_KERNEL_AVX2 , Avx2, Avx2Blocks
#define HZ_KERNEL_AVX512 , Avx512
#else
#define HZ_KERNEL_AVX2
#define HZ_KERNEL_AVX512
#endif

namespace hz::simd {

template <class... Kernel>
struct KernelList {};

// From the reference to the fastest: the best kernel is the last one the
// processor runs of those chosen without asking. What each does in each
// conversion (its `uses`):
//
//   kernel        tildepack  tildeunpack  linepack  AVX2 steps  AVX-512 steps  by default
//   scalar        never      never        never     no          no             yes
//   sse2          never      never        never     no          no             yes
//   avx2          never      dense        dense     yes         no             yes
//   avx2-blocks   always     always       always    yes         no             no
//   avx512        always     always       most      yes         yes            no
//
// "dense": blocks dense in events go by the block path, the others by runs;
// "most": all but the blocks that the runs take in one or two events; in
// linepack those of a zW line's end alone go by two compresses where they
// can.
// tildeunpack -u takes blocks on the kernels that take every block and have
// a lookup of cells of their own (avx512), and only those with a few stops
// at least; the others write UTF-8 by runs.
// "AVX-512 steps": UTF-8 in by blocks (utf8/skim_avx512.hpp), on top of the
// AVX2 steps.
using Kernels = KernelList<Scalar HZ_KERNEL_SSE2 HZ_KERNEL_AVX2 HZ_KERNEL_AVX512>;

struct KernelInfo {
    std::string_view name;
    bool (*runs_here)();
    // Chosen where the processor runs it, or only when HZ_KERNEL asks for
    // it: a kernel that no machine of the project's has run yet.
    bool by_default;
};

template <class... Kernel>
constexpr std::array<KernelInfo, sizeof...(Kernel)> describe(KernelList<Kernel...>) {
    return {KernelInfo{Kernel::name, &Kernel::runs_here, Kernel::by_default}...};
}

// The kernels of Kernels, by their place in it.
inline constexpr auto kernels = describe(Kernels{});

inline bool supported(std::size_t kernel) {
    return kernels[kernel].runs_here();
}

// The place of the best kernel the processor runs of those chosen by
// default.
inline std::size_t best() {
    std::size_t kernel = kernels.size() - 1;
    while (kernel > 0 && !(supported(kernel) && kernels[kernel].by_default))
        --kernel;
    return kernel;
}

// The place of the kernel the conversions run with by default: the one
// HZ_KERNEL in the environment names when the processor runs it, else the
// best the processor runs of those chosen by default. Chosen once.
std::size_t chosen();

// How a conversion runs: its per-byte routine alone, or with its bulk steps
// on one kernel of the list.
class Path {
  public:
    // The bulk steps on the chosen kernel.
    constexpr Path() = default;
    static constexpr Path per_byte() { return Path(per_byte_); }
    // The bulk steps on kernels[kernel], which must be supported.
    static Path with(std::size_t kernel) {
        HZ_CHECK("no such kernel here", kernel < kernels.size() && supported(kernel));
        return Path(static_cast<int>(kernel));
    }

    constexpr bool bulk() const { return kernel_ != per_byte_; }
    // The kernel that runs; the per-byte routine runs none and takes Scalar.
    std::size_t kernel() const {
        return kernel_ >= 0 ? static_cast<std::size_t>(kernel_) : kernel_ == chosen_ ? chosen() : 0;
    }

  private:
    static constexpr int chosen_ = -1;
    static constexpr int per_byte_ = -2;
    constexpr explicit Path(int kernel) : kernel_(kernel) {}
    int kernel_ = chosen_;
};

template <class Entry, class First, class... Rest>
decltype(auto) enter(std::size_t kernel, Entry& entry, KernelList<First, Rest...>) {
    if constexpr (sizeof...(Rest) > 0) {
        if (kernel > 0) return enter(kernel - 1, entry, KernelList<Rest...>{});
    }
    return First::enter(entry);
}

// The one entry of a conversion: calls entry(kernel) with a value of the
// kernel type `path` runs on, through that kernel's enter().
template <class Entry>
decltype(auto) run_with(Path path, Entry&& entry) {
    return enter(path.kernel(), entry, Kernels{});
}

}  // namespace hz::simd
