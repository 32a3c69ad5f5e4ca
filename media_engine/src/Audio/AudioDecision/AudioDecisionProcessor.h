#pragma once

// The stage of the audio send chain that follows the capture stages. Each
// configured capture source hands it 20 ms frames under its stream key;
// every 20 ms the stage decides what goes on: the frames of the exclusive
// source, the mix of the mix sources, or the frame of the best-choice source
// that carries speech (with a crossfade when the choice changes). It keeps
// the sources aligned, mutes, stamps format and timestamps, reports the
// microphone energy and the active speaking source to its owner, and
// delivers every output frame downstream. A stage with one local source and
// nothing else sends its frames as they arrive instead, with no tick to wait
// for. Everything runs on its own queue.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "audio_enhancement/source/PcmFormat.h"
#include "media_engine/include/AudioDeviceSource.h"
#include "media_engine/include/Processor.h"
#include "media_engine/src/Audio/AudioDecision/AudioInputStream.h"

extern "C" {
typedef struct Vad Vad;
}

namespace KZAF {

class AudioDecisionCallback {
 public:
  virtual ~AudioDecisionCallback() = default;
  virtual void onMicOutEnergyReport(int energyDb) = 0;
  virtual void onActiveAudioDeviceSrcChanged(const KZME::AudioDeviceSource& source, int speakingCount) = 0;
};

class AudioDecisionProcessor : public KZME::ThreadedProcessor {
 public:
  static constexpr uint32_t kTickMs = 20;
  static constexpr int kEvaluationFrames = 150;

  // callback: not owned, may be null.
  AudioDecisionProcessor(AudioDecisionCallback* callback, int sessionId, std::string name);
  ~AudioDecisionProcessor() override;

  // Each runs on the stage's queue once started, at once otherwise.
  void addAudioSourceList(const std::vector<KZME::AudioDeviceSource>& sources);
  void refreshAudioSourceList(const std::vector<KZME::AudioDeviceSource>& sources);
  void setMute(bool mute);
  void enableAudioDump(bool enable, bool flag);
  void bestMicChannelChanged(const std::string& key, int channel);

  // Any thread.
  int getMicEnergy() const;

  void onStart() override;
  void onStop() override;
  bool onProcessData(const KZME::SamplePtr& sample, const std::string& fromName) override;
  // Stamps, mutes and meters the frame, then hands it to every downstream.
  void deliverData(const KZME::SamplePtr& sample) override;

  // The stream key of a source: its device id, plus ":" and the channel id
  // for a non-local source.
  static std::string streamKey(const KZME::AudioDeviceSource& source);

  // Test view, on the stage's queue (or while stopped).
  AudioInputStream* streamForTest(const std::string& key);
  int delayCreditForTest() const { return _delaySendTimes; }
  // One send tick, as the timer runs it.
  void sendFunc();

 private:
  using StreamMap = std::map<std::string, std::unique_ptr<AudioInputStream>>;

  // A command of the stage: posted to its queue while started (not waited
  // for), run at once otherwise.
  template <class Fn, class... Args>
  void postOrRun(const char* name, Fn handler, const Args&... args) {
    if (isStarted()) {
      getWorkQueue()->post(name, false, this, handler, args...);
    } else {
      (this->*handler)(args...);
    }
  }

  void handleAddAudioSourceList(std::vector<KZME::AudioDeviceSource> sources);
  void handleRefreshAudioSourceList(std::vector<KZME::AudioDeviceSource> sources);
  void handleAudioMute(bool mute);
  void handleAudioDump(bool enable, bool flag);
  void handleAudioBestMicChannelChanged(std::string key, int channel);
  void handleReportMicEnergy();
  void handleReportActiveAudioDeviceSrc(KZME::AudioDeviceSource source, int speakingCount);

  void applySilenceFilling();
  // The one stream of the stage when it is a local source's, else null.
  AudioInputStream* onlyLocalStream();
  // Sends a lone local source's frames as they arrive, not at the tick.
  void sendOnArrival();
  void annotate(const KZME::SamplePtr& frame);
  void sendExclusive();
  void sendPaced();
  // The length of the frame sent (ms, at least 1), 0 when none was.
  uint32_t sendOneFrame(bool lagCounting);
  KZME::SamplePtr mix(bool lagCounting);
  KZME::SamplePtr bestChoice(int* weight);
  KZME::SamplePtr chooseBest(int* weight);
  void activeAudioDevSourceProc(const std::string& key, int channel, int voice, int energy);
  KZME::SamplePtr copyFrame(const KZME::SamplePtr& frame);
  KZME::SamplePtr crossfade(const KZME::SamplePtr& previous, const KZME::SamplePtr& chosen);
  static void mixInto(const KZME::SamplePtr& a, int weightA, const KZME::SamplePtr& b, int weightB);

  StreamMap _exclusiveStreamMap;
  StreamMap _bestChoiseStreamMap;
  StreamMap _mixStreamMap;
  bool _mute = false;
  bool _dumpEnabled = false;
  bool _dumpFlag = false;
  AudioDump _outputDump;
  AudioDecisionCallback* const _callback;
  const PCMFormat _outputFormat;
  const int _sessionId;
  // Read by getMicEnergy on other threads.
  std::atomic<float> _micEnergy{0.0f};
  Vad* _vad = nullptr;
  uint32_t _vadFrameMs = 0;
  std::string _lastBest;
  int _bestChoiceFrames = 0;
  std::string _lastActiveDevice;
  int _lastSpeakingCount = 0;
  int _lastActiveChannel = 0;
  int _noSpeakerTimes = 0;
  int _oneSpeakerTimes = 0;
  int _severalSpeakersTimes = 0;
  int64_t _exclusiveSent = 0;
  int64_t _allValidSent = 0;
  int64_t _someValidSent = 0;
  int64_t _lastLoggedTotal = 0;
  int64_t _mixPut = 0;
  int64_t _bestChoicePut = 0;
  int64_t _exclusivePut = 0;
  bool _running = false;
  int64_t _firstDeliveryTime = 0;
  int64_t _referenceFirstTime = 0;
  int64_t _lastBestTimestamp = 0;
  int64_t _lastOutputTimestamp = 0;
  int64_t _lastDeliveryTime = 0;
  int64_t _largestDeliveryGap = 0;
  int _longestTick = 0;
  bool _hadAllValid = false;
  int _delaySendTimes = 0;
  KZPLAT::WorkQueue::TimerId _sendTimer{};
  bool _hasPrioritySources = false;
  int _prioritySourceCount = 0;
  bool _lagCounting = false;
  // Largest available count of the last readiness scan.
  int _maxAvailable = 0;
};

}  // namespace KZAF
