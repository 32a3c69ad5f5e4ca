#include "h264enc/encoder/RivuMotionEstimation.h"

namespace RivuEnc {

const uint16_t LUMA_LAMBDA_TABLE[QP_COUNT] = {
    1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  2,  2,  2,  2,  3,  3,  3,  4,  4,  4,
    5,  6,  6,  7,  8,  9,  10, 11, 13, 14, 16, 18, 20, 23, 25, 29, 32, 36, 40, 45, 51, 57, 64, 72, 81, 91,
};

namespace {

// Length of ue(k) for k < 256, the common case of the table.
struct SUeLengths {
  uint8_t uiBits[256];
  constexpr SUeLengths() : uiBits() {
    for (uint32_t k = 0; k < 256; ++k) {
      uint32_t uiLog = 0;
      while (((k + 1) >> (uiLog + 1)) != 0) ++uiLog;
      uiBits[k] = static_cast<uint8_t>(2 * uiLog + 1);
    }
  }
};
constexpr SUeLengths kUeLengths;

uint32_t SeLength(int32_t iValue) {
  const uint32_t uiCode = iValue > 0 ? 2u * static_cast<uint32_t>(iValue) - 1 : 2u * static_cast<uint32_t>(-iValue);
  if (uiCode < 256) return kUeLengths.uiBits[uiCode];
  uint32_t uiLog = 0;
  while (((static_cast<uint64_t>(uiCode) + 1) >> (uiLog + 1)) != 0) ++uiLog;
  return 2 * uiLog + 1;
}

}  // namespace

int32_t RivuBuildMvdCostTable(uint16_t* pTable, int32_t iRowLength) {
  const int32_t iHalf = (iRowLength - 1) / 2;  // 4R
  for (int32_t iQp = 0; iQp < QP_COUNT; ++iQp) {
    uint16_t* pRow = pTable + static_cast<int64_t>(iQp) * iRowLength;
    for (int32_t d = -iHalf; d <= iHalf; ++d) {
      pRow[iHalf + d] = static_cast<uint16_t>(LUMA_LAMBDA_TABLE[iQp] * SeLength(d));
    }
  }
  return QP_COUNT;
}

}  // namespace RivuEnc
