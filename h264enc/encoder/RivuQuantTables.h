#pragma once

// The quantiser's constant tables. A row holds the 8 positions of the first
// two rows of a 4x4 block in raster order; rows 2 and 3 of the block reuse
// them (position index & 7). Every row is 16-byte aligned for the SIMD
// quantisers.

#include <cstdint>

namespace RivuEnc {

// Multiplier MF by QP 0..51.
extern const int16_t (&g_kiQuantMF)[52][8];
// Rounding offset FF: row qp is a sixth of the quantiser step at qp (inter),
// row qp + 6 a third of it (intra), hence 58 rows.
extern const int16_t (&g_kiQuantFF)[58][8];
// Dequantisation factor by QP 0..51 (flat weighting).
extern const int16_t (&g_kiDequantFactor)[52][8];
// Cost of a ±1 level by the number of zeros before it in scan order.
extern const int32_t g_kiSingleCoefficientCost[16];
// H.264 chroma QP for a clipped luma QP 0..51.
extern const uint8_t g_kuiChromaQpTable[52];

// Chroma QP of a macroblock with luma QP `iQp` and the picture's chroma QP
// offset.
inline int32_t RivuChromaQp(int32_t iQp, int32_t iChromaQpOffset) {
  int32_t iIndex = iQp + iChromaQpOffset;
  iIndex = iIndex < 0 ? 0 : (iIndex > 51 ? 51 : iIndex);
  return g_kuiChromaQpTable[iIndex];
}

}  // namespace RivuEnc
