/*
 * Checks the bit masks that the kernels return for a window of bytes, where bit i stands for byte
 * i. Fixed cases pin the mask helpers and the scalar kernel first. A typed suite then runs each
 * kernel in the build's list on the same windows as the scalar one and demands equal results, so
 * those comparisons are only as good as the scalar kernel.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "simd/kernels.hpp"

namespace {

namespace simd = hz::simd;

TEST(KernelMasks, BitHelpers) {
    EXPECT_EQ(simd::from_bit(0), ~0ULL);
    EXPECT_EQ(simd::from_bit(63), 1ULL << 63);
    EXPECT_EQ(simd::first_bits(3), 7u);
    // A count of 64 needs its own check, because shifting a 64-bit value by 64 is undefined in
    // C++.
    EXPECT_EQ(simd::first_bits(64), ~0ULL);
    EXPECT_EQ(simd::pair_bits(1) & 0xF, 0xAu);
    EXPECT_EQ(simd::pair_bits(2) & 0xF, 0x4u);
    // With no bit set the answer is 64, one past the last index.
    EXPECT_EQ(simd::first_set(0), 64u);
    EXPECT_EQ(simd::first_set(1ULL << 63), 63u);
}

TEST(KernelMasks, ScalarFindsWhatTheByteSetSays) {
    unsigned char w[simd::window] = {};
    w[0] = '~';
    w[1] = '~' | 0x80;
    w[2] = '\n';
    w[3] = 0xC1;
    const auto tilde = simd::ByteSet::of('~');
    EXPECT_EQ(simd::Scalar::find(w, tilde), 0x1u);
    // Masking with 0x7F drops the high bit before the compare: 0xFE becomes 0x7E, so byte 1
    // matches as well as byte 0.
    EXPECT_EQ(simd::Scalar::find(w, tilde.masked(0x7F)), 0x3u);
    EXPECT_EQ(simd::Scalar::find(w, tilde.with('\n')), 0x5u);
    EXPECT_EQ(simd::Scalar::find(w, tilde.with('\n', false)), 0x1u);
    EXPECT_EQ(simd::Scalar::find(w, tilde.with_high_bit()), 0xBu);
    EXPECT_EQ(simd::Scalar::high_bit(w), 0xAu);
}

TEST(KernelMasks, ACheckedBuildRefusesAFourthValueAndAKernelNotHere) {
    if (!simd::check_bounds) GTEST_SKIP() << "checked in debug and sanitizer builds";
    const auto full = simd::ByteSet::of('~').with('\n').with('\r');
    // A value added with false takes no room, so even a full set accepts it.
    EXPECT_EQ(full.with(' ', false).count(), simd::ByteSet::max_values);
    EXPECT_DEATH(full.with(' '), "byte set full");
    EXPECT_DEATH(simd::Path::with(simd::kernels.size()), "no such kernel here");
    for (std::size_t kernel = 0; kernel < simd::kernels.size(); ++kernel) {
        if (!simd::supported(kernel)) {
            EXPECT_DEATH(simd::Path::with(kernel), "no such kernel here");
        }
    }
}

// Every kernel against the scalar reference, on windows of every byte value.
template <class Kernel>
class KernelAgreesWithScalar : public testing::Test {};

// The kernels of this build, as the types of the test.
template <class List>
struct AsTypes;
template <class... Kernel>
struct AsTypes<simd::KernelList<Kernel...>> {
    using type = testing::Types<Kernel...>;
};
TYPED_TEST_SUITE(KernelAgreesWithScalar, AsTypes<simd::Kernels>::type);

TYPED_TEST(KernelAgreesWithScalar, OnRandomWindows) {
    using Kernel = TypeParam;
    // This must come before any call to the kernel, since a processor without its instructions
    // would fault.
    if (!Kernel::runs_here()) GTEST_SKIP() << "not on this processor";
    using simd::Scalar;
    std::mt19937 rng(64);
    unsigned char w[simd::window + simd::copy_slack];
    for (int round = 0; round < 20000; ++round) {
        // The first 256 rounds fill the window with one byte value each, 0 to 255; later rounds
        // are random.
        for (unsigned char& b : w)
            b = static_cast<unsigned char>(round < 256 ? round : rng());
        for (int keep : {0x7F, 0xFF}) {
            int value = static_cast<int>(rng() % 0x80);
            ASSERT_EQ(Kernel::equal(w, value), Scalar::equal(w, value));
            // The bounds are drawn apart, so lo may exceed hi, and the kernels must agree on that
            // too.
            simd::ByteRange range{static_cast<int>(rng() % 0x80), static_cast<int>(rng() % 0x7F),
                                  keep};
            ASSERT_EQ(Kernel::in_range(w, range), Scalar::in_range(w, range))
                << range.lo << " " << range.hi;
            simd::ByteRange cells{0x21, 0x7E, keep};
            ASSERT_EQ(Kernel::in_range(w, cells), Scalar::in_range(w, cells));
            // One value is taken from the window under the same mask, so matches are frequent
            // rather than left to chance.
            auto set = simd::ByteSet::of(static_cast<int>(rng() % 0x80))
                           .with(static_cast<int>(rng() % 0x80), rng() % 2 == 0)
                           .with(w[rng() % 64] & keep, rng() % 2 == 0)
                           .masked(keep);
            for (bool high : {false, true})
                ASSERT_EQ(Kernel::find(w, set.with_high_bit(high)),
                          Scalar::find(w, set.with_high_bit(high)));
        }
        ASSERT_EQ(Kernel::high_bit(w), Scalar::high_bit(w));
        unsigned char a[simd::window + simd::copy_slack] = {}, b[sizeof a] = {};
        std::size_t n = rng() % (simd::window + 1);
        simd::Recode recode{rng() % 2 ? 0x7F : 0xFF, rng() % 2 ? 0x80 : 0};
        Kernel::copy(a, w, n, recode);
        Scalar::copy(b, w, n, recode);
        // Only the first n bytes count; what a kernel writes after them may differ.
        ASSERT_EQ(std::memcmp(a, b, n), 0);
    }
}

}  // namespace
