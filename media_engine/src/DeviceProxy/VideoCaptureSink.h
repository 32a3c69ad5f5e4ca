#pragma once

// The video capture sink of the device proxy: capture devices push frames in,
// consumers (send chains, analysis chains, external stream previews) take
// them out, and the service starts and stops the camera on the sink's
// requests. Also the small records and interfaces around it.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "kzplat/src/Mutex.h"
#include "kzplat/src/NoCopy.h"
#include "media_engine/include/MEStatistics.h"

namespace KZPLAT {
class Sample;
}

namespace KZME {

struct AIParam;

// A raw frame as a producer hands it over; the sink copies or wraps what the
// pointers show before putFrame returns.
struct VideoCaptureFrame {
  void* plane0 = nullptr;  // format 10: the hardware buffer (the sink takes it); kinds 3, 4: the texture
  int32_t stride0 = 0;
  void* plane1 = nullptr;
  int32_t stride1 = 0;
  void* plane2 = nullptr;
  int32_t stride2 = 0;
  uint16_t width = 0;  // above 0x8000: bit 15 marks a frame for the 65535-wide consumers
  uint16_t height = 0;
  uint16_t sarW = 1;
  uint16_t sarH = 1;
  uint64_t captureTime = 0;  // ms
  uint64_t presentTime = 0;  // ms; 0 takes captureTime
  uint16_t rotation = 0;
  uint8_t captureFlag = 0;
  int32_t format = 0;      // pixel format code; never 0
  int32_t memoryKind = 0;  // 0 system memory, 3 or 4 a device texture
  uint32_t length = 0;     // payload bytes of formats 10 and 11, and of raw copies in mode 3
  uint32_t frameType = 0;
  uint8_t isKeyFrame = 0;
};

// A consumer of captured frames. Called with the sink's lock held, on the
// capture thread: it must not register or unregister on the same sink.
class IVideoPutHandler {
 public:
  virtual ~IVideoPutHandler() = default;
  virtual void onPutData(const std::string& sourceId, const std::shared_ptr<KZPLAT::Sample>& sample) = 0;
};

// Implemented by the service: starts and stops the device of a source.
// Requests and releases come with the sink's lock held; the input report
// comes from "MESharedThread" without it.
class IVideoCaptureSourceCallback {
 public:
  virtual ~IVideoCaptureSourceCallback() = default;
  virtual void onVideoSourceRequested(const std::string& sourceId, int32_t sourceKey, uint32_t width,
                                      uint32_t height, float frameRate) = 0;
  virtual void onVideoSourceReleased(const std::string& sourceId, int32_t sourceKey) = 0;
  virtual void onVideoInputException(int32_t sourceKey, bool noInput) = 0;
};

// An int with its own lock, for counters that a timer and capture threads
// share.
class LockedInt {
 public:
  void increase() {
    std::lock_guard<std::mutex> lock(_lock);
    ++_value;
  }
  void set(int32_t value) {
    std::lock_guard<std::mutex> lock(_lock);
    _value = value;
  }
  int32_t get() const {
    std::lock_guard<std::mutex> lock(_lock);
    return _value;
  }
  // Returns the value and sets it to 0 in one step.
  int32_t exchangeZero() {
    std::lock_guard<std::mutex> lock(_lock);
    const int32_t value = _value;
    _value = 0;
    return value;
  }

 private:
  mutable std::mutex _lock;
  int32_t _value = 0;
};

// The newest local preview frame of a sink. Any thread.
class LocalPreviewPool : public KZPLAT::NoCopy {
 public:
  virtual ~LocalPreviewPool() = default;
  // Replaces the held sample; true.
  virtual bool put(const std::shared_ptr<KZPLAT::Sample>& sample);
  // The held sample; false when none is held.
  virtual bool get(std::shared_ptr<KZPLAT::Sample>& sample);
  void clear();

 private:
  std::mutex _lock;
  std::shared_ptr<KZPLAT::Sample> _sample;
};

// The endpoint into which the capture devices of one source push their
// frames, and which asks the service for the device format its handlers
// need. Every operation may be called on any thread.
class VideoCaptureSink : public KZPLAT::NoCopy {
 public:
  // The size requested in mode 1 until setDefaultRequestSize changes it.
  static constexpr uint32_t kDefaultRequestWidth = 640;
  static constexpr uint32_t kDefaultRequestHeight = 360;
  // Frame rate of that request.
  static constexpr float kDefaultRequestFrameRate = 15.0f;

  explicit VideoCaptureSink(int32_t sourceKey) : _sourceKey(sourceKey) {}
  virtual ~VideoCaptureSink();

  // A frame already in engine form. False when dropped.
  virtual bool putSample(const std::string& sourceId, const std::shared_ptr<KZPLAT::Sample>& sample) = 0;
  // A raw frame of a device or a media file. False when dropped.
  virtual bool putFrame(const std::string& sourceId, VideoCaptureFrame& frame) = 0;
  // A packed buffer of one plane (stride = width).
  virtual bool putBuffer(const std::string& sourceId, const uint8_t* data, uint32_t length, uint16_t width,
                         uint16_t height, uint64_t timestamp, int32_t format, uint16_t rotation, uint8_t flag) = 0;
  // Handler changes: false without a callback, and for a source id that is
  // already (register) or not (update, unregister) registered, or another
  // handler pointer (update); nothing changes then.
  virtual bool updateHandler(const std::string& sourceId, IVideoPutHandler* handler, uint32_t width,
                             uint32_t height, float frameRate) = 0;
  virtual bool registerHandler(const std::string& sourceId, IVideoPutHandler* handler, uint32_t width,
                               uint32_t height, float frameRate) = 0;
  // Once it returns, the handler is not called any more.
  virtual bool unregisterHandler(const std::string& sourceId) = 0;
  virtual void setCallback(IVideoCaptureSourceCallback* callback) = 0;
  virtual VideoCaptureStatistics getStatistics() = 0;
  // Keeps the device requested (640 x 480 at 15 fps) while no real consumer
  // is registered. One sink at a time holds that request.
  virtual void enableDummyRequest(bool on) = 0;
  virtual LocalPreviewPool* getLocalPreviewPool() = 0;
  // Puts an empty frame into the preview.
  virtual void resetLocalPreview() = 0;
  // 1 one fixed device size, 2 the largest handler size, 3 one request per
  // handler size. Only while no handler is registered (refused otherwise).
  virtual void setMode(int32_t mode) = 0;
  virtual int32_t getMode() = 0;
  virtual void clearLocalPreview() = 0;
  // Shifts the capture time of later raw frames (ms).
  virtual void setTsDelta(int32_t delta) = 0;
  // The next converted frame carries a shared copy of the parameters.
  virtual void updateAIParam(const AIParam& param) = 0;
  // The size the sink requests from its device, at 15 frames per second,
  // when it makes the request itself (mode 1).
  virtual void setDefaultRequestSize(uint32_t width, uint32_t height);

  void getDefaultRequestSize(uint32_t& width, uint32_t& height) const;
  int32_t getSourceKey() const { return _sourceKey; }

 private:
  const int32_t _sourceKey;
  mutable KZPLAT::Mutex _lock;
  uint32_t _defaultRequestWidth = kDefaultRequestWidth;
  uint32_t _defaultRequestHeight = kDefaultRequestHeight;
};

// The process-wide capture sink of the source key in the registry chosen by
// the selector (0 or 1), created on first use and kept for the life of the
// process; null for any other selector. Any thread.
VideoCaptureSink* getVideoCaptureSink(int32_t selector, int32_t sourceKey);

}  // namespace KZME
