/*
 * Turns one stream's RTP packets into finished frames and keeps that stream's receive statistics.
 * process drives each packet: it strips padding, may ask for retransmissions, then calls the
 * virtual onPacket, which counts the packet and collects those ready in a list; the frame builder
 * turns these into frames and measureFrame times them. The base class passes packets through a
 * reorder window, while the two audio classes use theirs for loss counting and hand each accepted
 * packet straight to the builder. Window and tracker write into the session's own counters, which
 * fillStatus later copies out.
 */
#include "media_engine/src/Network/PacketReceiveSession.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdlib>

#include "kzplat/src/Clock.h"
#include "kzplat/src/Log.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/Network/AudioPktParser.h"

namespace KZNW {

namespace {

constexpr uint32_t kSessionExpireAfterMs = 60000;
constexpr uint64_t kSessionTrendResetAfterMs = 5000;
constexpr int32_t kSessionTrendStepLimit = 100;
// Taken off the trend with each packet, so a delay that does not grow fades: 10 ms are gone after
// 64 packets with a step of 0.
constexpr double kSessionTrendDecay = 0.15625;
constexpr double kSessionTrendLimit = 100000.0;
constexpr int kSessionAbnormalJitter = 201;
// A difference beyond this many ms counts as this many: the estimate in
// sixteenths then stays far from the top of 32 bits.
constexpr uint32_t kSessionJitterDistanceLimit = 1u << 24;

}  // namespace

// The language initialises a function-local static once, even when several threads make the first
// call.
DummyCallback* DummyCallback::instance() {
  static DummyCallback dummy;
  return &dummy;
}

PacketReceiveSession::PacketReceiveSession(int kind, KZPLAT::WorkQueue* workQueue, int windowDepth,
                                           bool countingOnly, int builderKind)
    : _callback(DummyCallback::instance()),
      _window(windowDepth),
      _frameBuilder(createFrameBuilder(builderKind)),
      _kind(kind),
      _workQueue(workQueue) {
  // Window and tracker keep pointers into this object's _statistics, one reason a session must not
  // be copied.
  _window.setStatistics(&_statistics);
  _window.resetWithMode(countingOnly);
  _tracker.setStatistics(&_statistics);
  _ready.reserve(static_cast<size_t>(windowDepth) + 1);
}

PacketReceiveSession::~PacketReceiveSession() = default;

void PacketReceiveSession::setCallback(PacketReceiveSessionCallback* callback) {
  // _callback is therefore never null, and requestRetrans calls it without a check.
  _callback = callback != nullptr ? callback : DummyCallback::instance();
}

void PacketReceiveSession::init(const PacketReceiveSessionInit& init) { _init = init; }

bool PacketReceiveSession::isExpired() {
  if (!_gotPacket) return false;
  const uint32_t now = static_cast<uint32_t>(KZPLAT::currentTimeMs());
  // Both times are the low 32 bits of a millisecond clock, so the unsigned difference stays right
  // over a wrap: last 4294967000 and now 5000 give 5296.
  const uint32_t diff = now - _lastRecvTime;
  // A difference of 2^31 or more is a clock that went back, not idleness.
  if (diff > kSessionExpireAfterMs && diff < 2147483647u) {
    KZPLAT::log("ME", KZPLAT::kLogInfo, "PacketReceiveSession::isExpired last=%u, this=%u, diff=%u", _lastRecvTime,
                now, diff);
    return true;
  }
  return false;
}

// The first contributing source, when the packet names one, tells senders apart that arrive under
// the same SSRC.
uint32_t PacketReceiveSession::sourceIdOf(const RtpPacketPtr& packet) {
  return PktParser::getCsrcCount(packet) > 0 ? PktParser::getCsrc(packet, 0) : PktParser::getSsrc(packet);
}

void PacketReceiveSession::process(const RtpPacketPtr& packet, uint64_t now, SampleList& frames) {
  // Padding goes first so that a packet holding nothing else shows length 0 below. Such a packet
  // leaves before the receive time is set: it neither keeps the session from expiring nor enters
  // any count.
  PktParser::removePadding(packet);
  if (PktParser::getPayloadLength(packet) == 0) {
    KZPLAT::log("ME", KZPLAT::kLogInfo, "recv rtp size = 0, drop it");
    return;
  }
  _lastRecvTime = static_cast<uint32_t>(now);
  _gotPacket = true;
  // Runs ahead of onPacket, so it also sees packets that a subclass then refuses.
  if (_init.retransEnable) requestRetrans(packet, now);

  _ready.clear();
  onPacket(_ready, packet, now);
  // Without a builder the statistics above are still kept, but the stream yields no frames.
  if (!_frameBuilder) {
    _ready.clear();
    return;
  }
  for (size_t index = 0; index < _ready.size(); ++index) {
    const RtpPacketPtr& ready = _ready[index];
    // The caller's list may already hold frames; only those appended from here on are measured.
    const size_t firstNew = frames.size();
    _frameBuilder->build(ready, frames);
    // The video sessions release whole frames only, so a frame also ends
    // where the released packets change timestamp or run out: a sender that
    // never sets the marker bit would otherwise have every packet it sends
    // kept by the builder.
    if (!PktParser::getMarker(ready) &&
        (index + 1 == _ready.size() || PktParser::getTimestamp(_ready[index + 1]) != PktParser::getTimestamp(ready))) {
      // Released timestamps 3000, 3000, 6000 without a marker end a frame after the second packet
      // and again after the third.
      _frameBuilder->endFrame(frames);
    }
    for (size_t i = firstNew; i < frames.size(); ++i) measureFrame(frames[i], now);
  }
  // Drops the packet references now instead of holding them until the next packet; the vector
  // keeps its capacity.
  _ready.clear();
}

void PacketReceiveSession::measureFrame(const std::shared_ptr<KZPLAT::Sample>& frame, uint64_t now) {
  auto* param = dynamic_cast<KZME::MESampleParam*>(frame->getParam());
  if (param == nullptr) return;
  const uint64_t clockNow = KZPLAT::currentTimeMs();
  // A frame whose packets came without a receive time (no socket
  // parameter, a recovered packet stamped 0) counts as received now: from
  // 0, its wait would be the clock itself, and that reaches lip sync as the
  // retransmission cache time.
  if (param->rxTs == 0) param->rxTs = static_cast<uint32_t>(now != 0 ? now : clockNow);
  // The receive time is filled in above this test, so frames get one with retransmission off too.
  if (!_init.retransEnable) return;
  // The signed 32-bit difference survives a clock wrap; a receive time ahead of the clock comes
  // out negative and counts as no wait.
  const int32_t waited = static_cast<int32_t>(static_cast<uint32_t>(clockNow) - param->rxTs);
  const uint32_t delay = waited > 0 ? static_cast<uint32_t>(waited) : 0;
  ++_measuredFrames;
  _frameDelay.add(delay);
  // A moving average that gives each new frame one percent: from 0, two frames that waited 100 ms
  // each make it 1.0, then 1.99.
  _cacheTime = _cacheTime * 0.99 + delay * 0.01;
}

void PacketReceiveSession::onPacket(std::vector<RtpPacketPtr>& ready, const RtpPacketPtr& packet, uint64_t now) {
  const uint32_t sourceId = sourceIdOf(packet);
  if (sourceId != _sourceId) {
    _sourceId = sourceId;
    // Another source's sequence numbers do not continue the old ones, so the window starts over
    // before this packet is inserted.
    _window.reset();
  }
  onPacketStats(packet, now);
  if (_kind == kPayloadVideo || _kind == kPayloadAudio) _tracker.track(packet);
  // Must follow onPacketStats: that call counts the packet as received, and this one may take a
  // probe back out.
  countInSequence(packet, PktParser::getSequenceNumber(packet), true);
  _window.pop(ready);
}

void PacketReceiveSession::countInSequence(const RtpPacketPtr& packet, uint16_t seq, bool countLoss) {
  // A refused probe moves the count from 100 to 101 in countPacket and back to 100 here. Other
  // refused packets stay counted, and the test for more than 0 keeps the unsigned count from
  // wrapping.
  if (!_window.insert(packet, seq, countLoss) && PktParser::isProbe(packet) && _packetsReceived > 0) {
    --_packetsReceived;
  }
}

void PacketReceiveSession::onPacketStats(const RtpPacketPtr& packet, uint64_t now) {
  countPacket(packet);
  const uint64_t media = mediaTime(packet);
  updateDelayTrend(media, sourceIdOf(packet), now);
  updateJitter(media, PktParser::getSequenceNumber(packet), PktParser::getPayloadType(packet), now);
}

uint64_t PacketReceiveSession::mediaTime(const RtpPacketPtr& packet) { return PktParser::getTimestamp(packet); }

void PacketReceiveSession::requestRetrans(const RtpPacketPtr& packet, uint64_t now) {
  const std::vector<uint16_t> seqs = _retrans.onPacket(PktParser::getSequenceNumber(packet), now);
  if (seqs.empty()) return;
  // Asked twice: one lost request costs a whole round otherwise.
  _callback->onRequestRetrans(_ssrc, seqs);
  _callback->onRequestRetrans(_ssrc, seqs);
  // One per batch: five numbers asked for twice add 1.
  _statistics[KZReceiveCounters::kRetransRequests] += 1;
}

void PacketReceiveSession::countPacket(const RtpPacketPtr& packet) {
  ++_packetsReceived;
  _bytesReceived += PktParser::getUsedSize(packet) + kReceivePacketOverhead;
  // Kept as the status readers have always seen it: a wrap from 65535 to 0
  // adds 0, a repeated or older number almost 65536.
  const uint32_t low = _sequencePosition & 0xFFFF;
  const uint32_t seq = PktParser::getSequenceNumber(packet);
  // The position catches up after a wrap: from 65535, number 0 adds 0, number 1 adds 1 and gives
  // 65536, number 2 adds 2 and gives 65538, whose low 16 bits match the number again.
  _sequencePosition += seq > low ? seq - low : 65535 - low + seq;
}

// Adds up how much later packets arrive than their media times suggest. The first packet, or one
// after more than 5 s of silence, becomes its own reference, so its step is 0 and the trend
// restarts at 0.
void PacketReceiveSession::updateDelayTrend(uint64_t media, uint32_t sourceId, uint64_t now) {
  if (!_trendReferenceSet || sourceId != _sourceId || now > _trendReferenceRecv + kSessionTrendResetAfterMs) {
    _trendReferenceSet = true;
    _trendReferenceRecv = now;
    _trendReferenceMedia = media;
    _trend = 0.0;
  }
  // Arrival gap minus media gap: packets stamped 20 apart that arrive 50 apart give 30, and the
  // trend goes from 0 to 29.84375. Keeping only the low 32 bits as a signed value also carries the
  // difference over a wrap of a 32-bit media time.
  int32_t step = static_cast<int32_t>((now - _trendReferenceRecv) - (media - _trendReferenceMedia));
  // Limits late steps only. Early ones count in full, but the floor of 0 below keeps them from
  // building credit against later delay.
  step = std::min(step, kSessionTrendStepLimit);
  _trend = std::max(0.0, _trend + step - kSessionTrendDecay);
  if (_trend > kSessionTrendLimit) {
    KZPLAT::log("ME", KZPLAT::kLogInfo,
                "PacketReceiveSession too much jitter recv=%llu, last recv=%llu, send=%llu, last send=%llu, "
                "final=%f, crsc=%u",
                static_cast<unsigned long long>(now), static_cast<unsigned long long>(_jitterReferenceRecv),
                static_cast<unsigned long long>(media), static_cast<unsigned long long>(_trendReferenceMedia), _trend,
                _sourceId);
    // Restarts before the sum below, so the excessive value never enters the reported total.
    _trend = 0.0;
  }
  _trendDelaySum += static_cast<uint64_t>(_trend);
  ++_trendCount;
  _trendReferenceRecv = now;
  _trendReferenceMedia = media;
}

void PacketReceiveSession::updateJitter(uint64_t media, uint16_t seq, int payloadType, uint64_t now) {
  // Only a direct successor measures; 65535 followed by 0 does not count.
  if (_jitterReferenceSet && int(seq) == int(_jitterReferenceSeq) + 1) {
    if (media < _jitterReferenceMedia) {
      KZPLAT::log("ME", KZPLAT::kLogDebug, "PacketReceiveSession ts miss order, cur=%u,pre=%u",
                  static_cast<unsigned>(media), static_cast<unsigned>(_jitterReferenceMedia));
      // The reference stays as it was. If 11 is refused after 10, then 12 is no direct successor
      // and only becomes the new reference; measuring resumes with 13.
      return;
    }
    if (now < _jitterReferenceRecv) {
      KZPLAT::log("ME", KZPLAT::kLogDebug, "PacketReceiveSession cur time miss order!");
      return;
    }
    // Same difference as in the delay trend, but used without its sign: arriving 30 ms early or
    // late counts alike.
    const int64_t difference = static_cast<int64_t>(now + _jitterReferenceMedia - _jitterReferenceRecv - media);
    const uint32_t distance = static_cast<uint32_t>(difference < 0 ? -difference : difference);
    // J += (D - J) / 16 on a value held in sixteenths: in whole units every
    // difference below 16 ms vanished and the estimate sank to 0-2 under
    // tens of milliseconds of jitter.
    const uint32_t scaled = _jitterSixteenths + std::min<uint32_t>(distance, kSessionJitterDistanceLimit) -
                            ((_jitterSixteenths + 8) >> 4);
    _jitterSixteenths = scaled;
    // With a steady distance of 30 the scaled value goes 0, 30, 58 and shows 0, 1, 3; it settles
    // at 472, where (472 + 8) >> 4 takes off exactly 30, and shows 29.
    _jitter = static_cast<int>(scaled >> 4);
    if (_jitter >= kSessionAbnormalJitter) {
      KZPLAT::log("ME", KZPLAT::kLogDebug, "PacketReceiveSession abnormal jitter=%u, ssrc=%u, csrc=%u, pt=%d",
                  static_cast<unsigned>(_jitter), _ssrc, _sourceId, payloadType);
    }
  }
  // Reached by packets that are no direct successor too, so after a gap the next pair can measure
  // again.
  _jitterReferenceSet = true;
  _jitterReferenceRecv = now;
  _jitterReferenceMedia = media;
  _jitterReferenceSeq = seq;
}

void PacketReceiveSession::fillStatus(PacketReceiveSessionStatus& status) const {
  status.ssrc = _ssrc;
  status.sourceId = _sourceId;
  status.packetsReceived = _packetsReceived;
  status.bytesReceived = _bytesReceived;
  status.probePackets = _probePackets;
  status.probeBytes = _probeBytes;
  status.lastPayloadType = static_cast<uint64_t>(_lastPayloadType);
  status.primaryLength = static_cast<uint32_t>(_primaryLength);
  status.redundancyCount = static_cast<uint32_t>(_redundancyCount);
  status.audioDuration = static_cast<uint32_t>(_audioDuration);
  status.repeatState = _repeatState;
  status.retransBasePackets = _retransBasePackets;
  status.retransBaseBytes = _retransBaseBytes;
  status.basePackets = _basePackets;
  status.delayTrendSum = _trendDelaySum;
  status.delayTrendCount = _trendCount;
  status.sequencePosition = _sequencePosition;
  // Cuts off the fraction: an average of 1.99 ms is reported as 1.
  status.cacheTime = static_cast<uint32_t>(_cacheTime);
  status.jitter = static_cast<uint32_t>(_jitter);
  std::copy(_statistics.value, _statistics.value + 7, status.counters0to6);
  // The target has 33 slots, so kCount must not exceed 40 unless counters7to39 grows with it.
  std::copy(_statistics.value + 7, _statistics.value + KZReceiveCounters::kCount, status.counters7to39);
  status.frameDelayMin = _frameDelay.min();
  status.frameDelayMax = _frameDelay.max();
  status.frameDelayAverage = static_cast<uint32_t>(_frameDelay.getAverage());
  status.frameDelayStdDev = static_cast<uint32_t>(_frameDelay.stdVar());
  status.measuredFrames = _measuredFrames;
}

AudioReceiveSession::AudioReceiveSession(KZPLAT::WorkQueue* workQueue)
    : PacketReceiveSession(kPayloadAudio, workQueue, kStatisticsWindowDepth, true, kPayloadAudio) {}

void AudioReceiveSession::onPacket(std::vector<RtpPacketPtr>& ready, const RtpPacketPtr& packet, uint64_t now) {
  // A packet without the extension counts as version 0 and is refused below, before any
  // statistics; process has by then already noted its receive time.
  const int version = PktParser::hasExtension(packet) ? AudioPktParser::getAudioVersion(packet) : 0;
  if (version != 1) {
    KZPLAT::log("ME", KZPLAT::kLogError, "AudioReceiveSession got unsupport audio version: %d", version);
    return;
  }
  PacketReceiveSession::onPacket(ready, packet, now);
  const bool probe = PktParser::isProbe(packet);
  if (probe) {
    ++_probePackets;
    // Used size only, without the per-packet overhead that countPacket adds to the received bytes.
    _probeBytes += PktParser::getUsedSize(packet);
  }
  _lastPayloadType = 99;

  // 1 then 2 for a block sent again under the same number (not as a
  // probe), -1 for anything else.
  const uint16_t oriSeq = AudioPktParser::getOriSeq(packet);
  // Blocks numbered 7, 7, 7, 7, 7 give the states -1, 1, 2, -1, 1: a state of 2 falls through to
  // the reset. The first packet has no predecessor, and a probe on either side also breaks the
  // run.
  const bool same = !_lastOriSeq.isEmpty() && oriSeq == _lastOriSeq.value() && !probe && !_lastProbe;
  if (same && _repeatState == 1) {
    _repeatState = 2;
  } else if (same && _repeatState <= 0) {
    _repeatState = 1;
  } else {
    _repeatState = -1;
  }
  _lastOriSeq = oriSeq;
  _lastProbe = probe;

  _audioDuration = static_cast<int>(AudioPktParser::getAudioDuration(packet));
  _redundancyCount = static_cast<int>(AudioPktParser::getRedundancyCount(packet));
  _primaryLength = AudioPktParser::getPrimaryLength(packet);
  // The window only counts here, so the packet itself goes on to the builder in arrival order,
  // repeats and probes included.
  ready.push_back(packet);
}

void AudioReceiveSession::onPacketStats(const RtpPacketPtr& packet, uint64_t now) {
  countPacket(packet);
  const uint64_t media = mediaTime(packet);
  updateDelayTrend(media, sourceIdOf(packet), now);
  // A probe must not become the jitter reference, or the next real block would be measured against
  // it. Successors are judged by the block's original number, so after 7, 7, 8 the last is
  // measured against the second 7.
  if (!PktParser::isProbe(packet)) {
    updateJitter(media, AudioPktParser::getOriSeq(packet), PktParser::getPayloadType(packet), now);
  }
}

uint64_t AudioReceiveSession::mediaTime(const RtpPacketPtr& packet) { return AudioPktParser::getSendTime(packet); }

SimpleAudioReceiveSession::SimpleAudioReceiveSession(KZPLAT::WorkQueue* workQueue)
    : PacketReceiveSession(kPayloadSimpleAudio, workQueue, kStatisticsWindowDepth, true, kPayloadSimpleAudio) {}

void SimpleAudioReceiveSession::onPacket(std::vector<RtpPacketPtr>& ready, const RtpPacketPtr& packet, uint64_t now) {
  PacketReceiveSession::onPacket(ready, packet, now);
  _lastPayloadType = PktParser::getPayloadType(packet);
  ready.push_back(packet);
}

// Leaves out updateJitter, so the jitter this session reports stays 0.
void SimpleAudioReceiveSession::onPacketStats(const RtpPacketPtr& packet, uint64_t now) {
  countPacket(packet);
  updateDelayTrend(mediaTime(packet), sourceIdOf(packet), now);
}

}  // namespace KZNW
