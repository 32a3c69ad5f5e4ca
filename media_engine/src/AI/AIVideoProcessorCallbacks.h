#pragma once

// What the motion, auto-exposure and silence-sign stages report to the
// chain that owns them. The chains implement these and are never deleted
// through them. Every operation comes on the reporting stage's thread (named
// on each) and must return at once; records and frames are valid during the
// call (a frame may be kept by taking a reference).

#include <cstdint>
#include <memory>

namespace KZPLAT {
class Sample;
}

namespace KZSERVICE {
struct AI_SilenceSignResult;
}

namespace KZAI {

class AIMotionDetectionProcessorCallback {
 public:
  // On the motion stage's queue: the decision for one frame, with the mean
  // luma level of its picture.
  virtual void onMotionResult(bool motion, int32_t lumaLevel, const std::shared_ptr<KZPLAT::Sample>& frame) = 0;
  // On the motion stage's queue: the camera picture's fault pair changed.
  virtual void onVideoInputAbnormal(bool frozen, bool pureColor) = 0;

 protected:
  ~AIMotionDetectionProcessorCallback() = default;
};

class AIAutoExploureProcessorCallback {
 public:
  // An exposure bias to apply (the exposure object never raises it).
  virtual void onEVBiasChange(int32_t bias) = 0;

 protected:
  ~AIAutoExploureProcessorCallback() = default;
};

class AISilenceSignProcessorCallback {
 public:
  // On the silence-sign stage's queue: the photo has been taken and encoded.
  virtual void onPhotoTaken() = 0;
  // On "AISilenceSignProcessor workqueue": the request ended (an empty
  // result when it failed).
  virtual void onSilenceSignResult(const KZSERVICE::AI_SilenceSignResult& result) = 0;

 protected:
  ~AISilenceSignProcessorCallback() = default;
};

}  // namespace KZAI
