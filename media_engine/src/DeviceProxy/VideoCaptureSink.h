#pragma once

#include <cstdint>

#include "kzplat/src/Mutex.h"
#include "kzplat/src/NoCopy.h"

namespace KZME {

// The endpoint into which the capture devices of one source push their
// frames, and which asks the service for the device format its handlers
// need. So far it holds only the size it requests for itself; the frame
// path, the handlers and the requests come with the device proxy.
class VideoCaptureSink : public KZPLAT::NoCopy {
 public:
  // The size requested in mode 1 until setDefaultRequestSize changes it.
  static constexpr uint32_t kDefaultRequestWidth = 640;
  static constexpr uint32_t kDefaultRequestHeight = 360;
  // Frame rate of that request.
  static constexpr float kDefaultRequestFrameRate = 15.0f;

  explicit VideoCaptureSink(int32_t sourceKey) : _sourceKey(sourceKey) {}
  virtual ~VideoCaptureSink();

  // The size the sink requests from its device, at 15 frames per second,
  // when it makes the request itself (mode 1). Any thread.
  virtual void setDefaultRequestSize(uint32_t width, uint32_t height);
  void getDefaultRequestSize(uint32_t& width, uint32_t& height) const;

  int32_t getSourceKey() const { return _sourceKey; }

 private:
  const int32_t _sourceKey;
  mutable KZPLAT::Mutex _lock;
  uint32_t _defaultRequestWidth = kDefaultRequestWidth;
  uint32_t _defaultRequestHeight = kDefaultRequestHeight;
};

// The process-wide capture sink of the source key (0 people camera, 2
// content) in the registry chosen by the selector (0 or 1), created on first
// use and kept for the life of the process; null for any other selector.
// Any thread.
VideoCaptureSink* getVideoCaptureSink(int32_t selector, int32_t sourceKey);

}  // namespace KZME
