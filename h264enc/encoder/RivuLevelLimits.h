#pragma once

// The level limits of ITU-T H.264 Table A-1.

#include <cstdint>

namespace RivuEnc {

struct SLevelLimits {
  uint8_t uiLevelIdc;     // 9 stands for level 1b
  uint32_t uiMaxMBPS;     // macroblocks per second
  uint32_t uiMaxFS;       // macroblocks per frame
  uint32_t uiMaxDPBMbs;   // macroblocks of decoded picture buffer
  uint32_t uiMaxBR;       // units of 1200 bits per second
  uint32_t uiMaxCPB;      // units of 1200 bits
  int16_t iMinVmv;        // vertical motion vector range, quarter samples
  int16_t iMaxVmv;
  uint8_t uiMinCR;
  int8_t iMaxMvsPer2Mb;   // 0: no limit
};

constexpr int32_t LEVEL_NUMBER = 17;
// Rows in the order of the table: 1, 1b, 1.1, ... 5.2.
extern const SLevelLimits g_ksLevelLimits[LEVEL_NUMBER];
constexpr int32_t LEVEL_5_2 = 52;
// Bits per second of one unit of the table's maximum bitrate.
constexpr int64_t kLevelBitrateUnit = 1200;

// The row of `uiLevelIdc`, or null when it is no row of the table.
const SLevelLimits* FindLevelLimits(int32_t iLevelIdc);
// The row of `uiLevelIdc`, the level 5.2 row when it is none.
const SLevelLimits& LevelLimitsOrTop(int32_t iLevelIdc);
// Maximum bitrate of a row in bits per second.
inline int64_t MaxBitrateOfLevel(const SLevelLimits& kLevel) {
  return static_cast<int64_t>(kLevel.uiMaxBR) * kLevelBitrateUnit;
}

}  // namespace RivuEnc
