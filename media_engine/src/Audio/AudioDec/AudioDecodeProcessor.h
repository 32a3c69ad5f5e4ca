#pragma once

// The optional decode stage of the audio receive chain, for chains that do
// not decode inside the jitter buffer: one decoder per received SSRC, the
// decoded PCM cut into 20 ms frames, speaker changes from the CSRCs, and its
// own audio redundancy requests. Packets arrive on the receive thread;
// parameter changes and acknowledgements are queued as tasks that run on that
// thread before the next packet, so only the statistics need a lock.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "kzplat/src/Mutex.h"
#include "media_engine/include/MEStatistics.h"
#include "media_engine/include/Processor.h"

namespace KZAF {

class AudioDecoder;

class AudioDecoderCallback {
 public:
  virtual ~AudioDecoderCallback() = default;
  // bw and rbw fit four bits, ptime two.
  virtual void onRequestRedundantMessagePackets(uint32_t ssrc, uint8_t bw, uint8_t rbw, uint8_t num, uint8_t max,
                                                uint8_t ptime, uint16_t repeat) = 0;
  virtual void onStreamReceived() = 0;
  virtual void onActiveSpeakerChanged(uint32_t csrc) = 0;
  virtual void onPacketLostReport() {}
};

class AudioDecodeProcessor : public KZME::NoneThreadProcessor {
 public:
  static constexpr uint32_t kOutputBytes = 28800;  // 300 ms of 48 kHz mono 16-bit
  static constexpr uint64_t kSpeakerHoldMs = 1000;
  // SSRCs decoded at once; a peer inventing SSRCs replaces the oldest.
  static constexpr size_t kMaxDecoders = 32;

  // callback is not owned and may be null.
  AudioDecodeProcessor(AudioDecoderCallback* callback, std::string name);
  ~AudioDecodeProcessor() override;

  bool onProcessData(const KZME::SamplePtr& sample, const std::string& fromName) override;
  void setEnableDump(bool enable) { _enableDump = enable; }
  KZME::AudioDecoderStatistics getStatistics();

  // Any thread: queued for the data thread.
  void setRedundantMessagePacketsResponse(uint32_t ssrc, uint8_t num);
  void updateParameter(int32_t mainBw, int32_t rdtBw, int32_t max, int32_t ptime, bool mute, bool music);

  void handleSetRedundantMessagePacketsResponse(uint32_t ssrc, uint8_t num);
  void handleUpdateParameter(int32_t mainBw, int32_t rdtBw, int32_t max, int32_t ptime, bool mute, bool music);

  size_t decoderCountForTest() const { return _decoders.size(); }

 private:
  struct DecoderEntry {
    uint32_t ssrc = 0;
    uint32_t csrc = 0;
    int32_t payloadType = 0;
    std::unique_ptr<AudioDecoder> decoder;
    uint32_t sampleRate = 0;
  };
  DecoderEntry* getDecoder(uint32_t ssrc, int32_t pt, uint32_t csrc);
  void requestRedundancy(uint32_t ssrc, uint8_t level);
  void sendRequest(uint32_t ssrc, uint8_t num);

  std::map<uint32_t, std::unique_ptr<DecoderEntry>> _decoders;
  AudioDecoderCallback* _callback;
  bool _enableDump = false;
  bool _firstDataReported = false;
  uint32_t _lastActiveSpeaker = 0;
  uint64_t _lastSpeakerChange = 0;
  uint8_t _maxLevel = 0;
  uint8_t _responseNum = 0;
  uint64_t _lastDecisionTime = 0;
  bool _responseReceived = false;
  KZPLAT::Mutex _statisticsLock;
  KZME::AudioDecoderStatistics _statistics;
  int32_t _max = 0;
  int32_t _rdtBw = 12000;
  int32_t _mainBw = 48000;
  int32_t _ptime = 20;
  uint16_t _repeat = 0;
  bool _paramUpdated = false;
};

}  // namespace KZAF
