/*
 * Fills a table of library entry points with functions that all work on one shared state, so a
 * test steers and inspects the wrapper without holding an instance. Microphone buffers add to a
 * count of ready frames and each process call spends one; speaker buffers are recorded but produce
 * no output. The create call has to come before microphone data, because the sample rate it stores
 * decides how many frames a buffer is worth. Script fields can be changed between calls and take
 * effect at the next one.
 */
#pragma once

// A scriptable stand-in for the audio enhancement library behind
// KZAF::AudioEnhancementLibrary: it records what the wrapper hands it and
// answers what the test scripted. Every 10 ms of microphone input makes one
// 480-sample output frame ready (filled with outValue, stamped with that
// microphone buffer's timestamp). One process-wide state: reset() in the
// fixture.

#include <cstring>
#include <vector>

#include "media_engine/src/Audio/AudioEnhancement/AudioEnhancement.h"

namespace aefake {

struct State {
  // Script.
  bool failCreate = false;
  HRESULT putResult = 0;
  uint32_t outFrameCount = 480;  // samples AE_Process reports per frame
  int16_t outValue = 1000;
  int howlingState = 0;
  int bestChannel = -1;
  HRESULT bestResult = 0;
  bool echo = false;
  bool gainPending = false;
  float gain = 0.0f;
  int preprocessState = 0;
  // Record.
  int creates = 0;
  int deletes = 0;
  int nullDeletes = 0;
  AudioEnhancementConfig config{};
  PCMFormat mic{}, spk{}, out{};
  std::vector<int64_t> micTimestamps, spkTimestamps;
  std::vector<uint32_t> micFrameCounts, spkFrameCounts;
  std::vector<int16_t> firstSpkSamples;  // first sample of each speaker buffer
  // A count and a single timestamp, not a queue: two microphone buffers put before any process
  // call yield two frames that both carry the later timestamp.
  int readyFrames = 0;
  int64_t readyTimestamp = 0;
  int processCalls = 0;
  int resets = 0;
  std::vector<int> startedMasks, stoppedMasks;
  std::vector<AudioEnhancementEqPoint> equalizer;
  int equalizerCalls = 0;
  std::vector<int> drcGains;
  int deviceInfoCalls = 0;
  AudioEnhancementDeviceInfo micInfo{}, spkInfo{};
  bool sameClock = false;
  std::vector<AudioEnhancementDeviceEvent> events;
  // Both levels stay at -100 until the wrapper sets them, which tells a level never sent from one
  // sent as 0.
  int echoLevel = -100;
  int noiseLevel = -100;
};

// A static inside an inline function is one object for the whole program, so the test and the
// wrapper's calls meet in the same state.
inline State& state() {
  static State s;
  return s;
}
// Also clears the recorded formats, so microphone data makes no frame ready until the next create.
inline void reset() { state() = State(); }

namespace detail {
// Only its address matters: it gives a non-null handle that the functions here compare or ignore
// but never read through.
inline int handleTag;
inline AudioEnhancementHandle* handle() { return reinterpret_cast<AudioEnhancementHandle*>(&handleTag); }

inline void setLogCallback(AudioEnhancementLogCallback) {}
inline AudioEnhancementHandle* create(const PCMFormat* mic, const PCMFormat* spk, const PCMFormat* out,
                                      const AudioEnhancementConfig* config) {
  // The call and its formats are recorded before the scripted failure is applied, so a failed
  // create can be inspected too.
  State& s = state();
  ++s.creates;
  s.config = *config;
  s.mic = *mic;
  s.spk = *spk;
  s.out = *out;
  return s.failCreate ? nullptr : handle();
}
// Null handles are counted apart, so a test can tell a real release from a destroy call made
// without an instance.
inline void destroy(AudioEnhancementHandle* h) {
  if (h) {
    ++state().deletes;
  } else {
    ++state().nullDeletes;
  }
}
inline HRESULT putMic(AudioEnhancementHandle*, const AudioEnhancementBuffer* b) {
  State& s = state();
  s.micTimestamps.push_back(b->timestamp);
  s.micFrameCounts.push_back(b->frameCount);
  // A negative result means failure, so the buffer is recorded but earns no frame. The rate check
  // avoids a division by zero before any create.
  if (s.putResult >= 0 && s.mic.sampleRate) {
    // Whole 10 ms blocks only: 480 samples at 48000 Hz make one frame and 960 make two, while 470
    // make none and are not carried over to the next buffer.
    s.readyFrames += static_cast<int>(uint64_t(b->frameCount) * 100 / s.mic.sampleRate);
    s.readyTimestamp = b->timestamp;
  }
  return s.putResult;
}
inline HRESULT putSpk(AudioEnhancementHandle*, const AudioEnhancementBuffer* b) {
  State& s = state();
  s.spkTimestamps.push_back(b->timestamp);
  s.spkFrameCounts.push_back(b->frameCount);
  // An empty buffer still adds a 0, which keeps this list in step with the timestamps and frame
  // counts.
  int16_t first = 0;
  if (b->frameCount) std::memcpy(&first, b->data, 2);
  s.firstSpkSamples.push_back(first);
  return s.putResult;
}
inline HRESULT process(AudioEnhancementHandle*, AudioEnhancementBuffer* out) {
  State& s = state();
  ++s.processCalls;
  // The code is positive, so a check for negative results does not take it for a failure; the
  // output buffer is left untouched.
  if (s.readyFrames <= 0) return 3;  // not ready
  --s.readyFrames;
  out->frameCount = s.outFrameCount;
  out->timestamp = s.readyTimestamp;
  auto* p = static_cast<int16_t*>(out->data);
  // Writes 480 samples whatever outFrameCount says, so the caller's buffer must hold that many
  // even when the script reports fewer.
  for (uint32_t i = 0; i < 480; ++i) p[i] = s.outValue;
  return 0;
}
inline void resetInstance(AudioEnhancementHandle*) { ++state().resets; }
inline void setDrc(AudioEnhancementHandle*, int gain) { state().drcGains.push_back(gain); }
inline HRESULT setEcho(AudioEnhancementHandle*, int level) {
  state().echoLevel = level;
  return 0;
}
inline HRESULT setNoise(AudioEnhancementHandle*, int level) {
  state().noiseLevel = level;
  return 0;
}
inline HRESULT setEq(AudioEnhancementHandle*, const AudioEnhancementEqualizer* eq) {
  State& s = state();
  ++s.equalizerCalls;
  // The points are copied, so the record does not depend on the caller's array after the call.
  s.equalizer.assign(eq->points, eq->points + eq->count);
  return 0;
}
inline void startHowling(AudioEnhancementHandle*, int mask) { state().startedMasks.push_back(mask); }
inline void stopHowling(AudioEnhancementHandle*, int mask) { state().stoppedMasks.push_back(mask); }
inline HRESULT setDeviceInfo(AudioEnhancementHandle*, const AudioEnhancementDeviceInfo* mic,
                             const AudioEnhancementDeviceInfo* spk, bool sameClock) {
  State& s = state();
  ++s.deviceInfoCalls;
  s.micInfo = *mic;
  s.spkInfo = *spk;
  s.sameClock = sameClock;
  return 0;
}
inline HRESULT onDeviceEvent(AudioEnhancementHandle*, const AudioEnhancementDeviceEvent* e) {
  state().events.push_back(*e);
  return 0;
}
inline bool getAnalogGain(AudioEnhancementHandle*, float* gain) {
  State& s = state();
  if (!s.gainPending) return false;
  // A scripted gain is handed out once; later calls answer false and leave the caller's value
  // alone until the test sets gainPending again.
  s.gainPending = false;
  *gain = s.gain;
  return true;
}
inline HRESULT getBest(AudioEnhancementHandle*, int* channel) {
  *channel = state().bestChannel;
  // The channel is written even when the scripted result is a failure, so a test can check that
  // the wrapper heeds the result.
  return state().bestResult;
}
inline bool isEcho(AudioEnhancementHandle*) { return state().echo; }
inline int howling(AudioEnhancementHandle*) { return state().howlingState; }
inline float micDb(AudioEnhancementHandle*) { return -20.7f; }
inline float spkDb(AudioEnhancementHandle*) { return -30.2f; }
inline int preprocess(AudioEnhancementHandle*) { return state().preprocessState; }
}  // namespace detail

inline const KZAF::AudioEnhancementLibrary& library() {
  // Built once and constant: tests vary behaviour through the state, not by swapping entries.
  static const KZAF::AudioEnhancementLibrary lib = [] {
    KZAF::AudioEnhancementLibrary l;
    l.setLogCallback = &detail::setLogCallback;
    l.create = &detail::create;
    l.destroy = &detail::destroy;
    l.putMicData = &detail::putMic;
    l.putSpkData = &detail::putSpk;
    l.process = &detail::process;
    l.reset = &detail::resetInstance;
    l.setAudioInDRCParam = &detail::setDrc;
    l.setEchoSuppressLevel = &detail::setEcho;
    l.setNoiseSuppressLevel = &detail::setNoise;
    l.setEqualizer = &detail::setEq;
    l.startHowlingDetect = &detail::startHowling;
    l.stopHowlingDetect = &detail::stopHowling;
    l.setDeviceInfo = &detail::setDeviceInfo;
    l.onDeviceEvent = &detail::onDeviceEvent;
    l.getAnalogGain = &detail::getAnalogGain;
    l.getMicArrayBestChannel = &detail::getBest;
    l.isEchoDetected = &detail::isEcho;
    l.getHowlingState = &detail::howling;
    l.getMicEnergyDb = &detail::micDb;
    l.getSpkEnergyDb = &detail::spkDb;
    l.getPreprocessState = &detail::preprocess;
    return l;
  }();
  return lib;
}

}  // namespace aefake
