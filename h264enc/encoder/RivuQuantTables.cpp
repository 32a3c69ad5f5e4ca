/*
 * Builds the quantiser's multiplier, rounding and dequantisation tables at compile time and
 * exposes them by reference. Each entry starts from a base value picked by QP mod 6 and position
 * class, then is scaled by a power of two for QP / 6. Being constant-initialised, the tables are
 * ready before any dynamic initialiser runs.
 */
#include "h264enc/encoder/RivuQuantTables.h"

#include <cstddef>

namespace RivuEnc {

namespace {

// Position classes of the 8 row entries: A where row and column are both
// even, C where both are odd, B otherwise.
constexpr int kPositionClass[8] = {0, 1, 0, 1, 1, 2, 1, 2};

// Forward scaling M(qp mod 6, class).
constexpr int64_t kForwardScale[6][3] = {
    {13107, 8066, 5243}, {11916, 7490, 4660}, {10082, 6554, 4194},
    {9362, 5825, 3647},  {8192, 5243, 3355},  {7282, 4559, 2893},
};

// H.264 inverse scaling for flat weighting, by qp mod 6 and class.
constexpr int32_t kInverseScale[6][3] = {
    {10, 13, 16}, {11, 14, 18}, {13, 16, 20}, {14, 18, 23}, {16, 20, 25}, {18, 23, 29},
};

// round(iNum / iDen) with halves rounded up, for positive operands.
constexpr int64_t RoundedQuotient(int64_t iNum, int64_t iDen) { return (2 * iNum + iDen) / (2 * iDen); }

// The struct lets a constexpr function return the array by value. A row of 8 int16_t is exactly 16
// bytes, so aligning the first row aligns the rest.
template <size_t kRows>
struct SAlignedRows {
  alignas(16) int16_t aRow[kRows][8];
};

constexpr SAlignedRows<52> MakeMultipliers() {
  SAlignedRows<52> sTable{};
  for (int iQp = 0; iQp < 52; ++iQp) {
    for (int iPos = 0; iPos < 8; ++iPos) {
      const int64_t iScale = kForwardScale[iQp % 6][kPositionClass[iPos]];
      // QP 51, class 0: 2 * 9362 / 256 rounds to 73. The largest entry, 26214 at QP 0, still fits
      // int16_t.
      sTable.aRow[iQp][iPos] = static_cast<int16_t>(RoundedQuotient(2 * iScale, int64_t{1} << (iQp / 6)));
    }
  }
  return sTable;
}

constexpr SAlignedRows<58> MakeRoundingOffsets() {
  SAlignedRows<58> sTable{};
  for (int iRow = 0; iRow < 58; ++iRow) {
    for (int iPos = 0; iPos < 8; ++iPos) {
      const int64_t iScale = kForwardScale[iRow % 6][kPositionClass[iPos]];
      // Row 26, class 0: 2^19 / (6 * 10082) rounds to 9; row 32 doubles the numerator and gives
      // 17.
      sTable.aRow[iRow][iPos] = static_cast<int16_t>(RoundedQuotient(int64_t{1} << (15 + iRow / 6), 6 * iScale));
    }
  }
  return sTable;
}

constexpr SAlignedRows<52> MakeDequantFactors() {
  SAlignedRows<52> sTable{};
  for (int iQp = 0; iQp < 52; ++iQp) {
    for (int iPos = 0; iPos < 8; ++iPos) {
      // The largest factor is 23 << 8 = 5888, at QP 51.
      sTable.aRow[iQp][iPos] = static_cast<int16_t>(kInverseScale[iQp % 6][kPositionClass[iPos]] << (iQp / 6));
    }
  }
  return sTable;
}

constexpr SAlignedRows<52> kMultipliers = MakeMultipliers();
constexpr SAlignedRows<58> kRoundingOffsets = MakeRoundingOffsets();
constexpr SAlignedRows<52> kDequantFactors = MakeDequantFactors();

}  // namespace

const int16_t (&g_kiQuantMF)[52][8] = kMultipliers.aRow;
const int16_t (&g_kiQuantFF)[58][8] = kRoundingOffsets.aRow;
const int16_t (&g_kiDequantFactor)[52][8] = kDequantFactors.aRow;

const int32_t g_kiSingleCoefficientCost[16] = {3, 2, 2, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// Identity up to 29, then flattening until luma 51 maps to 39.
const uint8_t g_kuiChromaQpTable[52] = {
    0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25,
    26, 27, 28, 29, 29, 30, 31, 32, 32, 33, 34, 34, 35, 35, 36, 36, 37, 37, 37, 38, 38, 38, 39, 39, 39, 39,
};

}  // namespace RivuEnc
