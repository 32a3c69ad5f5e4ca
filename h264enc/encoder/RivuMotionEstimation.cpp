#include "h264enc/encoder/RivuMotionEstimation.h"

#include "h264enc/encoder/RivuBitWriter.h"

namespace RivuEnc {

const uint16_t LUMA_LAMBDA_TABLE[QP_COUNT] = {
    1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  1,  2,  2,  2,  2,  3,  3,  3,  4,  4,  4,
    5,  6,  6,  7,  8,  9,  10, 11, 13, 14, 16, 18, 20, 23, 25, 29, 32, 36, 40, 45, 51, 57, 64, 72, 81, 91,
};

namespace {

uint32_t SeLength(int32_t iValue) {
  const uint32_t uiCode = iValue > 0 ? 2u * static_cast<uint32_t>(iValue) - 1 : 2u * static_cast<uint32_t>(-iValue);
  return static_cast<uint32_t>(BitWriterUeLength(uiCode));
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
