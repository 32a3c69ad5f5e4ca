/*
 * Turns the arrival times of flagged packets into a bitrate. Probe packets add their size to an
 * open burst, and a later packet without the flag computes the result, which is then held until a
 * new probe packet or a stale gap resets it.
 */
#include "kzudp/src/send/KZProbeCollector.h"

namespace KZUDP {

namespace {
// Wire bytes of a received body: IP and UDP, header, trailers.
constexpr uint64_t kCollectorBodyOverhead = 44;
// A non-probe packet this soon after the last probe may still be interleaved
// with the burst; this late, the burst belongs to an earlier probe.
constexpr uint64_t kCollectorSettleMs = 90;
constexpr uint64_t kCollectorStaleMs = 600;
}  // namespace

void KZProbeCollector::reset() {
  _totalSize = 0;
  _firstProbeTime = 0;
  _lastProbeTime = 0;
  _firstProbeSize = 0;
  _probeBitrate = 0;
  _burstOpen = false;
}

uint64_t KZProbeCollector::measure(uint32_t length, uint64_t nowMs, bool probe) {
  if (probe) {
    if (_probeBitrate != 0) {
      if (_logger != nullptr) {
        _logger->log(3, "1111 KZProbeCollector::resetProbe1 curTime=%d", static_cast<int>(nowMs));
      }
      reset();
    }
    if (!_burstOpen) {
      _burstOpen = true;
      _totalSize = 0;
      _firstProbeTime = nowMs;
      _firstProbeSize = static_cast<uint32_t>(length + kCollectorBodyOverhead);
    }
    _lastProbeTime = nowMs;
    _totalSize += length + kCollectorBodyOverhead;
    return _probeBitrate;
  }
  // The gap runs from the last probe packet, so media mixed into a burst gets whatever result is
  // held and does not end the burst.
  const uint64_t gap = nowMs - _lastProbeTime;
  if (!_burstOpen || gap < kCollectorSettleMs) {
    if (_probeBitrate != 0 && _logger != nullptr) _logger->log(3, "1111 KZProbeCollector::Invalid Data");
    return _probeBitrate;
  }
  if (gap >= kCollectorStaleMs) {
    if (_probeBitrate != 0) {
      if (_logger != nullptr) {
        _logger->log(3, "1111 KZProbeCollector::resetProbe2 curTime=%d", static_cast<int>(nowMs));
      }
      reset();
    }
    return _probeBitrate;
  }
  if (_probeBitrate != 0) return _probeBitrate;
  // The span from first to last arrival leaves out the time the first packet took, so that time is
  // added at the raw rate. Five bodies of 1206 bytes over 40 ms give 1250000 bit/s raw, 8 ms added
  // and a result of 1041666. A burst within one millisecond gives 0.
  const uint64_t duration = _lastProbeTime - _firstProbeTime;
  const uint64_t bits = _totalSize * 8000;
  uint64_t result = 0;
  if (duration > 0) {
    const uint64_t raw = bits / duration;
    if (raw != 0) result = bits / (duration + uint64_t(_firstProbeSize) * 8000 / raw);
  }
  _probeBitrate = result;
  if (_logger != nullptr) {
    _logger->log(3, "1111 KZProbeCollector:: probeBw=%d,totalSize=%d,firstProbeTime=%u,probeDuration=%u",
                 static_cast<int>(result), static_cast<int>(_totalSize), static_cast<unsigned>(_firstProbeTime),
                 static_cast<unsigned>(duration));
  }
  return result;
}

}  // namespace KZUDP
