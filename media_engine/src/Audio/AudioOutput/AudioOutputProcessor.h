#pragma once

// The "_aOut" stage of the audio receive chain: converts the decoded,
// jitter-buffered 20 ms frames of the adaptor stage to the speaker's PCM
// format, applies the output dynamic range control, mixes in the test sound
// ("buzzer") while one plays, and keeps the result in a byte ring from which
// the playout thread pulls blocks. It also measures the output energy and
// the delay from packet arrival to playout.
//
// Threads: onProcessData and the posted sound tasks run on the adaptor's
// thread (the playout pull), under the stage's processing lock;
// handleAudioOutFormatChanged comes from the device side and runs under the
// same lock, so a format change never meets a block in progress; getData
// runs on the audio render thread and touches only the ring, the statistics
// and a copy of the output format, each behind its own lock.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "audio_enhancement/source/PcmFormat.h"
#include "kzplat/src/Mutex.h"
#include "kzplat/src/RingBuffer.h"
#include "media_engine/include/MEStatistics.h"
#include "media_engine/include/Processor.h"
#include "media_engine/src/Audio/AudioOutput/AudioDataDebugger.h"

extern "C" {
typedef struct AudioResample AudioResample;
typedef struct Drc Drc;
}

namespace KZAF {

class AudioOutputCallback {
 public:
  virtual ~AudioOutputCallback() = default;
  // The test sound started (true) or ended (false). Adaptor's thread.
  virtual void onBuzzerStateChanged(bool playing) = 0;
};

class AudioAdaptorProcessor;

class AudioOutputProcessor : public KZME::NoneThreadProcessor {
 public:
  // 5 s of 48 kHz mono 16-bit audio.
  static constexpr uint32_t kRingBytes = 480000;

  // The callback is not owned and may be null.
  AudioOutputProcessor(int32_t sessionId, AudioOutputCallback* callback, std::string name);
  ~AudioOutputProcessor() override;

  // One block from the adaptor: false when it was dropped (no output format
  // yet, no room in the ring, no conversion buffer).
  bool onProcessData(const KZME::SamplePtr& sample, const std::string& fromName) override;
  // Render thread: a new sample of `bytes` bytes in the output format from
  // the ring; null when fewer are buffered or no output format is known.
  virtual KZME::SamplePtr getData(uint32_t bytes);

  // The speaker's format became known or changed. Any thread; waits for a
  // block in progress.
  void handleAudioOutFormatChanged(PCMFormat format);
  // Test sound: a raw 16-bit PCM file in the input format, played once from
  // its first byte. A file that cannot be loaded plays nothing. Run on the
  // adaptor's thread: the chain queues them with postStartPlaySound /
  // postStopPlaySound, which run before the next block.
  void handleStartPlaySound(std::string path);
  void handleStopPlaySound(std::string path);
  void postStartPlaySound(const std::string& path);
  void postStopPlaySound(const std::string& path);
  // Debug files switched on the engine's shared queue (waited for).
  void handleAudioDump(bool enabled);
  void enableSpeakerTest(bool enabled);

  KZME::AudioOutputStatistics getStatistics();
  // Bytes the ring holds now. Any thread.
  uint32_t getBufferedBytes() { return ring.getStoredBytes(); }
  // Render thread: pulls frames from the jitter-buffer stage until the ring
  // holds `bytes`, telling each how long it waits behind what the ring and
  // the device (deviceQueuedMs) hold ahead of it. Stops at a frame the ring
  // did not keep; false when a pull failed.
  bool fillFrom(AudioAdaptorProcessor& adaptor, uint32_t bytes, uint32_t deviceQueuedMs);

  // For tests.
  bool hasResamplerForTest() const { return resampler != nullptr; }
  bool hasDrcForTest() const { return drc != nullptr; }
  uint32_t bufferedBytesForTest() { return ring.getStoredBytes(); }
  bool isSoundPlayingForTest() const { return soundPlaying; }
  AudioDataDebugger& speakerTestDumpForTest() { return speakerTestDump; }
  AudioDataDebugger& spkOutDumpForTest() { return spkOutDump; }

 private:
  void applyOutputFormat(PCMFormat format);
  void mixSound(const KZME::SamplePtr& sample);
  void stopSound();
  // Converts the block into `converted`; false when it cannot.
  bool resampleBlock(const KZME::SamplePtr& sample, const uint8_t*& bytes, uint32_t& length);
  void destroyResampler();
  bool createResampler();

  AudioOutputCallback* callback;
  PCMFormat inputFormat = PcmFormat_Make(PCM_FORMAT_PCM, 48000, 1);
  PCMFormat outputFormat = {};
  AudioResample* resampler = nullptr;
  Drc* drc = nullptr;
  KZPLAT::RingBuffer ring;
  std::atomic<uint64_t> getDataCount{0};
  KZPLAT::Mutex statisticsLock;
  KZME::AudioOutputStatistics statistics;
  std::unique_ptr<uint8_t[]> sound;
  uint32_t soundSize = 0;
  uint32_t soundPos = 0;
  bool soundPlaying = false;
  uint64_t pushFailCount = 0;
  AudioDataDebugger speakerTestDump;
  AudioDataDebugger spkOutDump;
  const int32_t sessionId;
  // The output format as getData sees it.
  KZPLAT::Mutex getFormatLock;
  PCMFormat getFormat = {};
  // Conversion output, grown only when a block needs more: no allocation
  // per block in steady state.
  std::vector<uint8_t> converted;
};

}  // namespace KZAF
