#pragma once

// The processors a relay host's RTP receiver feeds with what the external
// client sends. They hand every buffer straight to the consumers inside the
// library (never through the downstream list), under tags the consumers
// recognise relayed media by.
//
// Consumers are called with the dispatcher's lock held: a consumer must not
// call back into its dispatcher's update operations from onPutData, and once
// an update operation has returned, a removed consumer is not called again.

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

#include "kzplat/src/Mutex.h"
#include "media_engine/include/Processor.h"

namespace KZME {
class IAudioPutHandler;
class IVideoPutHandler;
}  // namespace KZME

namespace KZRL {

// Tags the relayed buffers are handed on under.
extern const char* const kRelayAudioTag;  // "duvoderev"
extern const char* const kRelayVideoTag;  // "exvstream"

// Audio: the call's audio send path gets a pooled copy of each primary block
// (so it owns a buffer of its own), the preview the received buffer itself.
class AudioStreamDispatcher : public KZME::Processor {
 public:
  explicit AudioStreamDispatcher(const std::string& name);
  ~AudioStreamDispatcher() override;

  // The RTP receiver's thread. fromName is not used.
  void putData(const KZME::SamplePtr& sample, const std::string& fromName) override;

  // Any thread; null removes. Not owned.
  void updateSender(KZME::IAudioPutHandler* sender);
  void updatePreview(KZME::IAudioPutHandler* preview);

  // Buffers received since construction. Any thread.
  uint64_t getCounter() const { return _counter.load(std::memory_order_relaxed); }

 private:
  KZPLAT::Mutex _mutex;
  // Only putData touches it; atomic so a reader on another thread is safe.
  std::atomic<uint64_t> _counter{0};
  KZME::IAudioPutHandler* _sender = nullptr;
  KZME::IAudioPutHandler* _preview = nullptr;
};

// Video: each frame goes, uncopied, to every receiver whose SSRC it carries,
// in receiver key order. Several receivers may share one SSRC.
class VideoStreamDispatcher : public KZME::Processor {
 public:
  using DispatchMap = std::map<KZME::IVideoPutHandler*, uint32_t>;

  explicit VideoStreamDispatcher(const std::string& name);
  ~VideoStreamDispatcher() override;

  // The RTP receiver's thread. fromName is not used.
  void putData(const KZME::SamplePtr& sample, const std::string& fromName) override;

  // The video host, with its own lock held (order: host, then dispatcher).
  void updateDispatchMap(const DispatchMap& dispatchMap);

 private:
  DispatchMap _dispatchMap;
  KZPLAT::Mutex _mutex;
};

}  // namespace KZRL
