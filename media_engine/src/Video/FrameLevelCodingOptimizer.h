#pragma once

// The frame-level controller each encoder owns: it throttles key-frame
// requests, keeps a virtual buffer of produced bytes drained at the target
// rate, and picks a pattern of skipped frames while the buffer is too full.
// A plain record touched only by its encoder's thread.

#include <cstdint>

namespace KZVF {

class FrameLevelCodingOptimizer {
 public:
  static constexpr uint32_t kMaxSkipLevel = 12;

  // Takes new targets; the buffer, its drain time and the key-frame state
  // stay.
  void Reset(uint32_t bitRate, float frameRate, bool frameRC, bool content);
  void EnableFrameRC(bool enable);
  // Once per input frame with the stage's request flag: true when the
  // encoder issues a key frame now.
  bool needIFrame(bool requested);
  // Once per input frame: 0 encode, 1 skip a static image, 2 a key frame now.
  int checkStaticImage(uint32_t imageId, bool idrNow, bool lastHadOutput, bool framesSinceIdr);
  // Once per produced frame (0 and false for a skipped one): true when the
  // skip level changed.
  bool PostProcess(uint32_t frameBytes, bool isKeyFrame);
  // Once per input frame, before encoding.
  bool shouldSkipFrame();

  bool enableFrameRC = false;
  bool enableSceneAnalyze = false;  // nothing in this system turns it on
  bool initialised = false;
  bool content = false;
  uint32_t bitRate = 0;
  float frameRate = 0;
  uint32_t averageFrameSize = 0;
  uint16_t skipFramesInCycle = 0;
  uint16_t totalFramesInCycle = 0;
  uint16_t cycleCount = 0;
  uint16_t skipLeft = 0;
  uint16_t framesLeft = 0;
  uint16_t cyclesLeft = 0;
  uint32_t skipLevel = 0;
  int32_t vbvFullness = 0;
  uint64_t lastDrainTimeMs = 0;
  uint32_t lastImageId = 0;
  uint32_t staticCount = 0;
  // Pictures at the configured frame rate between two honoured key-frame
  // requests, waited for in time (the camera may deliver fewer).
  uint32_t idrDelayThreshold = 7;
  // Clock time (ms) from which a pending request is honoured.
  uint64_t idrAllowedAtMs = 0;
  bool idrPending = false;

 private:
  // The time `frames` pictures take at the configured frame rate (30 frames/s
  // before one is configured).
  uint64_t framesAsMs(uint32_t frames) const;
  void loadLevel(uint32_t level);
  void logSettings(const char* what) const;
};

}  // namespace KZVF
