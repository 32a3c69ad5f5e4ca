#include "media_engine/src/ana/AudioProcess.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstring>

#include "audio_enhancement/source/audio_enhancement.h"
#include "kzplat/src/Clock.h"
#include "kzplat/src/Sample.h"
#include "media_engine/src/ana/AnaDump.h"
#include "media_engine/src/ana/AnaLogger.h"
#include "media_engine/src/ana/PacketParam.h"

namespace ANA {

namespace {

constexpr uint32_t kProcessFrameSamples = 960;
constexpr uint32_t kProcessFrameBytes = 1920;

std::atomic<uint32_t> actionDumpCounter{0};
std::atomic<uint32_t> statusDumpCounter{0};

uint32_t processSamplesToMs(uint64_t samples) { return uint32_t(samples * 1000u / 48000u); }

// Decoder type of a payload type, -1 when there is none.
int32_t decoderTypeOf(int32_t payloadType) {
  switch (payloadType) {
    case 99: return kDecoderOpus;
    case 0: return kDecoderG711U;
    case 8: return kDecoderG711A;
    default: return -1;
  }
}

// The kept decoder of a decoder type, -1 for an unknown type.
int decoderKindOf(int32_t decoderType) {
  switch (decoderType) {
    case kDecoderOpus: return 0;
    case kDecoderG711U: return 1;
    case kDecoderG711A: return 2;
    default: return -1;
  }
}

}  // namespace

// The per-frame text dump: transit jitter against the smallest transit seen,
// loss by sequence gaps, the controller's target and the buffer level.
class AudioProcess::StatusDump {
 public:
  explicit StatusDump(FILE* file) : _file(file) { std::fputs("jitter\tlost\test\tact\tpktNum\n", _file); }
  ~StatusDump() { std::fclose(_file); }

  void feed(uint64_t send, uint64_t recv, uint16_t seq) {
    if (!_haveReference || int64_t(recv - send) < int64_t(_refRecv - _refSend)) {
      _refSend = send;
      _refRecv = recv;
      _haveReference = true;
    }
    ++_packets;
    const int64_t delay = int64_t(recv - send) - int64_t(_refRecv - _refSend);
    _maxDelay = std::max(_maxDelay, delay);
    if (_haveSeq) {
      const int64_t diff = int64_t(seq) - int64_t(_lastSeq);
      if (diff >= 2 && diff <= 10000) _lost += diff - 1;
    }
    _lastSeq = seq;
    _haveSeq = true;
  }

  void writeLine(uint32_t target, uint32_t level) {
    const uint32_t packets = uint32_t(_packets);
    if (_packets > 0) {
      _jitter = int32_t(_maxDelay);
      _lostShown = int32_t(_lost / _packets);
      _packets = 0;
      _lost = 0;
      _maxDelay = 0;
    }
    std::fprintf(_file, "%d\t%d\t%u\t%u\t%u\n", _jitter, _lostShown, target, level, packets);
  }

 private:
  FILE* _file;
  bool _haveReference = false;
  uint64_t _refSend = 0;
  uint64_t _refRecv = 0;
  int64_t _packets = 0;
  int64_t _maxDelay = 0;
  int64_t _lost = 0;
  bool _haveSeq = false;
  uint16_t _lastSeq = 0;
  int32_t _jitter = 0;
  int32_t _lostShown = 0;
};

AudioProcess::AudioProcess(uint32_t ssrc)
    : _ssrc(ssrc),
      _cng(new CNGModule(*this)),
      _stretch(new StretchModule(*this)),
      _compress(new CompressModule(*this)),
      _dropper(new DataDropperModule(*this)),
      _transition(new TransitionModule(*this)) {
  _statistics.ssrc = ssrc;
  _segments.reserve(64);
}

AudioProcess::AudioProcess(uint32_t ssrc, bool actionDump, bool statusDump, const std::string& dumpDir,
                           const std::string& dumpName)
    : AudioProcess(ssrc) {
  _dumpDir = dumpDir;
  _dumpName = dumpName;
  if (actionDump && !dumpDir.empty()) {
    const uint32_t n = actionDumpCounter.fetch_add(1);
    _actionWav = openDumpWav(dumpDir + "/" + dumpName + ".action." + std::to_string(ssrc) + "." + std::to_string(n) +
                             ".wav");
  }
  if (statusDump) {
    const uint32_t n = statusDumpCounter.fetch_add(1);
    const std::string path = dumpDir + "/" + dumpName + "." + std::to_string(ssrc) + "." + std::to_string(n) + ".status";
    if (FILE* file = std::fopen(path.c_str(), "w")) _statusDump.reset(new StatusDump(file));
  }
}

AudioProcess::~AudioProcess() { closeDumpWav(_actionWav); }

bool AudioProcess::hasDecoderFor(int32_t payloadType) { return decoderTypeOf(payloadType) >= 0; }

bool AudioProcess::createDecoder(int32_t decoderType) {
  _concealment = nullptr;
  _expand = nullptr;
  _decoder = nullptr;
  const int kind = decoderKindOf(decoderType);
  if (kind < 0) return false;
  std::unique_ptr<IDecoder>& kept = _decoders[kind];
  if (kept) {
    kept->reset();
  } else {
    kept = ANA::createDecoder(decoderType);
    if (!kept) return false;
    ++_decodersMade;
  }
  _decoder = kept.get();
  _concealment = dynamic_cast<IConcealmentModule*>(_decoder->createModule(kModuleConcealment, *this));
  _expand = dynamic_cast<IExpandModule*>(_decoder->createModule(kModuleExpand, *this));
  if (_concealment == nullptr) {
    if (!_genericConcealment) _genericConcealment.reset(new ConcealmentModule(*this));
    _concealment = _genericConcealment.get();
  }
  if (_expand == nullptr) {
    if (_genericExpand) {
      _genericExpand->reset();
    } else {
      _genericExpand.reset(new ExpandModule(*this));
    }
    _expand = _genericExpand.get();
  }
  return true;
}

bool AudioProcess::createDecoderAndModules(int32_t decoderType) {
  _cngStreak = 0;
  // The modules that keep no state (comfort noise, the data dropper, the
  // generic concealment) serve the new stream as they are.
  _stretch->reset();
  _compress->reset();
  _transition->reset();
  return createDecoder(decoderType);
}

AudioProcess::DecodeResult AudioProcess::decodeOneFrame() {
  PacketRef packet;
  if (!_jitterBuffer.pop(packet) || !packet) return kDecodeGap;
  if (_decoder && _decoder->decodeToBuffer(*packet, _pcm)) return kDecodeDone;
  ANA_LOG(3, "Decode fail in decodeOneFrame, ssrc=%u\n", _ssrc);
  _cng->process();
  return kDecodeFailed;
}

bool CNGModule::process() {
  int16_t* dst = _process.pcmBuffer().reserveTyped(960, kSegmentComfortNoise);
  for (int i = 0; i < 960; ++i) dst[i] = 0;
  return true;
}

void AudioProcess::applyControl(const ControlParam& control) {
  _statistics.comF = control.comF;
  _statistics.comM = control.comM;
  _controller.setControl(control.comM, control.comF, control.mode, control.flag);
}

bool AudioProcess::putPacket(const PacketRef& packet) {
  const PacketParam* param = packetParamOf(packet.get());
  // A payload type without a decoder would reset the stream at every switch
  // and could never be played: it stops here, before the start-up wait.
  if (param == nullptr || !hasDecoderFor(param->payloadType)) return false;
  const int32_t duration = param->durationMs;
  if (!_firstPacket && param->csrc != _waitCsrc && isCopy(*param)) {
    // Checked before the start-up wait: copies whose CSRC alternated with
    // every arrival emptied its ring each time, and the stream never began.
    countCsrcDuplicate(*param);
    return true;
  }
  if (_firstPacket || param->csrc != _waitCsrc) {
    if (int64_t(duration) * _waitCount <= 20) {
      for (int i = 0; i < _waitCount; ++i) _waitRing[i].reset();
      _waitCount = 0;
    }
    _waiting = true;
    _firstPacket = false;
    _waitCsrc = param->csrc;
  }
  if (_waiting && int64_t(duration) * _waitCount <= 20 && _waitCount < kWaitSlots) {
    _waitRing[_waitCount++] = packet;
    return true;
  }
  _waiting = false;
  for (int i = 0; i < _waitCount; ++i) {
    PacketRef waiting = std::move(_waitRing[i]);
    processPacket(waiting);
  }
  _waitCount = 0;
  processPacket(packet);
  return true;
}

bool AudioProcess::isCopy(const PacketParam& param) const {
  for (int i = 0; i < _waitCount; ++i) {
    const PacketParam* waiting = packetParamOf(_waitRing[i].get());
    if (waiting != nullptr && waiting->seq == param.seq && waiting->timestamp == param.timestamp) return true;
  }
  return _recentSeqs.seen(param.seq, param.timestamp);
}

void AudioProcess::countCsrcDuplicate(const PacketParam& param) {
  if (_statistics.csrcDuplicates++ % 500 == 0) {
    ANA_LOG(1, "AudioProcess drop copy of seq=%u under csrc %u, current csrc=%u, ssrc=%u", unsigned(param.seq),
            param.csrc, _currentCsrc, _ssrc);
  }
}

void AudioProcess::takeCsrc(uint32_t csrc) {
  _currentCsrc = csrc;
  _noCsrc = false;
  _lastOutputTimestamp = 0;
  _csrc = csrc;
}

void AudioProcess::processPacket(const PacketRef& packet) {
  PacketParam* param = packetParamOf(packet.get());
  if (param == nullptr) return;
  ++_statistics.packets;
  _statistics.sizeSum += uint64_t(int64_t(param->size));
  if (param->isProbe) ++_statistics.probePackets;
  if (param->isRdt) ++_statistics.rdtPackets;

  if (_fresh || param->payloadType != _payloadType) {
    ANA_LOG(2, "AudioProcess playload change from %d to %d, csrc from %d to %u", _fresh ? -1 : _payloadType,
            param->payloadType, _noCsrc ? -1 : int32_t(_currentCsrc), param->csrc);
    if (!_fresh) {
      consumeOldStream();
      ANA_LOG(2, "reset jitter buffer as new payload %d", param->payloadType);
      _jitterBuffer.clearDataStatus();
    } else {
      ANA_LOG(2, "first packt for ssrc %u", _ssrc);
    }
    createDecoderAndModules(decoderTypeOf(param->payloadType));
    _payloadType = param->payloadType;
    _fresh = false;
    takeCsrc(param->csrc);
  } else if (_noCsrc || param->csrc != _currentCsrc) {
    if (!_noCsrc && _recentSeqs.seen(param->seq, param->timestamp)) {
      // A copy of a packet already taken, under another CSRC: switching for
      // it would hand the old packets to the PCM buffer and let the copy in
      // again as a new stream's first, once per copy.
      countCsrcDuplicate(*param);
      return;
    }
    _recentSeqs.startAt(param->seq);
    // The new talker's numbers are its own, whatever the last talker's were.
    _timedSeqs.clear();
    ANA_LOG(3, "AudioProcess csrc change from %d to %u, ssrc=%u", _noCsrc ? -1 : int32_t(_currentCsrc), param->csrc,
            _ssrc);
    consumeOldStream();
    _jitterBuffer.clearDataStatus();
    takeCsrc(param->csrc);
  }

  const bool far = _jitterBuffer.isFar(param->seq);
  // A confirmed jump replaces what the jitter buffer holds: it is played first.
  if (far && _jitterBuffer.confirmsJump(param->seq)) {
    consumeOldStream();
    // The numbers after the jump are new, even those the old ones passed
    // through (a sender restarting its numbers behind).
    _timedSeqs.clear();
  }
  // A late packet among those the transition module holds back joins them:
  // the buffer no longer waits for their numbers.
  const bool stored =
      _jitterBuffer.inTakenRange(param->seq) ? _transition->holdLate(packet) : _jitterBuffer.push(packet);
  // A far packet held aside would move the window past every real number.
  if (!far || stored) _recentSeqs.mark(param->seq, param->timestamp);
  // A far packet's times say nothing of this stream's jitter.
  if (param->isRdt || far || (param->isProbe && !stored)) return;
  // Each number's times count once, from its first arrival that is no
  // redundant copy, stored or not: a number refused as too late tells how
  // late the road is, and with redundancy on the sender's redundant copy
  // comes first and is the one stored (taking only stored packets, the
  // estimate saw no packet at all and the buffer ran at its floor, 2 % of
  // a clean call concealed). Further copies do not count: a thousand
  // copies of one number with stamps moving on held the delay near 0.9 s.
  if (_timedSeqs.seenNumber(param->seq)) return;
  _timedSeqs.mark(param->seq, param->timestamp);
  if (!param->unwrappedSendAbsent && !param->unwrappedRecvAbsent) {
    _controller.update(param->unwrappedSendTime, param->durationMs, param->unwrappedRecvTime);
    if (_statusDump) _statusDump->feed(param->unwrappedSendTime, param->unwrappedRecvTime, param->seq);
  }
}

void AudioProcess::consumeOldStream() {
  if (_transition) _transition->putCacheDataBack();
  uint32_t consumedMs = 0;
  bool any = false;
  uint16_t minSeq = 0;
  uint16_t maxSeq = 0;
  while (!_jitterBuffer.empty()) {
    PacketRef packet;
    _jitterBuffer.popFront(packet);
    const PacketParam* param = packetParamOf(packet.get());
    if (param == nullptr) continue;
    minSeq = any ? std::min(minSeq, param->seq) : param->seq;
    maxSeq = any ? std::max(maxSeq, param->seq) : param->seq;
    any = true;
    if (!_decoder) continue;
    uint32_t count = IDecoder::kMaxFrameSamples;
    if (!_decoder->decode(*packet, _consumeScratch, count)) continue;
    if (count >= 1921) {
      ANA_LOG(0, "decode incorrect samples=%u", count);
      continue;
    }
    _pcm.appendTyped(_consumeScratch, count, kSegmentDecoded);
    consumedMs += processSamplesToMs(count);
  }
  ANA_LOG(3, "consume data when csrc change, ssrc=%u, csrc=%u, consumeTime=%u, minOriSeq=%u, maxOriSeq=%u", _ssrc,
          _currentCsrc, consumedMs, unsigned(minSeq), unsigned(maxSeq));
}

void AudioProcess::writeSilence(KZPLAT::Sample& frame, uint32_t csrc) {
  std::memset(frame.getData(), 0, kProcessFrameBytes);
  frame.setUsedSize(kProcessFrameBytes);
  if (PacketParam* param = packetParamOf(&frame)) {
    param->csrc = csrc;
    param->timestamp = 0;
    param->netRecvTimestamp = 0;
    param->seq = 0;
  }
}

bool AudioProcess::outputFrame(KZPLAT::Sample& frame) {
  const uint32_t csrc = _noCsrc ? 0 : _currentCsrc;
  uint32_t timestamp = _nonDecodeStreak < 2 ? uint32_t(_jitterBuffer.playTimestamp()) : 0;
  uint16_t seq = 0;
  uint32_t recv = 0;
  if (PacketRef front = _jitterBuffer.frontIfExpected()) {
    seq = _jitterBuffer.expectedSeq();
    if (_lastOutputTimestamp != 0 && int32_t(timestamp - _lastOutputTimestamp) > 1000) {
      ANA_LOG(0, "too much play time %u, cur=%u, last=%u, csrc=%u, ssrc=%u", timestamp - _lastOutputTimestamp,
              timestamp, _lastOutputTimestamp, csrc, _ssrc);
    }
    _lastOutputTimestamp = timestamp;
    if (const PacketParam* p = packetParamOf(front.get())) recv = p->netRecvTimestamp - 20;
  }
  if (_pcm.available() < kProcessFrameSamples) return false;
  // The frame carries the time of its own first sample, not the start of the
  // packet decoded last: the decoded sound queued behind the frame (30-50 ms
  // before an output) puts that packet some 20-30 ms after what leaves now,
  // and the pictures lined up with this time would run ahead of the sound.
  if (timestamp != 0) {
    const int64_t queued = int64_t(processSamplesToMs(_pcm.available())) - _jitterBuffer.packetDuration();
    timestamp = uint32_t(int64_t(timestamp) - queued);
  }

  _pcm.segments(kProcessFrameSamples, _segments);
  for (const Segment& segment : _segments) {
    if (_actionWav != nullptr) {
      const int16_t marker = int16_t(segment.type * 6553 - 32767);
      int16_t markers[64];
      std::fill(std::begin(markers), std::end(markers), marker);
      for (int32_t left = segment.length; left > 0;) {
        const int32_t n = std::min<int32_t>(left, 64);
        WavFile_Write(_actionWav, markers, uint32_t(n) * 2);
        left -= n;
      }
    }
    const uint64_t length = uint64_t(segment.length);
    switch (segment.type) {
      case kSegmentDecoded: _statistics.decodedSamples += length; break;
      case kSegmentStretched: _statistics.stretchedSamples += length; break;
      case kSegmentCompressed: _statistics.compressedSamples += length; break;
      case kSegmentConcealed: _statistics.concealedSamples += length; break;
      case kSegmentExpanded: _statistics.expandedSamples += length; break;
      case kSegmentComfortNoise: _statistics.cngSamples += length; break;
      case kSegmentMerged: _statistics.mergedSamples += length; break;
      default: break;
    }
  }
  _pcm.readHead(_frame, kProcessFrameSamples);
  std::memcpy(frame.getData(), _frame, kProcessFrameBytes);
  frame.setUsedSize(kProcessFrameBytes);
  if (PacketParam* param = packetParamOf(&frame)) {
    param->csrc = csrc;
    param->timestamp = timestamp;
    param->netRecvTimestamp = recv;
    param->seq = seq;
  }
  return true;
}

void AudioProcess::logStatusList() const {
  for (int32_t i = 0; i < _statusCount; ++i) ANA_LOG(0, "status=%d, ssrc=%u", _statusList[i], _ssrc);
}

void AudioProcess::getData(KZPLAT::Sample& frame) {
  if (_fresh) {
    // A process whose first packets never complete its start-up wait would
    // otherwise stay for good: its silence counts towards retirement.
    ++_cngStreak;
    writeSilence(frame, _noCsrc ? 0 : _currentCsrc);
    return;
  }
  const uint32_t pcmMs = processSamplesToMs(_pcm.available());
  ANA_LOG(3, "AudioProcess before getData() pcmSize:%u time:%u/%u rtime: %" PRIu64 "-%" PRIu64 ", rtimeCom:%" PRIu64
          "-%" PRIu64 ", ssrc=%u",
          _pcm.available(), pcmMs, unsigned(_jitterBuffer.getTime()), _playClockMs / 1000, _playClockMs % 1000,
          (_playClockMs + pcmMs) / 1000, (_playClockMs + pcmMs) % 1000, _ssrc);
  countFrame();
  const uint64_t startUs = KZPLAT::currentTimeUs();
  _transition->releaseStalledHold();

  _statusCount = 0;
  bool produced = false;
  for (int32_t loop = 1; loop <= kMaxDecisionsPerFrame; ++loop) {
    const int32_t status = _controller.decide();
    _statusList[_statusCount++] = status;
    if (status == kStatusCng) {
      ++_cngStreak;
      ++_nonDecodeStreak;
    } else if (status == kStatusDecode || status == kStatusStretch || status == kStatusCompress) {
      _cngStreak = 0;
      _nonDecodeStreak = 0;
    } else {
      ++_nonDecodeStreak;
    }
    const uint32_t t = processSamplesToMs(_pcm.available()) + uint32_t(std::max(0, _jitterBuffer.getTime()));
    const uint32_t pcm = _pcm.available();
    if (status == kStatusOutput) {
      _mergeHandler.process();
      if (outputFrame(frame)) {
        produced = true;
        break;
      }
      continue;
    }
    switch (status) {
      case kStatusDecode:
        ANA_LOG(3, "======> status decode t=%u, pcm=%u", t, pcm);
        decodeOneFrame();
        break;
      case kStatusCng:
        ANA_LOG(3, "======> status cng t=%u, pcm=%u", t, pcm);
        _cng->process();
        break;
      case kStatusCompress:
        ANA_LOG(3, "======> stutus compress t=%u, pcm=%u", t, pcm);
        _compress->doCompress();
        break;
      case kStatusStretch:
        ANA_LOG(3, "======> status stretch t=%u, pcm=%u", t, pcm);
        _stretch->doStretch(_controller.mode());
        break;
      case kStatusPlc:
        ANA_LOG(3, "======> status plc t=%u, pcm=%u", t, pcm);
        if (_concealment) _concealment->process(_controller.concealLength());
        break;
      case kStatusExpand:
        ANA_LOG(3, "======> status expand t=%u, pcm=%u", t, pcm);
        if (_expand) _expand->process();
        break;
      case kStatusExpandReset:
        ANA_LOG(3, "======> status expand reset t=%u, pcm=%u", t, pcm);
        if (_expand) _expand->merge();
        break;
      case kStatusTransition:
        ANA_LOG(3, "======> status transition from %d to %d, t=%u, pcm=%u", _lastStatus, status, t, pcm);
        _transition->onTransition(_lastStatus, kStatusTransition);
        break;
      case kStatusDrop: {
        ANA_LOG(1, "======> status drop t=%u, pcm=%u", t, pcm);
        int32_t dropped = 0;
        _dropper->doDrop(1500, dropped);
        if (dropped > 0) _statistics.droppedSamples += uint64_t(dropped);
        break;
      }
      default:
        break;
    }
    _lastStatus = status;
  }
  if (!produced) {
    // A playout that cannot make a frame must not hold the playout thread:
    // this frame is silence and the next pull decides afresh.
    ANA_LOG(0, "AudioProcess no frame after %d decisions, ssrc=%u", _statusCount, _ssrc);
    logStatusList();
    writeSilence(frame, _noCsrc ? 0 : _currentCsrc);
  }

  _statistics.rdtStored = _jitterBuffer.rdtStored();
  if (_pcm.overflowDropped() != _pcmOverflowCounted) {
    ANA_LOG(1, "AudioProcess pcm buffer full, dropped %u oldest samples, ssrc=%u",
            unsigned(_pcm.overflowDropped() - _pcmOverflowCounted), _ssrc);
    _statistics.droppedSamples += _pcm.overflowDropped() - _pcmOverflowCounted;
    _pcmOverflowCounted = _pcm.overflowDropped();
  }
  if (_lastStatus != kStatusCng && _lastStatus != kStatusExpand) _cng->leave();
  const int32_t level = _controller.levelMs();
  ++_statistics.getDataCalls;
  _statistics.targetSum += _controller.estimator().target(_controller.mode());
  _statistics.levelSum += uint64_t(std::max(0, level));
  if (_statusDump) _statusDump->writeLine(uint32_t(_controller.target()), uint32_t(level));
  _playClockMs += 20;

  const uint64_t elapsedUs = KZPLAT::currentTimeUs() - startUs;
  if (elapsedUs > 6000) {
    ANA_LOG(0, "AudioProcess too much time = %" PRIu64 "ms, ssrc=%u", elapsedUs / 1000, _ssrc);
    if (elapsedUs > 10000) {
      if (Logger* logger = getLogger()) logger->flush();
    }
    logStatusList();
  }
  if (_statusCount >= 16) {
    ANA_LOG(0, "AudioProcess too much loop time %d, ssrc=%u", _statusCount, _ssrc);
    logStatusList();
  }

  const uint32_t watch = processSamplesToMs(_pcm.available()) + uint32_t(std::max(0, _jitterBuffer.getTime()));
  if (watch > 1050 && !_tooMuchBuffer) {
    _tooMuchBuffer = true;
    ANA_LOG(2, "AudioProcess too much buffer %ums, ssrc=%u", watch, _ssrc);
    if (Logger* logger = getLogger()) logger->flush();
  } else if (_tooMuchBuffer && watch < 950) {
    _tooMuchBuffer = false;
    ANA_LOG(2, "AudioProcess too much buffer become normal %ums, ssrc=%u", watch, _ssrc);
    if (Logger* logger = getLogger()) logger->flush();
  }
  ANA_LOG(3, "AudioProcess after getData() pcmSize %u, ssrc=%u\n", _pcm.available(), _ssrc);
}

}  // namespace ANA
