/*
 * Compares the luma of frames taken at least kCheckIntervalMs apart to detect a picture that
 * stands still or has nearly one brightness, and reports changes of either state to a callback.
 * Each checked frame is kept as the reference for the next check, and Reset drops it together with
 * the counters.
 */
#include "media_engine/src/AI/VideoInputCheck.h"

#include <cmath>
#include <cstdlib>

#include "kzplat/src/Clock.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/AI/AIVideoProcessorCallbacks.h"

namespace KZAI {

VideoInputCheck::VideoInputCheck() { Reset(); }

void VideoInputCheck::Reset() {
  _frozen = false;
  _pureColor = false;
  _lastReport = 0;
  _checks = 0;
  _lastCheckTime = 0;
  _previous.reset();
  _previousWidth = 0;
  _previousHeight = 0;
}

void VideoInputCheck::process(const std::shared_ptr<KZPLAT::Sample>& frame) {
  if (!frame || frame->getData() == nullptr) return;
  const auto* param = frame->getParam<KZME::VideoSampleParam>();
  if (param == nullptr) return;
  const int32_t width = param->w;
  const int32_t height = param->h;
  const size_t samples = size_t(width) * size_t(height);
  if (samples == 0 || frame->getSize() < samples) return;

  const uint64_t now = KZPLAT::currentTimeMs();
  if (now - _lastCheckTime < kCheckIntervalMs) return;
  _lastCheckTime = now;
  ++_checks;

  // The first check and a change of size have nothing comparable, so they only store the frame.
  if (_previous && _previousWidth == width && _previousHeight == height) {
    const uint8_t* luma = frame->getData();
    const uint8_t* before = _previous->getData();
    size_t changed = 0;
    uint64_t sum = 0;
    for (size_t i = 0; i < samples; ++i) {
      if (std::abs(int(luma[i]) - int(before[i])) >= 2) ++changed;
      sum += luma[i];
    }
    // Differences of 1 count as noise. At 1280x720, up to 921 changed samples still mean frozen.
    const bool frozen = double(changed) * 100.0 / double(samples) < 0.1;
    const uint8_t mean = uint8_t(sum / samples);
    uint64_t squares = 0;
    for (size_t i = 0; i < samples; ++i) {
      const uint64_t d = uint64_t(std::abs(int(luma[i]) - int(mean)));
      squares += d * d;
    }
    const bool pureColor = std::sqrt(double(squares) / double(samples)) < 1.5;

    const bool changedState = _lastReport == 0 || frozen != _frozen || pureColor != _pureColor;
    // Reports are at least three checks apart. The first is sent even when both states are false,
    // because _lastReport is still 0.
    if (_checks - _lastReport >= 3 && changedState) {
      AIMotionDetectionProcessorCallback* callback = _callback.load();
      if (callback != nullptr) callback->onVideoInputAbnormal(frozen, pureColor);
      _lastReport = _checks;
      _frozen = frozen;
      _pureColor = pureColor;
    }
  }
  _previous = frame;
  _previousWidth = width;
  _previousHeight = height;
}

}  // namespace KZAI
