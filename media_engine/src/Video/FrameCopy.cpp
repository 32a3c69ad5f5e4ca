/*
 * Builds a target plane row by row from a source of another size, cropping or padding each axis on
 * its own, and supplies the black rows used as padding. The black rows are process-wide, filled on
 * first use and only read afterwards. fitResolution is separate arithmetic that scales a size down
 * to a pixel budget.
 */
#include "media_engine/src/Video/FrameCopy.h"

#include <cmath>
#include <cstring>
#include <mutex>

namespace KZVF {

namespace {

// Four separate arrays, so that a read past one line is a read past its
// object (and not into the next line).
uint8_t blackRgb32[kBlackLinePixels * 4];
uint8_t blackLuma[kBlackLinePixels];
uint8_t blackChroma[kBlackLinePixels * 2];
uint8_t blackYuy2[kBlackLinePixels * 2];

void buildBlackLines() {
  static std::once_flag built;
  // Every accessor comes through here, so call_once makes concurrent first callers wait until all
  // four rows are filled.
  std::call_once(built, [] {
    std::memset(blackRgb32, 0, sizeof blackRgb32);
    // In limited-range YUV black is luma 16 with chroma 128; zeros would show as green.
    std::memset(blackLuma, 16, sizeof blackLuma);
    std::memset(blackChroma, 128, sizeof blackChroma);
    for (int32_t i = 0; i < kBlackLinePixels; ++i) {
      blackYuy2[2 * i] = 16;
      blackYuy2[2 * i + 1] = 128;
    }
  });
}

// Fills `elements` elements with the black element (the line's first
// bytesPerElement bytes).
void fillBlack(uint8_t* dst, int32_t elements, int32_t bytesPerElement, const uint8_t* blackLine) {
  if (elements <= 0) return;
  if (bytesPerElement == 1) {
    std::memset(dst, blackLine[0], static_cast<size_t>(elements));
    return;
  }
  // Repeating one element keeps multi-byte patterns in phase, such as the 16, 128 pair of YUY2,
  // which a memset could not write.
  for (int32_t i = 0; i < elements; ++i) std::memcpy(dst + size_t(i) * bytesPerElement, blackLine, bytesPerElement);
}

}  // namespace

const uint8_t* blackLineRgb32() {
  buildBlackLines();
  return blackRgb32;
}
const uint8_t* blackLineLuma() {
  buildBlackLines();
  return blackLuma;
}
const uint8_t* blackLineChroma() {
  buildBlackLines();
  return blackChroma;
}
const uint8_t* blackLineYuy2() {
  buildBlackLines();
  return blackYuy2;
}

int32_t copyPlaneCentered(const uint8_t* src, int32_t srcWidth, int32_t srcHeight, int32_t srcStride, uint8_t* dst,
                          int32_t dstWidth, int32_t dstHeight, int32_t dstPitch, int32_t bytesPerElement,
                          const uint8_t* blackLine, bool evenAlign) {
  if (!src || !dst || !blackLine || srcWidth <= 0 || srcHeight <= 0 || dstWidth <= 0 || dstHeight <= 0 ||
      bytesPerElement <= 0) {
    return 0;
  }
  // Horizontal placement: either srcX or leftPad is non-zero, never both. Even alignment matters
  // for formats such as YUY2, where two pixels share chroma and an odd start would swap U and V.
  // Rounding up stays in bounds: a 6-wide source in a 4-wide target gives offset 1, made 2, and
  // elements 2 to 5 are copied.
  int32_t srcX = 0, leftPad = 0, copyWidth = srcWidth;
  if (srcWidth > dstWidth) {
    srcX = (srcWidth - dstWidth) / 2;
    if (evenAlign) srcX = static_cast<int32_t>(makeEven(static_cast<uint32_t>(srcX)));
    copyWidth = dstWidth;
    if (srcX + copyWidth > srcWidth) srcX = srcWidth - copyWidth;
  } else {
    leftPad = (dstWidth - srcWidth) / 2;
    if (evenAlign) leftPad = static_cast<int32_t>(makeEven(static_cast<uint32_t>(leftPad)));
    if (leftPad + copyWidth > dstWidth) copyWidth = dstWidth - leftPad;
  }
  // Rows are not even-aligned, and an odd spare row goes to the bottom: 6 rows in 9 get 1 above
  // and 2 below.
  int32_t srcY = 0, topPad = 0, copyHeight = srcHeight;
  if (srcHeight > dstHeight) {
    srcY = (srcHeight - dstHeight) / 2;
    copyHeight = dstHeight;
  } else {
    topPad = (dstHeight - srcHeight) / 2;
  }
  // The right padding starts right behind the picture: with even alignment
  // the even start the offsets aim at is reached by filling the odd element
  // too, so no element of the row is left unwritten.
  const int32_t rightStart = leftPad + copyWidth;
  const size_t bpe = static_cast<size_t>(bytesPerElement);
  for (int32_t row = 0; row < dstHeight; ++row) {
    // Only dstWidth elements are written per row; bytes between them and the pitch keep their
    // contents, so the pitch must cover at least the row.
    uint8_t* out = dst + size_t(dstPitch) * row;
    const int32_t pictureRow = row - topPad;
    if (pictureRow < 0 || pictureRow >= copyHeight) {
      fillBlack(out, dstWidth, bytesPerElement, blackLine);
      continue;
    }
    fillBlack(out, leftPad, bytesPerElement, blackLine);
    const uint8_t* in = src + size_t(srcStride) * (srcY + pictureRow) + size_t(srcX) * bpe;
    if (copyWidth > 0) std::memcpy(out + size_t(leftPad) * bpe, in, size_t(copyWidth) * bpe);
    fillBlack(out + size_t(rightStart) * bpe, dstWidth - rightStart, bytesPerElement, blackLine);
  }
  return dstHeight;
}

void fitResolution(uint32_t w, uint32_t h, uint32_t maxPixels, uint32_t* outW, uint32_t* outH) {
  if (w == 0 || h == 0 || maxPixels == 0) return;
  // Dividing both sides by the root of the pixel ratio keeps the aspect: 1920x1080 with a budget
  // of 921600 gives r = 2.25, root 1.5 and 1280x720.
  const double r = double(w) * double(h) / double(maxPixels);
  uint32_t fitW = w, fitH = h;
  // The small tolerance keeps rounding error from shrinking a size that already matches the
  // budget.
  if (r > 1.00001) {
    const double root = std::sqrt(r);
    fitW = static_cast<uint32_t>(double(w) / root);
    fitH = static_cast<uint32_t>(double(h) / root);
  }
  if (outW) *outW = makeEven(fitW);
  if (outH) *outH = makeEven(fitH);
}

}  // namespace KZVF
