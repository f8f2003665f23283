// The model that tells Chinese text from ASCII bytes read as pairs: a score
// for each cell of GB 2312, the log of how much more likely its pair is as a
// character of Chinese text than as two bytes of ASCII code, markup or data.
#pragma once

#include <cstdint>

#include "hzformat/gb2312.hpp"

namespace hzcheck::model {

// Scores are in quarters of a nat.
inline constexpr int units_per_nat = 4;

// Row by row, as hz::gb2312::to_unicode; the lowest score where a cell holds
// no character. Generated: model_table.cpp.
extern const std::int8_t pair_score[hz::gb2312::rows * hz::gb2312::cells];

}  // namespace hzcheck::model
