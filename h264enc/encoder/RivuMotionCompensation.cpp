/*
 * Builds fractional-sample prediction blocks out of a few primitives: a copy, three six-tap
 * half-sample filters and a rounding average. A luma call turns the two low bits of each vector
 * component into an index into a 16-entry function table; the chosen entry either runs one
 * primitive straight into the destination or renders two planes into stack buffers and averages
 * them. That table is instantiated once per primitive set, so the portable and SIMD levels share
 * one composition scheme. Chroma instead blends four neighbouring samples with tabulated weights.
 * Callers reach the routines through SInterpFuncs, which RivuInterpFuncsInit has to fill first.
 */
#include "h264enc/encoder/RivuMotionCompensation.h"

#include <cstring>

#include "h264enc/common/RivuCpu.h"
#include "h264enc/common/RivuPixelClip.h"
#include "h264enc/common/x86/x86_mc_kernels.h"

namespace RivuEnc {

namespace {

// The weights add up to 32, so one pass is normalised with +16 >> 5 and two passes (32 * 32 =
// 1024) with +512 >> 10. For 8-bit input the sum lies between -10 * 255 = -2550 and 42 * 255 =
// 10710, which fits int16_t.
inline int32_t McSixTap(int32_t a, int32_t b, int32_t c, int32_t d, int32_t e, int32_t f) {
  return a - 5 * b + 20 * c + 20 * d - 5 * e + f;
}

// Line size of the temporary blocks a quarter position averages.
constexpr int32_t kMcTmpStride = 16;

using PPositionFunc = void (*)(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride,
                               int32_t iWidth, int32_t iHeight);

// The routines one instruction-set level composes the luma positions of:
// the copy, the three half-sample planes and the average of two blocks.
struct SMcPlaneSet {
  // The four plane slots share the signature of a composed quarter routine, so the position table
  // can hold either kind.
  PPositionFunc pfCopy;
  PPositionFunc pfHor;
  PPositionFunc pfVer;
  PPositionFunc pfCentre;
  PMcAverageFunc pfAverage;
};

// Plane kinds a quarter position averages: integer samples G, the
// horizontal, vertical and centre half planes, each possibly shifted one
// sample right or one line down.
enum EMcPlane { MC_G, MC_H_HOR, MC_H_VER, MC_CENTRE };

// The set is a template argument, so its pointers are compile-time constants here. Output lines
// are kMcTmpStride apart, as McQuarter expects when it averages the two planes.
template <const SMcPlaneSet& kSet>
void McPlane(EMcPlane ePlane, const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pTmp, int32_t iWidth,
             int32_t iHeight) {
  switch (ePlane) {
    case MC_G:
      kSet.pfCopy(pSrc, iSrcStride, pTmp, kMcTmpStride, iWidth, iHeight);
      break;
    case MC_H_HOR:
      kSet.pfHor(pSrc, iSrcStride, pTmp, kMcTmpStride, iWidth, iHeight);
      break;
    case MC_H_VER:
      kSet.pfVer(pSrc, iSrcStride, pTmp, kMcTmpStride, iWidth, iHeight);
      break;
    case MC_CENTRE:
      kSet.pfCentre(pSrc, iSrcStride, pTmp, kMcTmpStride, iWidth, iHeight);
      break;
  }
}

template <const SMcPlaneSet& kSet, EMcPlane kA, int kAdx, int kAdy, EMcPlane kB, int kBdx, int kBdy>
void McQuarter(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride, int32_t iWidth,
               int32_t iHeight) {
  // Each buffer holds 16 lines of 16 bytes, so a quarter position must not be asked for a block
  // wider or higher than 16. The 16-byte alignment together with the 16-byte line size is also
  // what lets the copies with aligned stores run for 16-wide integer planes.
  alignas(16) uint8_t aTmpA[16 * kMcTmpStride];
  alignas(16) uint8_t aTmpB[16 * kMcTmpStride];
  // The offsets pick the neighbouring plane nearest to the wanted position. For (3, 3) the
  // horizontal half plane is taken one line down and the vertical one a sample to the right, so
  // that both lie next to the lower right integer sample.
  McPlane<kSet>(kA, pSrc + kAdx + kAdy * iSrcStride, iSrcStride, aTmpA, iWidth, iHeight);
  McPlane<kSet>(kB, pSrc + kBdx + kBdy * iSrcStride, iSrcStride, aTmpB, iWidth, iHeight);
  kSet.pfAverage(pDst, iDstStride, aTmpA, kMcTmpStride, aTmpB, kMcTmpStride, iWidth, iHeight);
}

// Indexed by (mvx & 3) * 4 + (mvy & 3).
template <const SMcPlaneSet& kSet>
struct SMcLumaPositions {
  // The order of the entries is the index formula itself: the x fraction selects a group of four
  // and the y fraction the entry within it. Moving an entry changes the prediction without any
  // compile error.
  static constexpr PPositionFunc a[16] = {
      kSet.pfCopy,                                           // (0, 0)
      &McQuarter<kSet, MC_G, 0, 0, MC_H_VER, 0, 0>,          // (0, 1) d
      kSet.pfVer,                                            // (0, 2) h
      &McQuarter<kSet, MC_G, 0, 1, MC_H_VER, 0, 0>,          // (0, 3) n
      &McQuarter<kSet, MC_G, 0, 0, MC_H_HOR, 0, 0>,          // (1, 0) a
      &McQuarter<kSet, MC_H_HOR, 0, 0, MC_H_VER, 0, 0>,      // (1, 1) e
      &McQuarter<kSet, MC_H_VER, 0, 0, MC_CENTRE, 0, 0>,     // (1, 2) i
      &McQuarter<kSet, MC_H_HOR, 0, 1, MC_H_VER, 0, 0>,      // (1, 3) p
      kSet.pfHor,                                            // (2, 0) b
      &McQuarter<kSet, MC_H_HOR, 0, 0, MC_CENTRE, 0, 0>,     // (2, 1) f
      kSet.pfCentre,                                         // (2, 2) j
      &McQuarter<kSet, MC_H_HOR, 0, 1, MC_CENTRE, 0, 0>,     // (2, 3) q
      &McQuarter<kSet, MC_G, 1, 0, MC_H_HOR, 0, 0>,          // (3, 0) c
      &McQuarter<kSet, MC_H_HOR, 0, 0, MC_H_VER, 1, 0>,      // (3, 1) g
      &McQuarter<kSet, MC_H_VER, 1, 0, MC_CENTRE, 0, 0>,     // (3, 2) k
      &McQuarter<kSet, MC_H_HOR, 0, 1, MC_H_VER, 1, 0>,      // (3, 3) r
  };
};

template <const SMcPlaneSet& kSet>
void McLumaPredWith(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride, int16_t iMvX,
                    int16_t iMvY, int32_t iWidth, int32_t iHeight) {
  // Masking also gives the right fraction for negative vectors. A vector of (6, -3) has fractions
  // 2 and 1, hence index 2 * 4 + 1 = 9, position f; the whole-sample part, 1 right and 1 up, must
  // already be in pSrc.
  SMcLumaPositions<kSet>::a[(iMvX & 3) * 4 + (iMvY & 3)](pSrc, iSrcStride, pDst, iDstStride, iWidth, iHeight);
}

constexpr SMcPlaneSet kMcPortableSet = {&RivuCopyBlock, &RivuLumaHalfHor, &RivuLumaHalfVer, &RivuLumaHalfCentre,
                                        &RivuAverage};

// Weights of the four neighbours A, B, C, D for chroma fraction (dx, dy),
// indexed by dy * 8 + dx.
struct SChromaWeights {
  uint8_t a[64][4];
  constexpr SChromaWeights() : a() {
    for (int dy = 0; dy < 8; ++dy) {
      for (int dx = 0; dx < 8; ++dx) {
        // The four weights sum to 64, and the largest single one, 64 at (0, 0), fits a byte. For
        // dx = 2, dy = 4 entry 34 holds 24, 8, 24, 8.
        a[dy * 8 + dx][0] = static_cast<uint8_t>((8 - dx) * (8 - dy));
        a[dy * 8 + dx][1] = static_cast<uint8_t>(dx * (8 - dy));
        a[dy * 8 + dx][2] = static_cast<uint8_t>((8 - dx) * dy);
        a[dy * 8 + dx][3] = static_cast<uint8_t>(dx * dy);
      }
    }
  }
};
constexpr SChromaWeights kMcChromaWeights;

// Reads one column and one row beyond the block, even where their weights are zero, so the
// reference needs that much valid memory to the right and below.
void RivuChromaInterp(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride,
                      const uint8_t* pWeights, int32_t iWidth, int32_t iHeight) {
  const int32_t iA = pWeights[0], iB = pWeights[1], iC = pWeights[2], iD = pWeights[3];
  for (int32_t y = 0; y < iHeight; ++y) {
    const uint8_t* pRow = pSrc + y * iSrcStride;
    const uint8_t* pNext = pRow + iSrcStride;
    for (int32_t x = 0; x < iWidth; ++x) {
      // No clipping is needed because the weights sum to 64: the largest result is (64 * 255 + 32)
      // >> 6 = 255.
      pDst[x] = static_cast<uint8_t>((iA * pRow[x] + iB * pRow[x + 1] + iC * pNext[x] + iD * pNext[x + 1] + 32) >> 6);
    }
    pDst += iDstStride;
  }
}

}  // namespace

// Produces the samples halfway between column x and x + 1, reading from two columns left of the
// block to three right of its last column.
void RivuLumaHalfHor(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride, int32_t iWidth,
                     int32_t iHeight) {
  for (int32_t y = 0; y < iHeight; ++y) {
    for (int32_t x = 0; x < iWidth; ++x) {
      const uint8_t* p = pSrc + x;
      // The negative taps can overshoot, so the clip is required. Samples 0, 0, 255, 255, 0, 0
      // give 10200, and (10200 + 16) >> 5 = 319, beyond a byte. A plain step 0, 0, 0, 255, 255,
      // 255 gives 4080 and ends at 128.
      pDst[x] = RivuCommon::RivuClipPixel((McSixTap(p[-2], p[-1], p[0], p[1], p[2], p[3]) + 16) >> 5);
    }
    pSrc += iSrcStride;
    pDst += iDstStride;
  }
}

// The same filter run down the columns, for the samples halfway between line y and y + 1. It reads
// two lines above the block and three below its last line.
void RivuLumaHalfVer(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride, int32_t iWidth,
                     int32_t iHeight) {
  const int32_t s = iSrcStride;
  for (int32_t y = 0; y < iHeight; ++y) {
    for (int32_t x = 0; x < iWidth; ++x) {
      const uint8_t* p = pSrc + x;
      pDst[x] = RivuCommon::RivuClipPixel((McSixTap(p[-2 * s], p[-s], p[0], p[s], p[2 * s], p[3 * s]) + 16) >> 5);
    }
    pSrc += iSrcStride;
    pDst += iDstStride;
  }
}

// Filters vertically first and then horizontally over the intermediate sums, one output line at a
// time, so a single row of temporaries is enough. The source must be readable two samples before
// and three after the block in both directions.
void RivuLumaHalfCentre(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride, int32_t iWidth,
                        int32_t iHeight) {
  // Unclipped vertical sums of columns -2 .. width + 2; width <= 17.
  int16_t aTmp[22];
  const int32_t s = iSrcStride;
  for (int32_t y = 0; y < iHeight; ++y) {
    // The horizontal filter needs five more columns than it outputs, so a width of 17 fills
    // exactly the 22 entries; a larger width would overrun aTmp.
    for (int32_t k = 0; k < iWidth + 5; ++k) {
      const uint8_t* p = pSrc + k - 2;
      // Rounding or clipping here would change the result, since the six-tap sums have to enter
      // the second pass at full precision.
      aTmp[k] = static_cast<int16_t>(McSixTap(p[-2 * s], p[-s], p[0], p[s], p[2 * s], p[3 * s]));
    }
    for (int32_t x = 0; x < iWidth; ++x) {
      // Entry k holds column k - 2, so the + 2 puts t[0] on column x and t[-2] at entry x or
      // later.
      const int16_t* t = aTmp + x + 2;
      pDst[x] = RivuCommon::RivuClipPixel((McSixTap(t[-2], t[-1], t[0], t[1], t[2], t[3]) + 512) >> 10);
    }
    pSrc += iSrcStride;
    pDst += iDstStride;
  }
}

void RivuLumaPred(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride, int16_t iMvX,
                  int16_t iMvY, int32_t iWidth, int32_t iHeight) {
  McLumaPredWith<kMcPortableSet>(pSrc, iSrcStride, pDst, iDstStride, iMvX, iMvY, iWidth, iHeight);
}

void RivuChromaPred(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride, int16_t iMvX,
                    int16_t iMvY, int32_t iWidth, int32_t iHeight) {
  // The OR has its three low bits clear only if both fractions are zero. The copy then equals the
  // blend, whose weights would be 64, 0, 0, 0, but skips the extra column and row that the blend
  // reads.
  if (((iMvX | iMvY) & 7) == 0) {
    RivuCopyBlock(pSrc, iSrcStride, pDst, iDstStride, iWidth, iHeight);
    return;
  }
  // The row index is the y fraction and the column the x fraction. A vector of (-3, 10) has
  // fractions 5 and 2, hence entry 2 * 8 + 5 = 21 with weights 18, 30, 6, 10.
  RivuChromaInterp(pSrc, iSrcStride, pDst, iDstStride, kMcChromaWeights.a[(iMvY & 7) * 8 + (iMvX & 7)], iWidth,
                   iHeight);
}

void RivuAverage(uint8_t* pDst, int32_t iDstStride, const uint8_t* pA, int32_t iAStride, const uint8_t* pB,
                 int32_t iBStride, int32_t iWidth, int32_t iHeight) {
  for (int32_t y = 0; y < iHeight; ++y) {
    for (int32_t x = 0; x < iWidth; ++x) {
      // The sum is formed in int, so 255 + 255 + 1 does not wrap. Halves round up: 10 and 13 give
      // 12.
      pDst[x] = static_cast<uint8_t>((pA[x] + pB[x] + 1) >> 1);
    }
    pDst += iDstStride;
    pA += iAStride;
    pB += iBStride;
  }
}

// Callers must keep to widths 16, 8, 4 and 2, because any other width still copies just two bytes
// a line. Source and destination lines must not overlap, as memcpy requires.
void RivuCopyBlock(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride, int32_t iWidth,
                   int32_t iHeight) {
  // 16, 8 and 4 wide rows as whole words; any other width as 2-byte rows.
  const int32_t iRowBytes = (iWidth == 16 || iWidth == 8 || iWidth == 4) ? iWidth : 2;
  for (int32_t y = 0; y < iHeight; ++y) {
    std::memcpy(pDst, pSrc, static_cast<size_t>(iRowBytes));
    pSrc += iSrcStride;
    pDst += iDstStride;
  }
}

#if defined(__x86_64__) || defined(__i386__)
namespace {

// The kernels take widths 4 and 8..24 (the centre also heights up to 17);
// anything else keeps the portable routine.
inline bool McSimdWidth(int32_t iWidth) { return iWidth == 4 || (iWidth >= 8 && iWidth <= 24); }
// A 17x17 block is inside both limits, so it still runs the kernel.
inline bool McSimdCentre(int32_t iWidth, int32_t iHeight) { return McSimdWidth(iWidth) && iHeight <= 17; }

// One wrapper per slot and level: the kernel where its block limits hold,
// else the portable routine. The SSE2 level keeps the portable vertical
// and centre planes for 4-wide blocks.
#define RIVU_MC_PLANE_WRAPPER(Name, Kernel, Portable, Condition)                                              \
  void Name(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride, int32_t iWidth,      \
            int32_t iHeight) {                                                                               \
    if (Condition) {                                                                                         \
      RivuCommon::Kernel(pSrc, iSrcStride, pDst, iDstStride, iWidth, iHeight);                               \
    } else {                                                                                                 \
      Portable(pSrc, iSrcStride, pDst, iDstStride, iWidth, iHeight);                                         \
    }                                                                                                        \
  }

// The condition is tested on each call, so a slot accepts every width the portable routine does.
// At the SSE2 level a 4x4 block uses the kernel horizontally but the portable code vertically and
// in the centre.
RIVU_MC_PLANE_WRAPPER(McHorSse2, McHalfHor_sse2, RivuLumaHalfHor, McSimdWidth(iWidth))
RIVU_MC_PLANE_WRAPPER(McVerSse2, McHalfVer_sse2, RivuLumaHalfVer, iWidth != 4 && McSimdWidth(iWidth))
RIVU_MC_PLANE_WRAPPER(McCentreSse2, McHalfCentre_sse2, RivuLumaHalfCentre,
                      iWidth != 4 && McSimdCentre(iWidth, iHeight))
RIVU_MC_PLANE_WRAPPER(McHorSsse3, McHalfHor_ssse3, RivuLumaHalfHor, McSimdWidth(iWidth))
RIVU_MC_PLANE_WRAPPER(McVerSsse3, McHalfVer_ssse3, RivuLumaHalfVer, McSimdWidth(iWidth))
RIVU_MC_PLANE_WRAPPER(McCentreSsse3, McHalfCentre_ssse3, RivuLumaHalfCentre, McSimdCentre(iWidth, iHeight))
RIVU_MC_PLANE_WRAPPER(McHorAvx2, McHalfHor_avx2, RivuLumaHalfHor, McSimdWidth(iWidth))
RIVU_MC_PLANE_WRAPPER(McVerAvx2, McHalfVer_avx2, RivuLumaHalfVer, McSimdWidth(iWidth))
RIVU_MC_PLANE_WRAPPER(McCentreAvx2, McHalfCentre_avx2, RivuLumaHalfCentre, McSimdCentre(iWidth, iHeight))
RIVU_MC_PLANE_WRAPPER(McCopySse2, McCopy_sse2, RivuCopyBlock, iWidth == 16 || iWidth == 8)

#undef RIVU_MC_PLANE_WRAPPER

// The 16-wide copies with aligned stores, when the destination allows them.
inline bool McAlignedRows(const uint8_t* pDst, int32_t iDstStride) {
  // ORing address and line size tests both at once: if each is a multiple of 16, every line start
  // is. An aligned address with a line size of 24 fails, since its second line would start 8 bytes
  // off.
  return ((reinterpret_cast<uintptr_t>(pDst) | static_cast<uintptr_t>(iDstStride)) & 15) == 0;
}
// The aligned kernel takes no width because it is fixed at 16. Everything else goes to McCopySse2,
// which in turn leaves widths other than 16 and 8 to the portable copy.
void McCopySsse3(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride, int32_t iWidth,
                 int32_t iHeight) {
  if (iWidth == 16 && McAlignedRows(pDst, iDstStride)) {
    RivuCommon::McCopy16Aligned_ssse3(pSrc, iSrcStride, pDst, iDstStride, iHeight);
  } else {
    McCopySse2(pSrc, iSrcStride, pDst, iDstStride, iWidth, iHeight);
  }
}
void McCopyAvx2(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride, int32_t iWidth,
                int32_t iHeight) {
  if (iWidth == 16 && McAlignedRows(pDst, iDstStride)) {
    RivuCommon::McCopy16Aligned_avx2(pSrc, iSrcStride, pDst, iDstStride, iHeight);
  } else {
    McCopySse2(pSrc, iSrcStride, pDst, iDstStride, iWidth, iHeight);
  }
}

// The three sets differ in their copy and filter routines but share the SSE2 average.
constexpr SMcPlaneSet kMcSse2Set = {&McCopySse2, &McHorSse2, &McVerSse2, &McCentreSse2, &RivuCommon::McAverage_sse2};
constexpr SMcPlaneSet kMcSsse3Set = {&McCopySsse3, &McHorSsse3, &McVerSsse3, &McCentreSsse3,
                                     &RivuCommon::McAverage_sse2};
constexpr SMcPlaneSet kMcAvx2Set = {&McCopyAvx2, &McHorAvx2, &McVerAvx2, &McCentreAvx2, &RivuCommon::McAverage_sse2};

// Chroma: zero fractions copy with the level's copy, width 4 takes the
// SSE2 kernel at both levels, width 8 the level's own, width 2 stays
// portable.
template <PPositionFunc pfCopy, RivuCommon::PMcChromaKernel pfWide>
void McChromaPredWith(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride, int16_t iMvX,
                      int16_t iMvY, int32_t iWidth, int32_t iHeight) {
  // The same shortcut as in RivuChromaPred; both must take it under the same condition so that the
  // levels agree sample for sample.
  if (((iMvX | iMvY) & 7) == 0) {
    pfCopy(pSrc, iSrcStride, pDst, iDstStride, iWidth, iHeight);
    return;
  }
  const uint8_t* pWeights = kMcChromaWeights.a[(iMvY & 7) * 8 + (iMvX & 7)];
  if (iWidth == 8) {
    pfWide(pSrc, iSrcStride, pDst, iDstStride, pWeights, iWidth, iHeight);
  } else if (iWidth == 4) {
    RivuCommon::McChroma_sse2(pSrc, iSrcStride, pDst, iDstStride, pWeights, iWidth, iHeight);
  } else {
    RivuChromaInterp(pSrc, iSrcStride, pDst, iDstStride, pWeights, iWidth, iHeight);
  }
}

}  // namespace
#endif

// Fills every slot with portable code first, then lets each detected level overwrite the slots it
// improves. The tests run from the lowest level to the highest and the last write wins, so their
// order must stay. On other architectures the portable routines remain.
void RivuInterpFuncsInit(SInterpFuncs* pFuncs, uint32_t uiCpuFlags) {
  pFuncs->pfLumaHalfHor = &RivuLumaHalfHor;
  pFuncs->pfLumaHalfVer = &RivuLumaHalfVer;
  pFuncs->pfLumaHalfCentre = &RivuLumaHalfCentre;
  pFuncs->pfChromaPred = &RivuChromaPred;
  pFuncs->pfLumaPred = &RivuLumaPred;
  pFuncs->pfAverage = &RivuAverage;
#if defined(__x86_64__) || defined(__i386__)
  using namespace RivuCommon;
  if (uiCpuFlags & RIVU_CPU_SSE2) {
    pFuncs->pfLumaHalfHor = &McHorSse2;
    pFuncs->pfLumaHalfVer = &McVerSse2;
    pFuncs->pfLumaHalfCentre = &McCentreSse2;
    pFuncs->pfChromaPred = &McChromaPredWith<&McCopySse2, &McChroma_sse2>;
    pFuncs->pfLumaPred = &McLumaPredWith<kMcSse2Set>;
    pFuncs->pfAverage = &McAverage_sse2;
  }
  // pfAverage is left as the SSE2 step set it. The routines of this level also fall back on SSE2
  // kernels, so the flag is taken to imply SSE2 support.
  if (uiCpuFlags & RIVU_CPU_SSSE3) {
    pFuncs->pfLumaHalfHor = &McHorSsse3;
    pFuncs->pfLumaHalfVer = &McVerSsse3;
    pFuncs->pfLumaHalfCentre = &McCentreSsse3;
    pFuncs->pfChromaPred = &McChromaPredWith<&McCopySsse3, &McChroma_ssse3>;
    pFuncs->pfLumaPred = &McLumaPredWith<kMcSsse3Set>;
  }
  // There is no chroma entry at this level, so pfChromaPred keeps the choice made by the steps
  // above.
  if (uiCpuFlags & RIVU_CPU_AVX2) {
    pFuncs->pfLumaHalfHor = &McHorAvx2;
    pFuncs->pfLumaHalfVer = &McVerAvx2;
    pFuncs->pfLumaHalfCentre = &McCentreAvx2;
    pFuncs->pfLumaPred = &McLumaPredWith<kMcAvx2Set>;
  }
#else
  (void)uiCpuFlags;
#endif
}

}  // namespace RivuEnc
