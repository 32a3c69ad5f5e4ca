#pragma once

// The engine's view of a capture sample object: a DirectShow media sample or
// a Media Foundation sample, handed to the capture sink without copying its
// pixels.

#include <cstdint>

#include "media_engine/src/Video/TextureSample.h"

namespace WinNMedia {

// A device frame over `comObject` (a DirectShow media sample for engine kind
// 3, a Media Foundation sample for kind 4) holding one reference on it, with
// one reference of its own for the caller. `stride` is the distance between
// rows, negative for a bottom-up picture of `height` rows whose top row is
// then the last one in memory; a two-dimensional Media Foundation buffer
// reports its own. Frames come from a pool that only grows while more of
// them are in flight than ever before. Null for another kind or an object not
// of its kind. Any thread.
KZVF::IDeviceFrame* acquireCaptureFrame(int32_t engineKind, void* comObject, int32_t stride, int32_t height);

// Test only: how many frames the pool has made so far.
int captureFramesMadeForTest();

}  // namespace WinNMedia
