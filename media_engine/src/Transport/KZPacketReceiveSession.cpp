/*
 * Takes one stream's received packets and appends the frames they complete. processPacket is the
 * entry: it measures jitter, lets the variant's virtual receivePacket choose which packets are
 * released, feeds these to the frame builder and then names and times the new frames. The base and
 * audio variants go through the order window. The two video variants go through their packet
 * handler, with a timer that asks for a key frame while nothing completes. The packet count, extra
 * id and counters are shared state in the base class, so each receivePacket must update them
 * before it decides anything from them.
 */
#include "media_engine/src/Transport/KZPacketReceiveSession.h"

#include <algorithm>

#include "kzplat/src/Clock.h"
#include "kzplat/src/Log.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/Network/PktParser.h"
#include "media_engine/src/Network/VideoPktParser.h"
#include "media_engine/src/Transport/KZFrameBuilder.h"
#include "media_engine/src/Transport/KZSimpleVideoPacketHandler.h"
#include "media_engine/src/Transport/KZVideoPacketHandler.h"

namespace KZNW {

namespace {

// A gap of minutes is no spread to average: bounded, the estimate cannot wrap.
constexpr uint32_t kJitterSampleCapMs = 60000;

// What a session reports to while its processor has not given it a callback.
class KZNoSessionCallback : public KZPacketReceiveSessionCallback {
 public:
  // Does nothing, so the sessions can call _callback without testing it for null.
  void onRequestIDR(uint32_t) override {}
};

// One stateless object, built at first use and shared by all sessions that have no callback.
KZPacketReceiveSessionCallback* noSessionCallback() {
  static KZNoSessionCallback callback;
  return &callback;
}

}  // namespace

// Only the two video variants use the queue. A number that matches no case is replaced by
// kPayloadUnknown, so getKind() then returns that and not the caller's value.
std::unique_ptr<KZPacketReceiveSession> KZPacketReceiveSession::create(int kind, KZPLAT::WorkQueue* queue) {
  switch (kind) {
    case kPayloadVideo:
      return std::make_unique<KZVideoReceiveSession>(queue);
    case kPayloadSimpleVideo:
      return std::make_unique<KZSimpleVideoReceiveSession>(queue);
    case kPayloadAudio:
      return std::make_unique<KZAudioReceiveSession>();
    case kPayloadSimpleAudio:
      return std::make_unique<KZSimpleAudioReceiveSession>();
    case kPayloadOther:
      return std::make_unique<KZPacketReceiveSession>(kPayloadOther);
    default:
      return std::make_unique<KZPacketReceiveSession>(kPayloadUnknown);
  }
}

KZPacketReceiveSession::KZPacketReceiveSession(int kind)
    : _callback(noSessionCallback()), _frameBuilder(IKZFrameBuilder::create(kind)), _kind(kind) {
  // The window keeps a pointer to this object's own counters, so a session must stay where it was
  // built; copying is deleted in the header.
  _window.setStatistics(&_counters);
  // Room for 5: the 4 packets the window may hold plus the one just inserted.
  _ready.reserve(static_cast<size_t>(kOrderWindowCapacity) + 1);
}

// Defined here because the header only forward-declares IKZFrameBuilder, and unique_ptr needs the
// whole type to delete it.
KZPacketReceiveSession::~KZPacketReceiveSession() = default;

void KZPacketReceiveSession::setCallback(KZPacketReceiveSessionCallback* callback) {
  _callback = callback != nullptr ? callback : noSessionCallback();
}

uint32_t KZPacketReceiveSession::payloadLengthOf(const KZPktPtr& packet) const {
  return _kind == kPayloadAudio ? kzPktGetAudioPayloadLength(packet) : kzPktGetPayloadLength(packet);
}

void KZPacketReceiveSession::processPacket(const KZPktPtr& packet, uint64_t receiveTimeMs,
                                           std::vector<KZPktPtr>& frames) {
  if (payloadLengthOf(packet) == 0) {
    KZPLAT::log("ME", KZPLAT::kLogInfo, "recv rtp size = 0, drop it");
    return;
  }
  // Measured before the variant sees the packet, so packets dropped while a video session waits
  // for a key frame still feed the estimate.
  measureJitter(packet, receiveTimeMs);
  _ready.clear();
  receivePacket(packet, receiveTimeMs, _ready);
  // Without a builder the packet has still been counted and ordered; it just yields no frame.
  if (_frameBuilder == nullptr) {
    _ready.clear();
    return;
  }
  for (const KZPktPtr& ready : _ready) {
    // The caller's vector may already hold frames, and one packet may add none or several. Only
    // entries from this index on are named and timed.
    const size_t first = frames.size();
    _frameBuilder->build(ready, frames);
    // Must follow receivePacket, which may just have taken a new extra id.
    nameFrameSources(frames, first);
    for (size_t i = first; i < frames.size(); ++i) {
      // Counts each entry the builder appended, before looking at whether it has a parameter; the
      // delay summary may therefore hold fewer values than this count.
      ++_frameCount;
      const auto* param = frames[i] ? dynamic_cast<const KZME::MESampleParam*>(frames[i]->getParam()) : nullptr;
      // Builders that know no receive time leave it 0; the delay from
      // the epoch of the clock would swamp the summary.
      if (param != nullptr && param->rxTs != 0) {
        // Taken modulo 2^32, so a wrap of the low clock word does no harm: clock 5 and rxTs
        // 4294967290 give 11 ms.
        _frameDelay.add(static_cast<uint32_t>(KZPLAT::currentTimeMs()) - param->rxTs);
      }
    }
  }
  // Drops the packet references now and keeps the capacity for the next packet.
  _ready.clear();
}

void KZPacketReceiveSession::measureJitter(const KZPktPtr& packet, uint64_t receiveTimeMs) {
  const uint16_t seq = kzPktGetSeq(packet);
  const uint32_t timestamp = kzPktGetTimestamp(packet);
  // The cast lets 0 follow 65535. A receive time that runs backwards is left out, since the
  // unsigned difference below would wrap to a huge value.
  if (_jitterReferenceSet && seq == static_cast<uint16_t>(_jitterReferenceSeq + 1) &&
      receiveTimeMs >= _jitterReferenceReceive) {
    // The timestamps wrap at 2^32 ms: their difference is taken modulo that.
    const int64_t sent = static_cast<int32_t>(timestamp - _jitterReferenceTimestamp);
    // Packets sent 20 ms apart that arrive 50 ms apart give d = 30; a negative d counts by its
    // size.
    const int64_t d = static_cast<int64_t>(receiveTimeMs - _jitterReferenceReceive) - sent;
    const uint32_t distance = static_cast<uint32_t>(std::min<int64_t>(d < 0 ? -d : d, kJitterSampleCapMs));
    // Fixed point, 16 units per ms, with + 8 to round. Samples of 30 from 0 give 30, then 30 + 30
    // - 2 = 58 (getJitter 3), and settle at 480, where 30 is added and 30 taken away.
    _jitterSixteenths = _jitterSixteenths + distance - ((_jitterSixteenths + 8) >> 4);
  }
  // Moves to whatever packet came last, a late one too. Arrival order 10, 12, 11, 13, 14 therefore
  // yields a sample only at 14.
  _jitterReferenceSet = true;
  _jitterReferenceSeq = seq;
  _jitterReferenceTimestamp = timestamp;
  _jitterReferenceReceive = receiveTimeMs;
}

// Call it exactly once per packet: the video sessions recognise the stream's first packet by
// _packetCount being 1 right after this call.
void KZPacketReceiveSession::countPacket(const KZPktPtr& packet) {
  ++_packetCount;
  _byteCount += packet->getUsedSize();
  // The first packet advances from 0 by its whole sequence; after it a
  // sequence up to half the range ahead is newer (a wrap adds 65536 in
  // total), and an older or repeated one leaves the count as it is.
  const uint16_t seq = kzPktGetSeq(packet);
  const uint16_t ahead = kzPktSeqDistance(seq, static_cast<uint16_t>(_extendedSequence));
  // Keeps the low 16 bits equal to the newest sequence: at 65530, sequence 4 is 10 ahead and gives
  // 65540 = 65536 + 4. The first packet needs its own case, since a start at 40000 would otherwise
  // pass for an old one.
  if (_packetCount == 1 || (ahead != 0 && ahead < 0x8000)) _extendedSequence += ahead;
}

bool KZPacketReceiveSession::takeExtraId(const KZPktPtr& packet) {
  if (!kzPktHasExtraId(packet)) return false;
  const uint32_t extraId = kzPktGetExtraId(packet);
  // _extraId starts at 0, so the first nonzero id of a stream also counts as a change and makes
  // the callers reset.
  if (extraId == _extraId) return false;
  _extraId = extraId;
  return true;
}

void KZPacketReceiveSession::nameFrameSources(std::vector<KZPktPtr>& ready, size_t from) const {
  // 0 means that no source has been named yet, so there is nothing to fill in.
  if (_extraId == 0) return;
  for (size_t i = from; i < ready.size(); ++i) {
    auto* param = ready[i] ? dynamic_cast<KZME::MESampleParam*>(ready[i]->getParam()) : nullptr;
    if (param == nullptr) continue;
    // Makes a slot for the test on the next line. A first source that is already nonzero is kept.
    if (param->csrc.empty()) param->csrc.push_back(0);
    if (param->csrc[0] == 0) param->csrc[0] = _extraId;
  }
}

void KZPacketReceiveSession::receiveOrdered(const KZPktPtr& packet, std::vector<KZPktPtr>& ready) {
  // Reset before the insert, so that the new source's first packet is not judged by the old
  // source's sequence numbers.
  if (takeExtraId(packet)) _window.reset();
  countPacket(packet);
  _window.insert(packet, kzPktGetSeq(packet), true);
  _window.pop(ready);
}

void KZPacketReceiveSession::receivePacket(const KZPktPtr& packet, uint64_t, std::vector<KZPktPtr>& ready) {
  receiveOrdered(packet, ready);
}

// ---------------------------------------------------------------------------

KZAudioReceiveSession::KZAudioReceiveSession() : KZPacketReceiveSession(kPayloadAudio) {
  _discard.reserve(static_cast<size_t>(kOrderWindowCapacity) + 1);
}

void KZAudioReceiveSession::receivePacket(const KZPktPtr& packet, uint64_t, std::vector<KZPktPtr>& ready) {
  // What the window releases was already passed on when it arrived; adding it to ready would
  // deliver it twice.
  receiveOrdered(packet, _discard);
  _discard.clear();
  // These three describe the latest packet only; they are not summed up.
  _audioPrimaryDuration = kzPktGetAudioDuration(packet);
  _audioEntryCount = kzPktGetAudioEntryCount(packet);
  _audioFirstBlockLength = kzPktGetFirstAudioBlockLength(packet);
  ready.push_back(packet);
}

KZSimpleAudioReceiveSession::KZSimpleAudioReceiveSession() : KZPacketReceiveSession(kPayloadSimpleAudio) {}

// Neither countPacket nor takeExtraId runs here, so the packet count, extended sequence and extra
// id stay 0 and nameFrameSources changes nothing. Jitter is still measured, by processPacket.
void KZSimpleAudioReceiveSession::receivePacket(const KZPktPtr& packet, uint64_t, std::vector<KZPktPtr>& ready) {
  _lastPayloadType = kzPktGetPayloadType(packet);
  ready.push_back(packet);
}

// ---------------------------------------------------------------------------

KZVideoReceiveSession::KZVideoReceiveSession(KZPLAT::WorkQueue* queue)
    : KZPacketReceiveSession(kPayloadVideo), _handler(std::make_unique<KZVideoPacketHandler>()), _queue(queue) {
  // The handler counts into the base's counters, which outlive it as a base member. The inherited
  // order window gets no packets in this variant.
  _handler->setStatistics(&_counters);
}

KZVideoReceiveSession::~KZVideoReceiveSession() {
  // The timer task holds this, so it must not outlive the session. The test is on _timer and not
  // on _armed, because a disarmed timer is still pending.
  if (_timer != nullptr && _queue != nullptr) _queue->cancelTimer(_timer);
}

void KZVideoReceiveSession::receivePacket(const KZPktPtr& packet, uint64_t, std::vector<KZPktPtr>& ready) {
  if (kzPktGetPayloadLength(packet) == 0) return;
  countPacket(packet);

  const bool key = kzPktIsKeyFrame(packet);
  const uint16_t seq = kzPktGetSeq(packet);
  if (_packetCount == 1 || _resetRequested) {
    // Armed before the key test, so a stream joined in mid-picture asks for a key frame after 500
    // ms even though its first packet is dropped.
    armReceiveTimer(0);
    // Only the stream's first packet is refused for not being a key frame; a requested reset
    // restarts the handler at whatever packet comes next.
    if (!key && !_resetRequested) {
      KZPLAT::log("ME", KZPLAT::kLogInfo, "KZVideoReceiveSession wait IDR. ori=%u,first,ssrc=%u\n", seq, _ssrc);
      return;
    }
    KZPLAT::log("ME", KZPLAT::kLogInfo, "KZVideoReceiveSession reset seq,ssrc=%u\n", _ssrc);
    _resetRequested = false;
    _handler->reset(packet);
  }

  bool changed = false;
  const uint8_t payloadType = kzPktGetPayloadType(packet);
  // _lastPayloadType starts at 126 and is not set when the first packet is refused above, so a
  // following packet of another type takes the change path and restarts the handler.
  if (payloadType != _lastPayloadType) {
    KZPLAT::log("ME", KZPLAT::kLogInfo, "KZVideoReceiveSession old payload=%u, new=%u,ssrc=%u",
                static_cast<unsigned>(_lastPayloadType), static_cast<unsigned>(payloadType), _ssrc);
    _lastPayloadType = payloadType;
    changed = true;
  }
  const uint32_t previousExtraId = _extraId;
  // Called on its own line and not joined to the payload type test, since it must store the new id
  // even when the type has changed too.
  if (takeExtraId(packet)) {
    KZPLAT::log("ME", KZPLAT::kLogInfo, "KZVideoReceiveSession old csrc=%u, new=%u", previousExtraId, _extraId);
    changed = true;
  }
  if (changed) {
    _handler->reset(packet);
    // The handler has restarted at this packet, but one that is not a key frame is not inserted.
    if (!key) {
      KZPLAT::log("ME", KZPLAT::kLogInfo, "KZVideoReceiveSession wait IDR, ori=%u, csrc change = %d\n", seq,
                  static_cast<int>(_extraId));
      return;
    }
  }

  // Must come before the insert, which may move the expected sequence this check compares with.
  askKeyFrameAfterOutage(packet, key);
  _handler->insert(packet);
  // Growth of ready is the sign of a completed frame; the caller's vector need not be empty.
  const size_t before = ready.size();
  _handler->collect(ready);
  if (ready.size() == before) {
    // The 500 ms extra is added when arming: a packet duration of 40 gives a 540 ms timer.
    armReceiveTimer(kzPktGetDuration(packet));
  } else {
    cancelReceiveTimer();
  }
}

void KZVideoReceiveSession::askKeyFrameAfterOutage(const KZPktPtr& packet, bool key) {
  const uint32_t timestamp = kzPktGetTimestamp(packet);
  // A signed difference modulo 2^32: it survives a timestamp wrap and is negative for a late
  // packet, which then neither moves the newest timestamp nor counts as an outage.
  const int32_t silence = _newestTimestampSet ? static_cast<int32_t>(timestamp - _newestTimestamp) : 0;
  // Updated before any return below, so the next packets of the resumed media see a short silence
  // and one outage does not ask again for each of them.
  if (!_newestTimestampSet || silence > 0) {
    _newestTimestamp = timestamp;
    _newestTimestampSet = true;
  }
  // A key frame's own packets restart the stream; a sender that paused
  // leaves no hole in the numbers.
  if (key || silence <= static_cast<int32_t>(kVideoRetransmitHorizonMs)) return;
  const uint16_t ahead = kzPktSeqDistance(kzPktGetSeq(packet), _handler->expectedSeq());
  // With 100 expected, sequence 103 is 3 ahead and shows a hole; 100 itself gives 0, and the late
  // 98 gives 65534, so neither asks.
  if (ahead == 0 || ahead >= 0x8000) return;
  KZPLAT::log("ME", KZPLAT::kLogInfo, "KZVideoReceiveSession req IDR, media resumed %dms later, seq=%u, exp=%u,ssrc=%u",
              static_cast<int>(silence), static_cast<unsigned>(kzPktGetSeq(packet)),
              static_cast<unsigned>(_handler->expectedSeq()), _ssrc);
  _callback->onRequestIDR(_ssrc);
  _counters[KZReceiveCounters::kIdrRequests] += 1;
}

void KZVideoReceiveSession::armReceiveTimer(uint32_t wait) {
  if (_queue == nullptr) return;
  // Keeps the running timer unless the new wait is longer. If each packet restarted it, a stalled
  // stream whose packets keep coming would never reach the timeout. Armed with 0 and then given
  // 40, it is posted again for 540 ms; a second 40 changes nothing.
  if (_armed && _currentWait >= wait) return;
  postReceiveTimer(wait + kReceiveTimeoutExtraMs);
  _armed = true;
  _currentWait = wait;
}

void KZVideoReceiveSession::postReceiveTimer(uint32_t interval) {
  // Restarting works only for the same interval, because the interval is also bound into the task
  // as its delay argument. Another interval needs a new timer.
  if (_timer != nullptr && _timerInterval == interval) {
    _queue->restartTimer(_timer);
    return;
  }
  if (_timer != nullptr) _queue->cancelTimer(_timer);
  _timer = KZPLAT_POST_TIMER(*_queue, interval, false, this, &KZVideoReceiveSession::handleReceiveTimeout, interval);
  _timerInterval = interval;
}

void KZVideoReceiveSession::cancelReceiveTimer() {
  _armed = false;
  _currentWait = 0;
}

void KZVideoReceiveSession::handleReceiveTimeout(uint32_t delay) {
  // One-shot: the queue has let go of this timer.
  const auto timerId = reinterpret_cast<uintptr_t>(_timer);
  // Cleared before anything below can post: postReceiveTimer would otherwise try to restart a
  // timer the queue no longer has.
  _timer = nullptr;
  if (!_armed) return;
  // A stall's answer on its way: its missing packets are still being sent or
  // resent. Asking again would put a second key frame on the same lossy road
  // behind it, and the every-fifth flush would throw it away half repaired.
  // Looked at again after one more wait; a key frame that went quiet for one
  // is stalled.
  if (_handler->isKeyFrameArriving(KZPLAT::currentTimeMs(), delay)) {
    ++_keyFrameWaits;
    // Logs waits 1 to 5, then 50, 100 and so on.
    if (_keyFrameWaits <= 5 || _keyFrameWaits % 50 == 0) {
      KZPLAT::log("ME", KZPLAT::kLogInfo, "KZVideoReceiveSession key frame arriving, no IDR req after wait %dms,ssrc=%d",
                  static_cast<int>(delay), static_cast<int>(_ssrc));
    }
    // _armed and _currentWait stay as they are, so packets arriving meanwhile still see an armed
    // timer.
    postReceiveTimer(delay);
    return;
  }
  KZPLAT::log("ME", KZPLAT::kLogInfo, "KZVideoReceiveSession req IDR after wait %dms,ssrc=%d,recvTimerId=%d",
              static_cast<int>(delay), static_cast<int>(_ssrc), static_cast<int>(timerId));
  _callback->onRequestIDR(_ssrc);
  _counters[KZReceiveCounters::kIdrRequests] += 1;
  _handler->onTimeout(_discard);
  // Frees the packets the timeout step released; they never reach the builder.
  _discard.clear();
  // The callback or the handler may not have disarmed us: repeat with the
  // same delay until a frame completes.
  if (_armed) postReceiveTimer(delay);
}

// ---------------------------------------------------------------------------

KZSimpleVideoReceiveSession::KZSimpleVideoReceiveSession(KZPLAT::WorkQueue* queue)
    : KZPacketReceiveSession(kPayloadSimpleVideo),
      _handler(std::make_unique<KZSimpleVideoPacketHandler>()),
      _queue(queue) {
  _handler->setStatistics(&_counters);
}

KZSimpleVideoReceiveSession::~KZSimpleVideoReceiveSession() {
  // A repeating timer would go on calling into the destroyed session, so it is cancelled even when
  // disarmed.
  if (_timer != nullptr && _queue != nullptr) _queue->cancelTimer(_timer);
}

void KZSimpleVideoReceiveSession::receivePacket(const KZPktPtr& packet, uint64_t, std::vector<KZPktPtr>& ready) {
  if (kzPktGetPayloadLength(packet) == 0) return;
  const bool key = _handler->isKeyPacket(packet);
  countPacket(packet);

  const uint16_t seq = kzPktGetSeq(packet);
  // Unlike kind 1, only the stream's first packet is special here: a change of payload type
  // restarts nothing and _lastPayloadType is never updated.
  if (_packetCount == 1) {
    armReceiveTimer(0);
    if (!key) {
      KZPLAT::log("ME", KZPLAT::kLogDebug, "wait IDR drop other pkt, seq=%u first\n", seq);
      return;
    }
    _handler->reset(packet);
    // A key frame is requested even though this packet is a key packet. The handler's timeout step
    // runs here too, before the packet is inserted below.
    requestKeyFrame();
  }

  const uint32_t previousExtraId = _extraId;
  if (takeExtraId(packet)) {
    KZPLAT::log("ME", KZPLAT::kLogDebug, "KZSimpleVideoReceiveSession old csrc=%u, new=%u", previousExtraId,
                _extraId);
    _handler->reset(packet);
    if (!key) {
      KZPLAT::log("ME", KZPLAT::kLogInfo, "wait IDR, drop other pkt, org=%u, csrc change\n", seq);
      return;
    }
  }

  _handler->insert(packet);
  const size_t before = ready.size();
  _handler->collect(ready);
  if (ready.size() == before) {
    // Takes off the 500 ms that armReceiveTimer adds again, so the interval equals the receive
    // delay but is at least 500: a delay of 800 gives 300 + 500, and 200 gives 0 + 500.
    armReceiveTimer(_receiveDelay > kReceiveTimeoutExtraMs ? _receiveDelay - kReceiveTimeoutExtraMs : 0);
  } else {
    cancelReceiveTimer();
  }
}

void KZSimpleVideoReceiveSession::armReceiveTimer(uint32_t wait) {
  // Once armed, the timer is left alone whatever the wait; a new receive delay takes effect at the
  // next arming after a completed frame.
  if (_queue == nullptr || _armed) return;
  const uint32_t interval = wait + kReceiveTimeoutExtraMs;
  if (_timer != nullptr && _timerInterval == interval) {
    _queue->restartTimer(_timer);
  } else {
    if (_timer != nullptr) _queue->cancelTimer(_timer);
    _timer = KZPLAT_POST_TIMER(*_queue, interval, true, this, &KZSimpleVideoReceiveSession::handleReceiveTimeout);
    _timerInterval = interval;
  }
  _armed = true;
}

void KZSimpleVideoReceiveSession::handleReceiveTimeout() {
  // Posts nothing itself: the timer repeats, so _timer stays valid and the requests go on until a
  // frame disarms it.
  if (_armed) requestKeyFrame();
}

void KZSimpleVideoReceiveSession::requestKeyFrame() {
  _callback->onRequestIDR(_ssrc);
  _counters[KZReceiveCounters::kIdrRequests] += 1;
  _handler->onTimeout(_discard);
  _discard.clear();
}

}  // namespace KZNW
