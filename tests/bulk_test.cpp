/*
 * Checks fixed values of the bit-mask helpers, then runs the SSE2 kernels and the scalar ones on
 * the same windows and expects equal results. The scalar forms are the reference, so a fault
 * shared by both would pass the second test.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "simd/kernels.hpp"

namespace {

namespace bulk = hz::bulk;

TEST(BulkMasks, BitHelpers) {
    EXPECT_EQ(bulk::from_bit(0), ~0ULL);
    EXPECT_EQ(bulk::from_bit(63), 1ULL << 63);
    EXPECT_EQ(bulk::first_bits(3), 7u);
    EXPECT_EQ(bulk::first_bits(64), ~0ULL);
    // 0xA is binary 1010, bits 1 and 3; 0x4 is bit 2 alone. So pair_bits(n) marks each second
    // position from n on, as far as the low four bits show.
    EXPECT_EQ(bulk::pair_bits(1) & 0xF, 0xAu);
    EXPECT_EQ(bulk::pair_bits(2) & 0xF, 0x4u);
    EXPECT_EQ(bulk::first_set(0), 64u);
    EXPECT_EQ(bulk::first_set(1ULL << 63), 63u);
}

#ifdef HZ_SSE2
// The SSE2 forms against the scalar reference, on windows of every byte value.
TEST(BulkMasks, Sse2AgreesWithScalar) {
    std::mt19937 rng(64);
    unsigned char w[bulk::window + bulk::copy_slack];
    for (int round = 0; round < 20000; ++round) {
        // The first 256 rounds fill the window with one repeated byte, 0 to 255; later rounds use
        // random bytes.
        for (unsigned char& b : w)
            b = static_cast<unsigned char>(round < 256 ? round : rng());
        for (int keep : {0x7F, 0xFF}) {
            int value = static_cast<int>(rng() % 0x80);
            ASSERT_EQ(bulk::sse2::equal(w, value, keep), bulk::scalar::equal(w, value, keep));
            // lo may exceed hi, so empty ranges are compared too.
            int lo = static_cast<int>(rng() % 0x80), hi = static_cast<int>(rng() % 0x7F);
            ASSERT_EQ(bulk::sse2::in_range(w, lo, hi, keep),
                      bulk::scalar::in_range(w, lo, hi, keep))
                << lo << " " << hi;
            ASSERT_EQ(bulk::sse2::in_range(w, 0x21, 0x7E, keep),
                      bulk::scalar::in_range(w, 0x21, 0x7E, keep));
        }
        ASSERT_EQ(bulk::sse2::high_bit(w), bulk::scalar::high_bit(w));
        for (int keep : {0x7F, 0xFF}) {
            int a = static_cast<int>(rng() % 0x80), b = static_cast<int>(rng() % 0x80),
                c = w[rng() % 64] & keep;
            for (bool high : {false, true})
                ASSERT_EQ(bulk::sse2::any_of(w, a, b, c, keep, high),
                          bulk::scalar::any_of(w, a, b, c, keep, high));
        }
        unsigned char a[bulk::window + bulk::copy_slack] = {}, b[sizeof a] = {};
        std::size_t n = rng() % (bulk::window + 1);
        bulk::sse2::copy(a, w, n, 0x7F, 0x80);
        bulk::scalar::copy(b, w, n, 0x7F, 0x80);
        // Bytes past n may differ between the two copies.
        ASSERT_EQ(std::memcmp(a, b, n), 0);
    }
}
#endif

}  // namespace
