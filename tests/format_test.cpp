#include <gtest/gtest.h>

#include "hzformat/hz.hpp"

namespace {

TEST(PairMapping, EveryBytePairRoundTripsThroughBit7) {
    for (int first = 0; first < 256; ++first) {
        for (int second = 0; second < 256; ++second) {
            hz::Pair seven = hz::gb_pair_to_hz(first, second);
            // Only the low 8 bits are written: that is bit 7 inverted.
            ASSERT_EQ(seven.first & 0xFF, first ^ 0x80);
            ASSERT_EQ(seven.second & 0xFF, second ^ 0x80);
            hz::Pair eight = hz::hz_pair_to_gb(first, second);
            ASSERT_EQ(eight, (hz::Pair{first | 0x80, second | 0x80}));
            if (first >= 0x80 && second >= 0x80) {
                ASSERT_EQ(hz::hz_pair_to_gb(seven.first & 0xFF, seven.second & 0xFF),
                          (hz::Pair{first, second}));
            }
        }
    }
}

TEST(PairMapping, WorkedExamples) {
    EXPECT_EQ(hz::gb_pair_to_hz(0xA1, 0xFE), (hz::Pair{0x21, 0x7E}));
    EXPECT_EQ(hz::gb_pair_to_hz(0x41, 0x41).first & 0xFF, 0xC1);
    EXPECT_EQ(hz::hz_pair_to_gb(0x21, 0xA1), (hz::Pair{0xA1, 0xA1}));
}

TEST(Ranges, ClassifyEveryByte) {
    for (int b = 0; b < 256; ++b) {
        EXPECT_EQ(hz::is_valid_first(b), b >= 0x21 && b <= 0x77) << b;
        EXPECT_EQ(hz::is_unused_first(b), b >= 0x78 && b <= 0x7D) << b;
        EXPECT_EQ(hz::is_valid_second(b), b >= 0x21 && b <= 0x7E) << b;
        EXPECT_EQ(hz::is_pair_start(b), b >= 0x20 && b <= 0x7E) << b;
        EXPECT_EQ(hz::has_high_bit(b), b >= 0x80) << b;
    }
}

}  // namespace
