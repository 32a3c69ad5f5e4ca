#pragma once

// The analysis stage of the motion chain. Fed the local camera's picture
// scaled to 320 x 180 at about one frame per second, it decides on the luma
// plane alone whether something moves, comparing each picture with a still
// background it learns: once a full window of frame-to-frame change ratios
// is small and steady the current picture becomes the background, and a
// picture differing from it in more than 15 % of its samples is motion.
// Stillness is reported only once no motion was seen for frame rate x 5
// frames. The stage also runs the camera's input check and, for diagnosis,
// keeps a thumbnail of the picture under the engine's debug folder.
//
// Threads: onProcessData runs on the stage's queue ("AIMotionDetection");
// the switches are written by the service and read by the chain on the
// capture thread, so they are atomics. setCallback on the owner's thread
// before start.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "media_engine/include/Processor.h"
#include "media_engine/include/ValueSummary.h"
#include "media_engine/src/AI/AIMotionDetectionProcessorParam.h"
#include "media_engine/src/AI/VideoInputCheck.h"

namespace KZAI {

class AIMotionDetectionProcessorCallback;

class AIMotionDetectionProcessor : public KZME::ThreadedProcessor {
 public:
  // A null parameter record means the defaults.
  explicit AIMotionDetectionProcessor(std::unique_ptr<KZME::AIMotionDetectionProcessorParam> param);
  ~AIMotionDetectionProcessor() override;

  // Not owned; also the input check's. May be null.
  void setCallback(AIMotionDetectionProcessorCallback* callback);
  // Any thread, at once.
  void setMotionEnabled(bool enable) { _motionEnabled = enable; }
  // Any thread: sets the switch, then restarts the input check (on the
  // stage's queue while it runs).
  void setVideoInputCheckEnabled(bool enable);
  // Any thread.
  void getSwitches(bool& motion, bool& inputCheck) const {
    motion = _motionEnabled.load();
    inputCheck = _inputCheckEnabled.load();
  }

  // On the stage's queue: a 320 x 180 (any size) I420 frame. False when the
  // motion switch is off or the frame cannot be read.
  bool onProcessData(const KZME::SamplePtr& sample, const std::string& fromName) override;

  // The picture differs from the background in more than this share.
  static constexpr float kMotionRatio = 0.15f;
  // Thumbnails are written at most this often.
  static constexpr uint64_t kThumbnailIntervalMs = 300000;

 private:
  void saveThumbnail(const KZME::SamplePtr& sample, int32_t width, int32_t height);
  void report(bool motion, int32_t lumaLevel, const KZME::SamplePtr& sample);

  const uint32_t _frameRate;
  KZME::ValueSummary<float> _changeRatios;
  int32_t _width = 0;
  int32_t _height = 0;
  std::vector<uint8_t> _background;
  std::vector<uint8_t> _previous;
  uint32_t _holdCount = 0;
  std::atomic<AIMotionDetectionProcessorCallback*> _callback{nullptr};
  std::atomic<bool> _motionEnabled{false};
  std::atomic<bool> _inputCheckEnabled{false};
  uint64_t _lastThumbnailTime = 0;
  std::vector<uint8_t> _thumbnailRgb;
  std::string _mdText;
  uint32_t _reportCount = 0;
  VideoInputCheck _inputCheck;
};

// Share of the width x height samples of two pictures that differ by 16 or
// more.
float motionChangeRatio(const uint8_t* a, const uint8_t* b, int32_t width, int32_t height);
// Mean luma of a picture: the mean of every second sample of every second
// row of its upper half (rows below height / 2).
int32_t motionLumaLevel(const uint8_t* luma, int32_t width, int32_t height);

}  // namespace KZAI
