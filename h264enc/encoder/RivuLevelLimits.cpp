/*
 * Holds the H.264 level limits as a constant table and finds rows by level number; an unknown
 * level gives null from one lookup and the last row from the other.
 */
#include "h264enc/encoder/RivuLevelLimits.h"

namespace RivuEnc {

// Rows are not sorted by number, as 9 follows 10, so lookups scan. Level 5.2 must stay last
// because LevelLimitsOrTop falls back to it.
const SLevelLimits g_ksLevelLimits[LEVEL_NUMBER] = {
    {10, 1485, 99, 396, 64, 175, -256, 255, 2, 0},
    {9, 1485, 99, 396, 128, 350, -256, 255, 2, 0},
    {11, 3000, 396, 900, 192, 500, -512, 511, 2, 0},
    {12, 6000, 396, 2376, 384, 1000, -512, 511, 2, 0},
    {13, 11880, 396, 2376, 768, 2000, -512, 511, 2, 0},
    {20, 11880, 396, 2376, 2000, 2000, -512, 511, 2, 0},
    {21, 19800, 792, 4752, 4000, 4000, -1024, 1023, 2, 0},
    {22, 20250, 1620, 8100, 4000, 4000, -1024, 1023, 2, 0},
    {30, 40500, 1620, 8100, 10000, 10000, -1024, 1023, 2, 32},
    {31, 108000, 3600, 18000, 14000, 14000, -2048, 2047, 4, 16},
    {32, 216000, 5120, 20480, 20000, 20000, -2048, 2047, 4, 16},
    {40, 245760, 8192, 32768, 20000, 25000, -2048, 2047, 4, 16},
    {41, 245760, 8192, 32768, 50000, 62500, -2048, 2047, 2, 16},
    {42, 522240, 8704, 34816, 50000, 62500, -2048, 2047, 2, 16},
    {50, 589824, 22080, 110400, 135000, 135000, -2048, 2047, 2, 16},
    {51, 983040, 36864, 184320, 240000, 240000, -2048, 2047, 2, 16},
    {52, 2073600, 36864, 184320, 240000, 240000, -2048, 2047, 2, 16},
};

const SLevelLimits* FindLevelLimits(int32_t iLevelIdc) {
  for (const SLevelLimits& kLevel : g_ksLevelLimits) {
    // The stored byte is widened to int, so a negative argument or one above 255 matches nothing
    // instead of wrapping.
    if (kLevel.uiLevelIdc == iLevelIdc) return &kLevel;
  }
  return nullptr;
}

const SLevelLimits& LevelLimitsOrTop(int32_t iLevelIdc) {
  const SLevelLimits* pLevel = FindLevelLimits(iLevelIdc);
  return pLevel != nullptr ? *pLevel : g_ksLevelLimits[LEVEL_NUMBER - 1];
}

}  // namespace RivuEnc
