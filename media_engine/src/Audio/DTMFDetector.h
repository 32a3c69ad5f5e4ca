#pragma once

// Detects the keys a peer dials during a call. In band (mode 0) it decodes
// the received Opus packets itself, brings them to 8 kHz and runs a bank of
// eight integer resonators over them; as telephone events (mode 1) it reads
// the event packets (payload type 119), which end here. Every other packet
// passes downstream unchanged. Everything runs on the detector's own queue.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kzplat/src/WorkQueue.h"
#include "media_engine/include/Processor.h"

extern "C" {
typedef struct AudioResample AudioResample;
}

namespace KZAF {

class AudioDecoder;

class DTMFDetectorCallback {
 public:
  virtual ~DTMFDetectorCallback() = default;
  // On the detector's queue, once per detected key.
  virtual void onDTMFDetected(char key) = 0;
};

class RFC2833DTMFDecoderCallback {
 public:
  virtual ~RFC2833DTMFDecoderCallback() = default;
  virtual void onDtmfKey(char key) = 0;
};

// Eight second-order resonators at the DTMF row and column frequencies over
// 8 kHz 16-bit samples, integer arithmetic only. A combination of one row
// and one column reports its key once, on its 522nd consecutive sample.
class InBandDTMFDetector {
 public:
  static constexpr int kFilters = 8;
  static const int32_t kCoefficients[kFilters];

  InBandDTMFDetector();
  // Feeds `count` samples; writes up to maxKeys detected keys to `keys` and
  // returns how many. State carries over from call to call.
  int detect(const int16_t* samples, size_t count, char* keys, int maxKeys);

 private:
  char _keyTable[256];
  int32_t _a[kFilters] = {};
  int32_t _b[kFilters] = {};
  int32_t _level[kFilters] = {};
  int32_t _count = 0;
  int32_t _lastPattern = 0;
  int32_t _globalLevel = 0;
};

// Telephone-event packets (4-byte payload: event, E|R|volume, duration) to
// keys. A key is reported when its end packet arrives, or 200 ms after its
// last packet when none does. decode and the timer run on `queue`'s thread.
class RFC2833DTMFDecoder {
 public:
  static constexpr uint64_t kEndWaitMs = 200;
  static constexpr size_t kMaxEvents = 64;

  RFC2833DTMFDecoder(RFC2833DTMFDecoderCallback* callback, KZPLAT::WorkQueue* queue);
  ~RFC2833DTMFDecoder();

  void decode(const KZME::SamplePtr& packet);
  void outputDtmfKey();
  // Drops a pending timer (on the queue's thread, before the queue stops).
  void cancelTimer();

  uint32_t outputCount() const { return _outputCount; }
  size_t pendingEventCount() const { return _events.size(); }

 private:
  struct Event {
    char key;
    uint64_t timestamp;
    bool ended;
    uint64_t lastReceiveTime;
  };
  void onTimer();

  RFC2833DTMFDecoderCallback* _callback;
  KZPLAT::WorkQueue* _queue;
  KZPLAT::WorkQueue::TimerId _timer{};
  uint32_t _outputCount = 0;
  uint64_t _lastTimestamp = 0;
  std::vector<Event> _events;
};

class DTMFDetector : public KZME::ThreadedProcessor, public RFC2833DTMFDecoderCallback {
 public:
  static constexpr int kInBand = 0;
  static constexpr int kTelephoneEvent = 1;
  static constexpr int32_t kEventPayloadType = 119;

  // callback is not owned and may be null.
  DTMFDetector(DTMFDetectorCallback* callback, int mode, int clockKHz);
  ~DTMFDetector() override;

  bool onProcessData(const KZME::SamplePtr& sample, const std::string& fromName) override;
  void onStop() override;
  void onDtmfKey(char key) override;

  int mode() const { return _mode; }
  int clockKHz() const { return _clockKHz; }

 private:
  struct Resampler {
    AudioResample* handle = nullptr;
    uint32_t inRate = 0;
  };
  // Listens to the packet for keys; the packet itself goes on either way.
  void processInBand(const KZME::SamplePtr& sample);
  void detectInBand(const KZME::SamplePtr& decoded, int32_t payloadType);

  DTMFDetectorCallback* _callback;
  const int _mode;
  const int _clockKHz;
  std::unique_ptr<InBandDTMFDetector> _inBand;
  std::map<int32_t, std::unique_ptr<AudioDecoder>> _decoders;
  std::map<int32_t, Resampler> _resamplers;
  std::unique_ptr<RFC2833DTMFDecoder> _rfc2833;
  // Working buffers of the in-band path, made once and reused per packet.
  KZME::SamplePtr _decoded;
  std::vector<int16_t> _resampled;
};

}  // namespace KZAF
