/*
 * Takes in audio frames from several sources and turns them into one output stream. Frames enter
 * through onProcessData, which queues them in the stream whose key matches the sender's name;
 * sendFunc, run by a timer, then takes frames out, either straight from an exclusive stream or by
 * mixing and by choosing the best of the competing streams. A single local source skips the wait
 * for the timer and is sent as its frames arrive. Each outgoing frame passes through deliverData,
 * which meters it, restamps it, silences it when muted and hands it on. The three stream maps, the
 * last chosen source and the output time stamps are shared by these paths, and the handlers for
 * source changes edit the same maps.
 */
#include "media_engine/src/Audio/AudioDecision/AudioDecisionProcessor.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "audio_enhancement/source/audio_enhancement.h"
#include "kzplat/src/Assert.h"
#include "kzplat/src/Clock.h"
#include "kzplat/src/Log.h"
#include "media_engine/include/MediaSample.h"

namespace KZAF {

namespace {

constexpr int kLocalCapacity = 9;
constexpr int kRemoteCapacity = 7;
// Frames a local source keeps back from each tick. One absorbs the drift
// between the capture's delivery and the tick, as two did: a tick that finds
// nothing sends two frames at the next. The second one held every frame
// 20 ms longer, and the receivers' pictures, which wait for the sound of
// their moment, waited with it.
constexpr int kLocalReserve = 1;
constexpr int kEnergyWindow = 10;
// Counted in calls of chooseBest, not in time. From 25, a quiet priority source is still chosen
// for 24 more calls when the hold drops by 1 each time, and for 12 when it drops by 2.
constexpr int kPriorityHold = 25;
// Exclusive limit: a capture time 999 ms old is still used for the output stamp, one 1000 ms old
// is not.
constexpr int64_t kCaptureAgeLimitMs = 1000;

// The copy through memcpy is needed because sample data is a plain byte buffer; reading it through
// an int16_t pointer would break the alignment and aliasing rules.
int16_t readS16(const uint8_t* p) {
  int16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

// Saturates instead of wrapping, so a sum of 40000 is stored as 32767 and not as a negative value.
// The range is symmetric: -32768 is never written.
void writeS16(uint8_t* p, int32_t v) {
  const int16_t s = static_cast<int16_t>(std::clamp<int32_t>(v, -32767, 32767));
  std::memcpy(p, &s, 2);
}

// Mean square of the 16-bit samples in `bytes` (0 for none).
double meanSquare(const uint8_t* data, uint32_t bytes) {
  const uint32_t n = bytes / 2;
  if (n == 0) return 0;
  // Each square is at most 2^30 and there are fewer than 2^31 samples, so the 64-bit sum cannot
  // overflow. An odd last byte is left out.
  uint64_t sum = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const int32_t v = readS16(data + i * 2);
    sum += static_cast<uint64_t>(int64_t(v) * v);
  }
  return double(sum) / n;
}

// Level in whole decibels relative to an amplitude of 1. Adding 1 makes silence give 0 instead of
// minus infinity; a mean square of 1000000 gives 60, and full scale gives 90.
int frameEnergy(const uint8_t* data, uint32_t bytes) {
  return static_cast<int>(10.0 * std::log10(meanSquare(data, bytes) + 1.0));
}

// Gives null for a null sample. The mixing and choosing code dereferences the result without a
// check, and relies on onProcessData having turned away samples that carry no audio parameters.
const KZME::AudioSampleParam* audioParam(const KZME::SamplePtr& s) {
  return s ? s->getParam<KZME::AudioSampleParam>() : nullptr;
}

}  // namespace

AudioDecisionProcessor::AudioDecisionProcessor(AudioDecisionCallback* callback, int sessionId, std::string name)
    : ThreadedProcessor(nullptr, std::move(name), true, 0),
      _outputDump("adout_session" + std::to_string(sessionId)),
      _callback(callback),
      _outputFormat{PCM_FORMAT_PCM, 48000, 1, PcmFormat_DefaultChannelMask(1), 16, 16},
      _sessionId(sessionId) {}

AudioDecisionProcessor::~AudioDecisionProcessor() {
  // The tick and the handlers use the detector and the maps, so the processor has to be stopped
  // before either is released.
  stop();
  Vad_Free(_vad);
  _exclusiveStreamMap.clear();
  KZPLAT::log("ME", KZPLAT::kLogInfo, "removeAudioSource  _exclusiveStreamMap size %d", 0);
  _mixStreamMap.clear();
  KZPLAT::log("ME", KZPLAT::kLogInfo, "removeAudioSource  _mixStreamMap size %d", 0);
  _bestChoiseStreamMap.clear();
  KZPLAT::log("ME", KZPLAT::kLogInfo, "removeAudioSource  _bestChoiseStreamMap size %d", 0);
}

// A local source is known by di alone, so its channel can change without changing its key. A
// remote one adds the cid: di "mic" with cid 3 gives "mic:3". Senders must pass this same string
// as fromName, or onProcessData will not find the stream.
std::string AudioDecisionProcessor::streamKey(const KZME::AudioDeviceSource& source) {
  if (source.local) return source.di;
  return source.di + ":" + std::to_string(source.cid);
}

// The map keeps ownership; the pointer is good only until a refresh or the destructor removes the
// stream. Returns null for an unknown key.
AudioInputStream* AudioDecisionProcessor::streamForTest(const std::string& key) {
  for (StreamMap* map : {&_exclusiveStreamMap, &_bestChoiseStreamMap, &_mixStreamMap}) {
    auto it = map->find(key);
    if (it != map->end()) return it->second.get();
  }
  return nullptr;
}

// --- Public operations -------------------------------------------------------

void AudioDecisionProcessor::addAudioSourceList(const std::vector<KZME::AudioDeviceSource>& sources) {
  postOrRun("&AudioDecisionProcessor::handleAddAudioSourceList", &AudioDecisionProcessor::handleAddAudioSourceList,
            sources);
}

void AudioDecisionProcessor::refreshAudioSourceList(const std::vector<KZME::AudioDeviceSource>& sources) {
  postOrRun("&AudioDecisionProcessor::handleRefreshAudioSourceList",
            &AudioDecisionProcessor::handleRefreshAudioSourceList, sources);
}

void AudioDecisionProcessor::setMute(bool mute) {
  postOrRun("&AudioDecisionProcessor::handleAudioMute", &AudioDecisionProcessor::handleAudioMute, mute);
}

void AudioDecisionProcessor::enableAudioDump(bool enable, bool flag) {
  postOrRun("&AudioDecisionProcessor::handleAudioDump", &AudioDecisionProcessor::handleAudioDump, enable, flag);
}

void AudioDecisionProcessor::bestMicChannelChanged(const std::string& key, int channel) {
  postOrRun("&AudioDecisionProcessor::handleAudioBestMicChannelChanged",
            &AudioDecisionProcessor::handleAudioBestMicChannelChanged, key, channel);
}

// Turns the smoothed mean square kept by deliverData into the same decibel scale as frameEnergy. A
// relaxed load is enough because the value stands alone and no other data is published with it.
int AudioDecisionProcessor::getMicEnergy() const {
  return static_cast<int>(10.0 * std::log10(double(_micEnergy.load(std::memory_order_relaxed)) + 1.0));
}

// --- Handlers ----------------------------------------------------------------

void AudioDecisionProcessor::applySilenceFilling() {
  // The setting depends on how many streams exist in total, so adding or removing one can change
  // it for the others. That is why it is applied again to the whole set after each change of the
  // list.
  const size_t total = _exclusiveStreamMap.size() + _bestChoiseStreamMap.size() + _mixStreamMap.size();
  for (StreamMap* map : {&_exclusiveStreamMap, &_bestChoiseStreamMap, &_mixStreamMap}) {
    for (auto& entry : *map) entry.second->setSilenceFilling(total != 1);
  }
}

void AudioDecisionProcessor::handleAddAudioSourceList(std::vector<KZME::AudioDeviceSource> sources) {
  KZPLAT::log("ME", KZPLAT::kLogInfo, "AudioDecisionProcessor::handleAddAudioSourceList size %d",
              static_cast<int>(sources.size()));
  for (const auto& source : sources) {
    StreamMap* map = nullptr;
    // dt selects the map and with it the treatment: 0 competes for best choice, 1 is mixed, 2 is
    // exclusive. Sources with another value are skipped.
    if (source.dt == 0) {
      map = &_bestChoiseStreamMap;
    } else if (source.dt == 1) {
      map = &_mixStreamMap;
    } else if (source.dt == 2) {
      map = &_exclusiveStreamMap;
    } else {
      continue;
    }
    const std::string key = streamKey(source);
    // Once set, the flag is cleared only by a refresh, and it changes the rules chooseBest applies
    // to the other streams as well.
    if (source.et > 0) {
      _hasPrioritySources = true;
      ++_prioritySourceCount;
    }
    auto it = map->find(key);
    // A key already present keeps its stream object and only gets the new parameters; creating a
    // new one would throw away the frames waiting in it.
    if (it != map->end()) {
      it->second->updateParam(source);
      it->second->setLocalReserve(kLocalReserve);
      KZPLAT::log("ME", KZPLAT::kLogInfo, "add exist Audiosource info %s ", source.toString().c_str());
      continue;
    }
    // For session 5, di "mic" and cid 3 the name is "adin_session5_mic3"; a local source has no
    // number at the end.
    std::string dumpName = "adin_session" + std::to_string(_sessionId) + "_" + source.di;
    if (!source.local) dumpName += std::to_string(source.cid);
    auto stream = std::make_unique<AudioInputStream>(source, source.local ? kLocalCapacity : kRemoteCapacity,
                                                     _dumpEnabled, _dumpFlag ? 0 : 2, dumpName);
    stream->setEnergyWindow(kEnergyWindow);
    stream->setLocalReserve(kLocalReserve);
    map->emplace(key, std::move(stream));
    KZPLAT::log("ME", KZPLAT::kLogInfo, "add new Audiosource info %s size %d size %d size %d",
                source.toString().c_str(), static_cast<int>(_exclusiveStreamMap.size()),
                static_cast<int>(_mixStreamMap.size()), static_cast<int>(_bestChoiseStreamMap.size()));
  }
  applySilenceFilling();
}

void AudioDecisionProcessor::handleRefreshAudioSourceList(std::vector<KZME::AudioDeviceSource> sources) {
  // Has to be read before the loop below, which may empty the map.
  const bool hadBestChoice = !_bestChoiseStreamMap.empty();
  for (StreamMap* map : {&_exclusiveStreamMap, &_bestChoiseStreamMap, &_mixStreamMap}) {
    for (auto it = map->begin(); it != map->end();) {
      const KZME::AudioDeviceSource& kept = it->second->source();
      // Both key and dt must match. A source listed again with another dt is therefore erased here
      // and created anew in its new map by the add.
      const bool listed = std::any_of(sources.begin(), sources.end(), [&](const KZME::AudioDeviceSource& s) {
        return streamKey(s) == it->first && s.dt == kept.dt;
      });
      if (listed) {
        ++it;
        continue;
      }
      // Has to come before the erase, which destroys the stream that et() is read from.
      if (it->second->et() > 0) --_prioritySourceCount;
      it = map->erase(it);
    }
  }
  if (hadBestChoice && _prioritySourceCount <= 0) {
    _hasPrioritySources = false;
    _prioritySourceCount = 0;
  }
  // The sources still listed are counted again by the add below.
  int stillPriority = 0;
  for (StreamMap* map : {&_exclusiveStreamMap, &_bestChoiseStreamMap, &_mixStreamMap}) {
    for (auto& entry : *map) stillPriority += entry.second->et() > 0 ? 1 : 0;
  }
  // Example: A and B have priority and only A is listed now. The erase takes the count from 2 to
  // 1, this line takes A out and leaves 0, and the add brings it back to 1. The min keeps the
  // count from falling below zero.
  _prioritySourceCount -= std::min(stillPriority, _prioritySourceCount);
  handleAddAudioSourceList(sources);
  if (_dumpEnabled && sources.size() > 1) {
    handleAudioDump(false, _dumpFlag);
    handleAudioDump(true, _dumpFlag);
  }
  applySilenceFilling();
}

// Muting does not stop the flow: frames are still queued, chosen and stamped, and deliverData sets
// their samples to zero. While muted, annotate is skipped and no speaker is counted as active.
void AudioDecisionProcessor::handleAudioMute(bool mute) { _mute = mute; }

void AudioDecisionProcessor::handleAudioDump(bool enable, bool flag) {
  // Remembered so that streams created later start with the same dump setting.
  _dumpEnabled = enable;
  _dumpFlag = flag;
  _outputDump.enable(enable, flag ? 0 : 2, 0);
  for (StreamMap* map : {&_exclusiveStreamMap, &_mixStreamMap, &_bestChoiseStreamMap}) {
    for (auto& entry : *map) entry.second->setDump(enable, flag ? 0 : 2);
  }
  KZPLAT::log("ME", KZPLAT::kLogInfo, "enableAllInputAudioDump  _exclusiveStreamMap size %d",
              static_cast<int>(_exclusiveStreamMap.size()));
  KZPLAT::log("ME", KZPLAT::kLogInfo, "enableAllInputAudioDump  _mixStreamMap size %d",
              static_cast<int>(_mixStreamMap.size()));
  KZPLAT::log("ME", KZPLAT::kLogInfo, "enableAllInputAudioDump  _bestChoiseStreamMap size %d",
              static_cast<int>(_bestChoiseStreamMap.size()));
}

void AudioDecisionProcessor::handleAudioBestMicChannelChanged(std::string key, int channel) {
  // Only best-choice streams are searched; a key held by a mixed or exclusive stream is logged as
  // missing and nothing changes.
  auto it = _bestChoiseStreamMap.find(key);
  if (it == _bestChoiseStreamMap.end()) {
    KZPLAT::log("ME", KZPLAT::kLogInfo, "handleAudioBestMicChannelChanged %s  %d device is not exist", key.c_str(),
                channel);
    return;
  }
  it->second->setChannel(channel);
  KZPLAT::log("ME", KZPLAT::kLogInfo, "handleAudioBestMicChannelChanged %s  %d", key.c_str(), channel);
}

void AudioDecisionProcessor::handleReportMicEnergy() {
  // The level is read when this runs, not when it was posted, so the callback gets the latest
  // value.
  if (_callback) _callback->onMicOutEnergyReport(getMicEnergy());
}

void AudioDecisionProcessor::handleReportActiveAudioDeviceSrc(KZME::AudioDeviceSource source, int speakingCount) {
  if (_callback) _callback->onActiveAudioDeviceSrcChanged(source, speakingCount);
}

// --- Input -------------------------------------------------------------------

void AudioDecisionProcessor::annotate(const KZME::SamplePtr& frame) {
  auto* param = frame->getParam<KZME::AudioSampleParam>();
  const uint32_t size = frame->getUsedSize();
  if (param->energy == 0 && size > 0) param->energy = static_cast<uint32_t>(frameEnergy(frame->getData(), size));
  if (param->vad != -1) return;
  // Length follows from the size in the output format: at 48000 Hz, mono, 16 bits, 1920 bytes give
  // 1920 * 8000 / 768000 = 20 ms. The product is taken in 64 bits because it passes 32 bits from
  // about 537000 bytes on.
  const uint32_t divisor = _outputFormat.numChannels * _outputFormat.bitsPerSample * _outputFormat.sampleRate;
  const uint32_t frameMs = static_cast<uint32_t>(uint64_t(size) * 8000 / divisor);
  // The detector is built for one frame length, so a change of length needs a new one.
  if (_vad == nullptr || frameMs != _vadFrameMs) {
    Vad_Free(_vad);
    _vad = Vad_Create(frameMs, &_outputFormat);
    _vadFrameMs = frameMs;
  }
  // The detector reads frameMs of audio in the output format, which the
  // frame's own size covers.
  param->vad = Vad_Process(_vad, frame->getData());
}

bool AudioDecisionProcessor::onProcessData(const KZME::SamplePtr& sample, const std::string& fromName) {
  if (!sample || sample->getParam<KZME::AudioSampleParam>() == nullptr) return false;
  const auto* param = sample->getParam<KZME::AudioSampleParam>();
  // One reference time serves the streams of all three maps. It comes from the first stamp that is
  // not 0 and is moved forward only when the chosen audio has passed it: with a reference of 1000
  // and a last best stamp of 1500 it becomes 1520.
  if (_referenceFirstTime == 0) _referenceFirstTime = static_cast<int64_t>(param->pts_ms);
  if (_referenceFirstTime < _lastBestTimestamp) _referenceFirstTime = _lastBestTimestamp + 20;

  auto it = _exclusiveStreamMap.find(fromName);
  if (it != _exclusiveStreamMap.end()) {
    // Exclusive frames are not sent from here; they wait for the next tick, which empties the
    // queue.
    it->second->putBuf(sample, _referenceFirstTime);
    ++_exclusivePut;
    return true;
  }
  it = _mixStreamMap.find(fromName);
  if (it != _mixStreamMap.end()) {
    it->second->putBuf(sample, _referenceFirstTime);
    ++_mixPut;
    sendOnArrival();
    return true;
  }
  it = _bestChoiseStreamMap.find(fromName);
  if (it != _bestChoiseStreamMap.end()) {
    // Must come before putBuf, so that the frame already carries its level and voice decision when
    // it is taken out to be compared.
    if (!_mute) annotate(sample);
    it->second->putBuf(sample, _referenceFirstTime);
    ++_bestChoicePut;
    sendOnArrival();
    return true;
  }
  // No stream has this name, so the sample is dropped and the caller is told.
  return false;
}

// Returns the stream only if it is the single one across the three maps and is local. A lone
// remote source gets null and stays on the timer.
AudioInputStream* AudioDecisionProcessor::onlyLocalStream() {
  if (!_exclusiveStreamMap.empty() || _mixStreamMap.size() + _bestChoiseStreamMap.size() != 1) return nullptr;
  AudioInputStream* stream =
      _mixStreamMap.empty() ? _bestChoiseStreamMap.begin()->second.get() : _mixStreamMap.begin()->second.get();
  return stream->source().local ? stream : nullptr;
}

void AudioDecisionProcessor::sendOnArrival() {
  AudioInputStream* stream = onlyLocalStream();
  if (stream == nullptr || !_running) return;
  // With one local source there is nothing to line up or choose between:
  // the tick only made its frames wait. They waited for the next tick behind
  // a reserve frame, 20 ms on average, and a tick that found the reserve
  // alone sent 40 ms at the next, so that every packet or so left 20 ms late
  // and the receivers' jitter estimates, and the sound's delay, rose with it.
  while (!stream->empty()) {
    // Counted like frames sent by the tick, because sendFunc's log and the level reports in
    // deliverData go by these totals.
    ++_allValidSent;
    // A stream that is not empty may still give no frame; without this exit the loop would spin
    // for ever.
    if (sendOneFrame(false) == 0) break;
  }
  _hadAllValid = true;
}

// --- Send tick ---------------------------------------------------------------

void AudioDecisionProcessor::onStart() {
  // A second start without a stop would otherwise post a second timer and lose the handle of the
  // first.
  if (_running) return;
  KZPLAT::log("ME", KZPLAT::kLogInfo, "enter AudioDecisionProcessor::onStart");
  _running = true;
  _exclusiveSent = _allValidSent = _someValidSent = _lastLoggedTotal = 0;
  _mixPut = _bestChoicePut = _exclusivePut = 0;
  _sendTimer = getWorkQueue()->postTimer("&AudioDecisionProcessor::sendFunc", kTickMs, true, this,
                                         &AudioDecisionProcessor::sendFunc);
  KZPLAT::log("ME", KZPLAT::kLogInfo, "leave AudioDecisionProcessor::onStart");
}

void AudioDecisionProcessor::onStop() {
  KZPLAT::log("ME", KZPLAT::kLogInfo, "enter AudioDecisionProcessor::onStop");
  // Cleared before the timer is cancelled, so a tick that still gets to run returns at once and
  // sendOnArrival stops sending too.
  _running = false;
  if (_sendTimer) getWorkQueue()->cancelTimer(_sendTimer);
  _sendTimer = {};
  KZPLAT::log("ME", KZPLAT::kLogInfo, "leave AudioDecisionProcessor::onStop");
}

void AudioDecisionProcessor::sendFunc() {
  if (!_running) return;
  const uint64_t begin = KZPLAT::currentTimeMs();
  // One registered exclusive stream is enough to hold back the others, even while its own queue is
  // empty.
  if (!_exclusiveStreamMap.empty()) {
    sendExclusive();
  } else {
    sendPaced();
  }
  const uint64_t now = KZPLAT::currentTimeMs();
  const int d = static_cast<int>(now - begin);
  _longestTick = std::max(_longestTick, d);
  const int64_t total = _allValidSent + _someValidSent;
  // Compares a difference instead of testing for a multiple of 150, because one tick can send
  // several frames and step over the exact value.
  if (total > 0 && total - _lastLoggedTotal >= 150) {
    KZPLAT::log("ME", KZPLAT::kLogInfo,
                "AudioDecisionProcessor::sendFunc curTime %llu  diff %d maxProc %d delaySend %d send (curTimeScaleSend "
                "%lld valid %lld somevalid %lld)",
                static_cast<unsigned long long>(now), d, _longestTick, _delaySendTimes,
                static_cast<long long>(_exclusiveSent), static_cast<long long>(_allValidSent),
                static_cast<long long>(_someValidSent));
    _lastLoggedTotal = total;
  }
  if (d >= 20) {
    KZPLAT::log("ME", KZPLAT::kLogWarning,
                "AudioDecisionProcessor::sendFunc curTime %llu  diff %d maxProc %d delaySend %d send (valid %lld "
                "somevalid %lld)",
                static_cast<unsigned long long>(now), d, _longestTick, _delaySendTimes,
                static_cast<long long>(_allValidSent), static_cast<long long>(_someValidSent));
  }
}

void AudioDecisionProcessor::sendExclusive() {
  // Only the stream the map yields first is played; further exclusive streams keep their frames.
  // There is no pacing: everything that can be taken out goes in this tick.
  AudioInputStream* stream = _exclusiveStreamMap.begin()->second.get();
  while (!stream->empty()) {
    KZME::SamplePtr frame = stream->getBuf(false);
    if (!frame) break;
    deliverData(frame);
    ++_exclusiveSent;
  }
}

void AudioDecisionProcessor::sendPaced() {
  _lagCounting = false;
  int minAvailable = 7;
  int maxAvailable = 0;
  bool any = false;
  bool all = true;
  auto scan = [&](const StreamMap& map) {
    for (const auto& entry : map) {
      const int a = entry.second->availableCount();
      minAvailable = std::min(minAvailable, a);
      maxAvailable = std::max(maxAvailable, a);
      if (a > 0) {
        any = true;
      } else {
        all = false;
      }
    }
  };
  scan(_mixStreamMap);
  // If the mixed streams are already partly empty, the state is "some" whatever the others hold,
  // and their scan is skipped. With no mixed streams, any is false and all is true, so the
  // best-choice streams decide alone.
  if (!(any && !all)) scan(_bestChoiseStreamMap);
  _maxAvailable = maxAvailable;
  const int state = !any ? 0 : (all ? 1 : 2);
  // Set when one stream is down to its last frame while another holds more, that is, when the
  // streams have drifted apart. mix passes it on to getBuf.
  if (state == 1 && minAvailable == 1 && maxAvailable > 1) _lagCounting = true;

  if (state == 0) {
    // Silence before the first delivery is not counted as a delay.
    if (_firstDeliveryTime != 0) ++_delaySendTimes;
  } else if (state == 1) {
    _hadAllValid = true;
    // Each tick with every stream ready pays back one waited tick, so occasional gaps do not use
    // up the allowance of four for good.
    if (_delaySendTimes > 0) --_delaySendTimes;
    // Up to two ticks' worth of sound while every stream holds more, so that
    // a late tick is made good at the next. Counted in sound, not frames: the
    // capture hands 10 ms frames, two of them were all a tick could send, the
    // input's own rate, and every late tick left each frame 10 ms longer in
    // the queue for the rest of the call (40-60 ms in a clean call).
    uint32_t sentMs = 0;
    // minAvailable was taken before the loop and is what the shortest queue can give. The time
    // limit is tested before each send, so the last frame may go past it.
    for (int left = minAvailable; left > 0 && sentMs < 2 * kTickMs; --left) {
      const uint32_t ms = sendOneFrame(_lagCounting);
      ++_allValidSent;
      if (ms == 0) break;
      sentMs += ms;
    }
  } else if (_delaySendTimes < 4 && (_hadAllValid || maxAvailable < 6)) {
    // From a count of 0 this allows four ticks of waiting. Until all streams have once been ready
    // together, the wait also ends as soon as the longest queue reaches six frames.
    ++_delaySendTimes;  // the late streams are waited for
  } else if (maxAvailable > 4) {
    // Reached with at least five frames in the longest queue. One frame per tick goes out without
    // the late streams, which keeps that queue from growing while they are absent.
    sendOneFrame(_lagCounting);
    ++_someValidSent;
  }
}

// Returns the length sent in milliseconds, or 0 only if there was no frame; callers end their
// loops on 0. With no mixed streams the weight is not used and the chosen frame goes out at its
// own level.
uint32_t AudioDecisionProcessor::sendOneFrame(bool lagCounting) {
  KZME::SamplePtr frame;
  if (!_mixStreamMap.empty()) {
    frame = mix(lagCounting);
  } else {
    int weight = 1;
    frame = bestChoice(&weight);
  }
  if (!frame) return 0;
  const KZME::AudioSampleParam* p = audioParam(frame);
  // Worked out before deliverData, which overwrites the format. 1920 bytes at 96000 bytes per
  // second give 20 ms; a frame without a usable format counts as one tick.
  const uint64_t bytesPerSecond =
      p ? uint64_t(p->format.sampleRate) * p->format.numChannels * (p->format.containerSize / 8) : 0;
  const uint32_t ms = bytesPerSecond ? uint32_t(uint64_t(frame->getUsedSize()) * 1000 / bytesPerSecond) : kTickMs;
  deliverData(frame);
  // A frame shorter than 1 ms would round to 0 and be taken for "nothing left".
  return std::max<uint32_t>(ms, 1);
}

KZME::SamplePtr AudioDecisionProcessor::copyFrame(const KZME::SamplePtr& frame) {
  const uint32_t size = frame->getUsedSize();
  // Mixing and crossfading write into this copy, so the frame taken from the stream keeps its
  // samples. At least one byte is requested, so an empty frame still gets a buffer.
  KZME::SamplePtr copy = KZME::createAudioSampleFrom(std::max(size, 1u), audioParam(frame));
  KZPLAT_ASSERT(copy != nullptr);
  if (!copy) return nullptr;
  if (size > 0) copy->writeData(0, frame->getData(), size);
  return copy;
}

// Adds b to a in place, both weighted and saturated. Where the channel counts differ, a keeps its
// own layout; combinations other than equal, 2 with 1 and 1 with 2 leave a as it was.
void AudioDecisionProcessor::mixInto(const KZME::SamplePtr& a, int weightA, const KZME::SamplePtr& b, int weightB) {
  const auto* pa = audioParam(a);
  const auto* pb = audioParam(b);
  // Frames of different rates do not line up sample by sample.
  if (pa->format.sampleRate != pb->format.sampleRate) {
    KZPLAT_ASSERT(pa->format.sampleRate == pb->format.sampleRate);
    return;
  }
  uint8_t* da = a->getData();
  const uint8_t* db = b->getData();
  // Samples across all channels, so a stereo frame has na / 2 pairs of 4 bytes each.
  const uint32_t na = a->getUsedSize() / 2;
  const uint32_t nb = b->getUsedSize() / 2;
  const uint32_t ca = pa->format.numChannels;
  const uint32_t cb = pb->format.numChannels;
  // Every loop stops at the end of the shorter frame; A keeps its samples
  // beyond B.
  if (ca == cb) {
    for (uint32_t i = 0; i < std::min(na, nb); ++i) {
      writeS16(da + i * 2, readS16(da + i * 2) * weightA + readS16(db + i * 2) * weightB);
    }
  } else if (ca == 2 && cb == 1) {
    for (uint32_t i = 0; i < std::min(nb, na / 2); ++i) {
      // A mono sample goes to both sides at full weight.
      const int32_t add = readS16(db + i * 2) * weightB;
      writeS16(da + 4 * i, readS16(da + 4 * i) * weightA + add);
      writeS16(da + 4 * i + 2, readS16(da + 4 * i + 2) * weightA + add);
    }
  } else if (ca == 1 && cb == 2) {
    for (uint32_t i = 0; i < std::min(na, nb / 2); ++i) {
      // Both sides are averaged into one: left 100 and right 300 with weight 2 make 800, and half
      // of it, 400, is added.
      const int32_t both = (int32_t(readS16(db + 4 * i)) + readS16(db + 4 * i + 2)) * weightB;
      writeS16(da + i * 2, readS16(da + i * 2) * weightA + both / 2);
    }
  }
}

KZME::SamplePtr AudioDecisionProcessor::mix(bool lagCounting) {
  KZME::SamplePtr result;
  int accumulated = 1;
  for (auto& entry : _mixStreamMap) {
    // A frame is taken from each mixed stream in every call, which keeps their queues moving
    // together.
    KZME::SamplePtr frame = entry.second->getBuf(lagCounting);
    if (!frame) continue;
    if (!result) {
      result = copyFrame(frame);
      if (!result) return nullptr;
      accumulated = entry.second->weight();
    } else {
      // The first stream's weight is applied here, once. With weights 2, 3 and 1 for frames a, b
      // and c, the first call gives 2a + 3b and the next adds c with the result at weight 1; using
      // 2 again would scale a and b twice.
      mixInto(result, accumulated, frame, entry.second->weight());
      accumulated = 1;
    }
  }
  if (!_bestChoiseStreamMap.empty()) {
    int weight = 1;
    KZME::SamplePtr best = bestChoice(&weight);
    if (best) {
      if (result) {
        mixInto(result, 1, best, weight);
      } else {
        result = best;
      }
    }
  }
  return result;
}

KZME::SamplePtr AudioDecisionProcessor::bestChoice(int* weight) {
  if (_bestChoiseStreamMap.empty()) return nullptr;
  KZME::SamplePtr frame;
  // With one stream there is nothing to compare, but its key and time stamp are still recorded,
  // since onProcessData and the activity count below use them.
  if (_bestChoiseStreamMap.size() == 1) {
    auto& entry = *_bestChoiseStreamMap.begin();
    frame = entry.second->getBuf(false);
    *weight = entry.second->weight();
    if (frame) {
      _lastBestTimestamp = static_cast<int64_t>(audioParam(frame)->pts_ms);
      _lastBest = entry.first;
    }
  } else {
    frame = chooseBest(weight);
  }
  if (frame) {
    // Raised before the call below, which uses this count as the length of its window.
    ++_bestChoiceFrames;
    const auto* p = audioParam(frame);
    activeAudioDevSourceProc(_lastBest, static_cast<int>(p->deviceChannel), p->vad, static_cast<int>(p->energy));
  }
  return frame;
}

// Takes one frame from every competing stream, picks one and drops the rest, so the losers do not
// fall behind in time. The order of preference is the priority source while its hold lasts, then
// the loudest voiced one, then the last chosen, then the first that gave a frame.
KZME::SamplePtr AudioDecisionProcessor::chooseBest(int* weight) {
  AudioInputStream* priority = nullptr;
  KZME::SamplePtr priorityFrame;
  std::string priorityKey;
  AudioInputStream* energyStream = nullptr;
  KZME::SamplePtr energyFrame;
  std::string energyKey;
  KZME::SamplePtr fallback;
  std::string fallbackKey;
  KZME::SamplePtr previous;
  int maxEnergy = -90;
  for (auto& entry : _bestChoiseStreamMap) {
    AudioInputStream* stream = entry.second.get();
    KZME::SamplePtr frame = stream->getBuf(true);
    if (!frame) continue;
    // If several priority streams give a frame, the last one in map order is used.
    if (_hasPrioritySources && stream->et() > 0) {
      priority = stream;
      priorityFrame = frame;
      priorityKey = entry.first;
    }
    if (!fallback) {
      fallback = frame;
      fallbackKey = entry.first;
    }
    if (entry.first == _lastBest) previous = frame;
    const auto* p = audioParam(frame);
    // Runs for priority streams too, before they are skipped below, because the hold decision
    // compares both averages.
    const int average = stream->updateEnergy(p->vad, static_cast<int>(p->energy));
    if (stream->et() > 0) continue;
    // Without priority sources a stream needs voice in this very frame to compete. On equal
    // averages the earlier stream stays ahead.
    if ((_hasPrioritySources || p->vad > 0) && average > maxEnergy) {
      maxEnergy = average;
      energyStream = stream;
      energyFrame = frame;
      energyKey = entry.first;
    }
  }

  KZME::SamplePtr chosen;
  std::string chosenKey;
  if (_hasPrioritySources) {
    int hold = priority ? priority->priorityHold() : 0;
    const int vP = priority ? priority->lastVoice() : 0;
    const int aP = priority ? priority->averageEnergy() : -90;
    const int vE = energyStream ? energyStream->lastVoice() : 0;
    const int aE = energyStream ? energyStream->averageEnergy() : -90;
    // Voice on the priority source renews the hold unless a rival is 10 or more louder. Otherwise
    // the hold runs down, twice as fast against a rival more than 12 louder: with averages of -30
    // and -15 it goes 25, 23, 21.
    if (vP == 1 && aP > -40 && aE - aP < 10) {
      hold = kPriorityHold;
    } else if (hold > 0) {
      hold -= (aE - aP > 12) ? 2 : 1;
    }
    // If the priority source gave no frame this time, its stored hold stays as it was and resumes
    // with its next frame.
    if (priority) priority->setPriorityHold(hold);
    if (hold > 0 && priority) {
      chosen = priorityFrame;
      chosenKey = priorityKey;
    } else if (vE == 1 && aE > -55 && energyStream) {
      chosen = energyFrame;
      chosenKey = energyKey;
    }
  } else if (energyStream) {
    chosen = energyFrame;
    chosenKey = energyKey;
  }
  if (!chosen) {
    // In silence the last source is kept, which avoids switching back and forth between streams
    // with nothing to say.
    if (previous) {
      chosen = previous;
      chosenKey = _lastBest;
    } else if (fallback) {
      chosen = fallback;
      chosenKey = fallbackKey;
    } else {
      KZPLAT::log("ME", KZPLAT::kLogInfo, "AudioDecisionProcessor::getBest NULL");
      return nullptr;
    }
  }
  if (chosenKey != _lastBest) {
    KZPLAT::log("ME", KZPLAT::kLogInfo,
                "AudioDecisionProcessor::getBest bestsource %s lastbest %s  maxEnergy %d send( allvalid %lld somevalid "
                "%lld) _delaySendTimes %d",
                chosenKey.c_str(), _lastBest.c_str(), maxEnergy, static_cast<long long>(_allValidSent),
                static_cast<long long>(_someValidSent), _delaySendTimes);
    // A fade needs sound from the old source for this same moment. If that source gave no frame,
    // or the fade fails, the switch is a hard cut.
    if (previous) {
      KZME::SamplePtr faded = crossfade(previous, chosen);
      if (faded) chosen = faded;
    }
  }
  _lastBestTimestamp = static_cast<int64_t>(audioParam(chosen)->pts_ms);
  auto it = _bestChoiseStreamMap.find(chosenKey);
  *weight = it != _bestChoiseStreamMap.end() ? it->second->weight() : 1;
  // Set last, because the comparison, the log and the fade above need the old key.
  _lastBest = chosenKey;
  return chosen;
}

// Returns a new frame that moves linearly from the previous source to the chosen one, or null if
// their sample rates differ.
KZME::SamplePtr AudioDecisionProcessor::crossfade(const KZME::SamplePtr& previous, const KZME::SamplePtr& chosen) {
  const auto* pc = audioParam(chosen);
  if (audioParam(previous)->format.sampleRate != pc->format.sampleRate) {
    KZPLAT_ASSERT(audioParam(previous)->format.sampleRate == pc->format.sampleRate);
    return nullptr;
  }
  KZME::SamplePtr out = copyFrame(chosen);
  if (!out) return nullptr;
  const uint32_t n = chosen->getUsedSize() / 2;
  const uint32_t overlap = std::min(n, previous->getUsedSize() / 2);
  uint8_t* d = out->getData();
  const uint8_t* prev = previous->getData();
  const float step = n > 0 ? 1.0f / static_cast<float>(n) : 0.0f;
  float w = 0.0f;
  // Past the end of the previous frame the chosen frame stands alone.
  for (uint32_t i = 0; i < overlap; ++i) {
    // Halfway through, w is about 0.5, so 1000 and 3000 give about 2000. The result lies between
    // the two samples and needs no clamping.
    const float v = readS16(prev + i * 2) * (1.0f - w) + readS16(d + i * 2) * w;
    const int16_t s = static_cast<int16_t>(static_cast<int32_t>(v));
    std::memcpy(d + i * 2, &s, 2);
    w += step;
  }
  return out;
}

void AudioDecisionProcessor::activeAudioDevSourceProc(const std::string& key, int channel, int voice, int energy) {
  auto found = _bestChoiseStreamMap.find(key);
  if (found != _bestChoiseStreamMap.end()) found->second->countChannelFrame(channel, voice, energy);
  // Normally judged once per kEvaluationFrames frames, but on every frame until a first active
  // device is known, so that one is found early.
  const bool periodic = _bestChoiceFrames >= kEvaluationFrames;
  if (!(_lastActiveDevice.empty() || periodic)) return;
  if (periodic) {
    KZPLAT::log("ME", KZPLAT::kLogInfo, "AudioDecisionProcessor::activeAudioDevSourceProc %s send %d _mute %d ",
                key.c_str(), _bestChoiceFrames, _mute ? 1 : 0);
  }
  const int window = _bestChoiceFrames;
  std::string candidate;
  int candidateChannel = 0;
  int maxValid = -1;
  int speakers = 0;
  if (!_mute) {
    for (auto& entry : _bestChoiseStreamMap) {
      int bestChannel = 0, valid = 0, frames = 0, speaking = 0;
      if (!entry.second->getActiveBestChoiceChannelInfo(window, &bestChannel, &valid, &frames, &speaking)) continue;
      speakers += speaking;
      // maxValid starts at -1, so a stream without valid frames can still become the candidate,
      // and with it the first known device.
      if (valid > maxValid) {
        maxValid = valid;
        candidate = entry.first;
        candidateChannel = bestChannel;
      }
    }
    KZPLAT::log("ME", KZPLAT::kLogDebug,
                "AudioDecisionProcessor::getActiveAudioDevSource %s channel %d totalsend %d  maxsend %d maxvalid %d  "
                "validstream %d size %d ",
                candidate.c_str(), candidateChannel, window, window, maxValid, speakers,
                static_cast<int>(_bestChoiseStreamMap.size()));
  }
  const int v = std::max(maxValid, 0);
  int k = 0;
  // The present single speaker is easier to keep than a new one is to accept. For a window of 150
  // frames, staying takes 15 valid frames, a new lone speaker 50, and two or more speakers 30.
  if (candidate == _lastActiveDevice && candidateChannel == _lastActiveChannel && _lastSpeakingCount == 1) {
    if (speakers >= 2 && 5 * v >= window) {
      k = speakers;
    } else {
      k = 10 * v >= window ? 1 : 0;
    }
  } else if ((speakers == 1 && 3 * v >= window) || (speakers >= 2 && 5 * v >= window)) {
    k = speakers;
  }
  if (_mute) k = 0;
  // Silence is reported against the last active device, not against whichever stream happened to
  // lead.
  if (k == 0 && !_lastActiveDevice.empty()) {
    candidate = _lastActiveDevice;
    candidateChannel = _lastActiveChannel;
  }
  bool report = true;
  if (k == 0) {
    ++_noSpeakerTimes;
    _oneSpeakerTimes = _severalSpeakersTimes = 0;
    // With a device known, the first three evaluations in a row without a speaker are held back;
    // the fourth is reported, so short pauses cause no change.
    if (!_lastActiveDevice.empty() && _noSpeakerTimes < 4) {
      KZPLAT::log("ME", KZPLAT::kLogInfo, "AudioDecisionProcessor::activeAudioDevSourceProc %s send %d  novalidtimes %d",
                  candidate.c_str(), window, _noSpeakerTimes);
      report = false;
    }
  } else if (k == 1) {
    ++_oneSpeakerTimes;
    _noSpeakerTimes = _severalSpeakersTimes = 0;
  } else {
    ++_severalSpeakersTimes;
    _noSpeakerTimes = _oneSpeakerTimes = 0;
  }
  if (report && (candidate != _lastActiveDevice || k != _lastSpeakingCount || candidateChannel != _lastActiveChannel)) {
    // Finds nothing if the candidate is empty or its source has been removed; the remembered state
    // then stays and no report is made.
    auto it = _bestChoiseStreamMap.find(candidate);
    if (it != _bestChoiseStreamMap.end()) {
      KZPLAT::log("ME", KZPLAT::kLogInfo,
                  "AudioDecisionProcessor::activeAudioDevSourceProc lstDev %s lstChannel %d _lastValidSpeakingNums %d "
                  "curDev %s curChannel %d curSpeakingFlag %d ",
                  _lastActiveDevice.c_str(), _lastActiveChannel, _lastSpeakingCount, candidate.c_str(),
                  candidateChannel, k);
      _lastActiveDevice = candidate;
      _lastSpeakingCount = k;
      _lastActiveChannel = candidateChannel;
      // A copy, so the report carries the active channel as its cid while the stream's own source
      // stays unchanged.
      KZME::AudioDeviceSource source = it->second->source();
      source.cid = candidateChannel;
      if (_callback) {
        getWorkQueue()->post("&AudioDecisionProcessor::handleReportActiveAudioDeviceSrc", false, this,
                             &AudioDecisionProcessor::handleReportActiveAudioDeviceSrc, source, k);
      }
    }
  }
  if (periodic) {
    // Frame count and per-channel activity restart together; otherwise the valid counts would no
    // longer fit the window they are compared with.
    _bestChoiceFrames = 0;
    for (auto& entry : _bestChoiseStreamMap) entry.second->clearChannelActivity();
  }
}

// --- Delivery ----------------------------------------------------------------

void AudioDecisionProcessor::deliverData(const KZME::SamplePtr& sample) {
  if (!sample) return;
  auto* param = sample->getParam<KZME::AudioSampleParam>();
  const uint32_t size = sample->getUsedSize();
  if (size >= 2) {
    // Measured before the muting below, so the level follows the real sound even while muted.
    const double power = _outputFormat.formatType == PCM_FORMAT_PCM ? meanSquare(sample->getData(), size) : 0.0;
    // Each frame moves the value a fifth of the way: from 0, a steady power P gives 0.2 P, then
    // 0.36 P.
    const float energy = _micEnergy.load(std::memory_order_relaxed) * 0.8f + 0.2f * static_cast<float>(power);
    _micEnergy.store(energy, std::memory_order_relaxed);
  }
  param->format = _outputFormat;
  // Back to "not decided", the value annotate treats as open.
  param->vad = -1;

  const int64_t now = static_cast<int64_t>(KZPLAT::currentTimeMs());
  // The stamp says when the frame's sound was captured, the moment a
  // receiver lines the sender's pictures up with: frames wait here behind the
  // local reserve and the tick (30-60 ms in a call), and stamped with their
  // delivery time their sound played that much after the pictures of the
  // same moment. A frame without a plausible capture time (none, later than
  // now, or older than any queue here holds) takes the delivery time less
  // what waits behind it.
  const int64_t captured = static_cast<int64_t>(param->pts_ms);
  const bool hasCapture = captured > 0 && captured <= now && now - captured < kCaptureAgeLimitMs;
  const int64_t clock = hasCapture ? captured : now;
  int64_t timestamp = clock;
  // Stamps always rise. After 5000, a clock of 5010 is taken as it is, 5030 becomes 5020, and 4990
  // becomes 5010. A clock of 5300 is too far ahead to follow in steps of 20: a capture time is
  // taken directly, while a delivery time with _maxAvailable at 3 gives 5260.
  if (_firstDeliveryTime != 0) {
    if (_lastOutputTimestamp >= clock - 100) {
      timestamp = std::min(clock, _lastOutputTimestamp + 20);
    } else {
      const int64_t backlog = hasCapture ? 0 : int64_t(_maxAvailable - 1) * 20;
      timestamp = std::max(_lastOutputTimestamp + 20, clock - backlog);
    }
    // Capture times need not rise as delivery times do.
    if (timestamp <= _lastOutputTimestamp) timestamp = _lastOutputTimestamp + 10;
  }
  param->pts_ms = static_cast<uint64_t>(timestamp);
  // Comes before the samples are zeroed, so the dump holds the sound as chosen or mixed, even
  // while muted.
  if (_dumpEnabled) _outputDump.write(sample, false);
  if (_mute) {
    if (size > 0) std::memset(sample->getData(), 0, size);
    param->energy = 0;
  }
  if (_callback && (_allValidSent + _someValidSent) % 10 == 0) {
    getWorkQueue()->post("&AudioDecisionProcessor::handleReportMicEnergy", false, this,
                         &AudioDecisionProcessor::handleReportMicEnergy);
  }
  // A zero means nothing was delivered before, so the first frame makes no gap.
  if (_lastDeliveryTime != 0) _largestDeliveryGap = std::max(_largestDeliveryGap, now - _lastDeliveryTime);
  _lastOutputTimestamp = timestamp;
  _lastDeliveryTime = now;
  // This also starts the stamp rules above and the delay count in sendPaced, which both test it
  // for zero.
  if (_firstDeliveryTime == 0) {
    _firstDeliveryTime = now;
    KZPLAT::log("ME", KZPLAT::kLogInfo, "AudioDecisionProcessor::deliverData send first frame time %lld",
                static_cast<long long>(now));
  }
  // Last, because the receivers must see the final stamp, format and muted samples.
  KZME::Processor::deliverData(sample);
}

}  // namespace KZAF
