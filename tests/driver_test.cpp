#include <gtest/gtest.h>

#include <algorithm>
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

struct Carry {
    bool skip = false;
};

// A policy that copies its input: its blocks take the byte after them where
// the block's last byte is "C", and refuse a block whose second byte is "R";
// its runs end at a "P", which begins a unit of two bytes, or at the window.
struct CopiesInUnits {
    static constexpr std::size_t max_output_per_byte = 1;
    static constexpr std::size_t block_bound = simd::block + 1;
    static constexpr std::size_t read_past = 1;
    bool whole_window(const unsigned char*, simd::Output&, Carry&) { return false; }
    bool scan(const unsigned char*, std::size_t, Carry&) { return false; }
    simd::RunEnd run(const unsigned char* w, std::size_t j, std::size_t left, simd::Output& out,
                     Carry&) {
        for (; j < left && j < simd::window && w[j] != 'P'; ++j)
            out.put(w[j]);
        return {j};
    }
    std::size_t event(const unsigned char* w, simd::RunEnd end, std::size_t left, simd::Output& out,
                      Carry&) {
        const std::size_t j = end.at;
        if (j + 1 >= left) return simd::stop;
        out.put(w[j]);
        out.put(w[j + 1]);
        return j + 2;
    }
    simd::BlockStep block(const unsigned char* w, unsigned char* o, Carry& s, bool) {
        if (w[1] == 'R') return {};
        const std::size_t from = s.skip;
        const bool carry = w[simd::block - 1] == 'C';
        std::copy(w + from, w + simd::block + carry, o);
        s.skip = carry;
        return {simd::Taken::yes, simd::block, simd::block + carry - from};
    }
    simd::Settled settle(const unsigned char*, unsigned char*, Carry& s) {
        const std::size_t took = s.skip;
        s.skip = false;
        return {took, 0};
    }
};

// A block that takes the byte after it, then one refused, which goes by
// runs: those runs must keep to the bytes buffered, wherever the buffer
// ends, as the end of input cuts a unit.
TEST(BulkStep, RunsAfterACarriedByteKeepToTheBuffer) {
    for (std::size_t before = 58; before < 66; ++before) {
        const std::string input =
            std::string(63, 't') + "CxR" + std::string(before, 'a') + "Py" + std::string(100, 'b');
        for (std::size_t length = simd::block; length <= input.size(); ++length) {
            const std::string text = input.substr(0, length);
            const std::string copied =
                hztest::run_over(text, hz::buffer_size, [](hz::Reader& in, hz::Writer& out) {
                    CopiesInUnits policy;
                    Carry state;
                    for (;;) {
                        simd::run_step(in, out, policy, state);
                        const int c = in.get();
                        if (c == hz::end_of_input) break;
                        out.put(c);
                    }
                });
            ASSERT_EQ(copied, text) << before << " bytes before the unit, length " << length;
        }
    }
}

}  // namespace
