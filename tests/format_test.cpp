/*
 * Holds the 7-bit HZ pairs to the 8-bit GB 2312 pairs they stand for. One test maps pairs down and
 * back, and the other two compare the byte predicates with the table's bounds and with each other.
 * The loops cover whole byte ranges, so a bound off by one shows.
 */
#include <gtest/gtest.h>

#include "hzformat/gb2312.hpp"
#include "hzformat/hz.hpp"

namespace {

TEST(PairMapping, EveryEightBitPairComesBackThroughSevenBits) {
    for (int first = 0x80; first < 256; ++first) {
        for (int second = 0x80; second < 256; ++second) {
            hz::Pair seven = hz::gb_pair_to_hz(first, second);
            ASSERT_FALSE(hz::has_high_bit(seven.first & 0xFF) ||
                         hz::has_high_bit(seven.second & 0xFF));
            // Equality with the start pair also proves that no two 8-bit pairs share a 7-bit one.
            ASSERT_EQ(hz::hz_pair_to_gb(seven.first & 0xFF, seven.second & 0xFF),
                      (hz::Pair{first, second}));
        }
    }
}

TEST(Ranges, SevenBitPairsAreTheRowsAndCellsOfGb2312) {
    for (int b = 0; b < 0x80; ++b) {
        EXPECT_EQ(hz::is_valid_first(b), b + hz::high_bit >= hz::gb2312::lead_min &&
                                             b + hz::high_bit <= hz::gb2312::lead_max)
            << b;
        EXPECT_EQ(hz::is_valid_second(b), b + hz::high_bit >= hz::gb2312::trail_min &&
                                              b + hz::high_bit <= hz::gb2312::trail_max)
            << b;
    }
}

TEST(Ranges, EveryPairStartFallsInOneRowOfTheRecovery) {
    // A first byte is a character's, an unused row's, a space or a tilde:
    // exactly one of them, and nothing else starts a pair.
    for (int b = 0; b < 256; ++b) {
        // The bools add up as 0 or 1, so an overlap gives 2.
        int kinds =
            hz::is_valid_first(b) + hz::is_unused_first(b) + (b == hz::space) + (b == hz::tilde);
        EXPECT_EQ(kinds, hz::is_pair_start(b) ? 1 : 0) << b;
    }
}

}  // namespace
