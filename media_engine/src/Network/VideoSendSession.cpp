#include "media_engine/src/Network/VideoSendSession.h"

#include <algorithm>
#include <string>

#include "kzplat/src/Assert.h"
#include "kzplat/src/EventReport.h"
#include "kzplat/src/Log.h"
#include "media_engine/src/Network/PktParser.h"
#include "media_engine/src/Network/VideoPktParser.h"

namespace KZNW {

namespace {

constexpr uint32_t kVideoSendCountedOverhead = 36;
constexpr uint32_t kVideoSendDelayLogMs = 500;
constexpr uint32_t kVideoDiscardLogTimestampGap = 50;
// How long a receiver holding the head of a key frame waits for its missing
// packets: the stream's first key frame is answered for that long.
constexpr uint32_t kFirstKeyFrameRetransmitHorizonMs = 2000;

KZPLAT::EventCompressorOnlyCount& queueTooLongCompressor() {
  static KZPLAT::EventCompressorOnlyCount compressor("RTP_SENDER_QUEUE_LENGTH_TOO_LONG", 1, 0);
  return compressor;
}

bool videoFlag(const std::shared_ptr<KZPLAT::Sample>& packet, bool (*flag)(const RtpPacketPtr&)) {
  return PktParser::hasExtension(packet) && flag(packet);
}

uint8_t videoPriority(const std::shared_ptr<KZPLAT::Sample>& packet) {
  return PktParser::hasExtension(packet) ? VideoPktParser::getPriority(packet) : 0;
}

}  // namespace

// ---------------------------------------------------------------------------

void RetransmitCache::append(uint16_t sequence, const std::shared_ptr<KZPLAT::Sample>& packet) {
  if (_entries.isFull()) _entries.pop();
  _entries.push(Entry{sequence, packet});
}

void RetransmitCache::insert(uint32_t ssrc, uint16_t sequence, const std::shared_ptr<KZPLAT::Sample>& packet,
                             bool reset) {
  if (ssrc != _ssrc) {
    _entries.clear();
    _ssrc = ssrc;
  }
  if (reset) _entries.clear();
  if (_entries.isEmpty()) {
    append(sequence, packet);
    return;
  }
  const uint16_t last = _entries.at(_entries.size() - 1).sequence;
  const int64_t count = static_cast<int64_t>(_entries.size());
  const int64_t i = int64_t(static_cast<int16_t>(sequence - last)) + count - 1;
  if (i < 0) {
    _entries.clear();
    append(sequence, packet);
  } else if (i < count) {
    Entry& entry = _entries.at(static_cast<size_t>(i));
    if (!entry.packet) entry = Entry{sequence, packet};
  } else {
    // Only the newest placeholders of a long gap can stay in the window.
    uint16_t next = static_cast<uint16_t>(last + 1);
    if (static_cast<uint16_t>(sequence - next) >= kCapacity) {
      _entries.clear();
      next = static_cast<uint16_t>(sequence - (kCapacity - 1));
    }
    for (; next != sequence; ++next) append(next, nullptr);
    append(sequence, packet);
  }
}

int64_t RetransmitCache::indexOf(uint16_t sequence) const {
  if (_entries.isEmpty() || !_entries.at(_entries.size() - 1).packet) return -1;
  const uint16_t newest = _entries.at(_entries.size() - 1).sequence;
  const int64_t count = static_cast<int64_t>(_entries.size());
  const int64_t i = int64_t(static_cast<int16_t>(sequence - newest)) + count - 1;
  return i < 0 || i >= count ? -1 : i;
}

std::shared_ptr<KZPLAT::Sample> RetransmitCache::take(uint16_t sequence) {
  const int64_t i = indexOf(sequence);
  if (i < 0) return nullptr;
  return std::move(_entries.at(static_cast<size_t>(i)).packet);
}

const std::shared_ptr<KZPLAT::Sample>* RetransmitCache::find(uint16_t sequence) const {
  const int64_t i = indexOf(sequence);
  if (i < 0) return nullptr;
  const std::shared_ptr<KZPLAT::Sample>& packet = _entries.at(static_cast<size_t>(i)).packet;
  return packet ? &packet : nullptr;
}

// ---------------------------------------------------------------------------

void RetransmitRequestDelay::add(uint32_t delayMs, uint32_t nowMs) {
  if (!_started || static_cast<int32_t>(nowMs - _windowStartMs) >= static_cast<int32_t>(kWindowMs) ||
      static_cast<int32_t>(nowMs - _windowStartMs) < 0) {
    // A window passed (or the stream's time jumped back): the one that ends
    // is the previous; one that ended long ago says nothing of now.
    const bool adjacent = _started && static_cast<int32_t>(nowMs - _windowStartMs) >= 0 &&
                          static_cast<int32_t>(nowMs - _windowStartMs) < static_cast<int32_t>(2 * kWindowMs);
    _previousMin = adjacent ? _currentMin : UINT32_MAX;
    _currentMin = UINT32_MAX;
    _windowStartMs = nowMs;
    _started = true;
  }
  _currentMin = std::min(_currentMin, delayMs);
  _delayMs = std::min(_currentMin, _previousMin);
}

// ---------------------------------------------------------------------------

VideoSendSession::VideoSendSession(uint32_t ssrc, KZPLAT::WorkQueue* queue, std::unique_ptr<IPktBuilder> builder)
    : PacketSendSession(ssrc, queue, std::move(builder)), _prober(queue, this) {
  setMakesCopies(false);
}

VideoSendSession::~VideoSendSession() = default;

void VideoSendSession::setMaxSendDelay(int32_t ms) {
  _maxSendDelay = static_cast<uint32_t>(ms);
  _discardTarget = static_cast<uint32_t>(_maxSendDelay * 0.6);
}

uint32_t VideoSendSession::delayOf(int64_t bytes) const {
  if (_bitrate <= 0) return 0;
  return static_cast<uint32_t>(double(bytes) * 8 / _bitrate * 1000);
}

uint32_t VideoSendSession::queueDelay() { return delayOf(_queuedBytes); }

SampleList& VideoSendSession::queuedPackets(SampleList& out) {
  for (size_t i = 0; i < _sendQueue.size(); ++i) out.push_back(_sendQueue[i]);
  return out;
}

void VideoSendSession::sendFrame(const std::shared_ptr<KZPLAT::Sample>& frame, uint16_t payloadType) {
  _frameSendDuration = delayOf(frame->getUsedSize());
  PacketSendSession::sendFrame(frame, payloadType);
  if (!builder()) return;
  _extra.reset();
  builder()->buildExtra(_extra, frame);
  if (!_extra) return;
  stamp(_extra);
  _packetsSent.fetch_add(1, std::memory_order_relaxed);
  _bytesSent.fetch_add(uint64_t(_extra->getUsedSize()) + kVideoSendCountedOverhead, std::memory_order_relaxed);
  if (_prober.isProbing() && PktParser::hasExtension(_extra)) PktParser::setProbing(_extra, true);
  // Outside queue and pacing: the record belongs to the frame just sent.
  _callback->sendRtpPacket(_extra, false);
  _extra.reset();
}

void VideoSendSession::enqueueList(const SampleList& packets) {
  KZPLAT_ASSERT(!packets.empty());
  if (packets.empty()) return;
  PacketSendSession::enqueueList(packets);
  for (const auto& packet : packets) _sendState.numberOnQueue(packet);
  if (videoFlag(packets.front(), VideoPktParser::isIdr)) {
    KZPLAT::log("ME", KZPLAT::kLogInfo, "VideoSendSession recved IDR");
    // The following flush asks the pacer again at once instead of waiting.
    cancelTimer(_sendTimer);
    return;
  }
  checkSendDelay();
}

void VideoSendSession::checkSendDelay() {
  if (_bitrate <= 0) return;
  const uint32_t delay = queueDelay();
  if (delay <= _maxSendDelay) return;
  if (delay > kVideoSendDelayLogMs) {
    KZPLAT::log("ME", KZPLAT::kLogInfo, "too much delay in rtp send %dms, ext=%d this=%p", static_cast<int>(delay),
                _external ? 1 : 0, static_cast<void*>(this));
  }
  if (delay > 2 * _maxSendDelay) KZPLAT::reportEvent(queueTooLongCompressor(), std::to_string(delay));
  // The base layer is never discarded.
  if (discard(2) || discard(1)) return;
  KZPLAT::log("ME", KZPLAT::kLogError, "VideoSendSession cur len=%u, timer=%ld", delay,
              static_cast<long>(reinterpret_cast<intptr_t>(_sendTimer)));
}

bool VideoSendSession::discard(uint8_t priority) {
  size_t from = 0;
  for (;;) {
    bool found = false;
    size_t start = 0;
    bool started = false;
    bool complete = false;
    for (size_t i = from; i < _sendQueue.size(); ++i) {
      const std::shared_ptr<KZPLAT::Sample>& packet = _sendQueue[i];
      if (videoPriority(packet) != priority) continue;
      found = true;
      if (!started) {
        if (!videoFlag(packet, VideoPktParser::isFirst)) continue;
        start = i;
        started = true;
      }
      // A frame of one packet starts and ends on it.
      if (PktParser::getMarker(packet)) {
        complete = true;
        break;
      }
    }
    if (!complete) return found;

    size_t index = 0;
    bool done = false;
    _sendQueue.removeIf(
        [&](const std::shared_ptr<KZPLAT::Sample>& packet) {
          const size_t at = index++;
          if (done || at < start || videoPriority(packet) != priority) return false;
          done = PktParser::getMarker(packet);
          return true;
        },
        [&](std::shared_ptr<KZPLAT::Sample>& packet) {
          _queuedBytes -= static_cast<int32_t>(packet->getUsedSize());
          logDiscard(packet);
        });
    _discardCount.fetch_add(1, std::memory_order_relaxed);
    if (queueDelay() <= _discardTarget) return true;
    from = start;
  }
}

void VideoSendSession::logDiscard(const std::shared_ptr<KZPLAT::Sample>& packet) {
  const uint32_t timestamp = PktParser::getTimestamp(packet);
  if (timestamp <= _lastDiscardLogTimestamp + kVideoDiscardLogTimestampGap) return;
  const uint32_t taken = _discardLogCounter % kDiscardLogEvery;
  _discardLogCounter += 1;
  if (taken != 0) return;
  _lastDiscardLogTimestamp = timestamp;
  if (PktParser::hasExtension(packet)) {
    KZPLAT::log("ME", KZPLAT::kLogInfo, "VideoSendSession discard pkt queue=%d,br=%d size=%d, p=%d, num=%d, tid=%ld, td=%d",
                _queuedBytes, _bitrate, static_cast<int>(packet->getUsedSize()),
                static_cast<int>(VideoPktParser::getPriority(packet)), static_cast<int>(_discardLogCounter),
                static_cast<long>(reinterpret_cast<intptr_t>(_sendTimer)), _lastWait);
  } else {
    KZPLAT::log("ME", KZPLAT::kLogInfo, "VideoSendSession discard pkt queue=%d", static_cast<int>(packet->getUsedSize()));
  }
}

void VideoSendSession::countRetransmitted(const std::shared_ptr<KZPLAT::Sample>& packet) {
  _retransmittedPackets.fetch_add(1, std::memory_order_relaxed);
  _retransmittedBytes.fetch_add(packet->getUsedSize(), std::memory_order_relaxed);
}

VideoSendSession::QueuedPacketKind VideoSendSession::queuedPacketKind(const std::shared_ptr<KZPLAT::Sample>& packet) {
  QueuedPacketKind kind;
  if (!PktParser::hasExtension(packet)) return kind;
  kind.retransmitted = VideoPktParser::isRetransmitted(packet);
  kind.probe = PktParser::isProbe(packet);
  kind.keyFrameStart = VideoPktParser::isIdr(packet) && VideoPktParser::isFirst(packet);
  return kind;
}

void VideoSendSession::onQueuedPacketSent(const std::shared_ptr<KZPLAT::Sample>& packet, QueuedPacketKind kind) {
  const bool original = !kind.retransmitted && !kind.probe;
  if (_retransmitEnabled && original) {
    _cache.insert(PktParser::getSsrc(packet), PktParser::getSequenceNumber(packet), packet, kind.keyFrameStart);
    _newestTimestamp = PktParser::getTimestamp(packet);
  }
  if (kind.keyFrameStart && original) {
    const uint32_t ssrc = PktParser::getSsrc(packet);
    if (!_firstKeyFrameSent || ssrc != _firstKeyFrameSsrc) {
      _firstKeyFrameSent = true;
      _laterKeyFrameSent = false;
      _firstKeyFrameSsrc = ssrc;
      _firstKeyFrameTimestamp = PktParser::getTimestamp(packet);
    } else if (PktParser::getTimestamp(packet) != _firstKeyFrameTimestamp) {
      _laterKeyFrameSent = true;
    }
  }
  // The key frame's first packet is priority 0: its hop is the last given.
  if (kind.keyFrameStart && original) _keyFrameHop = static_cast<uint16_t>(_sendState.hop - 1);
  if (kind.retransmitted) {
    _pendingRetransmissions -= 1;
    countRetransmitted(packet);
  }
}

void VideoSendSession::flush() {
  while (!_sendQueue.empty() && _sendTimer == nullptr) {
    const std::shared_ptr<KZPLAT::Sample> packet = _sendQueue.front();
    const bool extended = PktParser::hasExtension(packet);
    if (extended) VideoPktParser::setRedundantDuration(packet, std::max(queueDelay(), _frameSendDuration));
    // Read before the packet is handed on: from then on it is the receiver's.
    const QueuedPacketKind kind = queuedPacketKind(packet);
    if (!trySend(packet, _prober.isProbing())) break;
    onQueuedPacketSent(packet, kind);
    _sendQueue.take_front();
    _prober.onPacketSent(packet, true);
  }
}

void VideoSendSession::stamp(const std::shared_ptr<KZPLAT::Sample>& packet) {
  const bool probe = videoFlag(packet, PktParser::isProbe);
  _sendState.stamp(packet);
  if (!probe) _sendState.numberOnSend(packet);
}

void VideoSendSession::sendNow(const std::shared_ptr<KZPLAT::Sample>& packet) {
  if (PktParser::hasExtension(packet)) PktParser::setProbing(packet, _prober.isProbing());
  _callback->sendRtpPacket(packet, false);
}

uint32_t VideoSendSession::retransmitHorizonMs() const {
  return std::min(kVideoRetransmitHorizonMs + _requestDelay.ms(), kVideoRetransmitHorizonBoundMs);
}

void VideoSendSession::rtpRetransmit(const std::set<uint16_t>& sequences) {
  // The youngest packet named: older ones were asked for late only by the
  // hole's length, not by the path's. A request is judged by the ones before
  // it: a lone late request (asked again, or for a picture long stale) does
  // not open the horizon for itself.
  bool found = false;
  uint32_t youngest = 0;
  if (_retransmitEnabled != 0) {
    for (uint16_t sequence : sequences) {
      const std::shared_ptr<KZPLAT::Sample>* sent = _cache.find(sequence);
      if (!sent) continue;
      const int32_t behind = static_cast<int32_t>(_newestTimestamp - PktParser::getTimestamp(*sent));
      const uint32_t age = static_cast<uint32_t>(std::max<int32_t>(0, behind));
      if (!found || age < youngest) youngest = age;
      found = true;
    }
  }
  const uint32_t newest = _newestTimestamp;
  PacketSendSession::rtpRetransmit(sequences);
  if (found) _requestDelay.add(youngest, newest);
}

void VideoSendSession::rtpRetransmitOne(uint16_t sequence) {
  if (_retransmitEnabled == 0) return;
  const std::shared_ptr<KZPLAT::Sample> sent = _cache.take(sequence);
  if (!sent) return;
  // Timestamps in ms: a picture further behind the newest one is stale. A
  // new stream's first key frame is not: nothing of the stream can be shown
  // without it, and its receivers keep what they got of it for a while.
  // After a narrowing the link's queue holds about a second each way, so a
  // request for its lost packet comes 1-2 s after it was sent; refused, the
  // receivers waited for a key frame asked anew across the same queues.
  // Any other picture is answered while the request's path allows: a fixed
  // 700 ms answered nothing on a path of 600 ms round trip and more.
  const uint32_t timestamp = PktParser::getTimestamp(sent);
  const bool firstKeyFrame = _firstKeyFrameSent && !_laterKeyFrameSent && timestamp == _firstKeyFrameTimestamp &&
                             PktParser::hasExtension(sent) && VideoPktParser::isIdr(sent);
  const int32_t age = static_cast<int32_t>(_newestTimestamp - timestamp);
  const uint32_t horizon = retransmitHorizonMs();
  if (age > static_cast<int32_t>(firstKeyFrame ? std::max(kFirstKeyFrameRetransmitHorizonMs, horizon) : horizon)) {
    return;
  }
  // The earlier send may still be held by a threaded stage downstream: the
  // answer is a copy, and the copy is what the cache keeps from now on.
  const std::shared_ptr<KZPLAT::Sample> packet = copyPacket(sent);
  if (!packet) return;
  const bool extended = PktParser::hasExtension(packet);
  if (extended) VideoPktParser::setRetransmitted(packet, true);
  stamp(packet);
  const uint64_t size = packet->getUsedSize();
  _packetsSent.fetch_add(1, std::memory_order_relaxed);
  _bytesSent.fetch_add(size, std::memory_order_relaxed);
  countRetransmitted(packet);
  if (extended) PktParser::setProbing(packet, _prober.isProbing());
  _cache.insert(PktParser::getSsrc(packet), PktParser::getSequenceNumber(packet), packet, false);
  // The cached packet left enciphered already: the copy only needs a new tag.
  _callback->sendRtpPacket(packet, true);
}

void VideoSendSession::sendProbePacket(const std::shared_ptr<KZPLAT::Sample>& packet, bool fromQueue, bool flag) {
  const bool extended = PktParser::hasExtension(packet);
  const uint64_t size = packet->getUsedSize();
  if (fromQueue) {
    KZPLAT_ASSERT(!_sendQueue.empty());
    if (_sendQueue.empty()) return;
    const std::shared_ptr<KZPLAT::Sample> oldest = _sendQueue.front();
    KZPLAT_ASSERT(!extended || VideoPktParser::getPr0OriSeq(packet) == VideoPktParser::getPr0OriSeq(oldest));
    if (extended) VideoPktParser::setRedundantDuration(oldest, std::max(queueDelay(), _frameSendDuration));
    stamp(oldest);
    _packetsSent.fetch_add(1, std::memory_order_relaxed);
    _bytesSent.fetch_add(oldest->getUsedSize(), std::memory_order_relaxed);
    _queuedBytes -= static_cast<int32_t>(oldest->getUsedSize());
    const QueuedPacketKind kind = queuedPacketKind(oldest);
    if (extended) PktParser::setProbing(oldest, _prober.isProbing() || flag);
    _callback->sendRtpPacket(oldest, false);
    // Queued media that leaves inside a burst is the stream's own (often the
    // key frame the burst found waiting): kept for retransmission like any.
    onQueuedPacketSent(oldest, kind);
    _sendQueue.take_front();
    _prober.onPacketSent(oldest, false);
    return;
  }
  stamp(packet);
  _packetsSent.fetch_add(1, std::memory_order_relaxed);
  _probePackets.fetch_add(1, std::memory_order_relaxed);
  _bytesSent.fetch_add(size, std::memory_order_relaxed);
  _probeBytes.fetch_add(size, std::memory_order_relaxed);
  if (extended) PktParser::setProbing(packet, _prober.isProbing() || flag);
  _callback->sendRtpPacket(packet, false);
}

void VideoSendSession::startProbe(bool enable, uint32_t bitrate, uint16_t duration, bool mode) {
  if (!enable) {
    _prober.stop();
    return;
  }
  KZPLAT::log("ME", KZPLAT::kLogInfo, "VideoSendSession start probe %d %d %d", static_cast<int>(bitrate),
              static_cast<int>(duration), mode ? 1 : 0);
  _prober.start(static_cast<int32_t>(bitrate), duration, mode ? 1 : 0);
}

}  // namespace KZNW
