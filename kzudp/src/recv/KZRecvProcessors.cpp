/*
 * Receive stages that count, check and unwrap one packet at a time; each handleData passes the
 * packet on with deliver or drops it by returning. The socket stage reads the header in place for
 * its totals, delay trend and jitter, so it has to run before the packet stage, which copies the
 * header into the packet's KZBufferParam and cuts it off. The probe stage uses the sequence number
 * and probe flag stored there, so it comes after. The stages share one statistics record: the
 * packet stage's timer derives the bitrate from the bytes the socket stage counted.
 */
#include "kzudp/src/recv/KZRecvProcessors.h"

#include <algorithm>
#include <cstdlib>

#include "kzplat/src/Clock.h"
#include "kzudp/src/KZBufferParam.h"
#include "kzudp/src/send/KZProbeCollector.h"

namespace KZUDP {

namespace {

// Per datagram on the wire beyond what a stage sees: IP and UDP 28, and the
// two trailers 8.
constexpr uint32_t kRecvWireOverhead = 28 + 8;
// Gap after which the delay trend starts again from the packet at hand.
constexpr uint64_t kTrendRestartMs = 5000;
constexpr int32_t kTrendDeltaCap = 100;
constexpr double kTrendDrain = 0.15625;
constexpr double kTrendLevelCap = 100000.0;
constexpr uint32_t kJitterWarn = 200;
constexpr int64_t kJitterSampleCap = 60000;

}  // namespace

KZSocketRecvProcessor::KZSocketRecvProcessor(const KZSocketProcessorParam& param, IKZUDPCallback* callback,
                                             KZUDPStatistics* statistics)
    : KZProcessor(param, callback, statistics) {}

void KZSocketRecvProcessor::handleData(KZProcessor*, const std::shared_ptr<KZPLAT::Sample>& packet) {
  if (!packet) return;
  auto* param = packet->getParam<KZBufferParam>();
  if (param == nullptr) return;
  // The header is read here at fixed places: a packet that cannot hold the
  // header it announces is no packet of ours.
  const uint32_t used = packet->getUsedSize();
  if (kzudpHeaderLength(packet->getData(), used) < 0) return;
  ++_statistics->recvPackets;
  // Counts wire size, not payload: a packet of 1000 bytes adds 1036.
  _statistics->recvBytes += uint64_t(used) + kRecvWireOverhead;
  const uint64_t sendTime = kzudpGetSendTime(packet);
  const uint16_t seq = kzudpGetSeq(packet);
  delayTrend(sendTime, param->time);
  orderCheck(sendTime, seq);
  deliver(packet);
}

// Tracks how much longer packets take to arrive than they were spaced at sending. Each packet's
// growth in delay is added to a level that drains slowly and never goes below 0, and the running
// sum and count of the levels are published.
void KZSocketRecvProcessor::delayTrend(uint64_t sendTime, uint64_t recvTime) {
  // Taking the packet at hand as its own predecessor makes its delta 0, so neither the first
  // packet nor a long pause shows up as delay.
  if (_trendRecvTime == 0 || recvTime > _trendRecvTime + kTrendRestartMs) {
    _trendRecvTime = recvTime;
    _trendSendTime = sendTime;
    _trendLevel = 0;
  }
  // The cast to a signed value lets the delta go negative when the sending gap is the larger. A
  // receive gap of 50 ms against a sending gap of 20 ms gives 30.
  int32_t delta =
      static_cast<int32_t>(static_cast<uint32_t>((recvTime - _trendRecvTime) - (sendTime - _trendSendTime)));
  // One late packet can raise the level by 100 at most; falls need no cap, as the level stops at
  // 0.
  if (delta > kTrendDeltaCap) delta = kTrendDeltaCap;
  // With no further change in delay, a level of 10 is gone after 64 packets.
  _trendLevel = _trendLevel + delta - kTrendDrain;
  if (_trendLevel < 0) _trendLevel = 0;
  // A packet adds at most 99.84375, so this takes more than a thousand packets without a restart.
  if (_trendLevel > kTrendLevelCap) {
    _callback->log(
        3, "PacketReceiveSession too much jitter recv=%llu, last recv=%llu, send=%llu, last send=%llu, final=%f",
        static_cast<unsigned long long>(recvTime), static_cast<unsigned long long>(_trendRecvTime),
        static_cast<unsigned long long>(sendTime), static_cast<unsigned long long>(_trendSendTime), _trendLevel);
    _trendLevel = 0;
  }
  // The sum is a whole number, so the fraction of the level is dropped at each packet.
  _trendAccum = static_cast<uint64_t>(static_cast<double>(_trendAccum) + _trendLevel);
  ++_trendCount;
  _statistics->jitterAccum = _trendAccum;
  _statistics->jitterCount = _trendCount;
  _trendRecvTime = recvTime;
  _trendSendTime = sendTime;
}

// Keeps a smoothed estimate of the spread between arrival gaps and sending gaps. Only a packet
// that directly follows the last one gives a sample; after a loss or a reordering the packet just
// becomes the new reference.
void KZSocketRecvProcessor::orderCheck(uint64_t sendTime, uint16_t seq) {
  const uint64_t now = KZPLAT::currentTimeMs();
  if (_lastArrival != 0 && static_cast<uint32_t>(seq) == static_cast<uint32_t>(_lastSeq) + 1) {
    // The rejected packet does not become the reference. With 10 as the last sequence number and
    // 11 rejected, 12 does not follow 10, so it sets a new reference without a sample.
    if (sendTime < _lastSendTime) {
      _callback->log(3, "KZSocketRecvProcessor ts miss order, cur=%u,pre=%u", static_cast<unsigned>(sendTime),
                     static_cast<unsigned>(_lastSendTime));
      return;
    }
    if (now < _lastArrival) {
      _callback->log(3, "PacketReceiveSession cur time miss order!");
      return;
    }
    const int64_t d = static_cast<int64_t>(now - _lastArrival) - static_cast<int64_t>(sendTime - _lastSendTime);
    // A gap of hours is no spread to average: bounded, the sum cannot wrap.
    const int64_t magnitude = std::min<int64_t>(d < 0 ? -d : d, kJitterSampleCap);
    // The estimate is kept in sixteenths of a millisecond: truncated to
    // whole ones at every step, 15/16 of 1 ms gave 0, so the estimate never
    // rose above |d| / 16 (1 ms under a steady 30 ms spread).
    _jitterSixteenths += magnitude - (_jitterSixteenths + 8) / 16;
    // From 0, a steady spread of 30 ms gives 30 and then 58 sixteenths, reported as 1 and 3 ms; it
    // settles at 472, reported as 29.
    const uint32_t jitter = static_cast<uint32_t>(_jitterSixteenths / 16);
    _statistics->jitter = jitter;
    if (jitter > kJitterWarn) _callback->log(3, "KZSocketRecvProcessor abnormal jitter=%u", jitter);
  }
  _lastArrival = now;
  _lastSendTime = sendTime;
  _lastSeq = seq;
}

KZAuthRecvProcessor::KZAuthRecvProcessor(const KZAuthProcessorParam& param, IKZUDPCallback* callback,
                                         KZUDPStatistics* statistics)
    : KZProcessor(param, callback, statistics), _auth(std::make_unique<KZUDPAuthenticator>(param.mode, param.key)) {}

// The arguments come in the opposite order to the authenticator's constructor. The old
// authenticator is replaced whole, and the next packet is checked with the new key and mode.
void KZAuthRecvProcessor::setAuthMode(const std::string& key, uint32_t mode) {
  _auth = std::make_unique<KZUDPAuthenticator>(mode, key);
}

void KZAuthRecvProcessor::handleData(KZProcessor*, const std::shared_ptr<KZPLAT::Sample>& packet) {
  // A packet shorter than the trailer cannot hold one and is dropped before the check.
  if (!packet || packet->getUsedSize() < kKZUDPAuthTrailerLength) return;
  if (!_auth->checkAndStrip(packet)) return;
  deliver(packet);
}

KZPktRecvProcessor::KZPktRecvProcessor(const KZPktProcessorParam& param, IKZUDPCallback* callback,
                                       KZUDPStatistics* statistics)
    : KZProcessor(param, callback, statistics) {}

// Every header field has to be read before trimFront, since the getters work on the header at the
// packet's front. The sizes are taken before it too, so they include the header.
void KZPktRecvProcessor::handleData(KZProcessor*, const std::shared_ptr<KZPLAT::Sample>& packet) {
  if (!packet) return;
  auto* param = packet->getParam<KZBufferParam>();
  if (param == nullptr) return;
  const int headerLength = kzudpGetHeaderLength(packet);
  if (headerLength < 0) return;
  const uint8_t flags = kzudpGetFlags(packet);
  param->seq = kzudpGetSeq(packet);
  param->isRetrans = (flags & kKZUDPFlagRetrans) != 0;
  param->isFec = (flags & kKZUDPFlagFec) != 0;
  param->isProbe = (flags & kKZUDPFlagProbe) != 0;
  param->isProbeCopy = (flags & kKZUDPFlagProbeCopy) != 0;
  param->isMsg = (flags & kKZUDPFlagMsg) != 0;
  const uint64_t wireBytes = uint64_t(packet->getUsedSize()) + kRecvWireOverhead;
  // The classes overlap: a resent FEC packet is counted in full under both, so their sums can
  // exceed the total received.
  if (param->isFec) {
    _statistics->fecRecvBytes += wireBytes;
    ++_statistics->fecRecvPackets;
  }
  if (param->isRetrans) {
    _statistics->retransRecvBytes += wireBytes;
    ++_statistics->retransRecvPackets;
  }
  // A probe and a probe copy share one counter, and a packet with both flags counts once.
  if (param->isProbe || param->isProbeCopy) {
    _statistics->probeRecvBytes += wireBytes;
    ++_statistics->probeRecvPackets;
  }
  if (param->isMsg) {
    _statistics->msgRecvBytes += wireBytes;
    ++_statistics->msgRecvPackets;
  }
  if (!packet->trimFront(static_cast<uint32_t>(headerLength))) return;
  deliver(packet);
}

void KZPktRecvProcessor::onTimer(uint64_t) {
  if (++_ticks < kRateTicks) return;
  _ticks = 0;
  const uint64_t bytes = _statistics->recvBytes;
  // Bytes over a window of 500 ms become bits per second: 62500 bytes give 1000000. kRateTicks
  // timer calls therefore have to span 500 ms.
  _statistics->recvBitrate = (bytes - _lastRecvBytes) * 8000 / 500;
  _lastRecvBytes = bytes;
}

KZProbeRecvProcessor::KZProbeRecvProcessor(const KZProbeProcessorParam& param, IKZUDPCallback* callback,
                                           KZUDPStatistics* statistics, KZProbeCollector* collector)
    : KZProcessor(param, callback, statistics), _collector(collector) {}

void KZProbeRecvProcessor::handleData(KZProcessor*, const std::shared_ptr<KZPLAT::Sample>& packet) {
  if (!packet) return;
  auto* param = packet->getParam<KZBufferParam>();
  if (param == nullptr) return;
  if (_collector != nullptr) {
    // Ordinary packets are measured too, with the flag telling them apart. A result of 0 is not
    // logged but still overwrites the published bitrate.
    _probeBitrate = _collector->measure(packet->getUsedSize(), param->time, param->isProbe);
    if (_probeBitrate != 0) {
      _callback->log(3, "KZProbeRecvProcessor::onHandleData _outProbeBtr=%lld,socketid=%d,seq=%u",
                     static_cast<long long>(_probeBitrate), static_cast<int>(_socketId),
                     static_cast<unsigned>(param->seq));
    }
    _statistics->probeRecvBitrate = _probeBitrate;
  }
  deliver(packet);
}

}  // namespace KZUDP
