/*
 * Rebuilds frames of a layered video stream, following two numberings: the header sequence, which
 * orders both lists and shows gaps inside a frame, and the origin sequence, which decides what may
 * be accepted and which only base-layer packets advance. insert sorts packets into _pending;
 * collect accepts the expected ones into _held, jumps to a complete key frame if one is pending,
 * then emits or discards frames from the front of _held. onTimeout flushes _pending after repeated
 * timeouts without progress. Discards go through discardFront, which keeps the counters in step.
 */
#include "media_engine/src/Transport/KZVideoPacketHandler.h"

#include <algorithm>

#include "kzplat/src/Clock.h"
#include "kzplat/src/Log.h"
#include "media_engine/src/Network/PktParser.h"
#include "media_engine/src/Network/VideoPacketHandler.h"
#include "media_engine/src/Transport/KZPacketHandlerUtil.h"

namespace KZNW {

namespace {

// Lists hold a few frames' worth of packets; reserved once per handler.
constexpr size_t kLayeredHandlerListReserve = 512;
constexpr size_t kLayeredHandlerTimeoutLogPackets = 10;

bool layeredIsBaseLayer(const KZPktPtr& p) { return kzPktGetPriority(p) == 0; }

// The cast makes 65535 wrap to 0; without it the int result 65536 would equal no sequence.
uint16_t layeredNextSeq(uint16_t seq) { return static_cast<uint16_t>(seq + 1); }

}  // namespace

KZVideoPacketHandler::KZVideoPacketHandler() : _statistics(&_ownStatistics) {
  _pending.reserve(kLayeredHandlerListReserve);
  _held.reserve(kLayeredHandlerListReserve);
}

void KZVideoPacketHandler::setStatistics(KZReceiveCounters* statistics) {
  _statistics = statistics != nullptr ? statistics : &_ownStatistics;
}

void KZVideoPacketHandler::reset(const KZPktPtr& packet) {
  _expectedSeq = kzPktGetSeq(packet);
  _expectedOriginSeq = kzPktGetDescSeq(packet);
  _waitingForKeyFrame = true;
  _pending.clear();
  _held.clear();
  _timeoutCount = 0;
  _lateRun = 0;
  _keyFrame.reset();
  KZPLAT::log("ME", KZPLAT::kLogInfo, "KZVideoPacketHandler reset seq");
}

// Called for packets older than _expectedSeq. The signed difference survives timestamp wrap: with
// 0xFFFFFFF0 as the newest, 0x10 gives 32 and counts as newer.
bool KZVideoPacketHandler::startsNewStream(const KZPktPtr& packet) const {
  // A resend of a hole given up on is late, not new, however far behind.
  const auto* param = dynamic_cast<const KZRtpBufferParam*>(packet->getParam());
  if (param != nullptr && param->resent) return false;
  const uint16_t behind = static_cast<uint16_t>(_expectedSeq - kzPktGetSeq(packet));
  return behind >= kRestartDistance ||
         (_hasNewestTimestamp && static_cast<int32_t>(kzPktGetTimestamp(packet) - _newestTimestamp) > 0);
}

void KZVideoPacketHandler::insert(const KZPktPtr& packet) {
  if (!kzPktIsWellFormed(packet, kPayloadVideo) ||
      PktParser::getPayloadMediaType(kzPktGetPayloadType(packet)) != kPayloadVideo) {
    return;
  }
  const uint16_t seq = kzPktGetSeq(packet);
  // Must come before the plain late case, which would refuse the packets of a restarted stream
  // until kLateRunReset of them had come. After the reset the packet goes on to be queued.
  if (kzhandler::older(seq, _expectedSeq) && startsNewStream(packet)) {
    KZPLAT::log("ME", KZPLAT::kLogInfo, "KZVideoPacketHandler new stream at %d, exp=%d, reset seq", static_cast<int>(seq),
                static_cast<int>(_expectedSeq));
    reset(packet);
  } else if (kzhandler::older(seq, _expectedSeq)) {
    if (++_lateRun < kLateRunReset) {
      KZPLAT::log("ME", KZPLAT::kLogDebug, "KZVideoPacketHandler useless pkt %d, ori=%d, exp=%d",
                  static_cast<int>(_lateRun), static_cast<int>(seq), static_cast<int>(_expectedSeq));
      (*_statistics)[KZReceiveCounters::kUseless] += 1;
      if (kzPktIsFirstOfFrame(packet)) (*_statistics)[KZReceiveCounters::kUselessFirst] += 1;
      return;
    }
    // A sender that restarted with lower numbers would otherwise be refused
    // for good.
    reset(packet);
    KZPLAT::log("ME", KZPLAT::kLogInfo, "KZVideoPacketHandler too much timeout pkt, reset seq");
  } else {
    _lateRun = 0;
  }
  const uint32_t timestamp = kzPktGetTimestamp(packet);
  if (!_hasNewestTimestamp || static_cast<int32_t>(timestamp - _newestTimestamp) > 0) {
    _newestTimestamp = timestamp;
    _hasNewestTimestamp = true;
  }

  size_t at = _pending.size();
  while (at > 0) {
    const uint16_t queued = kzPktGetSeq(_pending[at - 1]);
    if (queued == seq) {
      (*_statistics)[KZReceiveCounters::kVideoDuplicates] += 1;
      return;
    }
    if (kzhandler::older(queued, seq)) break;
    --at;
  }
  _pending.insert(_pending.begin() + static_cast<std::ptrdiff_t>(at), packet);
  // Reached only by packets that were queued, so a duplicate does not prolong the arrival of a key
  // frame.
  noteKeyFrameArrival(packet);
  boundLists();
}

void KZVideoPacketHandler::noteKeyFrameArrival(const KZPktPtr& packet) {
  if (!kzPktIsKeyFrame(packet)) return;
  uint64_t at = kzhandler::receiveTimeMs(packet);
  if (at == 0) at = KZPLAT::currentTimeMs();
  _keyFrame.onKeyFramePacket(kzPktGetTimestamp(packet), at);
}

bool KZVideoPacketHandler::isKeyFrameArriving(uint64_t now, uint64_t quietMs) const {
  return _keyFrame.arriving(now, quietMs, kKeyFrameArrivalMaxMs);
}

// Decides by origin, not by header sequence, so a lost enhancement packet does not block the base
// layer. With origin 40 expected, base packet 40 is taken and 41 expected; enhancement packets
// with origin 40 then match 41 - 1, and base packet 41 is accepted even if one of them is missing.
// acceptPass must therefore update the expected numbers after each packet, before asking about the
// next.
bool KZVideoPacketHandler::accept(const KZPktPtr& packet) {
  if (_waitingForKeyFrame) {
    if (!kzPktIsKeyFrame(packet) || !kzPktIsFirstOfFrame(packet)) {
      ++_refusedWhileWaiting;
      if (_refusedWhileWaiting <= 5 || _refusedWhileWaiting % 10 == 0) {
        KZPLAT::log("ME", KZPLAT::kLogInfo, "wait IDR but not, ori=%u, ssrc=%u",
                    static_cast<unsigned>(kzPktGetSeq(packet)), static_cast<unsigned>(kzPktGetSsrc(packet)));
      }
      return false;
    }
    _waitingForKeyFrame = false;
    KZPLAT::log("ME", KZPLAT::kLogInfo, "KZVideoPacketHandler get first pkt in IDR");
  }
  _refusedWhileWaiting = 0;
  const uint16_t origin = kzPktGetDescSeq(packet);
  if (layeredIsBaseLayer(packet)) return origin == _expectedOriginSeq;
  // An enhancement packet repeats the origin of the base-layer packet sent
  // before it: it belongs to the newest accepted one.
  return origin == static_cast<uint16_t>(_expectedOriginSeq - 1);
}

void KZVideoPacketHandler::moveToHeld(size_t begin, size_t end) {
  for (size_t i = begin; i < end; ++i) kzhandler::insertByHeaderSeq(_held, _pending[i]);
  _pending.erase(_pending.begin() + static_cast<std::ptrdiff_t>(begin),
                 _pending.begin() + static_cast<std::ptrdiff_t>(end));
}

void KZVideoPacketHandler::acceptPass() {
  size_t accepted = 0;
  while (accepted < _pending.size() && accept(_pending[accepted])) {
    const KZPktPtr& p = _pending[accepted];
    _expectedSeq = layeredNextSeq(kzPktGetSeq(p));
    if (layeredIsBaseLayer(p)) _expectedOriginSeq = layeredNextSeq(kzPktGetDescSeq(p));
    ++accepted;
  }
  moveToHeld(0, accepted);
}

// Looks for a first packet followed by key, base-layer packets with consecutive origins up to a
// marker. _held is not cleared here: emitFrame still releases whole frames in it and discards a
// torn rest.
void KZVideoPacketHandler::jumpToKeyFrame() {
  for (size_t s = 0; s < _pending.size(); ++s) {
    const KZPktPtr& start = _pending[s];
    if (!kzPktIsFirstOfFrame(start) || !kzPktIsKeyFrame(start) || !layeredIsBaseLayer(start)) continue;
    // The start's own marker is not looked at: a key frame of one packet is
    // left to the timeout flush.
    for (size_t j = s + 1; j < _pending.size(); ++j) {
      const KZPktPtr& p = _pending[j];
      if (!kzPktIsKeyFrame(p) || !layeredIsBaseLayer(p) ||
          kzPktGetDescSeq(p) != layeredNextSeq(kzPktGetDescSeq(_pending[j - 1]))) {
        break;
      }
      if (!kzPktGetMarker(p)) continue;
      // Counts before the discard and before _expectedOriginSeq moves, as it needs both the old
      // entries and the old expectation. The end s + 1 includes the start packet, so that a gap
      // right before it counts.
      countOriginGaps(s + 1, _expectedOriginSeq);
      discardFront(_pending, s, KZReceiveCounters::kFramesSkipped);
      // The discard shifted the entries by s: a frame at 3 to 7 now lies at 0 to 4. The references
      // start and p no longer name their packets, hence the indexing through last.
      const size_t last = j - s;
      _expectedSeq = layeredNextSeq(kzPktGetSeq(_pending[last]));
      _expectedOriginSeq = layeredNextSeq(kzPktGetDescSeq(_pending[last]));
      moveToHeld(0, last + 1);
      _waitingForKeyFrame = false;
      _timeoutCount = 0;
      return;
    }
  }
}

// Returns the index of the last packet of the front frame, or the list size if no end is known
// yet.
size_t KZVideoPacketHandler::findFrameEnd() const {
  for (size_t i = 0; i < _held.size(); ++i) {
    if (kzPktGetMarker(_held[i])) return i;
    // A sender that never sets the marker: the next packet, with no gap in
    // between, starts another frame when its timestamp differs.
    if (i + 1 < _held.size() && kzPktGetSeq(_held[i + 1]) == layeredNextSeq(kzPktGetSeq(_held[i])) &&
        kzPktGetTimestamp(_held[i + 1]) != kzPktGetTimestamp(_held[i])) {
      return i;
    }
  }
  return _held.size();
}

// True means that the front of _held was emitted or discarded, so callers repeat until false.
bool KZVideoPacketHandler::emitFrame(std::vector<KZPktPtr>& out) {
  const size_t end = findFrameEnd();
  if (end == _held.size()) return false;

  if (!kzPktIsFirstOfFrame(_held[0])) {
    // The frame lost its beginning. Only the gapless run goes: of 11, 12, 14 with the marker on
    // 14, this removes 11 and 12 and leaves 14 to the next call.
    size_t run = 1;
    while (run <= end && kzPktGetSeq(_held[run]) == layeredNextSeq(kzPktGetSeq(_held[run - 1]))) ++run;
    discardFront(_held, run, KZReceiveCounters::kIncompleteFrames);
    return true;
  }
  for (size_t i = 1; i <= end; ++i) {
    // A gap, or another frame's first packet before the end, means the front frame is torn; what
    // starts at i is kept and judged next.
    if (kzPktGetSeq(_held[i]) != layeredNextSeq(kzPktGetSeq(_held[i - 1])) || kzPktIsFirstOfFrame(_held[i])) {
      discardFront(_held, i, KZReceiveCounters::kIncompleteFrames);
      return true;
    }
  }
  if (!checkLayerDependency(0, end)) {
    discardFront(_held, end + 1, KZReceiveCounters::kDependencyDropped);
    return true;
  }
  _keyFrame.onReleased(kzPktGetTimestamp(_held[end]));
  for (size_t i = 0; i <= end; ++i) out.push_back(std::move(_held[i]));
  _held.erase(_held.begin(), _held.begin() + static_cast<std::ptrdiff_t>(end + 1));
  _timeoutCount = 0;
  return true;
}

// A layer 2 frame must directly follow the last frame judged here: after an end at 20 it passes at
// 21 and fails at 22. A layer 1 frame fails right after another layer 1 frame. The frame is
// recorded even when it fails, except a layer 2 frame with nothing before it.
bool KZVideoPacketHandler::checkLayerDependency(size_t first, size_t last) {
  const int32_t layer = kzPktGetPriority(_held[first]);
  bool violated = false;
  if (layer == 2) {
    if (_lastFrameEnd.isEmpty()) return false;
    violated = kzPktGetSeq(_held[first]) != layeredNextSeq(_lastFrameEnd.value());
  } else if (layer == 1) {
    violated = _lastFrameLayer == 1;
  }
  _lastFrameEnd = kzPktGetSeq(_held[last]);
  _lastFrameLayer = layer;
  return !violated;
}

void KZVideoPacketHandler::collect(std::vector<KZPktPtr>& out) {
  acceptPass();
  jumpToKeyFrame();
  while (emitFrame(out)) {
  }
  boundLists();
}

void KZVideoPacketHandler::onTimeout(std::vector<KZPktPtr>& out) {
  ++_timeoutCount;
  KZPLAT::log("ME", KZPLAT::kLogInfo, "KZVideoPacketHandler timeout num=%u, expOri=%d, expPr0Ori=%d",
              static_cast<unsigned>(_timeoutCount), static_cast<int>(_expectedSeq),
              static_cast<int>(_expectedOriginSeq));
  // Emitting a frame or jumping sets the count back to 0, so a flush needs a run of timeouts
  // without either; if the run goes on, each further multiple flushes again.
  if (_timeoutCount % kFlushEveryTimeouts != 0) return;

  const size_t logged = std::min(_pending.size(), kLayeredHandlerTimeoutLogPackets);
  for (size_t i = 0; i < logged; ++i) {
    const KZPktPtr& p = _pending[i];
    KZPLAT::log("ME", KZPLAT::kLogInfo, "KZVideoPacketHandler oriSeq=%u,idr=%d,p=%d,f=%d,l=%d,ts=%d",
                static_cast<unsigned>(kzPktGetSeq(p)), kzPktIsKeyFrame(p) ? 1 : 0,
                static_cast<int>(kzPktGetPriority(p)), kzPktIsFirstOfFrame(p) ? 1 : 0, kzPktGetMarker(p) ? 1 : 0,
                static_cast<int>(kzPktGetTimestamp(p)));
  }
  flushOnTimeout(KZPLAT::currentTimeMs());
  acceptPass();
  while (emitFrame(out)) {
  }
}

// Restarts at the first pending key frame start that is not too old and discards what precedes it.
// Without one, everything pending goes and _expectedSeq moves past the last packet, so that
// resends of the discarded ones are late in insert.
void KZVideoPacketHandler::flushOnTimeout(uint64_t now) {
  size_t restart = 0;
  while (restart < _pending.size()) {
    const KZPktPtr& p = _pending[restart];
    if (kzPktIsFirstOfFrame(p) && kzPktIsKeyFrame(p) && !kzhandler::olderThan(p, now, kFlushKeyFrameMaxAgeMs)) {
      break;
    }
    ++restart;
  }
  // Saved because the restart below overwrites it, while the gaps are counted from the old
  // expectation.
  const uint16_t originBefore = _expectedOriginSeq;
  if (restart < _pending.size()) {
    _expectedSeq = kzPktGetSeq(_pending[restart]);
    _expectedOriginSeq = kzPktGetDescSeq(_pending[restart]);
    KZPLAT::log("ME", KZPLAT::kLogInfo, "KZVideoPacketHandler timeout");
  } else {
    if (!_pending.empty()) _expectedSeq = layeredNextSeq(kzPktGetSeq(_pending.back()));
    KZPLAT::log("ME", KZPLAT::kLogInfo, "KZVideoPacketHandler exp after timeout,org=%d,orgPre0=%d",
                static_cast<int>(_expectedSeq), static_cast<int>(_expectedOriginSeq));
  }
  countOriginGaps(restart, originBefore);
  discardFront(_pending, restart, KZReceiveCounters::kFramesSkipped);
}

// Adds up the base-layer origins missing before the given index. With 40 expected and origins 42
// and 45 pending, 42 adds 2 and makes 43 the next, then 45 adds 2 more. Enhancement packets are
// skipped because they repeat an origin.
void KZVideoPacketHandler::countOriginGaps(size_t end, uint16_t expectedOrigin) {
  uint16_t running = expectedOrigin;
  for (size_t i = 0; i < end && i < _pending.size(); ++i) {
    const KZPktPtr& p = _pending[i];
    if (!layeredIsBaseLayer(p)) continue;
    const uint16_t origin = kzPktGetDescSeq(p);
    if (kzhandler::older(running, origin)) {
      (*_statistics)[KZReceiveCounters::kBaseLayerLost] += kzPktSeqDistance(origin, running);
    }
    running = layeredNextSeq(origin);
  }
}

// Counts while the packets are still in the list, then erases them. The caller names the word for
// the frame count, which tells why the frames were lost.
void KZVideoPacketHandler::discardFront(std::vector<KZPktPtr>& list, size_t count, int frameWord) {
  count = std::min(count, list.size());
  if (count == 0) return;
  uint64_t base = 0;
  for (size_t i = 0; i < count; ++i) base += layeredIsBaseLayer(list[i]) ? 1 : 0;
  (*_statistics)[KZReceiveCounters::kHandlerDropped] += count;
  (*_statistics)[KZReceiveCounters::kHandlerBaseDropped] += base;
  (*_statistics)[frameWord] += kzhandler::countFrames(list, 0, count);
  list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(count));
}

void KZVideoPacketHandler::boundLists() {
  const size_t pendingOver = _pending.size() > kMaxWaitingPackets ? _pending.size() - kMaxWaitingPackets : 0;
  const size_t heldOver = _held.size() > kMaxWaitingPackets ? _held.size() - kMaxWaitingPackets : 0;
  if (pendingOver == 0 && heldOver == 0) return;
  uint64_t heldBack = 0;
  if (_boundLog.allow(KZPLAT::currentTimeMs(), &heldBack)) {
    KZPLAT::log("ME", KZPLAT::kLogWarning,
                "KZVideoPacketHandler too many waiting pkts, drop %u pending, "
                "%u held (%llu more since the last line)",
                static_cast<unsigned>(pendingOver), static_cast<unsigned>(heldOver),
                static_cast<unsigned long long>(heldBack));
  }
  if (pendingOver > 0) discardFront(_pending, pendingOver, KZReceiveCounters::kFramesSkipped);
  if (heldOver > 0) discardFront(_held, heldOver, KZReceiveCounters::kIncompleteFrames);
}

}  // namespace KZNW
