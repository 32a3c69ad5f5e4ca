#pragma once

// The encoder stage of a sent video stream, shared by its variants: the
// key-frame request policy (a delayable request at most once per 300 ms,
// later ones folded into one delayed key frame), reconfiguration on the
// stage's queue, and the common output path with its counting and dumps.
// The variants encode and consume the forced key-frame flag.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "kzplat/src/WorkQueue.h"
#include "media_engine/include/MEStatistics.h"
#include "media_engine/include/Processor.h"
#include "media_engine/src/Video/VideoEncoderParameter.h"

namespace KZME {

struct AIParam;

class VideoEncoderProcessorParam : public ProcessorParameter {
 public:
  KZVF::VideoEncoderParameter encoderParam;
  std::string factoryText;  // the codec factory's second argument
  std::string chainName;
  uint32_t ssrc = 0;
};

}  // namespace KZME

namespace KZVF {

// Implemented by the send sub-chain.
class EncoderProcessorCallback {
 public:
  virtual ~EncoderProcessorCallback() = default;
  virtual void onContentSceneChanged(uint32_t ssrc, int32_t scene) = 0;
};

class EncoderProcessor : public KZME::ThreadedProcessor {
 public:
  static constexpr uint64_t kKeyFrameIntervalMs = 300;

  // A concrete stage stops itself first thing in its destructor.
  EncoderProcessor(const KZME::VideoEncoderProcessorParam& param, const std::string& name);
  ~EncoderProcessor() override;

  // Set before frames flow.
  void setCallback(EncoderProcessorCallback* callback) { _callback = callback; }
  // Any thread but the stage's queue: posted while started, at once otherwise.
  void reconfigEncoder(const VideoEncoderParameter& param);
  virtual void requestKeyFrame(bool fromSend, bool delayable);
  // Any thread.
  virtual KZME::VideoEncoderStatistics getStatistics();
  // The common output path: counts, dumps, stamps and delivers an encoded
  // frame. The thread that produced it; an empty sample is ignored.
  void handleEncodedData(const KZME::SamplePtr& sample);

 protected:
  bool onProcessData(const KZME::SamplePtr& sample, const std::string& fromName) override;
  virtual bool encodeFrame(const KZME::SamplePtr& sample, const std::string& fromName) = 0;
  virtual void handleReconfigEncoder(const VideoEncoderParameter& param) = 0;
  virtual void handleRequestKeyFrame(bool fromSend, bool delayable);
  void onDealyIDRReq();

  KZME::VideoEncoderProcessorParam* param() {
    return static_cast<KZME::VideoEncoderProcessorParam*>(getParameter());
  }
  // Statistics updates of the variants take the lock.
  std::mutex& statisticsLock() { return _statisticsLock; }
  KZME::VideoEncoderStatistics& statistics() { return _statistics; }

  // The stage's queue only.
  uint64_t _lastKeyFrameTime = 0;
  bool _forceKeyFrame = true;
  EncoderProcessorCallback* _callback = nullptr;

 private:
  void forceKeyFrame(uint64_t now);

  std::mutex _attachmentLock;
  std::shared_ptr<KZME::AIParam> _frameAttachment;
  std::mutex _statisticsLock;
  KZME::VideoEncoderStatistics _statistics;
  KZPLAT::WorkQueue::TimerId _delayedKeyFrameTimer{};
  uint32_t _encodedCount = 0;  // the delivering thread
};

// Chooses the variant by the parameter's encoder type: 3 takes frames a
// cloud host already encoded, every other type encodes here. The caller owns
// the stage; null only when param is null.
EncoderProcessor* createEncoderProcessor(KZME::VideoEncoderProcessorParam* param, const std::string& name);

}  // namespace KZVF
