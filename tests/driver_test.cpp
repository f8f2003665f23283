#include <gtest/gtest.h>

#include <string>

#include "simd/driver.hpp"
#include "simd/scalar.hpp"
#include "testing/support.hpp"

namespace {

namespace simd = hz::simd;

struct NoState {};

// A policy that breaks the bound it states: one byte out for each byte in,
// it says, and it writes every byte twice.
struct WritesTwice {
    static constexpr std::size_t max_output_per_byte = 1;
    bool whole_window(const unsigned char*, simd::Output&, NoState&) { return false; }
    bool scan(const unsigned char*, std::size_t, const NoState&) { return false; }
    simd::RunEnd run(const unsigned char* w, std::size_t j, std::size_t left, simd::Output& out,
                     NoState&) {
        for (; j < left && j < simd::window; ++j) {
            out.put(w[j]);
            out.put(w[j]);
        }
        return {j};
    }
    std::size_t event(const unsigned char*, simd::RunEnd, std::size_t, simd::Output&, NoState&) {
        return simd::stop;
    }
};

TEST(BulkStep, ACheckedBuildStopsAStepThatWritesPastItsRoom) {
    if (!simd::check_bounds) GTEST_SKIP() << "bounds are checked in debug and sanitizer builds";
    auto step = [] {
        hztest::run_over(std::string(100, 'a'), hz::buffer_size,
                         [](hz::Reader& in, hz::Writer& out) {
                             WritesTwice policy;
                             NoState state;
                             simd::run_step(in, out, policy, state);
                         });
    };
    EXPECT_DEATH(step(), "bulk step out of bounds");
}

}  // namespace
