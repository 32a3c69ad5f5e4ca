// Inter prediction against H.264's fractional-sample equations evaluated on
// an unpadded picture with clamped coordinates: the padded border must give
// the same samples as the clamping.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "h264enc/encoder/RivuEncoderParams.h"
#include "h264enc/encoder/RivuExpandPicture.h"
#include "h264enc/encoder/RivuFunctionList.h"

using namespace RivuEnc;

namespace {

// A small random picture and its padded copy.
struct SMcTestPicture {
  // The stride is 16 bytes wider than the picture with both borders: 48 + 64 + 16 = 128 for the
  // luma tests.
  int32_t iWidth, iHeight, iBorder, iStride;
  // Tightly packed and without a border; expected values are computed from this copy, while the
  // code under test reads the padded one.
  std::vector<uint8_t> vPlain;
  std::vector<uint8_t> vPadded;

  SMcTestPicture(int32_t iW, int32_t iH, int32_t iB, uint32_t uiSeed)
      : iWidth(iW), iHeight(iH), iBorder(iB), iStride(iW + 2 * iB + 16) {
    std::mt19937 rng(uiSeed);
    vPlain.resize(static_cast<size_t>(iW * iH));
    for (auto& v : vPlain) v = static_cast<uint8_t>(rng());
    // Some saturated runs so the clipping of the filters is exercised.
    for (int32_t i = 0; i < iW * iH; i += 7) vPlain[static_cast<size_t>(i)] = (i & 8) ? 255 : 0;
    // The filler makes a border sample that the expansion fails to write differ from the repeated
    // edge sample, unless that happens to be 0xA5 too.
    vPadded.assign(static_cast<size_t>(iStride * (iH + 2 * iB + 8)), 0xA5);
    for (int32_t y = 0; y < iH; ++y) std::copy_n(&vPlain[static_cast<size_t>(y * iW)], iW, Origin() + y * iStride);
    // The border width selects the routine: 32 for luma, otherwise chroma, which the tests use
    // with 16.
    if (iB == 32) {
      RivuExpandPlaneLuma(Origin(), iStride, iW, iH);
    } else {
      RivuExpandPlaneChroma(Origin(), iStride, iW, iH);
    }
  }
  uint8_t* Origin() { return vPadded.data() + iBorder * iStride + iBorder; }
  // Coordinates outside the picture take the nearest edge sample, so At(-3, 5) equals At(0, 5).
  // The border has to reproduce exactly this.
  int32_t At(int32_t x, int32_t y) const {
    x = std::clamp(x, 0, iWidth - 1);
    y = std::clamp(y, 0, iHeight - 1);
    return vPlain[static_cast<size_t>(y * iWidth + x)];
  }
};

int32_t McRefClip(int32_t v) { return std::clamp(v, 0, 255); }
// The weights 1, -5, 20, 20, -5, 1 add up to 32. The sum is returned unscaled and unclipped,
// because the centre sample filters such sums a second time; it can be negative or exceed 255 *
// 32.
int32_t McRefTap(int32_t e, int32_t f, int32_t g, int32_t h, int32_t i, int32_t j) {
  return e - 5 * f + 20 * g + 20 * h - 5 * i + j;
}

// Luma sample at quarter position (4x + fx, 4y + fy), written out from the
// standard's named samples G, b, h, j, s, m and their averages.
int32_t McRefLuma(const SMcTestPicture& p, int32_t x, int32_t y, int32_t fx, int32_t fy) {
  // Intermediate value halfway between columns xx and xx + 1; h1 is the same between rows yy and
  // yy + 1.
  auto b1 = [&](int32_t xx, int32_t yy) {
    return McRefTap(p.At(xx - 2, yy), p.At(xx - 1, yy), p.At(xx, yy), p.At(xx + 1, yy), p.At(xx + 2, yy),
                    p.At(xx + 3, yy));
  };
  auto h1 = [&](int32_t xx, int32_t yy) {
    return McRefTap(p.At(xx, yy - 2), p.At(xx, yy - 1), p.At(xx, yy), p.At(xx, yy + 1), p.At(xx, yy + 2),
                    p.At(xx, yy + 3));
  };
  // Adding 16 before the shift by 5 rounds to nearest: a flat area of 10 gives (320 + 16) >> 5 =
  // 10.
  auto bS = [&](int32_t xx, int32_t yy) { return McRefClip((b1(xx, yy) + 16) >> 5); };
  auto hS = [&](int32_t xx, int32_t yy) { return McRefClip((h1(xx, yy) + 16) >> 5); };
  // Runs the vertical filter over six unrounded horizontal sums and rounds once at the end. The
  // two passes scale by 32 * 32 = 1024, hence the shift by 10. Filtering the rounded bS values
  // instead would give different samples.
  auto jS = [&](int32_t xx, int32_t yy) {
    const int32_t j1 = McRefTap(b1(xx, yy - 2), b1(xx, yy - 1), b1(xx, yy), b1(xx, yy + 1), b1(xx, yy + 2),
                                b1(xx, yy + 3));
    return McRefClip((j1 + 512) >> 10);
  };
  // Rounds halves up: 10 and 11 give 11.
  auto avg = [](int32_t a, int32_t b) { return (a + b + 1) >> 1; };
  const int32_t G = p.At(x, y);
  // s is the horizontal half sample one row down, and m the vertical one a column to the right;
  // the positions nearer to those sides average with them.
  const int32_t b = bS(x, y), h = hS(x, y), j = jS(x, y), s = bS(x, y + 1), m = hS(x + 1, y);
  // The horizontal fraction is the high part of the index: fx = 2, fy = 1 gives 9, the average of
  // b and j.
  switch (fx * 4 + fy) {
    case 0: return G;
    case 1: return avg(G, h);                  // d
    case 2: return h;
    case 3: return avg(p.At(x, y + 1), h);     // n
    case 4: return avg(G, b);                  // a
    case 5: return avg(b, h);                  // e
    case 6: return avg(h, j);                  // i
    case 7: return avg(h, s);                  // p
    case 8: return b;
    case 9: return avg(b, j);                  // f
    case 10: return j;
    case 11: return avg(j, s);                 // q
    case 12: return avg(b, p.At(x + 1, y));    // c
    case 13: return avg(b, m);                 // g
    case 14: return avg(j, m);                 // k
    default: return avg(s, m);                 // r
  }
}

SRivuFuncPtrList McTestTable() {
  // The table starts zeroed, so a slot that the initialiser leaves unset stays a null pointer.
  SRivuFuncPtrList sList{};
  SRivuSvcCodingParam sParam{};
  RivuInitFunctionList(&sList, &sParam, 0);
  return sList;
}

struct SMcBlockSize {
  int32_t iWidth, iHeight;
};
const SMcBlockSize kMcLumaSizes[] = {{16, 16}, {16, 8}, {8, 16}, {8, 8}, {8, 4}, {4, 8}, {4, 4}};

TEST(MotionCompensationTest, LumaAllPositionsAndSizesMatchTheStandardIncludingTheBorder) {
  SMcTestPicture sPic(48, 32, 32, 11);
  const SRivuFuncPtrList sList = McTestTable();
  // Block origins inside, at the edges and up to 32 samples outside (the
  // 6-tap filter then reaches into the border's last three samples).
  const int32_t kOrigins[][2] = {{8, 4}, {0, 0}, {-29, -29}, {48 + 29 - 16, 32 + 29 - 16}, {-13, 20}, {40, -20}};
  for (const auto& rSize : kMcLumaSizes) {
    for (const auto& rOrg : kOrigins) {
      // The cap leaves room for the filter's three samples to the right: a 16-wide block at 61
      // ends at 76 and reads up to 79, the last border column (48 + 32 - 1). On the left, a block
      // at -29 reads from -31.
      const int32_t x0 = std::min(rOrg[0], 48 + 29 - rSize.iWidth), y0 = std::min(rOrg[1], 32 + 29 - rSize.iHeight);
      for (int32_t iPos = 0; iPos < 16; ++iPos) {
        const int32_t fx = iPos >> 2, fy = iPos & 3;
        // A negative vector with the same fraction: the caller adds mv >> 2.
        const int16_t iMvX = static_cast<int16_t>(-8 + fx), iMvY = static_cast<int16_t>(-12 + fy);
        // The destination stride of 24 differs from every block width, so rows written at the
        // wrong distance are noticed.
        alignas(16) uint8_t aDst[16 * 24];
        // The vector's whole-sample part must not move the source: -8 + 3 = -5 still has the
        // fraction -5 & 3 = 3, and the expected sample is taken at x0 + x without the -2.
        sList.sMc.pfLumaPred(sPic.Origin() + y0 * sPic.iStride + x0, sPic.iStride, aDst, 24, iMvX, iMvY, rSize.iWidth,
                             rSize.iHeight);
        for (int32_t y = 0; y < rSize.iHeight; ++y) {
          for (int32_t x = 0; x < rSize.iWidth; ++x) {
            ASSERT_EQ(aDst[y * 24 + x], McRefLuma(sPic, x0 + x, y0 + y, fx, fy))
                << rSize.iWidth << "x" << rSize.iHeight << " at (" << x0 << "," << y0 << ") pos " << fx << "," << fy
                << " sample " << x << "," << y;
          }
        }
      }
    }
  }
}

TEST(MotionCompensationTest, ChromaFractionsMatchTheStandardIncludingTheBorder) {
  SMcTestPicture sPic(24, 16, 16, 5);
  const SRivuFuncPtrList sList = McTestTable();
  // The luma partition sizes halved in both directions, which is what 4:2:0 chroma needs, with
  // 2-wide blocks at the small end.
  const int32_t kSizes[][2] = {{8, 8}, {8, 4}, {4, 8}, {4, 4}, {4, 2}, {2, 4}, {2, 2}};
  const int32_t kOrigins[][2] = {{3, 2}, {-15, -15}, {24 + 14 - 8, 16 + 14 - 8}};
  for (const auto& rSize : kSizes) {
    for (const auto& rOrg : kOrigins) {
      // Bilinear filtering reads one sample further right and down, so the cap of 14 keeps those
      // reads inside the 16-sample border: an 8-wide block at 30 reads up to 38, and the border
      // ends at 39.
      const int32_t x0 = std::min(rOrg[0], 24 + 14 - rSize[0]), y0 = std::min(rOrg[1], 16 + 14 - rSize[1]);
      for (int32_t dy = 0; dy < 8; ++dy) {
        for (int32_t dx = 0; dx < 8; ++dx) {
          uint8_t aDst[8 * 8];
          // Chroma vectors have three fraction bits; -16 and 8 are multiples of 8, so the
          // fractions remain dx and dy.
          sList.sMc.pfChromaPred(sPic.Origin() + y0 * sPic.iStride + x0, sPic.iStride, aDst, 8,
                                 static_cast<int16_t>(-16 + dx), static_cast<int16_t>(8 + dy), rSize[0], rSize[1]);
          for (int32_t y = 0; y < rSize[1]; ++y) {
            for (int32_t x = 0; x < rSize[0]; ++x) {
              const int32_t xa = x0 + x, ya = y0 + y;
              // The four weights add up to 64, so the result stays within 0 to 255 without
              // clipping. With dx = 2, dy = 0 and neighbours 10 and 20 it is (480 + 320 + 32) >> 6
              // = 13.
              const int32_t iExpected = ((8 - dx) * (8 - dy) * sPic.At(xa, ya) + dx * (8 - dy) * sPic.At(xa + 1, ya) +
                                         (8 - dx) * dy * sPic.At(xa, ya + 1) + dx * dy * sPic.At(xa + 1, ya + 1) + 32) >>
                                        6;
              ASSERT_EQ(aDst[y * 8 + x], iExpected) << rSize[0] << "x" << rSize[1] << " frac " << dx << "," << dy;
            }
          }
        }
      }
    }
  }
}

TEST(MotionCompensationTest, HalfPlanesOfSearchWidthsAndTheAverageOfSearchLines) {
  SMcTestPicture sPic(48, 32, 32, 3);
  const SRivuFuncPtrList sList = McTestTable();
  // The search asks for block + 1 (17 uses the centre plane's full row).
  alignas(16) uint8_t aHor[32 * 17], aVer[32 * 17], aCen[32 * 17], aAvg[32 * 17];
  // Starting up and left of the picture makes the planes cover border and picture samples in one
  // call.
  const int32_t x0 = -3, y0 = -2;
  const uint8_t* pSrc = sPic.Origin() + y0 * sPic.iStride + x0;
  // The 17-wide pass also fills the 16 rows that the averaging below reads; the 9-wide pass
  // rewrites just the top left 9x9 corner, from the same source.
  for (int32_t iW : {17, 9}) {
    sList.sMc.pfLumaHalfHor(pSrc, sPic.iStride, aHor, 32, iW, iW);
    sList.sMc.pfLumaHalfVer(pSrc, sPic.iStride, aVer, 32, iW, iW);
    sList.sMc.pfLumaHalfCentre(pSrc, sPic.iStride, aCen, 32, iW, iW);
    for (int32_t y = 0; y < iW; ++y) {
      for (int32_t x = 0; x < iW; ++x) {
        ASSERT_EQ(aHor[y * 32 + x], McRefLuma(sPic, x0 + x, y0 + y, 2, 0));
        ASSERT_EQ(aVer[y * 32 + x], McRefLuma(sPic, x0 + x, y0 + y, 0, 2));
        ASSERT_EQ(aCen[y * 32 + x], McRefLuma(sPic, x0 + x, y0 + y, 2, 2)) << iW << " " << x << "," << y;
      }
    }
  }
  for (int32_t iW : {16, 8}) {
    // Averaging the horizontal and centre planes yields the quarter position fx = 2, fy = 1. The
    // 8-wide round still covers 16 rows.
    sList.sMc.pfAverage(aAvg, 32, aHor, 32, aCen, 32, iW, 16);
    for (int32_t y = 0; y < 16; ++y) {
      for (int32_t x = 0; x < iW; ++x) {
        ASSERT_EQ(aAvg[y * 32 + x], (aHor[y * 32 + x] + aCen[y * 32 + x] + 1) >> 1);
      }
    }
  }
}

}  // namespace
