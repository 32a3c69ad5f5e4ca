#include "h264enc/encoder/RivuMotionCompensation.h"

#include <cstring>

#include "h264enc/common/RivuPixelClip.h"

namespace RivuEnc {

namespace {

inline int32_t McSixTap(int32_t a, int32_t b, int32_t c, int32_t d, int32_t e, int32_t f) {
  return a - 5 * b + 20 * c + 20 * d - 5 * e + f;
}

// Line size of the temporary blocks a quarter position averages.
constexpr int32_t kMcTmpStride = 16;

using PPositionFunc = void (*)(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride,
                               int32_t iWidth, int32_t iHeight);

void McCopy00(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride, int32_t iWidth,
              int32_t iHeight) {
  RivuCopyBlock(pSrc, iSrcStride, pDst, iDstStride, iWidth, iHeight);
}

// Positions made of one plane.
void McPos20(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride, int32_t iWidth,
             int32_t iHeight) {
  RivuLumaHalfHor(pSrc, iSrcStride, pDst, iDstStride, iWidth, iHeight);
}
void McPos02(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride, int32_t iWidth,
             int32_t iHeight) {
  RivuLumaHalfVer(pSrc, iSrcStride, pDst, iDstStride, iWidth, iHeight);
}
void McPos22(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride, int32_t iWidth,
             int32_t iHeight) {
  RivuLumaHalfCentre(pSrc, iSrcStride, pDst, iDstStride, iWidth, iHeight);
}

// Plane kinds a quarter position averages: integer samples G, the
// horizontal, vertical and centre half planes, each possibly shifted one
// sample right or one line down.
enum EMcPlane { MC_G, MC_H_HOR, MC_H_VER, MC_CENTRE };

void McPlane(EMcPlane ePlane, const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pTmp, int32_t iWidth,
             int32_t iHeight) {
  switch (ePlane) {
    case MC_G:
      RivuCopyBlock(pSrc, iSrcStride, pTmp, kMcTmpStride, iWidth, iHeight);
      break;
    case MC_H_HOR:
      RivuLumaHalfHor(pSrc, iSrcStride, pTmp, kMcTmpStride, iWidth, iHeight);
      break;
    case MC_H_VER:
      RivuLumaHalfVer(pSrc, iSrcStride, pTmp, kMcTmpStride, iWidth, iHeight);
      break;
    case MC_CENTRE:
      RivuLumaHalfCentre(pSrc, iSrcStride, pTmp, kMcTmpStride, iWidth, iHeight);
      break;
  }
}

template <EMcPlane kA, int kAdx, int kAdy, EMcPlane kB, int kBdx, int kBdy>
void McQuarter(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride, int32_t iWidth,
               int32_t iHeight) {
  alignas(16) uint8_t aTmpA[16 * kMcTmpStride];
  alignas(16) uint8_t aTmpB[16 * kMcTmpStride];
  McPlane(kA, pSrc + kAdx + kAdy * iSrcStride, iSrcStride, aTmpA, iWidth, iHeight);
  McPlane(kB, pSrc + kBdx + kBdy * iSrcStride, iSrcStride, aTmpB, iWidth, iHeight);
  RivuAverage(pDst, iDstStride, aTmpA, kMcTmpStride, aTmpB, kMcTmpStride, iWidth, iHeight);
}

// Indexed by (mvx & 3) * 4 + (mvy & 3).
const PPositionFunc kMcLumaPositions[16] = {
    &McCopy00,                                      // (0, 0)
    &McQuarter<MC_G, 0, 0, MC_H_VER, 0, 0>,         // (0, 1) d
    &McPos02,                                       // (0, 2) h
    &McQuarter<MC_G, 0, 1, MC_H_VER, 0, 0>,         // (0, 3) n
    &McQuarter<MC_G, 0, 0, MC_H_HOR, 0, 0>,         // (1, 0) a
    &McQuarter<MC_H_HOR, 0, 0, MC_H_VER, 0, 0>,     // (1, 1) e
    &McQuarter<MC_H_VER, 0, 0, MC_CENTRE, 0, 0>,    // (1, 2) i
    &McQuarter<MC_H_HOR, 0, 1, MC_H_VER, 0, 0>,     // (1, 3) p
    &McPos20,                                       // (2, 0) b
    &McQuarter<MC_H_HOR, 0, 0, MC_CENTRE, 0, 0>,    // (2, 1) f
    &McPos22,                                       // (2, 2) j
    &McQuarter<MC_H_HOR, 0, 1, MC_CENTRE, 0, 0>,    // (2, 3) q
    &McQuarter<MC_G, 1, 0, MC_H_HOR, 0, 0>,         // (3, 0) c
    &McQuarter<MC_H_HOR, 0, 0, MC_H_VER, 1, 0>,     // (3, 1) g
    &McQuarter<MC_H_VER, 1, 0, MC_CENTRE, 0, 0>,    // (3, 2) k
    &McQuarter<MC_H_HOR, 0, 1, MC_H_VER, 1, 0>,     // (3, 3) r
};

// Weights of the four neighbours A, B, C, D for chroma fraction (dx, dy),
// indexed by dy * 8 + dx.
struct SChromaWeights {
  uint8_t a[64][4];
  constexpr SChromaWeights() : a() {
    for (int dy = 0; dy < 8; ++dy) {
      for (int dx = 0; dx < 8; ++dx) {
        a[dy * 8 + dx][0] = static_cast<uint8_t>((8 - dx) * (8 - dy));
        a[dy * 8 + dx][1] = static_cast<uint8_t>(dx * (8 - dy));
        a[dy * 8 + dx][2] = static_cast<uint8_t>((8 - dx) * dy);
        a[dy * 8 + dx][3] = static_cast<uint8_t>(dx * dy);
      }
    }
  }
};
constexpr SChromaWeights kMcChromaWeights;

void RivuChromaInterp(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride,
                      const uint8_t* pWeights, int32_t iWidth, int32_t iHeight) {
  const int32_t iA = pWeights[0], iB = pWeights[1], iC = pWeights[2], iD = pWeights[3];
  for (int32_t y = 0; y < iHeight; ++y) {
    const uint8_t* pRow = pSrc + y * iSrcStride;
    const uint8_t* pNext = pRow + iSrcStride;
    for (int32_t x = 0; x < iWidth; ++x) {
      pDst[x] = static_cast<uint8_t>((iA * pRow[x] + iB * pRow[x + 1] + iC * pNext[x] + iD * pNext[x + 1] + 32) >> 6);
    }
    pDst += iDstStride;
  }
}

}  // namespace

void RivuLumaHalfHor(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride, int32_t iWidth,
                     int32_t iHeight) {
  for (int32_t y = 0; y < iHeight; ++y) {
    for (int32_t x = 0; x < iWidth; ++x) {
      const uint8_t* p = pSrc + x;
      pDst[x] = RivuCommon::RivuClipPixel((McSixTap(p[-2], p[-1], p[0], p[1], p[2], p[3]) + 16) >> 5);
    }
    pSrc += iSrcStride;
    pDst += iDstStride;
  }
}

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

void RivuLumaHalfCentre(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride, int32_t iWidth,
                        int32_t iHeight) {
  // Unclipped vertical sums of columns -2 .. width + 2; width <= 17.
  int16_t aTmp[22];
  const int32_t s = iSrcStride;
  for (int32_t y = 0; y < iHeight; ++y) {
    for (int32_t k = 0; k < iWidth + 5; ++k) {
      const uint8_t* p = pSrc + k - 2;
      aTmp[k] = static_cast<int16_t>(McSixTap(p[-2 * s], p[-s], p[0], p[s], p[2 * s], p[3 * s]));
    }
    for (int32_t x = 0; x < iWidth; ++x) {
      const int16_t* t = aTmp + x + 2;
      pDst[x] = RivuCommon::RivuClipPixel((McSixTap(t[-2], t[-1], t[0], t[1], t[2], t[3]) + 512) >> 10);
    }
    pSrc += iSrcStride;
    pDst += iDstStride;
  }
}

void RivuLumaPred(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride, int16_t iMvX,
                  int16_t iMvY, int32_t iWidth, int32_t iHeight) {
  kMcLumaPositions[(iMvX & 3) * 4 + (iMvY & 3)](pSrc, iSrcStride, pDst, iDstStride, iWidth, iHeight);
}

void RivuChromaPred(const uint8_t* pSrc, int32_t iSrcStride, uint8_t* pDst, int32_t iDstStride, int16_t iMvX,
                    int16_t iMvY, int32_t iWidth, int32_t iHeight) {
  if (((iMvX | iMvY) & 7) == 0) {
    RivuCopyBlock(pSrc, iSrcStride, pDst, iDstStride, iWidth, iHeight);
    return;
  }
  RivuChromaInterp(pSrc, iSrcStride, pDst, iDstStride, kMcChromaWeights.a[(iMvY & 7) * 8 + (iMvX & 7)], iWidth,
                   iHeight);
}

void RivuAverage(uint8_t* pDst, int32_t iDstStride, const uint8_t* pA, int32_t iAStride, const uint8_t* pB,
                 int32_t iBStride, int32_t iWidth, int32_t iHeight) {
  for (int32_t y = 0; y < iHeight; ++y) {
    for (int32_t x = 0; x < iWidth; ++x) {
      pDst[x] = static_cast<uint8_t>((pA[x] + pB[x] + 1) >> 1);
    }
    pDst += iDstStride;
    pA += iAStride;
    pB += iBStride;
  }
}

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

void RivuInterpFuncsInit(SInterpFuncs* pFuncs, uint32_t uiCpuFlags) {
  (void)uiCpuFlags;
  pFuncs->pfLumaHalfHor = &RivuLumaHalfHor;
  pFuncs->pfLumaHalfVer = &RivuLumaHalfVer;
  pFuncs->pfLumaHalfCentre = &RivuLumaHalfCentre;
  pFuncs->pfChromaPred = &RivuChromaPred;
  pFuncs->pfLumaPred = &RivuLumaPred;
  pFuncs->pfAverage = &RivuAverage;
}

}  // namespace RivuEnc
