#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "audio_enhancement/source/PcmFormat.h"
#include "kzplat/src/Mutex.h"
#include "kzplat/src/NoCopy.h"
#include "kzplat/src/WorkQueue.h"
#include "media_engine/src/DeviceProxy/VideoCaptureSink.h"

namespace KZPLAT {
class Sample;
}

namespace KZME {

// An audio send chain (or preview) fed by a capture sink; called on the
// audio device thread with the sink's lock held.
class IAudioPutHandler {
 public:
  virtual ~IAudioPutHandler() = default;
  virtual void onPutData(const std::string& sourceId, const std::shared_ptr<KZPLAT::Sample>& sample) = 0;
  virtual void onPutLoopbackData(const std::string& sourceId, const std::shared_ptr<KZPLAT::Sample>& sample) = 0;
  // 10 x log10(energy + 1) of the chain's decision stage; 0 without one.
  virtual int32_t getInputLevel() = 0;
};

// Implemented by the service; called without the sink's lock.
class IAudioCaptureSourceCallback {
 public:
  virtual ~IAudioCaptureSourceCallback() = default;
  virtual void onAudioSourceRequested(const std::string& sourceId, int32_t sourceKey) = 0;
  virtual void onAudioSourceReleased(const std::string& sourceId, int32_t sourceKey) = 0;
  virtual void onAudioInputException(int32_t sourceKey, bool noInput) = 0;
};

// Throttle of the per-buffer log lines of the audio endpoints: the first
// ten buffers, every 50th below 1000, then every 500th.
inline bool isAudioCountLogged(int32_t countBefore, int32_t count) {
  return countBefore < 10 || (count < 1000 && count % 50 == 0) || count % 500 == 0;
}

// What the device layer knows of a captured buffer.
struct AudioCaptureInfo {
  uint64_t time = 0;  // 100 ns; 0 takes the engine clock
  uint16_t oriSeq = 0;
  uint8_t audioFlag = 0;
  int32_t vad = -1;
  uint32_t energy = 0;
};

// The endpoint microphone and loopback buffers of one source key go into.
// Any thread.
class AudioCaptureSink : public KZPLAT::NoCopy {
 public:
  virtual ~AudioCaptureSink() = default;
  // The buffers below return false for 0 bytes and for a format without
  // sample rate or frame size; true once wrapped (also when no handler
  // takes the buffer).
  virtual bool putData(const std::string& sourceId, const uint8_t* data, uint32_t length, const PCMFormat& format,
                       int32_t kind, const AudioCaptureInfo& info) = 0;
  // timestamp in 100-ns units; 0 takes the engine clock.
  virtual bool putMicData(const std::string& sourceId, const uint8_t* data, uint32_t length,
                          const PCMFormat& format, uint64_t timestamp, int32_t kind, int32_t vad) = 0;
  virtual bool putLoopbackData(const std::string& sourceId, const uint8_t* data, uint32_t length,
                               const PCMFormat& format, uint64_t timestamp) = 0;
  // The level of the last handler in id order; 0 without handlers.
  virtual int32_t getInputLevel(const std::string& sourceId) = 0;
  // False without a callback. A known id keeps its first handler (true,
  // nothing announced).
  virtual bool registerHandler(const std::string& sourceId, IAudioPutHandler* handler) = 0;
  // False without a callback or for an unknown id.
  virtual bool unregisterHandler(const std::string& sourceId) = 0;
  virtual void setCallback(IAudioCaptureSourceCallback* callback) = 0;
};

// The input check runs on "MESharedThread" while a handler is registered; it
// records whether a period had no input and reports nothing, so that a quiet
// microphone never mutes a call.
class AudioCaptureSinkImp : public AudioCaptureSink {
 public:
  explicit AudioCaptureSinkImp(int32_t sourceKey) : _sourceKey(sourceKey) {}
  // Cancels the timer and waits for a tick in progress (test resets only).
  ~AudioCaptureSinkImp() override;

  bool putData(const std::string& sourceId, const uint8_t* data, uint32_t length, const PCMFormat& format,
               int32_t kind, const AudioCaptureInfo& info) override;
  bool putMicData(const std::string& sourceId, const uint8_t* data, uint32_t length, const PCMFormat& format,
                  uint64_t timestamp, int32_t kind, int32_t vad) override;
  bool putLoopbackData(const std::string& sourceId, const uint8_t* data, uint32_t length, const PCMFormat& format,
                       uint64_t timestamp) override;
  int32_t getInputLevel(const std::string& sourceId) override;
  bool registerHandler(const std::string& sourceId, IAudioPutHandler* handler) override;
  bool unregisterHandler(const std::string& sourceId) override;
  void setCallback(IAudioCaptureSourceCallback* callback) override;

  void onInputCheckTimer();
  // Test views of the input check.
  bool hasInputCheckTimer();
  bool getNoInputState();

 private:
  enum class Input { kMic, kData, kLoopback };
  bool putBuffer(Input input, const std::string& sourceId, const uint8_t* data, uint32_t length,
                 const PCMFormat& format, uint64_t timestamp, int32_t kind, const AudioCaptureInfo* info,
                 int32_t vad);

  // Recursive; map, counts, timer id, skew watch. The timer's queue holds
  // its own lock while a tick runs, and the timer is posted and cancelled
  // under this one, so the tick reads only atomics and the input counter.
  KZPLAT::Mutex _lock;
  std::atomic<IAudioCaptureSourceCallback*> _callback{nullptr};
  // Held by setCallback and around each announce (made outside _lock), so
  // that once setCallback returns the old callback is never running here and
  // its owner may go. Never taken while holding _lock.
  KZPLAT::Mutex _announceLock;
  std::map<std::string, IAudioPutHandler*> _handlers;
  int32_t _micCount = 0;
  int32_t _loopbackCount = 0;
  KZPLAT::WorkQueue* _timerQueue = nullptr;
  KZPLAT::WorkQueue::TimerId _inputCheckTimerId = nullptr;
  std::atomic<bool> _timerRunning{false};
  LockedInt _inputCount;
  std::atomic<bool> _lastNoInput{false};
  const int32_t _sourceKey;
  uint64_t _firstCaptureTime = 0;
  uint64_t _totalFrames = 0;
};

// The capture sink of the key in the registry of the selector (0 or 1);
// null for another selector. Any thread.
AudioCaptureSink* getAudioCaptureSink(int32_t selector, int32_t sourceKey);

}  // namespace KZME
