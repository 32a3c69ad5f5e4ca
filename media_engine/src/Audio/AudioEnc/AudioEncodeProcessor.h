#pragma once

// The "_aEnc" stage of the audio send chain: turns PCM from the decision
// stage into 20 ms frames (resampling other formats to the encoder's),
// encodes each one and delivers the encoded samples downstream. It keeps the
// redundancy settings that the far end's requests change and the encoder's
// statistics. Data and setter tasks run inline on the upstream's thread; the
// own "audioEnc" queue only runs the 5000 ms voice-count timer.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "audio_enhancement/source/PcmFormat.h"
#include "kzplat/src/Mutex.h"
#include "kzplat/src/WorkQueue.h"
#include "media_engine/include/MEStatistics.h"
#include "media_engine/include/Processor.h"
#include "media_engine/src/Audio/AudioEnc/AudioEncoder.h"

extern "C" {
typedef struct AudioResample AudioResample;
}

namespace KZAF {

class AudioEncodeProcessor : public KZME::NoneThreadProcessor {
 public:
  static constexpr uint32_t kVadReportIntervalMs = 5000;
  static constexpr uint32_t kOutputBytes = 8096;

  explicit AudioEncodeProcessor(std::string name);
  ~AudioEncodeProcessor() override;

  bool onProcessData(const KZME::SamplePtr& sample, const std::string& fromName) override;

  // Setters from any thread; each takes effect before the next input.
  void setBitrate(int32_t bps);
  void setEncMode(bool music);
  void setMaxRedundant(uint32_t packets);
  // Stores the type at once (an input of this type then passes unencoded);
  // the encoder is made by the task.
  void setPayloadType(int32_t payloadType);
  void setRedundantBitrate(int32_t bps);
  // A far end's redundancy request (from the RTCP queue; only posts).
  void onARRReq(uint32_t ssrc, uint32_t mainPkgLevel, uint32_t redundantPkgLevel, uint32_t count,
                uint32_t maxRedundantNum);
  void setDumpEnabled(bool enabled) { _dumpEnabled.store(enabled); }

  KZME::AudioEncoderStatistics getStatistics();

  // For tests: what the stage applies, read on the stage's thread.
  AudioEncoder* encoderForTest() { return _holder ? _holder->encoder.get() : nullptr; }
  int32_t appliedRedundancyForTest() const { return _appliedRedundancy; }
  uint64_t outputCountForTest() const { return _outputCount; }
  KZPLAT::WorkQueue& vadQueueForTest() { return _queue; }

 private:
  struct EncoderHolder {
    int32_t payloadType = -1;
    std::unique_ptr<AudioEncoder> encoder;
    PCMFormat format = {};
  };

  void handleSetBitrate(int32_t bps);
  void handleSetEncMode(bool music);
  void handleSetMaxRedundant(uint32_t packets);
  void handleSetPayloadType(int32_t payloadType);
  void handleSetRedundantBitrate(int32_t bps);
  void handleSetRedundantMessagePacketsRequest(uint32_t count);
  void getInputVadCount();
  void applyRedundancy();
  bool encodeFrame(const KZME::SamplePtr& frame, KZME::SamplePtr* encoded);
  // The input in the encoder's format: the sample itself or a resampled copy;
  // empty when it cannot be converted.
  KZME::SamplePtr toEncoderFormat(const KZME::SamplePtr& sample);

  std::unique_ptr<EncoderHolder> _holder;
  AudioResample* _resampler = nullptr;
  PCMFormat _resamplerInput = {};
  std::vector<uint8_t> _frameBuffer;
  uint32_t _frameBufferFill = 0;
  std::atomic<bool> _dumpEnabled{false};
  KZPLAT::Mutex _statisticsLock;
  KZME::AudioEncoderStatistics _statistics;
  int32_t _bitrate = 48000;
  uint32_t _maxRedundant = 4;
  uint32_t _redundantBase = 0;
  uint32_t _redundantRequested = 0;
  int32_t _redundantBitrate = 12000;
  int32_t _appliedRedundancy = -1;
  uint64_t _inputCount = 0;
  uint64_t _outputCount = 0;
  uint8_t _encMode = 0;
  // Written by setPayloadType on the caller's thread, read by the data path.
  std::atomic<int32_t> _payloadType{-1};
  std::atomic<bool> _vadReportDue{false};
  int32_t _lastVad = -1;
  const std::string _inName;
  const std::string _outName;
  KZPLAT::WorkQueue _queue;
  KZPLAT::WorkQueue::TimerId _vadTimer{};
};

}  // namespace KZAF
