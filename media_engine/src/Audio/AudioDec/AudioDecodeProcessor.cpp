/*
 * Decodes Opus packets to PCM, passes the result on in 20 ms frames, and derives speaker changes
 * and redundancy requests from the same packets. onProcessData() drives it all: it checks the
 * packet, finds the decoder of its SSRC, decodes, lets requestRedundancy() judge the reported
 * level, and delivers. Public setters only post tasks, whose handlers change the request state
 * that requestRedundancy() reads without a lock. Statistics are the exception and are guarded by
 * their own lock.
 */
#include "media_engine/src/Audio/AudioDec/AudioDecodeProcessor.h"

#include <algorithm>

#include "kzplat/src/Assert.h"
#include "kzplat/src/Clock.h"
#include "kzplat/src/Log.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/Audio/AudioDec/AudioDecoder.h"

namespace KZAF {

namespace {

constexpr int32_t kDecodablePayload = 99;
// Shortest time between decisions that do not raise the number.
constexpr uint64_t kRepeatIntervalMs = 100;
// An acknowledged number is held this long before it may be lowered.
constexpr uint64_t kAckHoldMs = 10000;
constexpr uint8_t kRequestMax = 4;

// The request's fields are 4 bits (bandwidths) and 2 bits (packet time):
// out-of-range parameters are sent as the nearest value, never wrapped.
uint8_t fitRequestField(int64_t value, int64_t fieldMax) {
  if (value < 0 || value > fieldMax) {
    KZPLAT::log("ME", KZPLAT::kLogWarning, "Audio:: AudioDecodeProcessor request field %lld out of 0..%lld",
                static_cast<long long>(value), static_cast<long long>(fieldMax));
  }
  return static_cast<uint8_t>(std::min<int64_t>(std::max<int64_t>(value, 0), fieldMax));
}

// Levels 1 and 2 ask for one copy, 3 and 4 for two, 5 and 6 for three, anything higher for four.
uint8_t wantedForLevel(uint8_t level) {
  if (level == 0) return 0;
  if (level <= 2) return 1;
  if (level <= 4) return 2;
  if (level <= 6) return 3;
  return 4;
}

}  // namespace

AudioDecodeProcessor::AudioDecodeProcessor(AudioDecoderCallback* callback, std::string name)
    : NoneThreadProcessor(std::move(name)), _callback(callback) {}

AudioDecodeProcessor::~AudioDecodeProcessor() {
  for (auto& entry : _decoders) {
    KZPLAT::log("ME", KZPLAT::kLogWarning, "AudioDecodeProcessor destruct %p", static_cast<void*>(entry.second.get()));
  }
  _decoders.clear();
}

KZME::AudioDecoderStatistics AudioDecodeProcessor::getStatistics() {
  // The copy is made before the lock is released, so the caller gets a consistent snapshot.
  KZPLAT::AutoLock lock(&_statisticsLock);
  return _statistics;
}

void AudioDecodeProcessor::setRedundantMessagePacketsResponse(uint32_t ssrc, uint8_t num) {
  // Posted rather than applied here, because the handler writes fields that the data thread uses
  // without a lock.
  postTask(KZME_MAKE_TASK(this, &AudioDecodeProcessor::handleSetRedundantMessagePacketsResponse, ssrc, num));
}

void AudioDecodeProcessor::updateParameter(int32_t mainBw, int32_t rdtBw, int32_t max, int32_t ptime, bool mute,
                                           bool music) {
  postTask(KZME_MAKE_TASK(this, &AudioDecodeProcessor::handleUpdateParameter, mainBw, rdtBw, max, ptime, mute, music));
}

void AudioDecodeProcessor::handleSetRedundantMessagePacketsResponse(uint32_t ssrc, uint8_t num) {
  (void)ssrc;
  const uint64_t now = KZPLAT::currentTimeMs();
  KZPLAT::log("ME", KZPLAT::kLogInfo,
              "Audio:: AudioDecodeProcessor::handleSetRedundantMessagePacketsResponse rdt=%d, now=%llu", int(num),
              static_cast<unsigned long long>(now));
  // Ends the wait for an answer; requestRedundancy() then holds this number for kAckHoldMs before
  // stepping down.
  _responseReceived = true;
  _responseNum = num;
}

void AudioDecodeProcessor::handleUpdateParameter(int32_t mainBw, int32_t rdtBw, int32_t max, int32_t ptime, bool mute,
                                                 bool music) {
  (void)mute;
  (void)music;
  // Repeating the same values must not set the flag, since the flag makes the next judged packet
  // send a request.
  if (mainBw == _mainBw && rdtBw == _rdtBw && max == _max && ptime == _ptime) return;
  _mainBw = mainBw;
  _rdtBw = rdtBw;
  _max = max;
  _ptime = ptime;
  _paramUpdated = true;
}

// Returns the entry for the SSRC, making or replacing it as needed. The map owns it, so the
// pointer holds only until the entry is erased and is not to be kept beyond the current packet.
AudioDecodeProcessor::DecoderEntry* AudioDecodeProcessor::getDecoder(uint32_t ssrc, int32_t pt, uint32_t csrc) {
  auto it = _decoders.find(ssrc);
  if (it != _decoders.end()) {
    DecoderEntry* entry = it->second.get();
    if (entry->payloadType == pt) {
      // A new contributing source keeps the decoder object but resets it, as the coming audio does
      // not continue the previous source's.
      if (entry->csrc != csrc) {
        if (entry->decoder) entry->decoder->reset();
        entry->csrc = csrc;
      }
      return entry;
    }
    // Logged before the erase, which destroys the entry.
    KZPLAT::log("ME", KZPLAT::kLogWarning, "ssrc: %u, pt change from %u to %u, del: %p", ssrc,
                unsigned(entry->payloadType), unsigned(pt), static_cast<void*>(entry));
    _decoders.erase(it);
  }
  // Checked before the insertion, so the map never exceeds kMaxDecoders.
  if (_decoders.size() >= kMaxDecoders) _decoders.erase(_decoders.begin());
  auto entry = std::make_unique<DecoderEntry>();
  entry->ssrc = ssrc;
  entry->payloadType = pt;
  entry->decoder = createAudioDecoder(pt, ssrc, _enableDump);
  // A rate of 0 makes onProcessData() pass the output on uncut.
  entry->sampleRate = pt == kDecodablePayload ? 48000 : 0;
  auto inserted = _decoders.emplace(ssrc, std::move(entry));
  // The SSRC was either absent or erased above, so the insertion is expected to succeed.
  if (!inserted.second) {
    KZPLAT::log("ME", KZPLAT::kLogError, "(%s) get dec failed, ssrc=%u", _name.c_str(), ssrc);
    return nullptr;
  }
  DecoderEntry* made = inserted.first->second.get();
  KZPLAT::log("ME", KZPLAT::kLogInfo,
              "(%s) new dec ssrc=%u pt=%u, csrc=%u, pDecoderInfo=%p, enableDump=%d curtime %llu", _name.c_str(), ssrc,
              unsigned(pt), csrc, static_cast<void*>(made), int(_enableDump),
              static_cast<unsigned long long>(KZPLAT::currentTimeMs()));
  return made;
}

bool AudioDecodeProcessor::onProcessData(const KZME::SamplePtr& sample, const std::string& fromName) {
  (void)fromName;
  // The cast rejects samples that carry some other kind of parameter, and an empty sample ends up
  // in the same null check.
  auto* param = sample ? dynamic_cast<KZME::AudioSampleParam*>(sample->getParam()) : nullptr;
  KZPLAT_ASSERT(param != nullptr);
  if (param == nullptr) return false;
  if (param->type != kDecodablePayload) {
    KZPLAT::log("ME", KZPLAT::kLogError, "(%s) abnormal packet, pt=%d, ssrc=%u", _name.c_str(), param->type,
                param->ssrc);
    return false;
  }
  const uint32_t rate = getAudioSampleRate(param->type);
  param->format = {PCM_FORMAT_PCM, rate, 1, PcmFormat_DefaultChannelMask(1), 16, 16};
  {
    // The lock is taken in short blocks and is free during decoding and delivery, so
    // getStatistics() does not have to wait for either.
    KZPLAT::AutoLock lock(&_statisticsLock);
    _statistics.countChainInput(*param);
    _statistics.totalSize += sample->getUsedSize();
  }
  // Only the first contributing source counts; 0 stands for none.
  const uint32_t csrc = param->csrc.empty() ? 0 : param->csrc.front();
  DecoderEntry* entry = getDecoder(param->ssrc, param->type, csrc);
  if (entry == nullptr) {
    KZPLAT::log("ME", KZPLAT::kLogError, "(%s) null dec ssrc=%u pt=%d", _name.c_str(), param->ssrc, param->type);
    return false;
  }
  // Room for 15 frames of 1920 bytes.
  KZME::SamplePtr out = KZME::createAudioSampleFrom(kOutputBytes, param);
  const uint64_t begin = KZPLAT::currentTimeMs();
  const bool ok = out && entry->decoder && entry->decoder->decode(sample, out);
  // Preset to zero because a decoder may leave the values untouched.
  int32_t info[3] = {0, 0, 0};
  if (entry->decoder) entry->decoder->getDecodeInfo(&info[0], &info[1], &info[2]);
  {
    KZPLAT::AutoLock lock(&_statisticsLock);
    _statistics.increaseProcessCount();
    if (ok) _statistics.increaseOutputCount();
    _statistics.setDecoderValues(param->ssrc, uint32_t(info[0]), uint32_t(info[1]), uint32_t(info[2]));
    _statistics.addProcessTime(KZPLAT::currentTimeMs() - begin);
    // Failures are counted before the return below, so the process count includes them while the
    // output count does not.
    if (!ok) ++_statistics.failNum;
  }
  if (!ok) {
    KZPLAT::log("ME", KZPLAT::kLogError, "(%s) dec fail", _name.c_str());
    return false;
  }
  if (entry->decoder->hasRedundantInfo()) {
    const uint8_t level = entry->decoder->getRedundantLevel();
    {
      KZPLAT::AutoLock lock(&_statisticsLock);
      _statistics.rdtNum += level;
    }
    // Called outside the lock, since sendRequest() takes the same lock itself.
    requestRedundancy(param->ssrc, level);
  }
  if (csrc != 0 && csrc != _lastActiveSpeaker) {
    const uint64_t now = KZPLAT::currentTimeMs();
    // At most one change per hold time is reported. After a change at 5000 ms, a new source at
    // 5800 is only logged, and as the last speaker is not updated, its packet at 6001 is reported.
    if (_lastSpeakerChange == 0 || now - _lastSpeakerChange > kSpeakerHoldMs) {
      _lastSpeakerChange = now;
      _lastActiveSpeaker = csrc;
      if (_callback) _callback->onActiveSpeakerChanged(csrc);
    } else {
      const uint8_t* b = sample->getData();
      const uint32_t n = sample->getUsedSize();
      KZPLAT::log("ME", KZPLAT::kLogWarning,
                  "abnormal active speaker interval, seq=%u, ts=%llu, ssrc=%x, csrc=%x, last=%x, buf data: "
                  "0x%2x,0x%2x,0x%2x,0x%2x",
                  unsigned(param->oriSeq), static_cast<unsigned long long>(param->pts_ms), param->ssrc, csrc,
                  _lastActiveSpeaker, n > 0 ? b[0] : 0, n > 1 ? b[1] : 0, n > 2 ? b[2] : 0, n > 3 ? b[3] : 0);
    }
  }

  auto* outParam = out->getParam<KZME::AudioSampleParam>();
  // The sample now holds PCM, so the payload type of the packet no longer applies.
  outParam->type = -1;
  outParam->format = {PCM_FORMAT_PCM, entry->sampleRate, 1, PcmFormat_DefaultChannelMask(1), 16, 16};
  // 48000 * 20 / 1000 samples of 2 bytes are 1920 bytes.
  const uint32_t frameBytes = entry->sampleRate * 20 / 1000 * 2;
  uint32_t delivered = 0;
  // A single frame goes on without a copy. The zero test also protects the division below.
  if (frameBytes == 0 || out->getUsedSize() == frameBytes) {
    deliverData(out);
    delivered = 1;
  } else {
    // Whole frames only: 5760 bytes make three, and a shorter rest is dropped.
    const uint32_t count = out->getUsedSize() / frameBytes;
    for (uint32_t i = 0; i < count; ++i) {
      KZME::SamplePtr frame = KZME::createAudioSampleFrom(frameBytes, outParam);
      // A frame that cannot be created is skipped and not counted as delivered; the others keep
      // their times.
      if (!frame) continue;
      frame->writeData(0, out->getData() + i * frameBytes, frameBytes);
      // The packet's time belongs to the last frame, and earlier ones are dated back: three frames
      // at 1000 get 960, 980 and 1000. The next check keeps an early time from wrapping below
      // zero.
      const uint64_t back = uint64_t(count - i - 1) * 20;
      auto* fp = frame->getParam<KZME::AudioSampleParam>();
      fp->pts_ms = fp->pts_ms >= back ? fp->pts_ms - back : 0;
      deliverData(frame);
      ++delivered;
    }
  }
  // Reported once, after the first successful decode and its delivery.
  if (!_firstDataReported && _callback) {
    KZPLAT::log("ME", KZPLAT::kLogInfo, "(%s) got first data decproctime %llu curtime %llu", _name.c_str(),
                static_cast<unsigned long long>(KZPLAT::currentTimeMs() - begin),
                static_cast<unsigned long long>(KZPLAT::currentTimeMs()));
    _callback->onStreamReceived();
    _firstDataReported = true;
  }
  KZPLAT::AutoLock lock(&_statisticsLock);
  _statistics.outNum += delivered;
  return true;
}

// Needs a non-null callback, which requestRedundancy() has checked.
void AudioDecodeProcessor::sendRequest(uint32_t ssrc, uint8_t num) {
  // Steps minus one: the defaults 48000, 12000 and 20 give 11, 2 and 0.
  const uint8_t bw = fitRequestField(int64_t(_mainBw) / 4000 - 1, 15);
  const uint8_t rbw = fitRequestField(int64_t(_rdtBw) / 4000 - 1, 15);
  const uint8_t ptime = fitRequestField(int64_t(_ptime) / 20 - 1, 3);
  KZPLAT::log("ME", KZPLAT::kLogInfo, "Audio:: AudioDecodeProcessor::requestRedundantMessagePackets bw=%u, rbw=%u, num=%u",
              unsigned(bw), unsigned(rbw), unsigned(num));
  _callback->onRequestRedundantMessagePackets(ssrc, bw, rbw, num, kRequestMax, ptime, _repeat);
  // Taken only after the callback has returned, so the callback never runs under this lock.
  KZPLAT::AutoLock lock(&_statisticsLock);
  _statistics.increaseRedundantPackageReq(num);
}

void AudioDecodeProcessor::requestRedundancy(uint32_t ssrc, uint8_t level) {
  if (_callback == nullptr) {
    KZPLAT::log("ME", KZPLAT::kLogWarning, "Audio:: (%s) callback NULL", _name.c_str());
    return;
  }
  const uint64_t now = KZPLAT::currentTimeMs();
  // Changed parameters go out at once with the acknowledged number; the level of this packet is
  // not judged.
  if (_paramUpdated) {
    sendRequest(ssrc, _responseNum);
    _responseReceived = false;
    _lastDecisionTime = now;
    _paramUpdated = false;
    return;
  }
  // Keeps the highest level since the last decision, so a peak is not lost when the checks below
  // return early.
  _maxLevel = std::max(_maxLevel, level);
  const uint64_t dt = now - _lastDecisionTime;
  uint8_t wanted = wantedForLevel(_maxLevel);
  // No rise is needed. With 3 acknowledged and 1 wanted, nothing happens for 10 seconds, then 2 is
  // asked for; without an acknowledgement the wait is only 100 ms.
  if (_responseNum >= wanted) {
    if (dt < kRepeatIntervalMs || (dt < kAckHoldMs && _responseReceived)) return;
    if (wanted < _responseNum) wanted = uint8_t(_responseNum - 1);
  }
  // A rise skips the waits above and goes out with the packet that shows it.
  if (wanted != _responseNum) {
    sendRequest(ssrc, wanted);
    _responseReceived = false;
  }
  _lastDecisionTime = now;
  // Lets an old peak fade over several decisions: 6, 3, 1, 0.
  _maxLevel = uint8_t(_maxLevel / 2);
}

}  // namespace KZAF
