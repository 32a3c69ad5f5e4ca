#pragma once

#include <cstdint>

namespace KZVF {

// Keeps frames on a fixed grid of 1000 / fps ms that starts at the first kept
// frame: a frame is kept when it arrives at or after its slot. Late frames do
// not shift the grid; a time stamp far behind the grid drops frames until the
// grid is reached again. One thread at a time.
class FrameRateController {
 public:
  // A rate below 0.001 is replaced by 15. Restarts the grid with the next
  // frame.
  void setTargetFrameRate(float fps);
  // True when the frame at ts (ms) comes before its slot.
  bool shouldDrop(uint64_t ts);

  float getTargetFrameRate() const { return targetFps; }

  bool started = false;
  float targetFps = 15.0f;
  uint32_t intervalMs = 0;
  uint64_t frameCount = 0;
  uint64_t startTs = 0;
};

}  // namespace KZVF
