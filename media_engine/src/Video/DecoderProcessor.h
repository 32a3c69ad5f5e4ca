#pragma once

// The decoding stage of a received video stream ("_vDec"): takes reassembled
// access units on its own queue, decides which may be decoded (payload check,
// overload shedding, waiting for a key frame, frames the jitter buffer
// damaged), asks the sender for key frames at most once per 1001 ms, keeps
// the decoder wrapper made by the codec factory, reports the stream's size
// and source to its owner, and hands decoded pictures downstream and to the
// data dumper.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "kzplat/src/Mutex.h"
#include "kzplat/src/WorkQueue.h"
#include "media_engine/include/MEStatistics.h"
#include "media_engine/include/Processor.h"
#include "media_engine/include/VideoStreamInfo.h"
#include "media_engine/src/Video/AsyncVideoDecoder.h"

namespace KZME {

class IDXVAVideoRender;

// The record a decoding stage owns.
class VideoDecoderProcessorParam : public ProcessorParameter {
 public:
  uint32_t pid = 0;
  int32_t width = 0;  // requested picture size
  int32_t height = 0;
  bool force = true;  // a reconfiguration reports the stream as new
  std::string debugPath;
  std::string name;
  std::string sessionId;
  IDXVAVideoRender* surface = nullptr;  // the renderer a hardware decoder draws into; not owned
  int32_t payloadType = 0;
  uint32_t ssrc = 0;
  uint32_t idrIntervalSec = 0;  // periodic key-frame requests; 0 none
};

}  // namespace KZME

namespace KZVF {

// Implemented by the stage's owner (the receive sub-pipeline). Called on the
// stage's queue, or on a decoder thread for onRequestIDR and onDecoderDelay.
class DecoderProcessorCallback {
 public:
  virtual ~DecoderProcessorCallback() = default;
  virtual void onVideoStreamInfoUpdated(KZME::VideoStreamInfo info) = 0;
  virtual void onRequestIDR(uint32_t ssrc) = 0;
  virtual void onDecoderDelay(int delayMs) = 0;
  // Never called by the stage.
  virtual void onReserved() {}
};

class DecoderProcessor : public KZME::ThreadedProcessor {
 public:
  // Takes the record. With idrIntervalSec above 0 a repeating key-frame
  // request timer is posted on the stage's queue.
  DecoderProcessor(std::unique_ptr<KZME::VideoDecoderProcessorParam> param, std::string name, int priority);
  ~DecoderProcessor() override;

  virtual void setWithRawData(bool enable) { (void)enable; }
  virtual bool isKeyFrame(const KZME::SamplePtr& sample);
  virtual bool getResolution(const KZME::SamplePtr& sample, int* width, int* height);
  // 98 and 105/106/109/110/111; anything else is logged and reported.
  virtual bool checkPayloadType(unsigned payloadType);
  // The stage's queue (reconfigDecoder gets it there).
  virtual void handleReconfigDecoder(const KZME::VideoDecoderProcessorParam& param);

  // Owner's thread, before start; not owned.
  void setCallback(DecoderProcessorCallback* callback) { _callback.store(callback); }
  // Owner's thread: on the queue while started (waited for), else at once.
  void reconfigDecoder(const KZME::VideoDecoderProcessorParam& param);
  // Any thread: a copy, with csrc and the queue length refreshed.
  KZME::VideoDecoderStatistics getStatistics();

  // Any thread: asks the owner for a key frame unless one was asked for in
  // the last 1000 ms.
  void requestIDR(uint32_t ssrc);

 protected:
  // The stream as the stage sees it; compared field by field.
  struct StreamRecord {
    uint32_t ssrc = 0;
    uint32_t csrc = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint16_t rotation = 0;  // quarter turns
    uint16_t origWidth = 0;
    uint16_t origHeight = 0;
    bool operator==(const StreamRecord& o) const {
      return ssrc == o.ssrc && csrc == o.csrc && width == o.width && height == o.height && rotation == o.rotation &&
             origWidth == o.origWidth && origHeight == o.origHeight;
    }
    bool operator!=(const StreamRecord& o) const { return !(*this == o); }
  };

  // The statistics under their lock; every access goes through it.
  class StatisticsAccess {
   public:
    explicit StatisticsAccess(DecoderProcessor* owner) : _lock(&owner->_statisticsMutex), _stats(owner->_statistics) {}
    KZME::VideoDecoderStatistics* operator->() { return &_stats; }
    KZME::VideoDecoderStatistics& get() { return _stats; }

   private:
    KZPLAT::AutoLock _lock;
    KZME::VideoDecoderStatistics& _stats;
  };
  StatisticsAccess statistics() { return StatisticsAccess(this); }

  // Stage's queue: reports a changed stream to the owner.
  void updateVideoStreamInfo(bool fromDecodedPicture);
  void requestCurStreamIDR();
  void postIdrTimer(uint32_t intervalSec);
  // The parameter record this stage owns.
  const KZME::VideoDecoderProcessorParam& param() const;
  DecoderProcessorCallback* callback() const { return _callback.load(); }

  uint32_t _pid = 0;
  StreamRecord _current;
  StreamRecord _reported;
  std::atomic<bool> _waitingForKeyFrame{true};  // also set from decoder threads
  bool _infoPending = true;
  std::atomic<uint64_t> _lastIDRRequestMs{0};  // requests come from the queue and decoder threads
  KZPLAT::WorkQueue::TimerId _idrTimer = nullptr;
  std::atomic<DecoderProcessorCallback*> _callback{nullptr};

 private:
  KZPLAT::Mutex _statisticsMutex;
  KZME::VideoDecoderStatistics _statistics;
};

class AsyncDecoderProcessor : public DecoderProcessor, public AsyncVideoDecoderCallback {
 public:
  AsyncDecoderProcessor(std::unique_ptr<KZME::VideoDecoderProcessorParam> param, std::string name);
  ~AsyncDecoderProcessor() override;

  void onStop() override;
  bool onProcessData(const KZME::SamplePtr& sample, const std::string& fromName) override;
  // Any thread; the decoder gets the new configuration on the stage's queue.
  void setWithRawData(bool enable) override;

  // Decoder side; any thread.
  void onDecodedData(std::shared_ptr<KZPLAT::Sample> picture) override;
  void onDecodedDataReady(void* decoder) override;
  void onRequestIDR(uint32_t ssrc) override;
  void onDataAvailableWithoutRender(void* decoder) override;
  void getInputStatus(DecoderInputStatus* out) override;
  bool isProcessorStarted() override { return isStarted(); }
  void onDecoderDelay(int delayMs) override;

  // Pending tasks above which input is shed until the queue has drained.
  static constexpr int kOverloadTasks = 30;

  // Test seam: the wrapper to use in place of the factory's, taken by the
  // next decoder creation (which then owns it).
  void setNextDecoderForTest(std::unique_ptr<AsyncVideoDecoder> decoder);
  AsyncVideoDecoder* decoderForTest() const { return _decoder.get(); }

 private:
  void handleDecodedData(std::shared_ptr<KZPLAT::Sample> picture);
  void handleDecodedDataReady(void* decoder);
  void handleDataAvailableWithoutRender(void* decoder);
  void handleConfigure();
  void createDecoder(int payloadType);
  void releaseDecoder();
  void configureDecoder();
  void updateOutputStatistics();
  void dumpPicture(const std::shared_ptr<KZPLAT::Sample>& picture);
  void refreshStreamInfo();
  bool outputLogged();

  bool _overloaded = false;
  std::unique_ptr<AsyncVideoDecoder> _decoder;
  std::unique_ptr<AsyncVideoDecoder> _nextDecoderForTest;
  std::atomic<bool> _withRawData{false};
  uint64_t _lastInputPtsMs = 0;
  uint64_t _inputCount = 0;
  uint64_t _outputCount = 0;  // the stage's queue only
  int _payloadType = 105;
};

// Makes the stage; it owns the record. Null when it cannot be made.
AsyncDecoderProcessor* createAsyncDecoderProcessor(std::unique_ptr<KZME::VideoDecoderProcessorParam> param,
                                                   const std::string& name);

}  // namespace KZVF
