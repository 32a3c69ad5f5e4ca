#pragma once

// The enhancement stage of the audio send chain, one per device source with
// enhancement: microphone frames (from the chain's capture entry) and the
// speaker reference frames of the same device go to the audio enhancement
// library with timestamps; the enhanced 10 ms frames come back in 20 ms
// portions and go downstream to the decision stage. Around the library it
// follows format, feature and device changes (recreating the instance),
// detects microphone clipping, debounces howling and best-microphone
// reports, and fills the enhancement statistics. Without a library instance
// microphone frames pass through, resampled to 48 kHz mono 16-bit.
//
// Threads: every handler and the frame processing run on the stage's own
// queue (time critical); the operations may be called on any thread and post
// to it while started (run at once otherwise). getStatistics and
// getOutEnergy may be called on any thread.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "audio_enhancement/source/audio_enhancement.h"
#include "kzplat/src/Mutex.h"
#include "kzplat/src/Nullable.h"
#include "media_engine/include/ChainParams.h"
#include "media_engine/include/EngineDeviceRecords.h"
#include "media_engine/include/MEStatistics.h"
#include "media_engine/include/Processor.h"
#include "media_engine/src/Audio/AudioEnhancement/AudioEnhancement.h"

namespace KZAF {

// Events of the enhancement stages, implemented by the send chain. Called on
// the stage's queue; the defaults do nothing.
class AudioEnhancementCallback {
 public:
  virtual ~AudioEnhancementCallback() = default;
  virtual void onSourceChanged(bool changed, int number) {}
  virtual void onHowlingDetected(bool howling) {}
  virtual void onMicClippingDetected() {}
  virtual void onSetMicVolumeRequest(float volumeDb) {}
  virtual void onMicArrayBestMicChanged(int bestMic) {}
  virtual void onBestMicChannelChanged(const std::string& key, int channel) {}
};

// The producer name under which speaker reference frames arrive; every other
// name is microphone data.
extern const char kSpeakerProducerName[];

class AudioEnhancementBaseProcessor : public KZME::ThreadedProcessor {
 public:
  // callback: not owned, may be null.
  AudioEnhancementBaseProcessor(AudioEnhancementCallback* callback, std::string name, bool bypass);
  ~AudioEnhancementBaseProcessor() override;

  // Zero-fills the frame while muted, then hands it to every downstream.
  void deliverData(const KZME::SamplePtr& sample) override;

  bool onProcessData(const KZME::SamplePtr& sample, const std::string& fromName) override = 0;
  virtual void putSpeakerData(const KZME::SamplePtr& sample) {}
  virtual void setAudioEvent(const std::string& event) {}
  virtual void setAudioFeatures(uint32_t aecMode, uint32_t features, int initDelay) {}
  virtual void setAudioDeviceParam(KZME::AudioDeviceType type, const KZME::AudioDeviceInfo& param) {}
  virtual void notifyAudioDeviceEvent(KZME::AudioDeviceType type, const KZME::AudioDeviceEvent& event) {}
  virtual void enableAEDumper(const std::string& path, uint32_t capacityMB) {}
  virtual void disableAEDumper() {}
  virtual void markAEDumper() {}
  virtual void setAudioInDRCParam(int gain) {}
  virtual void enableMicHowlingDetection(bool enable) {}
  virtual void enableSpkHowlingDetection(bool enable) {}
  virtual int getOutEnergy() { return 0; }
  virtual void resetAudioEnhancement() {}
  // A copy of the statistics, under their lock. Any thread.
  virtual void getStatistics(KZME::AudioEnhancementStatistics& out);
  virtual void setMute(bool mute);

 protected:
  // A command of the stage: posted to its queue while started (not waited
  // for), run at once otherwise.
  template <class T, class Fn, class... Args>
  void postOrRun(const char* name, T* self, Fn handler, const Args&... args) {
    if (isStarted()) {
      getWorkQueue()->post(name, false, self, handler, args...);
    } else {
      (self->*handler)(args...);
    }
  }

  void handleAudioMute(bool mute);

  AudioEnhancementCallback* const _callback;
  const bool _bypass;
  // Written by the mute handler; read on the queue.
  std::atomic<bool> _mute{false};
  KZPLAT::Mutex _statisticsLock;
  KZME::AudioEnhancementStatistics _statistics;
};

class AudioEnhancementProcessor : public AudioEnhancementBaseProcessor {
 public:
  static constexpr uint32_t kOutputBufferBytes = 1920;

  // aeCase must not be 0 (asserted). library: the library calls (tests pass
  // a scripted one); null is the linked library. It must outlive the stage.
  AudioEnhancementProcessor(AudioEnhancementCallback* callback, std::string name, bool bypass, int aeCase,
                            const AudioEnhancementLibrary* library = nullptr);
  ~AudioEnhancementProcessor() override;

  bool onProcessData(const KZME::SamplePtr& sample, const std::string& fromName) override;
  void putSpeakerData(const KZME::SamplePtr& sample) override;
  void setAudioEvent(const std::string& event) override;
  void setAudioFeatures(uint32_t aecMode, uint32_t features, int initDelay) override;
  void setAudioDeviceParam(KZME::AudioDeviceType type, const KZME::AudioDeviceInfo& param) override;
  void notifyAudioDeviceEvent(KZME::AudioDeviceType type, const KZME::AudioDeviceEvent& event) override;
  void enableAEDumper(const std::string& path, uint32_t capacityMB) override;
  void disableAEDumper() override;
  void markAEDumper() override;
  void setAudioInDRCParam(int gain) override;
  void enableMicHowlingDetection(bool enable) override;
  void enableSpkHowlingDetection(bool enable) override;
  // 10 * log10(smoothed output mean square + 1). Any thread.
  int getOutEnergy() override;
  void resetAudioEnhancement() override;

  // The configuration record a reset creates the library instance with.
  AudioEnhancementConfig buildConfig();

  // Test view, on the stage's queue (or while stopped).
  bool hasInstanceForTest() const { return _instance && _instance->hasInstance(); }
  size_t pendingSpeakerFramesForTest() const { return _pendingSpeakerFrames.size(); }
  uint32_t featuresForTest() const { return _features.load(); }
  uint32_t aecModeForTest() const { return _aecMode.load(); }
  bool enhancementActiveForTest() const { return _enhancementActive; }

 private:
  void handleSetAudioEvent(std::string event);
  void handleAudioFeaturesChanged(uint32_t aecMode, uint32_t features, int initDelay);
  void handleAudioDeviceParamChanged(KZME::AudioDeviceType type, KZME::AudioDeviceInfo param);
  void handleAudioDeviceEventChanged(KZME::AudioDeviceType type, KZME::AudioDeviceEvent event);
  void handleEnableAEDumper(std::string path, uint32_t capacityMB);
  void handleDisableAEDumper();
  void handleMarkAEDumper();
  void handleSetAudioInDRCParam(int gain);
  void handleMicHowlingDetectionEnabled(bool enable);
  void handleSpkHowlingDetectionEnabled(bool enable);
  void handleAudioEqualizer(const std::string& text);
  // Reset as the queue runs it (the operation posts it under its own name).
  void doReset();

  void processMicrophone(const KZME::SamplePtr& sample, const KZME::AudioSampleParam& param);
  void passThrough(KZME::SamplePtr sample);
  void pullOutput();
  void checkBestMic();
  void checkHowling();
  bool isClipped(const KZME::SamplePtr& sample, const PCMFormat& format) const;
  void releaseInstance();
  // Adds the thread CPU one frame's library work took; logs the mean per
  // 10 ms of output now and then.
  void accountCpu(uint64_t ns);

  const AudioEnhancementLibrary& _library;
  const int _outputRate = 48000;
  const int _frameLength = 10;
  std::atomic<uint32_t> _aecMode{0};
  std::atomic<uint32_t> _features{0};
  int _initDelay = 0;
  uint32_t _arrayProcessMode = 0;
  int _arrayProcessParam = -1;
  std::string _loggingFolder;
  int _spkSampleRate = 0;
  std::string _audioConfigPath;
  KZME::AudioDeviceInfo _micDevice;
  KZME::AudioDeviceInfo _spkDevice;
  PCMFormat _micFormat{};
  PCMFormat _spkFormat{};
  const PCMFormat _outputFormat;
  std::unique_ptr<AudioEnhancement> _instance;
  bool _enhancementActive = false;
  bool _dumperOn = false;
  std::string _dumperPath;
  uint32_t _dumperCapacityMB = 0;
  bool _firstMicSeen = false;
  int _spkBeforeFirstMic = 0;
  std::deque<KZME::SamplePtr> _pendingSpeakerFrames;
  int _clipCount = 0;
  uint64_t _micFrames = 0;
  uint64_t _spkFrames = 0;
  int _howlingFrames = 0;
  bool _micHowlingState = false;
  int _micHowlingCount = 0;
  bool _spkHowlingState = false;
  int _spkHowlingCount = 0;
  int _currentBestChannel = -1;
  int _currentBestCount = -1;
  int _candidateChannel = -1;
  int _candidateCount = -1;
  // Read by getOutEnergy on other threads.
  std::atomic<float> _outputEnergy{0.0f};
  uint64_t _lastMicTimestamp = 0;
  uint32_t _lastMicEntryMs = 0;  // its engine entry time (rxTs)
  KZPLAT::Nullable<uint64_t> _firstMicTimestamp;
  KZPLAT::Nullable<uint64_t> _firstMicClock;
  int _timestampErrorCount = 0;
  const int _aeCase;
  AudioResample* _resampler = nullptr;
  PCMFormat _resamplerInput{};
  // Thread CPU on the library and the output it made since the last report.
  uint64_t _cpuNs = 0;
  uint64_t _cpuOutputMs = 0;
};

}  // namespace KZAF
