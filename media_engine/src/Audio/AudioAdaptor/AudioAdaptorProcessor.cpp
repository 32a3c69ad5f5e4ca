#include "media_engine/src/Audio/AudioAdaptor/AudioAdaptorProcessor.h"

#include <algorithm>
#include <cinttypes>
#include <utility>

#include "kzplat/src/Assert.h"
#include "kzplat/src/Clock.h"
#include "kzplat/src/Log.h"
#include "media_engine/include/MESharedThreads.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/Network/MeUtil.h"
#include "media_engine/src/ana/PacketParam.h"

namespace KZAF {

namespace {

constexpr int32_t kOpusPt = 99;
constexpr int32_t kFeccPt = 100;
constexpr uint32_t kLogEvery = 300;
constexpr int64_t kMarkTimeoutMs = 1000;
// A marked speaker replaces the current one no sooner than this after the
// last change: when several talk at once the marks interleave packet by
// packet, and every change moves the layout and restarts the redundancy
// requests.
constexpr int64_t kSpeakerHoldMs = 1000;
constexpr uint64_t kSlowOutputMs = 8;
constexpr int64_t kFrameMs = 20;
// The least target the jitter buffer is given: one packet, the least its own
// estimate proposes, which rises by itself with the jitter it sees. On a
// clean link 60 ms held 76 ms of sound on average in the buffer, and 40 ms
// still held 50-80 (the buffer keeps its level up to 40 ms above the
// target), which the pictures then waited for as well.
constexpr int64_t kMinMergedDelayMs = kFrameMs;

bool isAudioPayload(int32_t pt) {
  switch (pt) {
    case 99:
    case 9:
    case 115:
    case 114:
    case 113:
    case 0:
    case 8:
      return true;
    default:
      return false;
  }
}

bool adaptorLogDue(uint32_t count, uint32_t first) { return count <= first || count % kLogEvery == 0; }

// Reports a broken expectation without stopping: the values checked here
// come from the network or from callers whose mistakes must not end a call.
void adaptorExpect(bool ok, const char* file, int line) {
  if (!ok) KZPLAT::assertFailed(file, line);
}
#define ADAPTOR_EXPECT(cond) adaptorExpect((cond), __FILE__, __LINE__)

}  // namespace

StdLogger& StdLogger::instance() {
  static StdLogger logger;
  return logger;
}

void StdLogger::log(int, const char*, ...) {}

void StdLogger::flush() {
  KZME::MESharedThreads::getInstance().getSharedQueue().post("&StdLogger::flushLog", false, this,
                                                             &StdLogger::flushLog);
}

AudioAdaptorProcessor::AudioAdaptorProcessor(int32_t sessionId, bool music, uint8_t option,
                                             AudioAdaptorCallback* callback, std::string name)
    : NoneThreadProcessor(std::move(name)),
      _music(music),
      _callback(callback),
      _redundant(callback),
      _sessionId(sessionId),
      _option(option) {
  _csrcSet.reserve(kMaxHeardCsrcs);
  KZPLAT::log("ME", KZPLAT::kLogInfo, "Audio:: (%s) AudioAdaptorProcessor is created", _name.c_str());
}

AudioAdaptorProcessor::~AudioAdaptorProcessor() {
  {
    KZPLAT::AutoLock lock(&_adaptorLock);
    _adaptor.reset();
  }
  KZPLAT::log("ME", KZPLAT::kLogInfo, "Audio:: (%s) AudioAdaptorProcessor is destroyed", _name.c_str());
}

std::shared_ptr<ANA::INetAdaptor> AudioAdaptorProcessor::adaptor() {
  KZPLAT::AutoLock lock(&_adaptorLock);
  return _adaptor;
}

bool AudioAdaptorProcessor::onProcessData(const KZME::SamplePtr& sample, const std::string&) {
  const uint32_t count = ++_packetCount;
  auto* in = sample ? dynamic_cast<KZME::AudioSampleParam*>(sample->getParam()) : nullptr;
  ADAPTOR_EXPECT(in != nullptr);
  if (in == nullptr) return false;

  PacketView p;
  p.type = in->type;
  p.pts = in->pts_ms;
  p.ssrc = in->ssrc;
  p.csrc = in->csrc.empty() ? in->ssrc : in->csrc[0];
  p.rxTs = in->rxTs;
  p.probe = in->prob;
  p.session = in->session;
  p.oriSeq = in->oriSeq;
  p.seq = in->seqAux;
  p.speakerMark = in->audioFlag != 0;
  p.flagInt = in->vad;
  p.valueInt = static_cast<int32_t>(in->energy);
  p.redundancy = in->auxIndex;
  p.isRdt = in->isRdt != 0;
  // The audio parameters carry no extended-delay byte: no packet asks for it.
  p.extendedDelay = false;

  if (!_lastPt || *_lastPt != p.type) {
    if (_callback) _callback->onPayloadChanged(p.type);
    _lastPt = p.type;
    // Only known clocks: an unknown payload type keeps times unconverted.
    const int kHz = (isAudioPayload(p.type) || p.type == kFeccPt) ? KZNW::MeUtil::getSampleRateByPt(p.type) : 1;
    KZPLAT::AutoLock lock(&_tsLock);
    _tsConverter.setRate(static_cast<uint32_t>(kHz > 0 ? kHz : 1) * 1000u);
  }

  if (p.type == kFeccPt) {
    KZPLAT::log("ME", KZPLAT::kLogWarning, "%s unexcepted FECC payload data!",
                "KZAF::AudioAdaptorProcessor::onProcessData");
    return false;
  }

  ADAPTOR_EXPECT(p.session == _sessionId);
  ADAPTOR_EXPECT(isAudioPayload(p.type));

  trackActiveSpeaker(p);

  if (p.type == kOpusPt) _redundant.onPacket(p.ssrc, p.seq);

  if (!_streamReceived.exchange(true) && _callback) _callback->onStreamReceived();

  const std::shared_ptr<ANA::INetAdaptor> ana = adaptor();
  compensate(p, ana.get());

  if (adaptorLogDue(count, 10)) {
    KZPLAT::log("ME", KZPLAT::kLogInfo,
                "put data to audio network adaptor ssrc = %u, oriSeq = %u, timestamp = %llu, netRecvTimestamp = %u, "
                "isRdt = %d",
                p.ssrc, static_cast<unsigned>(p.oriSeq), static_cast<unsigned long long>(p.pts), p.rxTs,
                p.isRdt ? 1 : 0);
  }

  // Every field was read above: the parameter area now becomes the jitter
  // buffer's record.
  ANA::PacketParam* out = sample->emplaceParam<ANA::PacketParam>();
  out->ssrc = p.ssrc;
  out->csrc = p.csrc;
  out->timestamp = static_cast<uint32_t>(p.pts);
  out->netRecvTimestamp = p.rxTs;
  out->payloadType = p.type;
  out->size = p.valueInt;
  out->durationMs = 20;
  out->seq = p.oriSeq;
  out->adaptorBytes[0] = p.speakerMark ? 1 : 0;
  out->adaptorBytes[1] = p.flagInt != 0 ? 1 : 0;
  out->isRdt = p.isRdt;
  out->isProbe = p.probe;

  bool putFailed = false;
  if (!(_ssrcCheck.load() && p.ssrc == 0)) {
    putFailed = ana == nullptr || !ana->putData(sample);
    if (putFailed && adaptorLogDue(count, 20)) {
      KZPLAT::log("ME", KZPLAT::kLogWarning, "put data to audio network adaptor fail! %s", _name.c_str());
    }
  }
  updateCsrcSet(p.csrc, putFailed);
  return true;
}

void AudioAdaptorProcessor::trackActiveSpeaker(const PacketView& p) {
  if (p.speakerMark && p.csrc != 0) {
    // Arrival stamps are 32-bit milliseconds and wrap every 49.7 days: the
    // time since is their difference read as signed.
    const bool held = _activeSpeaker && *_activeSpeaker != p.csrc &&
                      static_cast<int32_t>(p.rxTs - _lastSpeakerChange) < kSpeakerHoldMs;
    if (held) return;
    if (!_activeSpeaker || *_activeSpeaker != p.csrc) {
      _lastSpeakerChange = p.rxTs;
      if (_activeSpeaker) _redundant.reset();
      KZPLAT::log("ME", KZPLAT::kLogInfo, "orderList active speaker change to %d", static_cast<int>(p.csrc));
      if (_callback) _callback->onActiveSpeakerChanged(p.csrc);
      _activeSpeaker = p.csrc;
    }
    _lastMarkTime = p.rxTs;
    _markSeen = true;
  }
  if (!_localAS.load() || !_activeSpeaker) return;
  if (!p.speakerMark && p.csrc == *_activeSpeaker) {
    KZPLAT::log("ME", KZPLAT::kLogInfo, "orderList active speaker change to 0 as old ac gone");
    if (_callback) _callback->onActiveSpeakerChanged(0);
    _activeSpeaker.reset();
  } else if (_markSeen && static_cast<int32_t>(p.rxTs - _lastMarkTime) > kMarkTimeoutMs) {
    KZPLAT::log("ME", KZPLAT::kLogInfo, "orderList active speaker change to 0 as old ac timeout");
    if (_callback) _callback->onActiveSpeakerChanged(0);
    _activeSpeaker.reset();
  }
}

void AudioAdaptorProcessor::compensate(const PacketView& p, ANA::INetAdaptor* ana) {
  const uint32_t key = p.csrc & kParticipantMask;
  Delays delays;
  {
    KZPLAT::AutoLock lock(&_delaysLock);
    auto it = _delays.find(key);
    if (it != _delays.end()) delays = it->second;
  }
  int64_t n = 0;
  if (p.type == kOpusPt) {
    if (p.redundancy < 0) return;
    n = p.redundancy;
  }
  int64_t comM = n * 20;
  if (_mute.load()) comM = std::max<int64_t>(2 * comM, 200);
  comM = std::min<int64_t>(std::max<int64_t>(comM, kMinMergedDelayMs), INT32_MAX);
  // The lip-sync delay is what the pictures need beyond the sound as it
  // plays now (the video jitter stage measures it against the sound heard):
  // it adds to the buffer's own target. Taken as a floor of that target it
  // moved nothing until it passed the buffer's own estimate (94-140 ms on a
  // loaded machine), so the stage's first steps (10 ms, at most two a
  // second) changed nothing for 5 s and more.
  int64_t comF = std::max<int64_t>(_extraDelay.load(), delays.video) + std::max<int32_t>(0, delays.lipSync);
  if (_music.load()) {
    comF += 800;
  } else if (p.extendedDelay) {
    comF += 100;
  }
  comF = std::min<int64_t>(comF, INT32_MAX);
  const uint8_t flag = _option.load();
  const uint32_t now = static_cast<uint32_t>(p.pts);

  KZPLAT::AutoLock lock(&_compensationLock);
  auto it = _compensation.find(p.ssrc);
  if (it == _compensation.end()) {
    if (_compensation.size() >= kMaxCompensationEntries) _compensation.clear();
    it = _compensation.emplace(p.ssrc, Compensation{}).first;
  }
  Compensation& entry = it->second;
  const uint32_t previous = entry.time;
  entry.time = now;
  entry.csrc = p.csrc;
  if (comF == entry.comF && comM == entry.comM && static_cast<int32_t>(now - previous) < 1000) return;
  entry.comM = static_cast<int32_t>(comM);
  entry.comF = static_cast<int32_t>(comF);
  entry.flag = flag;
  if (ana == nullptr) return;
  ANA::ControlParam control;
  control.comM = entry.comM;
  control.comF = entry.comF;
  control.mode = 0;
  control.flag = flag;
  ana->updateContorlParam(p.ssrc, control);
  KZPLAT::log("ME", KZPLAT::kLogDebug,
              "Audio:: AudioAdaptorProcessor update delay compensation for ssrc %u mreged %d fixed %d", p.ssrc,
              entry.comM, entry.comF);
}

void AudioAdaptorProcessor::updateCsrcSet(uint32_t csrc, bool putFailed) {
  // Every talker heard lately stays: the video side finds the clock of each
  // participant it shows. Emptied whenever it held three (packet by packet,
  // with more than three talkers), the set held only the last few heard, and
  // a picture found its sound at a minority of its frames: paced without it
  // the rest kept a late stream late for the whole call.
  const uint64_t now = KZPLAT::currentTimeMs();
  KZPLAT::AutoLock lock(&_csrcLock);
  auto it = std::lower_bound(_csrcSet.begin(), _csrcSet.end(), csrc,
                             [](const HeardCsrc& h, uint32_t c) { return h.csrc < c; });
  const bool present = it != _csrcSet.end() && it->csrc == csrc;
  if (putFailed) {
    if (present) _csrcSet.erase(it);
    return;
  }
  if (present) {
    it->heardMs = now;
    return;
  }
  if (_csrcSet.size() >= kMaxHeardCsrcs) {
    auto oldest = std::min_element(_csrcSet.begin(), _csrcSet.end(),
                                   [](const HeardCsrc& a, const HeardCsrc& b) { return a.heardMs < b.heardMs; });
    _csrcSet.erase(oldest);
    it = std::lower_bound(_csrcSet.begin(), _csrcSet.end(), csrc,
                          [](const HeardCsrc& h, uint32_t c) { return h.csrc < c; });
  }
  _csrcSet.insert(it, HeardCsrc{csrc, now});
}

template <class Fn>
void AudioAdaptorProcessor::forEachHeardCsrc(uint64_t nowMs, Fn fn) const {
  for (const HeardCsrc& h : _csrcSet) {
    if (static_cast<int64_t>(nowMs - h.heardMs) <= kHeardCsrcForgetMs) {
      if (!fn(h.csrc)) return;
    }
  }
}

bool AudioAdaptorProcessor::outputData(uint32_t heardAfterMs) {
  const uint64_t t0 = KZPLAT::currentTimeUs();
  const std::shared_ptr<ANA::INetAdaptor> ana = adaptor();
  if (!ana) {
    KZPLAT::log("ME", KZPLAT::kLogWarning, "AudioAdaptorProcessor::outputData illegal call!!! the member:_adaptor is NULL");
    return false;
  }
  const uint32_t count = ++_outputCount;
  const uint32_t frameBytes = ana->getFrameBytes();
  KZME::SamplePtr frame = KZME::createAudioSample(frameBytes);
  if (!frame || frame->getData() == nullptr) return false;
  const uint64_t t1 = KZPLAT::currentTimeUs();

  // The frame's own record receives the play position of the mix.
  ANA::PacketParam* mixed = frame->emplaceParam<ANA::PacketParam>();
  ana->getData(*frame);
  _heardAfterMs.store(heardAfterMs, std::memory_order_relaxed);
  _lastOutputMs.store(KZPLAT::currentTimeMs(), std::memory_order_relaxed);
  frame->setUsedSize(frameBytes);
  const uint32_t timestamp = mixed->timestamp;
  const uint32_t recvTime = mixed->netRecvTimestamp;
  const uint16_t seq = mixed->seq;
  const uint64_t t2 = KZPLAT::currentTimeUs();

  KZME::AudioSampleParam* param = frame->emplaceParam<KZME::AudioSampleParam>();
  param->format.sampleRate = ana->getSampleRate();
  param->format.numChannels = 1;
  param->format.bitsPerSample = 16;
  param->format.containerSize = 16;
  param->pts_ms = timestamp;
  param->rxTs = recvTime;
  param->session = _sessionId;
  param->oriSeq = seq;
  param->seqAux = seq;
  const uint64_t t3 = KZPLAT::currentTimeUs();

  if (adaptorLogDue(count, 10)) {
    KZPLAT::log("ME", KZPLAT::kLogInfo,
                "output data from audio network adaptor oriSeq = %u, timestamp = %llu, netRecvTimestamp = %u",
                static_cast<unsigned>(seq), static_cast<unsigned long long>(timestamp), recvTime);
  }
  deliverData(frame);
  const uint64_t t4 = KZPLAT::currentTimeUs();
  if (t4 - t0 > kSlowOutputMs * 1000) {
    KZPLAT::log("ME", KZPLAT::kLogWarning,
                "AudioAdaptorProcessor too much handle time: %llu, tb1=%llu, t21=%llu, t32=%llu,ta3=%llu",
                static_cast<unsigned long long>((t4 - t0) / 1000), static_cast<unsigned long long>((t1 - t0) / 1000),
                static_cast<unsigned long long>((t2 - t1) / 1000), static_cast<unsigned long long>((t3 - t2) / 1000),
                static_cast<unsigned long long>((t4 - t3) / 1000));
    StdLogger::instance().flush();
  }
  return true;
}

void AudioAdaptorProcessor::resetStreamReceived() {
  _streamReceived = false;
  KZPLAT::log("ME", KZPLAT::kLogInfo, "Audio:: (%s) AudioAdaptorProcessor::resetStreamReceived is called",
              _name.c_str());
  ANA::NetAdaptorParam param;
  param.comM = 0;
  param.comF = 0;
  param.mode = _music.load() ? 1 : 0;
  param.flag = _option.load();
  param.logger = &StdLogger::instance();
  param.dumpName = "ana_status";
  std::shared_ptr<ANA::INetAdaptor> fresh(ANA::createNetAdaptor(param));
  ADAPTOR_EXPECT(fresh != nullptr);
  std::shared_ptr<ANA::INetAdaptor> old;
  {
    KZPLAT::AutoLock lock(&_adaptorLock);
    old = std::move(_adaptor);
    _adaptor = std::move(fresh);
  }
  _extraDelay = 0;
  {
    KZPLAT::AutoLock lock(&_compensationLock);
    _compensation.clear();
  }
  // The old buffer goes with the last call that still holds it.
  old.reset();
}

void AudioAdaptorProcessor::send(int32_t extraDelayMs) {
  KZPLAT::log("ME", KZPLAT::kLogInfo, "AudioAdaptorProcessor::send extra dealy %d", extraDelayMs);
  _extraDelay = extraDelayMs;
}

void AudioAdaptorProcessor::enableLocalAS(bool on) {
  KZPLAT::log("ME", KZPLAT::kLogInfo, "AudioAdaptorProcessor::enableLocalAS %d", on ? 1 : 0);
  _localAS = on;
}

void AudioAdaptorProcessor::enableSsrcCheck(bool on) {
  KZPLAT::log("ME", KZPLAT::kLogInfo, "AudioAdaptorProcessor::enableSsrcCheck %d", on ? 1 : 0);
  _ssrcCheck = on;
}

void AudioAdaptorProcessor::enableTsConvert(bool on) {
  KZPLAT::log("ME", KZPLAT::kLogInfo, "AudioAdaptorProcessor::enableTsConvert %d", on ? 1 : 0);
  _tsConvert = on;
}

void AudioAdaptorProcessor::updateParameter(uint32_t mainBw, uint32_t rdtBw, uint32_t max, uint32_t ptime, bool mute,
                                            bool music, uint16_t repeatCap, uint8_t option) {
  ADAPTOR_EXPECT(mainBw > 0 && mainBw <= 64000);
  ADAPTOR_EXPECT(rdtBw <= 48000);
  ADAPTOR_EXPECT(max <= 4);
  ADAPTOR_EXPECT(ptime <= 60);
  _mute = mute;
  _music = music;
  _option = option;
  KZPLAT::log("ME", KZPLAT::kLogInfo, "AudioAdaptorProcessor::updateParameter, %s music = %d, mute=%d", _name.c_str(),
              music ? 1 : 0, mute ? 1 : 0);
  _redundant.updateParam(max, rdtBw, mainBw, ptime);
  _redundant.setRepeatCap(repeatCap);
}

void AudioAdaptorProcessor::setVideoDelay(uint32_t csrc, int32_t ms) {
  KZPLAT::log("ME", KZPLAT::kLogInfo, "Audio:: ANA set video delay %d", ms);
  KZPLAT::AutoLock lock(&_delaysLock);
  _delays[csrc & kParticipantMask].video = std::min(ms, kMaxVideoDelayMs);
}

void AudioAdaptorProcessor::setLipSyncDelay(uint32_t csrc, int32_t ms) {
  KZPLAT::log("ME", KZPLAT::kLogInfo, "Audio:: ANA set lip sync delay csrc=%d %d", static_cast<int>(csrc), ms);
  KZPLAT::AutoLock lock(&_delaysLock);
  _delays[csrc & kParticipantMask].lipSync = ms;
}

std::optional<uint32_t> AudioAdaptorProcessor::getAudioCSRC(uint32_t videoCsrc, bool log) {
  std::optional<uint32_t> found;
  const uint64_t now = KZPLAT::currentTimeMs();
  {
    KZPLAT::AutoLock lock(&_csrcLock);
    const bool anyOne = _tsConvert.load();
    // Sorted: with conversion on, the first heard is the smallest.
    forEachHeardCsrc(now, [&](uint32_t c) {
      if (anyOne || (c & kParticipantMask) == (videoCsrc & kParticipantMask)) {
        found = c;
        return false;
      }
      return true;
    });
  }
  if (log) {
    if (found) {
      KZPLAT::log("ME", KZPLAT::kLogInfo,
                  "Audio:: AudioAdaptorProcessor::getAudioCSRC: Find the audio csrc %u for video csrc, %u.", *found,
                  videoCsrc);
    } else {
      KZPLAT::log("ME", KZPLAT::kLogInfo, "Audio:: Failed to find the audio csrc for vode CSRC: %u.", videoCsrc);
    }
  }
  return found;
}

std::optional<uint32_t> AudioAdaptorProcessor::getTimeStamp(uint32_t videoCsrc, bool log) {
  if (++_tsCallCount % 60 == 0) {
    const uint64_t packets = _packetCount.load();
    if (packets == _tsCheckPacketCount.load()) {
      KZPLAT::log("ME", KZPLAT::kLogInfo, "ANA adaptor clear csrc set");
      KZPLAT::AutoLock lock(&_csrcLock);
      _csrcSet.clear();
    }
    _tsCheckPacketCount = packets;
  }
  const std::optional<uint32_t> audioCsrc = getAudioCSRC(videoCsrc, log);
  if (!audioCsrc) {
    if (log) {
      KZPLAT::log("ME", KZPLAT::kLogInfo, "Audio:: AudioAdaptorProcessor Get audio csrc failed, the video csrc: %u.",
                  videoCsrc);
    }
    return std::nullopt;
  }
  const std::shared_ptr<ANA::INetAdaptor> ana = adaptor();
  std::optional<uint32_t> t = ana ? ana->getPlayTimestamp(*audioCsrc) : std::nullopt;
  if (!t || *t == 0) {
    if (log) {
      KZPLAT::log("ME", KZPLAT::kLogInfo,
                  "Audio:: AudioAdaptorProcessor::getTimeStamp: Get audio time failed, audio csrc %u. timestamp from "
                  "audio ana module is empty.",
                  *audioCsrc);
    }
    return std::nullopt;
  }
  if (_tsConvert.load()) {
    KZPLAT::AutoLock lock(&_tsLock);
    t = static_cast<uint32_t>(_tsConverter.toMilliseconds(static_cast<int32_t>(*t)));
  }
  // The jitter buffer gives the start of the frame that left it last; the
  // output stage and the device hold it a while longer (about 40 ms with the
  // device's queue), and the pictures lined up with the buffer's time came
  // that much before their sound. Since then the sound has moved on in real
  // time, though never past the end of the frames given out.
  const int64_t heardAfter = _heardAfterMs.load(std::memory_order_relaxed);
  const int64_t since = static_cast<int64_t>(KZPLAT::currentTimeMs() - _lastOutputMs.load(std::memory_order_relaxed));
  const int64_t moved = std::clamp<int64_t>(since, 0, heardAfter + kFrameMs);
  t = static_cast<uint32_t>(static_cast<int64_t>(*t) + moved - heardAfter);
  if (log) {
    KZPLAT::log("ME", KZPLAT::kLogInfo, "Audio:: AudioAdaptorProcessor::getTimeStamp: Get audio wall clock:%lld.",
                static_cast<long long>(*t));
  }
  return t;
}

std::map<uint32_t, int32_t> AudioAdaptorProcessor::getAudioWallClocks() {
  std::vector<uint32_t> csrcs;
  {
    KZPLAT::AutoLock lock(&_csrcLock);
    forEachHeardCsrc(KZPLAT::currentTimeMs(), [&](uint32_t c) {
      csrcs.push_back(c);
      return true;
    });
  }
  std::map<uint32_t, int32_t> clocks;
  const std::shared_ptr<ANA::INetAdaptor> ana = adaptor();
  if (!ana) return clocks;
  for (uint32_t c : csrcs) {
    const std::optional<uint32_t> t = ana->getPlayTimestamp(c);
    if (t && *t != 0) clocks[c] = static_cast<int32_t>(*t);
  }
  return clocks;
}

// The receive report reads these records by position; which field of the
// jitter buffer's record lands where is written beside the record's fields.
KZME::ANAStatistics AudioAdaptorProcessor::getStatistics() {
  std::map<uint32_t, Delays> delays;
  {
    KZPLAT::AutoLock lock(&_delaysLock);
    delays = _delays;
  }
  // Each stream's participant, as its packets named it.
  std::map<uint32_t, uint32_t> participants;
  {
    KZPLAT::AutoLock lock(&_compensationLock);
    for (const auto& entry : _compensation) participants[entry.first] = entry.second.csrc;
  }
  KZME::ANAStatistics result;
  const std::shared_ptr<ANA::INetAdaptor> ana = adaptor();
  if (!ana) return result;
  const int32_t extra = _extraDelay.load();
  for (const ANA::ProcessStatistics& s : ana->getStatistics()) {
    KZME::AudioFlowControlProcChainStatistics r;
    r.ssrc = s.ssrc;
    r.csrc = 0;
    r.decodedSamples = s.decodedSamples;
    r.stretchAmount = s.stretchedSamples;
    r.compressAmount = s.compressedSamples;
    r.concealedSamples = s.concealedSamples;
    r.expandedSamples = s.expandedSamples;
    r.cngSamples = s.cngSamples;
    r.dropAmount = s.droppedSamples;
    r.sizeSum = s.sizeSum;
    r.packets = s.packets;
    r.jitterSum = s.targetSum;
    r.delaySum = s.levelSum;
    r.delayCount = s.getDataCalls;
    r.probeCount = s.probePackets;
    r.redundantCount = s.rdtPackets;
    r.rdtStored = s.rdtStored;
    r.csrcDuplicates = s.csrcDuplicates;
    r.ex = extra;
    // Looked up by the SSRC, a relayed stream (its SSRC the relay's, its
    // CSRC the participant's) found no delays: its report read lipS=0 while
    // the buffer's target held the lip-sync delay.
    const auto named = participants.find(s.ssrc);
    const uint32_t participant = named != participants.end() ? named->second : s.ssrc;
    auto it = delays.find(participant & kParticipantMask);
    if (it != delays.end()) {
      r.vex = it->second.video;
      r.lipS = it->second.lipSync;
    }
    r.fixD = s.comF;
    r.merD = s.comM;
    result.inputCount += s.packets;
    result.outputCount += s.getDataCalls;
    result.flowControl.push_back(r);
  }
  return result;
}

}  // namespace KZAF

#undef ADAPTOR_EXPECT
