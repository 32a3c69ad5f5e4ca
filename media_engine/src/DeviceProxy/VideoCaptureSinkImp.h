#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kzplat/src/WorkQueue.h"
#include "media_engine/src/DeviceProxy/VideoCaptureSink.h"
#include "media_engine/src/Video/FrameRateController.h"

namespace KZME {

struct VideoCaptureSinkHandler {
  IVideoPutHandler* handler = nullptr;
  uint32_t width = 0;
  uint32_t height = 0;
  float frameRate = 0.0f;
  KZVF::FrameRateController rateController;
};

struct VideoRequest {
  uint32_t width = 0;
  uint32_t height = 0;
  float frameRate = 0.0f;
  std::string sourceId;
};

// Keeps a device requested without taking frames; one process-wide instance.
class DummyHandler : public IVideoPutHandler {
 public:
  static constexpr const char* kName = "video_capture_pool_dummy";
  void onPutData(const std::string&, const std::shared_ptr<KZPLAT::Sample>&) override {}
};

// Source ids with a fixed meaning.
constexpr const char* kLocalPreviewId = "LocalPreviewID";
constexpr const char* kMediaFileLocalPreviewId = "MediaFileLocalPreviewID";
constexpr const char* kVideoCapturePoolId = "video_capture_pool";

// Handler registration, request planning and sending, and delivery hold
// _handlerLock for their whole body, so a handler is called with it held and
// is never called again once unregisterHandler returned. The input check
// runs on "MESharedThread" and reports without the lock.
class VideoCaptureSinkImp : public VideoCaptureSink {
 public:
  // Captured pictures a sink keeps pool buffers for from its first picture
  // on: the newest one the local preview holds, the one the send chain
  // works on and the one being filled. A busy moment needs them all at once;
  // made only then, the third would come minutes into a call and stay.
  static constexpr uint32_t kReservedPictures = 3;

  // Starts the input-check timer on "MESharedThread".
  VideoCaptureSinkImp(int32_t selector, int32_t sourceKey);
  // Cancels the timer and waits for a tick in progress. Test resets only:
  // the registry keeps every sink for the life of the process.
  ~VideoCaptureSinkImp() override;

  bool putSample(const std::string& sourceId, const std::shared_ptr<KZPLAT::Sample>& sample) override;
  bool putFrame(const std::string& sourceId, VideoCaptureFrame& frame) override;
  bool putBuffer(const std::string& sourceId, const uint8_t* data, uint32_t length, uint16_t width,
                 uint16_t height, uint64_t timestamp, int32_t format, uint16_t rotation, uint8_t flag) override;
  bool updateHandler(const std::string& sourceId, IVideoPutHandler* handler, uint32_t width, uint32_t height,
                     float frameRate) override;
  bool registerHandler(const std::string& sourceId, IVideoPutHandler* handler, uint32_t width, uint32_t height,
                       float frameRate) override;
  bool unregisterHandler(const std::string& sourceId) override;
  void setCallback(IVideoCaptureSourceCallback* callback) override;
  VideoCaptureStatistics getStatistics() override;
  void enableDummyRequest(bool on) override;
  LocalPreviewPool* getLocalPreviewPool() override { return &_previewPool; }
  void resetLocalPreview() override;
  void setMode(int32_t mode) override;
  int32_t getMode() override;
  void clearLocalPreview() override { _previewPool.clear(); }
  void setTsDelta(int32_t delta) override;
  void updateAIParam(const AIParam& param) override;

  // "video_<key>" (or "media_file_video_<key>" on the media-file sink) for
  // the size key width << 32 | height.
  std::string sizeSourceId(uint32_t width, uint32_t height) const;
  // Runs on "MESharedThread" every 5000 ms.
  void onInputCheckTimer();
  bool isRequested() const { return _requested.load(); }
  // Test reset: the process-wide dummy handler forgets its sink.
  static void resetDummyForTest();

 private:
  bool isMediaFileSink() const { return _selector == 0 && getSourceKey() == 1; }
  std::shared_ptr<KZPLAT::Sample> convertFrame(const VideoCaptureFrame& frame);
  std::shared_ptr<KZPLAT::Sample> copyFrameToSample(VideoCaptureFrame& frame);
  bool onProcessData(const std::string& sourceId, const std::shared_ptr<KZPLAT::Sample>& sample);
  // Reserves kReservedPictures pool buffers of the picture's size when the
  // size is new, and gives back those of the size before.
  void reservePictures(const KZPLAT::Sample& picture);
  // Under _handlerLock.
  void planRequests();
  void planSizeRequests();
  void sendRequests();

  const int32_t _selector;
  KZPLAT::Mutex _handlerLock;  // recursive
  std::map<std::string, VideoCaptureSinkHandler> _handlerMap;
  uint64_t _aiUpdateCount = 0;
  std::atomic<uint64_t> _capturedCount{0};
  std::atomic<uint32_t> _reqWidth{0};  // read unlocked by the frame log lines
  std::atomic<uint32_t> _reqHeight{0};
  float _reqFrameRate = 0.0f;
  std::atomic<bool> _requested{false};
  KZVF::FrameRateController _rateController;
  std::map<uint64_t, float> _sizeRates;
  std::atomic<IVideoCaptureSourceCallback*> _callback{nullptr};
  // Held by setCallback and around every call made outside _handlerLock, so
  // that once setCallback returns the old callback is never running here and
  // its owner may go. Taken before _handlerLock, never while holding it.
  KZPLAT::Mutex _announceLock;  // recursive
  std::mutex _statisticsLock;
  VideoCaptureStatistics _statistics;
  std::vector<VideoRequest> _pendingRequests;
  std::vector<VideoRequest> _pendingReleases;
  LocalPreviewPool _previewPool;
  // Pool buffers reserved for the captured pictures: the size (payload,
  // parameter area, headroom) they were reserved at, none when 0.
  std::mutex _reserveLock;
  uint32_t _reservedSize[3] = {0, 0, 0};
  KZPLAT::WorkQueue* _timerQueue = nullptr;
  KZPLAT::WorkQueue::TimerId _inputCheckTimerId = nullptr;
  LockedInt _inputCount;
  bool _lastNoInput = false;  // "MESharedThread" (and registration under _handlerLock)
  std::atomic<int32_t> _mode{1};
  std::atomic<int32_t> _tsDelta{0};
  std::shared_ptr<AIParam> _pendingAIParam;  // under _handlerLock
};

}  // namespace KZME
