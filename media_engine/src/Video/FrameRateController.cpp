/*
 * Thins a stream of time stamps down to a target rate by comparing each one with the slot of the
 * next frame to keep.
 */
#include "media_engine/src/Video/FrameRateController.h"

#include "kzplat/src/Log.h"

namespace KZVF {

void FrameRateController::setTargetFrameRate(float fps) {
  if (fps < 0.001f) {
    KZPLAT::log("ME", KZPLAT::kLogWarning, "set target frame rate invalid %f", fps);
    fps = 15.0f;
  }
  KZPLAT::log("ME", KZPLAT::kLogInfo, "set target frame rate %f", fps);
  targetFps = fps;
  started = false;
}

bool FrameRateController::shouldDrop(uint64_t ts) {
  if (!started) {
    startTs = ts;
    // Truncated to whole ms: at 15 fps the slots are 66 ms apart, so the fourth kept frame is due
    // at startTs + 198.
    intervalMs = static_cast<uint32_t>(1000.0f / targetFps);
    frameCount = 1;
    started = true;
    return false;
  }
  const uint64_t expected = frameCount * intervalMs + startTs;
  if (ts < expected) return true;
  if (static_cast<uint32_t>(ts - expected) > 0x80000000u) {
    // The clock jumped: start a new grid with the next frame.
    started = false;
    return true;
  }
  ++frameCount;
  return false;
}

}  // namespace KZVF
