/*
 * Copies a rectangle out of a packed I420 frame and shrinks it, so that a face can be encoded and
 * sent at a small size. The caller sizes the buffer with cutBufferSize, fills it with copyI420Cut,
 * asks thumbnailSize for the target and, if that differs, runs scaleLandmarks and
 * scaleCutToThumbnail. All steps use the same plane layout, Y then U then V without gaps, with
 * chroma sides halved and rounded down.
 */
#include "media_engine/src/AI/FaceThumbnail.h"

#include <algorithm>
#include <cstring>

#include <libyuv/scale.h>

namespace KZAI {

// A 160x160 cut needs 160 * 160 * 3 / 2 + 1024 = 39,424 bytes, the same as kThumbnailBufferSize.
int32_t cutBufferSize(const FaceCut& cut) { return cut.cutWidth * cut.cutHeight * 3 / 2 + 1024; }

// Does no bounds check: the cut must lie inside the frame and dst must have the size cutBufferSize
// gives.
void copyI420Cut(const uint8_t* frame, int32_t width, int32_t height, const FaceCut& cut, uint8_t* dst) {
  const int32_t cw = cut.cutWidth;
  const int32_t ch = cut.cutHeight;
  const uint8_t* lumaPlane = frame;
  const uint8_t* uPlane = frame + static_cast<size_t>(width) * height;
  const uint8_t* vPlane = uPlane + static_cast<size_t>(width / 2) * (height / 2);
  for (int32_t r = 0; r < ch; ++r) {
    // With a width of 1280, cutLeft 200 and cutTop 100, the first row is read from offset 100 *
    // 1280 + 200 = 128,200.
    std::memcpy(dst + static_cast<size_t>(r) * cw,
                lumaPlane + static_cast<size_t>(cut.cutTop + r) * width + cut.cutLeft, static_cast<size_t>(cw));
  }
  uint8_t* dstU = dst + static_cast<size_t>(cw) * ch;
  uint8_t* dstV = dstU + static_cast<size_t>(cw / 2) * (ch / 2);
  const int32_t chromaWidth = width / 2;
  for (int32_t r = 0; r < ch / 2; ++r) {
    // The same position in halved coordinates; in that example 50 * 640 + 100 = 32,100 in both
    // chroma planes.
    const size_t src = static_cast<size_t>(cut.cutTop / 2 + r) * chromaWidth + cut.cutLeft / 2;
    std::memcpy(dstU + static_cast<size_t>(r) * (cw / 2), uPlane + src, static_cast<size_t>(cw / 2));
    std::memcpy(dstV + static_cast<size_t>(r) * (cw / 2), vPlane + src, static_cast<size_t>(cw / 2));
  }
}

void thumbnailSize(int32_t cutWidth, int32_t cutHeight, int32_t& thumbWidth, int32_t& thumbHeight) {
  const int32_t m = std::max(cutWidth, cutHeight);
  if (m <= kThumbnailSide) {
    thumbWidth = cutWidth;
    thumbHeight = cutHeight;
    return;
  }
  // The longer side becomes exactly 160 and the other is rounded down: 500x333 gives 160x106. A
  // very thin cut can come out with a side of 0 or 1, which scaleCutToThumbnail refuses.
  thumbWidth = cutWidth * kThumbnailSide / m;
  thumbHeight = cutHeight * kThumbnailSide / m;
}

// Uses the same ratio as thumbnailSize, so points and picture stay aligned: x = 250 in a cut 400
// wide and 300 high moves to 100.
void scaleLandmarks(int32_t cutWidth, int32_t cutHeight, FaceCut& cut) {
  const int32_t m = std::max(cutWidth, cutHeight);
  if (m <= kThumbnailSide) return;
  for (FaceLandmark& point : cut.landmarks) {
    point.x = point.x * kThumbnailSide / m;
    point.y = point.y * kThumbnailSide / m;
  }
}

bool scaleCutToThumbnail(const uint8_t* cutImage, int32_t cutWidth, int32_t cutHeight, uint8_t* dst,
                         int32_t thumbWidth, int32_t thumbHeight) {
  // Below 2 pixels a chroma plane would be empty, and above the limit the caller's fixed buffer
  // would be overrun. dst is not touched in either case.
  if (thumbWidth < 2 || thumbHeight < 2 || thumbWidth > kThumbnailSide || thumbHeight > kThumbnailSide) {
    return false;
  }
  const uint8_t* srcU = cutImage + static_cast<size_t>(cutWidth) * cutHeight;
  const uint8_t* srcV = srcU + static_cast<size_t>(cutWidth / 2) * (cutHeight / 2);
  uint8_t* dstU = dst + static_cast<size_t>(thumbWidth) * thumbHeight;
  // Chroma planes are (size / 2) with the odd sample dropped and V follows U
  // at once, as the cut is laid out and as the JPEG encoder reads them.
  const int32_t tcw = thumbWidth / 2;
  const int32_t tch = thumbHeight / 2;
  uint8_t* dstV = dstU + static_cast<size_t>(tcw) * tch;
  libyuv::ScalePlane(cutImage, cutWidth, cutWidth, cutHeight, dst, thumbWidth, thumbWidth, thumbHeight,
                     libyuv::kFilterBilinear);
  // Each chroma plane is scaled on its own from its halved size, with rows as long as the plane is
  // wide because the images carry no padding.
  libyuv::ScalePlane(srcU, cutWidth / 2, cutWidth / 2, cutHeight / 2, dstU, tcw, tcw, tch, libyuv::kFilterBilinear);
  libyuv::ScalePlane(srcV, cutWidth / 2, cutWidth / 2, cutHeight / 2, dstV, tcw, tcw, tch, libyuv::kFilterBilinear);
  return true;
}

}  // namespace KZAI
