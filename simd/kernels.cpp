#include "simd/kernels.hpp"

#include <cstdlib>

namespace hz::simd {

namespace {

std::size_t best() {
    std::size_t kernel = kernels.size() - 1;
    while (kernel > 0 && !(supported(kernel) && kernels[kernel].by_default))
        --kernel;
    return kernel;
}

std::size_t from_environment() {
    if (const char* asked = std::getenv("HZ_KERNEL")) {
        for (std::size_t kernel = 0; kernel < kernels.size(); ++kernel)
            if (kernels[kernel].name == asked && supported(kernel)) return kernel;
    }
    return best();
}

}  // namespace

std::size_t chosen() {
    static const std::size_t kernel = from_environment();
    return kernel;
}

}  // namespace hz::simd
