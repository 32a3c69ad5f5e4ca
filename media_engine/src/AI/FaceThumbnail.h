#pragma once

// One face cut out of a packed I420 frame and reduced to the size the
// recognition server takes. Callers own the buffers; nothing allocates.

#include <cstdint>

#include "media_engine/src/AI/FaceUpload.h"

namespace KZAI {

// Longest side of a face image sent for recognition.
constexpr int32_t kThumbnailSide = 160;
// A thumbnail of kThumbnailSide x kThumbnailSide, I420 (39,424 bytes with slack).
constexpr int32_t kThumbnailBufferSize = 39424;

// Bytes the cut of `cut` needs, with slack for the codec.
int32_t cutBufferSize(const FaceCut& cut);

// Copies the cut area of a width x height I420 frame (no padding) into dst
// as a packed I420 image of cut.cutWidth x cut.cutHeight.
void copyI420Cut(const uint8_t* frame, int32_t width, int32_t height, const FaceCut& cut, uint8_t* dst);

// The size a cut is sent at: unchanged when its longer side is at most
// kThumbnailSide, else reduced so that the longer side is kThumbnailSide.
void thumbnailSize(int32_t cutWidth, int32_t cutHeight, int32_t& thumbWidth, int32_t& thumbHeight);

// Moves landmarks from cut pixels to thumbnail pixels (no change when the
// cut is sent as it is).
void scaleLandmarks(int32_t cutWidth, int32_t cutHeight, FaceCut& cut);

// Scales a packed I420 cut into dst (at least kThumbnailBufferSize bytes)
// at the thumbnail size, bilinear.
bool scaleCutToThumbnail(const uint8_t* cutImage, int32_t cutWidth, int32_t cutHeight, uint8_t* dst,
                         int32_t thumbWidth, int32_t thumbHeight);

}  // namespace KZAI
