/*
 * Turns video packets that arrive late, twice or out of order into whole frames, with two handlers
 * of the same shape: packets wait sorted in _pending, move to _ready once they may follow what was
 * taken, and leave through extractOne() as frames. The first handler orders by the extension's
 * oriSeq and weighs priorities; the second uses the RTP sequence number and H.264 unit types.
 * Callers feed packets in, collect frames with process() and give up on a hole with onTimeout().
 * No method takes a lock, yet the timer callback changes what canAccept() reads, so calls belong
 * on the timer's work queue.
 */
#include "media_engine/src/Network/VideoPacketHandler.h"

#include <algorithm>

#include "kzplat/src/Clock.h"
#include "kzplat/src/Log.h"
#include "media_engine/src/Network/PacketUnpacker.h"
#include "media_engine/src/Network/SeqComparer.h"
#include "media_engine/src/Network/VideoPktParser.h"
#include "media_engine/src/Video/BitstreamUtil.h"

namespace KZNW {

namespace {

// Lists hold a few frames' worth of packets; reserved once per handler.
constexpr size_t kVideoHandlerListReserve = 512;

// Wrap-aware: olderSeq(65530, 4) is true, since 65530 - 4 is 65526 and not below 5535. Equal
// numbers are not older. A jump forward of 5535 or more reads as older as well, which is why
// onPacket() has to tell late packets from a restarted stream.
bool olderSeq(uint16_t a, uint16_t b) { return SeqComparer::checkSeq(a, b, SeqComparer::kOlder); }

// The extension fields that the decisions below need together, read once. The packet must carry
// the header extension; onPacket() checks that before building a view, so what sits in the lists
// qualifies.
struct VideoPacketView {
  explicit VideoPacketView(const RtpPacketPtr& p)
      : ori(VideoPktParser::getOriSeq(p)),
        pr0(VideoPktParser::getPr0OriSeq(p)),
        priority(VideoPktParser::getPriority(p)),
        first(VideoPktParser::isFirst(p)),
        idr(VideoPktParser::isIdr(p)) {}
  uint16_t ori;
  uint16_t pr0;
  int priority;
  bool first;
  bool idr;
};

// The index of the first packet of `ready` that ends a frame: one with the
// marker, or one whose next packet follows it without a gap (by `seqOf`) and
// carries another timestamp. A lost marker packet leaves a gap, so its frame
// still waits. `scanned` remembers how far the list holds no end, so each
// packet is looked at once; ready.size() when no end is there yet.
template <typename SeqOf>
size_t findVideoFrameEnd(const std::vector<RtpPacketPtr>& ready, size_t& scanned, SeqOf seqOf) {
  // With oriSeq 10, 11, 12 and timestamps 100, 100, 200 and no marker, index 1 is the end: 12
  // follows 11 directly and opens another timestamp. `scanned` is an index, so whoever erases from
  // or inserts into the list has to pull it back.
  for (size_t i = scanned; i < ready.size(); ++i) {
    if (PktParser::getMarker(ready[i])) return i;
    if (i + 1 == ready.size()) {
      scanned = i;  // the next packet decides
      break;
    }
    const RtpPacketPtr& next = ready[i + 1];
    if (seqOf(next) == static_cast<uint16_t>(seqOf(ready[i]) + 1) &&
        PktParser::getTimestamp(next) != PktParser::getTimestamp(ready[i])) {
      return i;
    }
    scanned = i + 1;
  }
  return ready.size();
}

}  // namespace

// workQueue may be null. The layer timer is then not started, and with _retransmission set a hole
// in front of a higher layer is not given up by time.
VideoPacketHandler::VideoPacketHandler(KZPLAT::WorkQueue* workQueue)
    : _statistics(&_ownStatistics), _workQueue(workQueue) {
  _pending.reserve(kVideoHandlerListReserve);
  _ready.reserve(kVideoHandlerListReserve);
}

// The timer is posted with `this`, so it must not outlive the handler.
VideoPacketHandler::~VideoPacketHandler() { cancelNoneT0Timer(); }

// Null returns to the handler's own counters, which keeps _statistics valid to write through
// without a check. The caller's object is not owned and has to live as long as it is set here.
void VideoPacketHandler::setStatistics(KZReceiveCounters* statistics) {
  _statistics = statistics != nullptr ? statistics : &_ownStatistics;
}

void VideoPacketHandler::onPacket(const RtpPacketPtr& packet) {
  if (!PktParser::hasExtension(packet)) return;
  const VideoPacketView view(packet);
  // One bit per frame start, newest lowest, 1 for priority 2. After 16 starts without priority 2
  // the history is 0, which canAccept() takes as a stream without that layer. The bit is shifted
  // in before lateness is judged, so late first packets count too.
  if (view.first) {
    _layerHistory = static_cast<uint16_t>(_layerHistory << 1);
    if (view.priority == 2) _layerHistory |= 1;
  }

  const bool probe = PktParser::isProbe(packet);
  bool useful = true;
  // Anything from _expectedOri on is wanted. With 100 expected, 100 to 5634 pass here; 99, and
  // also 5635, go on to the cases below. Their order matters: a probe must not reach the branches
  // that move the expectation or reset.
  if (!olderSeq(view.ori, _expectedOri)) {
    _uselessRun = 0;
  } else if (probe) {
    useful = false;
  } else if (_waitIdr && view.idr && view.priority == 0 && !VideoPktParser::isRetransmitted(packet) &&
             static_cast<uint16_t>(_expectedOri - view.ori) < kRestartDistance) {
    // A packet of the key frame waited for, overtaken by later ones of it
    // (the handler started on one of those): nothing was taken from behind
    // it yet, so the wait moves back to it.
    _expectedOri = view.ori;
    // _expectedPr0 has to move back together with _expectedOri, as canAccept() matches base
    // packets against it.
    _expectedPr0 = view.pr0;
    _expectedHop = VideoPktParser::getHop(packet);
    _uselessRun = 0;
  } else if (fromNewStream(packet)) {
    if (view.idr && view.first && view.priority == 0) {
      KZPLAT::log("ME", KZPLAT::kLogInfo, "VideoPacketHandler stream restarted at IDR ori=%u, exp=%u", view.ori,
                  _expectedOri);
    } else {
      KZPLAT::log("ME", KZPLAT::kLogInfo, "VideoPacketHandler stream restarted without its IDR start ori=%u, exp=%u",
                  view.ori, _expectedOri);
    }
    // reset() makes this packet the expected one but does not store it. `useful` stays true, so it
    // goes on to the insertion below as the first packet of the new stream.
    reset(packet);
  } else if (++_uselessRun >= kUselessResetRun) {
    reset(packet);
    KZPLAT::log("ME", KZPLAT::kLogInfo, "VideoPacketHandler too much timeout pkt, reset seq");
  } else {
    KZPLAT::log("ME", KZPLAT::kLogDebug, "VideoPacketHandler useless pkt %d, seq=%d, ori=%d, exp=%d, r=%d, p=%d",
                _uselessRun, PktParser::getSequenceNumber(packet), view.ori, _expectedOri,
                VideoPktParser::isRetransmitted(packet) ? 1 : 0, probe ? 1 : 0);
    useful = false;
  }

  if (!useful) {
    (*_statistics)[KZReceiveCounters::kUseless] += 1;
    // Probes and resends are left out, so this counts frames whose original first packet came too
    // late.
    if (view.first && !probe && !VideoPktParser::isRetransmitted(packet)) {
      (*_statistics)[KZReceiveCounters::kUselessFirst] += 1;
    }
    return;
  }

  noteTimestamp(packet);
  // From the newest end: most packets arrive in order.
  size_t at = _pending.size();
  // _pending is sorted by oriSeq, oldest first, without equal numbers. The loop stops behind the
  // first older packet: with 7, 8, 10 waiting, a 9 passes 10, stops at 8 and goes in at index 2.
  while (at > 0) {
    const uint16_t ori = VideoPktParser::getOriSeq(_pending[at - 1]);
    if (ori == view.ori) {
      (*_statistics)[KZReceiveCounters::kVideoDuplicates] += 1;
      return;
    }
    if (olderSeq(ori, view.ori)) break;
    --at;
  }
  _pending.insert(_pending.begin() + static_cast<std::ptrdiff_t>(at), packet);
  noteKeyFrameArrival(packet);
  boundLists();
}

// Reports each stored key frame packet with its timestamp and arrival time to _keyFrame. A receive
// time of 0 is treated as not set and replaced by the current clock.
void VideoPacketHandler::noteKeyFrameArrival(const RtpPacketPtr& packet) {
  if (!VideoPktParser::isIdr(packet)) return;
  uint64_t at = getPacketReceiveTime(packet);
  if (at == 0) at = KZPLAT::currentTimeMs();
  _keyFrame.onKeyFramePacket(PktParser::getTimestamp(packet), at);
}

// True while _keyFrame sees a key frame still coming in. quietMs is the caller's limit,
// kKeyFrameArrivalMaxMs the handler's own.
bool VideoPacketHandler::isKeyFrameArriving(uint64_t now, uint64_t quietMs) const {
  return _keyFrame.arriving(now, quietMs, kKeyFrameArrivalMaxMs);
}

// Caps both lists at kMaxWaitingPackets by dropping from the old end. Called on each insertion as
// well as after process(), so the cap holds even when packets come in and nobody collects frames.
void VideoPacketHandler::boundLists() {
  const size_t pendingOver = _pending.size() > kMaxWaitingPackets ? _pending.size() - kMaxWaitingPackets : 0;
  const size_t readyOver = _ready.size() > kMaxWaitingPackets ? _ready.size() - kMaxWaitingPackets : 0;
  if (pendingOver == 0 && readyOver == 0) return;
  uint64_t heldBack = 0;
  // The limiter covers the log line alone; the dropping below happens either way. heldBack
  // receives the number of lines suppressed since the last one.
  if (_dropLog.allow(KZPLAT::currentTimeMs(), &heldBack)) {
    KZPLAT::log("ME", KZPLAT::kLogWarning,
                "VideoPacketHandler too many waiting pkts, drop %u pending, %u ready (%llu more since the last line)",
                static_cast<unsigned>(pendingOver), static_cast<unsigned>(readyOver),
                static_cast<unsigned long long>(heldBack));
  }
  if (pendingOver > 0) dropPendingFront(pendingOver);
  if (readyOver > 0) dropReady(readyOver);
}

// Decides whether the packet at the front of _pending may be taken now. Not a pure test: it can
// end the wait for a key frame, mark the base layer as timely and start the layer timer, so call
// it just for the packet accept() is about to take.
bool VideoPacketHandler::canAccept(const RtpPacketPtr& packet, uint64_t now) {
  const VideoPacketView view(packet);
  if (_waitIdr) {
    // While waiting, the expected numbers are not compared: the first packet of a key frame is a
    // valid start wherever it stands, and accept() sets the expectation from it.
    if (!(view.idr && view.first)) {
      ++_idrWaitRejects;
      // The first five refusals are logged, then every tenth, as the same front packet may be
      // refused on each process() call.
      if (_idrWaitRejects <= 5 || _idrWaitRejects % 10 == 0) {
        KZPLAT::log("ME", KZPLAT::kLogInfo, "wait IDR but not, ori=%u, ssrc=%u, csrc=%u", view.ori,
                    PktParser::getSsrc(packet),
                    PktParser::getCsrcCount(packet) > 0 ? PktParser::getCsrc(packet, 0) : PktParser::getSsrc(packet));
      }
      return false;
    }
    KZPLAT::log("ME", KZPLAT::kLogInfo, "VideoPacketHandler get first pkt in IDR");
    _waitIdr = false;
    _idrWaitRejects = 0;
    return true;
  }

  // Base packets are chained by pr0 alone, so a hole in oriSeq left by a higher layer does not
  // hold them up. With _expectedPr0 at 42, pr0 42 is taken and 43 waits for the missing 42.
  if (view.priority == 0) {
    if (view.pr0 != _expectedPr0) return false;
    // The wait is added to the receive time instead of subtracting from `now`: an unsigned
    // difference would wrap for a packet stamped later than `now`.
    if (now < getPacketReceiveTime(packet) + kNoneT0WaitMs) _baseLayerTimely = true;
    return true;
  }

  // A higher-layer packet carries the pr0 of the base packet it builds on. After base 41 was taken
  // _expectedPr0 is 42, so 41 fits; 42 would refer to a base packet not taken yet.
  const bool dependsOnLastBase = view.pr0 == static_cast<uint16_t>(_expectedPr0 - 1);
  // The first packet of a priority 1 frame counts as contiguous across a hole when the history
  // shows no priority 2, since passesDependency() does not ask such a frame to follow directly
  // either.
  const bool contiguous = view.ori == _expectedOri || (_layerHistory == 0 && view.priority == 1 && view.first);
  if (dependsOnLastBase && !contiguous && _baseLayerTimely && _noneT0Timer == nullptr && _workQueue != nullptr) {
    // Give a retransmission of the hole in front a moment before skipping it.
    _noneT0Timer = KZPLAT_POST_TIMER(*_workQueue, kNoneT0WaitMs, false, this, &VideoPacketHandler::noneT0Timeout);
  }
  // With retransmission on, a hole holds the packet back until noneT0Timeout() clears
  // _baseLayerTimely. Without it nothing will fill the hole, so depending on the last base packet
  // is enough.
  if (_retransmission) return dependsOnLastBase && (contiguous || !_baseLayerTimely);
  return dependsOnLastBase;
}

// Keeps _ready sorted by oriSeq. The search runs from the newest end, so a packet in order costs
// one comparison and is appended.
void VideoPacketHandler::insertReady(const RtpPacketPtr& packet) {
  const uint16_t ori = VideoPktParser::getOriSeq(packet);
  size_t at = _ready.size();
  while (at > 0 && olderSeq(ori, VideoPktParser::getOriSeq(_ready[at - 1]))) --at;
  _ready.insert(_ready.begin() + static_cast<std::ptrdiff_t>(at), packet);
  // The packet before it may end a frame now.
  _readyScanned = std::min(_readyScanned, at > 0 ? at - 1 : 0);
}

// Moves packets from the front of _pending to _ready until canAccept() refuses one; nothing behind
// the refused packet is looked at. Each packet taken advances the expectation the next is judged
// by.
void VideoPacketHandler::accept(uint64_t now) {
  size_t taken = 0;
  while (taken < _pending.size() && canAccept(_pending[taken], now)) {
    const RtpPacketPtr& packet = _pending[taken];
    _expectedOri = static_cast<uint16_t>(VideoPktParser::getOriSeq(packet) + 1);
    // Higher layers repeat the pr0 of their base packet, so the chain moves on with base packets
    // alone.
    if (VideoPktParser::getPriority(packet) == 0) {
      _expectedPr0 = static_cast<uint16_t>(VideoPktParser::getPr0OriSeq(packet) + 1);
    }
    // The timer waited for the hole in front of this packet. Once it is taken that wait is over,
    // and a later hole needs a full wait of its own.
    cancelNoneT0Timer();
    insertReady(packet);
    ++taken;
  }
  // Erased in one go after the loop, which keeps the indices and the reference into _pending valid
  // while it runs.
  if (taken > 0) _pending.erase(_pending.begin(), _pending.begin() + static_cast<std::ptrdiff_t>(taken));
}

// Gives up the `count` oldest pending packets, at most _pending.size(), and books the loss. With
// 50 expected and base packets 50 and 53 dropped, 50 adds nothing and moves `running` to 51, then
// 53 adds 2 for the missing 51 and 52. _expectedPr0 itself is left to the caller.
void VideoPacketHandler::dropPendingFront(size_t count) {
  uint16_t running = _expectedPr0;
  uint64_t timestampRuns = 0;
  for (size_t i = 0; i < count; ++i) {
    const RtpPacketPtr& packet = _pending[i];
    const uint16_t pr0 = VideoPktParser::getPr0OriSeq(packet);
    // A dropped base packet that is itself the expected one moves the
    // running value on too; otherwise the next one would count it as lost.
    if (SeqComparer::checkSeq(pr0, running, SeqComparer::kNewerOrEqual)) {
      (*_statistics)[KZReceiveCounters::kBaseLayerLost] += static_cast<uint16_t>(pr0 - running);
      running = static_cast<uint16_t>(pr0 + 1);
    }
    (*_statistics)[KZReceiveCounters::kHandlerDropped] += 1;
    if (VideoPktParser::getPriority(packet) == 0) (*_statistics)[KZReceiveCounters::kHandlerBaseDropped] += 1;
    // A frame is counted where the timestamp changes: 900, 900, 1800 make two.
    if (i == 0 || PktParser::getTimestamp(packet) != PktParser::getTimestamp(_pending[i - 1])) ++timestampRuns;
  }
  (*_statistics)[KZReceiveCounters::kFramesSkipped] += std::max<uint64_t>(timestampRuns, 1);
  _pending.erase(_pending.begin(), _pending.begin() + static_cast<std::ptrdiff_t>(count));
}

// Looks for the oldest key frame that is complete in _pending and continues from it, even when no
// key frame was being waited for: a lost base packet blocks accept(), while a key frame needs
// nothing from before it.
bool VideoPacketHandler::jumpToIdrFrame() {
  for (size_t start = 0; start < _pending.size(); ++start) {
    const VideoPacketView head(_pending[start]);
    if (!(head.first && head.idr && head.priority == 0)) continue;
    uint16_t pr0 = head.pr0;
    for (size_t i = start + 1; i < _pending.size(); ++i) {
      const VideoPacketView next(_pending[i]);
      // The run has to be key frame packets of the base layer with consecutive pr0. Any other
      // packet means a part is missing, and the search goes on with a later start.
      if (!next.idr || next.priority != 0 || next.pr0 != static_cast<uint16_t>(pr0 + 1)) break;
      pr0 = next.pr0;
      if (!PktParser::getMarker(_pending[i])) continue;
      // A complete key frame: everything pending in front of it is given up.
      dropPendingFront(start);
      // After the drop the frame begins at index 0. With start 3 and i 7, its five packets are now
      // 0 to 4. The drop comes before _expectedPr0 changes because it counts lost base packets
      // from the old value.
      const size_t length = i - start + 1;
      _expectedOri = static_cast<uint16_t>(VideoPktParser::getOriSeq(_pending[length - 1]) + 1);
      _expectedPr0 = static_cast<uint16_t>(pr0 + 1);
      for (size_t k = 0; k < length; ++k) insertReady(_pending[k]);
      _pending.erase(_pending.begin(), _pending.begin() + static_cast<std::ptrdiff_t>(length));
      _waitIdr = false;
      _timeoutCount = 0;
      return true;
    }
  }
  return false;
}

// Drops the `count` oldest ready packets. The scan position is an index into the old list, so it
// starts over.
void VideoPacketHandler::dropReady(size_t count) {
  for (size_t i = 0; i < count; ++i) {
    (*_statistics)[KZReceiveCounters::kHandlerDropped] += 1;
    if (VideoPktParser::getPriority(_ready[i]) == 0) (*_statistics)[KZReceiveCounters::kHandlerBaseDropped] += 1;
  }
  _ready.erase(_ready.begin(), _ready.begin() + static_cast<std::ptrdiff_t>(count));
  _readyScanned = 0;
}

// Tells whether a complete frame can be decoded after the one before it. Priority 2 must follow
// directly: after a frame ending at 41 it has to begin at 42. Priority 1 must not follow another
// priority 1. Priority 0 passes. Call it once per frame, in order, as it also records the frame
// for the next call.
bool VideoPacketHandler::passesDependency(const RtpPacketPtr& first, const RtpPacketPtr& last) {
  const int priority = VideoPktParser::getPriority(first);
  // Nothing came before, so there is nothing to build on. Returning here also keeps value() below
  // from being read while empty.
  if (priority == 2 && _lastFrameOri.isEmpty()) return false;
  const bool fails =
      (priority == 2 && VideoPktParser::getOriSeq(first) != static_cast<uint16_t>(_lastFrameOri.value() + 1)) ||
      (priority == 1 && _lastFramePriority == 1);
  _lastFrameOri = VideoPktParser::getOriSeq(last);
  _lastFramePriority = priority;
  return !fails;
}

size_t VideoPacketHandler::findFrameEnd() {
  return findVideoFrameEnd(_ready, _readyScanned, VideoPktParser::getOriSeq);
}

// Handles one step at the front of _ready: delivers a frame or drops something unusable. True
// means the list got shorter and another call may find more, so callers loop until false, which
// means that no frame end is there yet.
bool VideoPacketHandler::extractOne(std::vector<RtpPacketPtr>& out) {
  const size_t marker = findFrameEnd();
  if (marker == _ready.size()) return false;

  if (!VideoPktParser::isFirst(_ready[0])) {
    // The head of a frame is missing: drop what belongs to it.
    size_t run = 1;
    // Stops at the next frame start or gap: with 21 and 22 headless and 23 a first packet, two are
    // dropped and the next call begins at 23.
    while (run <= marker && !VideoPktParser::isFirst(_ready[run]) &&
           VideoPktParser::getOriSeq(_ready[run]) ==
               static_cast<uint16_t>(VideoPktParser::getOriSeq(_ready[run - 1]) + 1)) {
      ++run;
    }
    (*_statistics)[KZReceiveCounters::kIncompleteFrames] += 1;
    dropReady(run);
    return true;
  }
  // A gap or a second first packet before the end means the front frame lost its tail. The packets
  // before that point go, and the next call judges what follows on its own.
  for (size_t i = 1; i <= marker; ++i) {
    if (VideoPktParser::isFirst(_ready[i]) ||
        VideoPktParser::getOriSeq(_ready[i]) != static_cast<uint16_t>(VideoPktParser::getOriSeq(_ready[i - 1]) + 1)) {
      (*_statistics)[KZReceiveCounters::kIncompleteFrames] += 1;
      dropReady(i);
      return true;
    }
  }
  if (!passesDependency(_ready[0], _ready[marker])) {
    (*_statistics)[KZReceiveCounters::kDependencyDropped] += 1;
    dropReady(marker + 1);
    return true;
  }
  _keyFrame.onReleased(PktParser::getTimestamp(_ready[marker]));
  for (size_t i = 0; i <= marker; ++i) {
    if (VideoPktParser::isRetransmitted(_ready[i])) (*_statistics)[KZReceiveCounters::kRetransDelivered] += 1;
    // Moved to the caller in oriSeq order. The flag is read before the move, and the emptied
    // entries go with the erase below.
    out.push_back(std::move(_ready[i]));
  }
  _ready.erase(_ready.begin(), _ready.begin() + static_cast<std::ptrdiff_t>(marker + 1));
  _readyScanned = 0;
  // A delivered frame ends the run of timeouts, which onTimeout() uses to space its packet dump.
  _timeoutCount = 0;
  return true;
}

// Appends the frames that are complete to `out`, which is not cleared. accept() goes first so that
// packets in order take the normal way; jumpToIdrFrame() then sees just what is stuck behind a
// hole.
void VideoPacketHandler::process(uint64_t now, std::vector<RtpPacketPtr>& out) {
  accept(now);
  jumpToIdrFrame();
  while (extractOne(out)) {
  }
  boundLists();
}

// Gives up waiting for the hole in front. Goes on at the oldest pending key frame start that is
// recent enough, or else drops all that is pending, then delivers what has become complete.
void VideoPacketHandler::onTimeout(std::vector<RtpPacketPtr>& out) {
  const uint64_t now = KZPLAT::currentTimeMs();
  ++_timeoutCount;
  KZPLAT::log("ME", KZPLAT::kLogInfo, "VideoPacketHandler timeout num=%u, expOri=%d, expHop=%d, expPr0Ori=%d",
              static_cast<unsigned>(_timeoutCount), _expectedOri, _expectedHop, _expectedPr0);
  // Every fifth timeout without a delivered frame in between lists up to ten pending packets.
  if (_timeoutCount % 5 == 0) {
    for (size_t i = 0; i < _pending.size() && i < 10; ++i) {
      const RtpPacketPtr& p = _pending[i];
      KZPLAT::log("ME", KZPLAT::kLogInfo, "VideoPacketHandler oriSeq=%u,idr=%d,p=%d,seq=%d,hop=%d,f=%d,l=%d,ts=%d",
                  VideoPktParser::getOriSeq(p), VideoPktParser::isIdr(p) ? 1 : 0, VideoPktParser::getPriority(p),
                  PktParser::getSequenceNumber(p), VideoPktParser::getHop(p), VideoPktParser::isFirst(p) ? 1 : 0,
                  PktParser::getMarker(p) ? 1 : 0, static_cast<int>(PktParser::getTimestamp(p)));
    }
  }

  if (!_ready.empty() && VideoPktParser::isFirst(_ready[0]) && VideoPktParser::isIdr(_ready[0]) &&
      now <= getPacketReceiveTime(_ready[0]) + kSkipAheadMaxAgeMs) {
    // A recent key frame whose head is taken waits on for its missing rest,
    // as one still pending would: skipping past it throws away the only
    // key frame at hand, and the next comes a key-frame interval later,
    // while a resend under load often arrives just after the timeout.
    KZPLAT::log("ME", KZPLAT::kLogInfo, "VideoPacketHandler timeout keeps the key frame at ori=%u",
                VideoPktParser::getOriSeq(_ready[0]));
    return;
  }

  size_t found = 0;
  while (found < _pending.size()) {
    const RtpPacketPtr& p = _pending[found];
    if (now <= getPacketReceiveTime(p) + kSkipAheadMaxAgeMs && VideoPktParser::isFirst(p) && VideoPktParser::isIdr(p)) {
      break;
    }
    ++found;
  }
  if (found < _pending.size()) {
    // Both expectations move to the key frame start, so accept() takes it whether or not the
    // handler is waiting for a key frame.
    _expectedOri = VideoPktParser::getOriSeq(_pending[found]);
    _expectedPr0 = VideoPktParser::getPr0OriSeq(_pending[found]);
    KZPLAT::log("ME", KZPLAT::kLogInfo, "VideoPacketHandler timeout");
  } else {
    // No usable key frame: found equals the list size and everything goes. back() has to be read
    // before the drop empties the list. _expectedPr0 stays, so base packets that do not continue
    // the old chain are still refused.
    if (!_pending.empty()) _expectedOri = static_cast<uint16_t>(VideoPktParser::getOriSeq(_pending.back()) + 1);
    KZPLAT::log("ME", KZPLAT::kLogInfo, "VideoPacketHandler exp after timeout, hopPre0=%d,org=%d,orgPre0=%d",
                _expectedHop, _expectedOri, _expectedPr0);
  }
  if (found > 0) dropPendingFront(found);

  accept(now);
  while (extractOne(out)) {
  }
}

// Starts over at `packet`, which becomes the expected one but is not stored; the caller inserts
// it. It must not refer to an entry of _pending or _ready, as its timestamp is read after both are
// cleared.
void VideoPacketHandler::reset(const RtpPacketPtr& packet) {
  _expectedHop = VideoPktParser::getHop(packet);
  _expectedPr0 = VideoPktParser::getPr0OriSeq(packet);
  _expectedOri = VideoPktParser::getOriSeq(packet);
  _waitIdr = true;
  _pending.clear();
  _ready.clear();
  _readyScanned = 0;
  _timeoutCount = 0;
  _uselessRun = 0;
  ++_restarts;
  // Set directly, not through noteTimestamp(), which would keep the old stream's value if the new
  // stream starts at a lower timestamp.
  _newestTimestamp = PktParser::getTimestamp(packet);
  _hasNewestTimestamp = true;
  _keyFrame.reset();
  // A layer wait belongs to the stream that is being given up.
  cancelNoneT0Timer();
  KZPLAT::log("ME", KZPLAT::kLogInfo, "VideoPacketHandler reset seq");
}

// Tells a restarted stream from a merely late packet. An older number is taken as a restart when
// it lies far behind, or when its timestamp is newer than any taken, which a late packet of the
// same stream would not have. Resends and probes do not count as evidence.
bool VideoPacketHandler::fromNewStream(const RtpPacketPtr& packet) const {
  const uint16_t ori = VideoPktParser::getOriSeq(packet);
  return !VideoPktParser::isRetransmitted(packet) && !PktParser::isProbe(packet) && olderSeq(ori, _expectedOri) &&
         (static_cast<uint16_t>(_expectedOri - ori) >= kRestartDistance || newerThanTaken(packet));
}


// The signed difference survives the 32-bit wrap: with 4294967290 as newest, timestamp 10 is 16
// ahead and so newer. False until a first timestamp is known.
bool VideoPacketHandler::newerThanTaken(const RtpPacketPtr& packet) const {
  return _hasNewestTimestamp && static_cast<int32_t>(PktParser::getTimestamp(packet) - _newestTimestamp) > 0;
}

// Moves forward only, so a late packet of an older frame does not lower the mark that
// fromNewStream() compares with.
void VideoPacketHandler::noteTimestamp(const RtpPacketPtr& packet) {
  if (_hasNewestTimestamp && !newerThanTaken(packet)) return;
  _newestTimestamp = PktParser::getTimestamp(packet);
  _hasNewestTimestamp = true;
}

// May be called with no timer running. The handle is cleared in any case, so canAccept() can start
// a new one.
void VideoPacketHandler::cancelNoneT0Timer() {
  if (_noneT0Timer != nullptr && _workQueue != nullptr) _workQueue->cancelTimer(_noneT0Timer);
  _noneT0Timer = nullptr;
}

void VideoPacketHandler::noneT0Timeout() {
  // One-shot: the queue has let go of it.
  _noneT0Timer = nullptr;
  // From now on canAccept() lets higher layers pass a hole, until a base packet taken soon after
  // its arrival sets the flag again. Nothing is moved here; the next accept() makes use of it.
  _baseLayerTimely = false;
}

// ---------------------------------------------------------------------------

SimpleVideoPacketHandler::SimpleVideoPacketHandler() : _statistics(&_ownStatistics) {
  _pending.reserve(kVideoHandlerListReserve);
  _ready.reserve(kVideoHandlerListReserve);
  // _nalTypes is a scratch list shared by the payload checks, kept as a member so that a check
  // need not allocate.
  _nalTypes.reserve(64);
}

void SimpleVideoPacketHandler::setStatistics(KZReceiveCounters* statistics) {
  _statistics = statistics != nullptr ? statistics : &_ownStatistics;
}

// Overwrites _nalTypes, so a result still in use there is lost by calling this or isKeyPacket().
bool SimpleVideoPacketHandler::carriesNal(const RtpPacketPtr& packet, int type) {
  _nalTypes.clear();
  KZVF::parseRtpH264NalTypes(PktParser::getPayload(packet), PktParser::getPayloadLength(packet), _nalTypes);
  return std::find(_nalTypes.begin(), _nalTypes.end(), type) != _nalTypes.end();
}

bool SimpleVideoPacketHandler::isKeyPacket(const RtpPacketPtr& packet) {
  _nalTypes.clear();
  KZVF::parseRtpH264NalTypes(PktParser::getPayload(packet), PktParser::getPayloadLength(packet), _nalTypes);
  for (int type : _nalTypes) {
    // H.264 unit types: 7 and 8 are the sequence and picture parameter sets, 5 is a slice of an
    // IDR picture. A key frame can thus be recognized at its parameter sets, before the slice.
    if (type == 7 || type == 8 || type == 5) return true;
  }
  return false;
}

// Stores a packet sorted by sequence number. Late ones are counted and discarded until
// kMissOrderResetRun come in a row; the one that completes the run restarts the handler and then
// goes on to be stored as its first packet.
void SimpleVideoPacketHandler::insert(const RtpPacketPtr& packet) {
  const uint16_t seq = PktParser::getSequenceNumber(packet);
  if (olderSeq(seq, _expected)) {
    ++_missOrderRun;
    (*_statistics)[KZReceiveCounters::kUseless] += 1;
    if (_missOrderRun < kMissOrderResetRun) return;
    KZPLAT::log("ME", KZPLAT::kLogWarning, "SimpleVideoPacketHandler too much miss order pkt, reset queue!");
    reset(packet);
  } else {
    _missOrderRun = 0;
  }
  size_t at = _pending.size();
  while (at > 0) {
    const uint16_t other = PktParser::getSequenceNumber(_pending[at - 1]);
    if (other == seq) {
      (*_statistics)[KZReceiveCounters::kVideoDuplicates] += 1;
      return;
    }
    if (olderSeq(other, seq)) break;
    --at;
  }
  _pending.insert(_pending.begin() + static_cast<std::ptrdiff_t>(at), packet);
  // It and the packet behind it are looked at again.
  _keyScan = std::min(_keyScan, at);
  boundLists();
}

// Removes packets without counting them as dropped, for those that moved on to _ready.
// dropPendingFront() adds the count.
void SimpleVideoPacketHandler::erasePendingFront(size_t count) {
  _pending.erase(_pending.begin(), _pending.begin() + static_cast<std::ptrdiff_t>(count));
  // The new first packet has no predecessor to be judged by any more.
  _keyScan = 0;
}

void SimpleVideoPacketHandler::dropPendingFront(size_t count) {
  (*_statistics)[KZReceiveCounters::kHandlerDropped] += count;
  erasePendingFront(count);
}

void SimpleVideoPacketHandler::boundLists() {
  const size_t pendingOver = _pending.size() > kMaxWaitingPackets ? _pending.size() - kMaxWaitingPackets : 0;
  const size_t readyOver = _ready.size() > kMaxWaitingPackets ? _ready.size() - kMaxWaitingPackets : 0;
  if (pendingOver == 0 && readyOver == 0) return;
  uint64_t heldBack = 0;
  if (_dropLog.allow(KZPLAT::currentTimeMs(), &heldBack)) {
    KZPLAT::log("ME", KZPLAT::kLogWarning,
                "SimpleVideoPacketHandler too many waiting pkts, drop %u pending, %u ready (%llu more since the "
                "last line)",
                static_cast<unsigned>(pendingOver), static_cast<unsigned>(readyOver),
                static_cast<unsigned long long>(heldBack));
  }
  if (pendingOver > 0) dropPendingFront(pendingOver);
  if (readyOver > 0) {
    (*_statistics)[KZReceiveCounters::kHandlerDropped] += readyOver;
    _ready.erase(_ready.begin(), _ready.begin() + static_cast<std::ptrdiff_t>(readyOver));
    _readyScanned = 0;
  }
}

// Moves packets to _ready as long as each has exactly the expected number. While waiting for a key
// frame, a packet must also belong to one: parameter sets, SEI and IDR slice of timestamp 3000 all
// pass once the first of them has set _keyUnitTimestamp.
void SimpleVideoPacketHandler::acceptInOrder() {
  size_t taken = 0;
  while (taken < _pending.size()) {
    const RtpPacketPtr& packet = _pending[taken];
    if (PktParser::getSequenceNumber(packet) != _expected) break;
    if (_waitKey) {
      const uint32_t timestamp = PktParser::getTimestamp(packet);
      // The packet right behind a key unit without a marker is what shows
      // that unit's end (another timestamp): it goes in with it, or a
      // sender that never sets the marker would wait here for good.
      const bool endsOpenKeyUnit = !_keyUnitTimestamp.isEmpty() && !_ready.empty() &&
                                   !PktParser::getMarker(_ready.back()) &&
                                   PktParser::getTimestamp(_ready.back()) == _keyUnitTimestamp.value() &&
                                   timestamp != _keyUnitTimestamp.value();
      if (isKeyPacket(packet)) {
        _keyUnitTimestamp = timestamp;
      } else if (!endsOpenKeyUnit &&
                 (_keyUnitTimestamp.isEmpty() || _keyUnitTimestamp.value() != timestamp)) {
        // Units of the key frame's own access unit (SEI, AUD between the
        // parameter sets and the IDR slice) pass above: a wait that
        // stopped at them would never end for a typical encoder's stream.
        KZPLAT::log("ME", KZPLAT::kLogDebug,
                    "SimpleVideoPacketHandler wait IDR, drop none IDR pkg. seq=%u check idr fail, ssrc=%u, "
                    "csrc=%u\n",
                    PktParser::getSequenceNumber(packet), PktParser::getSsrc(packet),
                    PktParser::getCsrcCount(packet) > 0 ? PktParser::getCsrc(packet, 0) : PktParser::getSsrc(packet));
        // The refused packet stays in _pending and _expected does not move; jumpToKeyFrame() may
        // still cut past it.
        break;
      }
    }
    _expected = static_cast<uint16_t>(_expected + 1);
    _ready.push_back(packet);
    ++taken;
  }
  if (taken > 0) erasePendingFront(taken);
}

// Tells whether the pending packet at `index` opens a frame. A sequence parameter set is proof by
// itself; otherwise the packet before it decides, so the first in the list gives false.
bool SimpleVideoPacketHandler::startsFrame(size_t index) {
  const RtpPacketPtr& packet = _pending[index];
  if (carriesNal(packet, 7)) return true;
  if (index == 0) return false;
  const RtpPacketPtr& previous = _pending[index - 1];
  const uint16_t distance = static_cast<uint16_t>(PktParser::getSequenceNumber(packet) -
                                                  PktParser::getSequenceNumber(previous));
  // The 16-bit difference handles the wrap: 0 after 65535 has distance 1.
  if (distance == 1) {
    return PktParser::getMarker(previous) || PktParser::getTimestamp(previous) != PktParser::getTimestamp(packet);
  }
  // One packet is missing in between. As the previous one has no marker, its frame was still open
  // and the missing one is taken as its end. Had it carried the marker, the missing packet could
  // be the head of this frame.
  return distance == 2 && !PktParser::getMarker(previous) &&
         PktParser::getTimestamp(previous) != PktParser::getTimestamp(packet);
}

// Moves a complete key frame straight to _ready, past any hole in front. The start is remembered
// by sequence number and not by index, because the list shifts under it. An incomplete frame keeps
// its remembered start for the next call.
void SimpleVideoPacketHandler::jumpToKeyFrame() {
  // Each packet is judged once: the newest key frame start is remembered.
  for (; _keyScan < _pending.size(); ++_keyScan) {
    const uint16_t seq = PktParser::getSequenceNumber(_pending[_keyScan]);
    const bool remembered = !_keyStart.isEmpty() && _keyStart.value() == seq;
    // The start kept at the front after a wait was cut has no predecessor
    // left to be judged by: it stays a start.
    if (remembered && _keyScan == 0) continue;
    if (startsFrame(_keyScan) && isKeyPacket(_pending[_keyScan])) {
      _keyStart = seq;
    } else if (remembered) {
      _keyStart.reset();
    }
  }
  if (_keyStart.isEmpty()) return;
  size_t start = 0;
  while (start < _pending.size() && PktParser::getSequenceNumber(_pending[start]) != _keyStart.value()) ++start;
  // The start has left the list, for instance taken by acceptInOrder().
  if (start == _pending.size()) {
    _keyStart.reset();
    return;
  }
  if (_waitKey && start > 0) {
    // Nothing before the newest key frame start is of use while we wait
    // for one: the wait keeps no more than that frame and what follows.
    dropPendingFront(start);
    start = 0;
    // Dropping set _keyScan to 0, but all that is left has just been judged.
    _keyScan = _pending.size();
  }
  // The end is the marker or a gapless change of timestamp. At a gap or the end of the list the
  // frame is still open, and the method leaves without moving it.
  size_t end = start;
  for (;; ++end) {
    if (PktParser::getMarker(_pending[end])) break;
    if (end + 1 == _pending.size()) return;
    const RtpPacketPtr& next = _pending[end + 1];
    if (PktParser::getSequenceNumber(next) != static_cast<uint16_t>(PktParser::getSequenceNumber(_pending[end]) + 1)) {
      return;
    }
    if (PktParser::getTimestamp(next) != PktParser::getTimestamp(_pending[end])) break;
  }
  // Read before the erase, while `end` still points at the frame's last packet. assign() replaces
  // what was in _ready: an unfinished frame there lies before the jump.
  _expected = static_cast<uint16_t>(PktParser::getSequenceNumber(_pending[end]) + 1);
  _ready.assign(_pending.begin() + static_cast<std::ptrdiff_t>(start),
                _pending.begin() + static_cast<std::ptrdiff_t>(end + 1));
  _readyScanned = 0;
  erasePendingFront(end + 1);
  _keyStart.reset();
  _waitKey = false;
}

size_t SimpleVideoPacketHandler::findFrameEnd() {
  return findVideoFrameEnd(_ready, _readyScanned, PktParser::getSequenceNumber);
}

// Takes one step at the front of _ready and returns true as long as it removed something. A frame
// is delivered when it directly follows the last one delivered, is the first ever, or starts with
// a key packet; otherwise it is discarded, since what it builds on is missing.
bool SimpleVideoPacketHandler::extractOne(std::vector<RtpPacketPtr>& out) {
  const size_t marker = findFrameEnd();
  if (marker == _ready.size()) return false;
  for (size_t i = 1; i <= marker; ++i) {
    if (PktParser::getSequenceNumber(_ready[i]) !=
        static_cast<uint16_t>(PktParser::getSequenceNumber(_ready[i - 1]) + 1)) {
      // With 30, 31, 33 in the list, 30 and 31 go and the next call starts at 33.
      _ready.erase(_ready.begin(), _ready.begin() + static_cast<std::ptrdiff_t>(i));
      _readyScanned = 0;
      return true;
    }
  }
  const uint16_t firstSeq = PktParser::getSequenceNumber(_ready[0]);
  // Has to be known before the loop below moves the packet out of _ready[0].
  const bool key = isKeyPacket(_ready[0]);
  const bool deliver = _lastDelivered.isEmpty() || firstSeq == static_cast<uint16_t>(_lastDelivered.value() + 1) || key;
  if (deliver) {
    for (size_t i = 0; i <= marker; ++i) {
      _lastDelivered = PktParser::getSequenceNumber(_ready[i]);
      out.push_back(std::move(_ready[i]));
    }
    // The wait for a key frame ends at delivery, not when its first packet is accepted, so
    // acceptInOrder() keeps filtering by timestamp until then.
    if (key) {
      _waitKey = false;
      _keyUnitTimestamp.reset();
    }
  }
  _ready.erase(_ready.begin(), _ready.begin() + static_cast<std::ptrdiff_t>(marker + 1));
  _readyScanned = 0;
  return true;
}

// Packets in order first, then the jump over a hole, then the frames that became complete are
// appended to `out`.
void SimpleVideoPacketHandler::process(std::vector<RtpPacketPtr>& out) {
  acceptInOrder();
  jumpToKeyFrame();
  while (extractOne(out)) {
  }
  boundLists();
}

// Logs the unit types of up to five pending packets, then skips the hole in front if enough
// packets wait behind it.
void SimpleVideoPacketHandler::onTimeout(std::vector<RtpPacketPtr>& out) {
  KZPLAT::log("ME", KZPLAT::kLogInfo, "SimpleVideoPacketHandler timout has %d pkt", static_cast<int>(_pending.size()));
  for (size_t i = 0; i < _pending.size() && i < 5; ++i) {
    const RtpPacketPtr& p = _pending[i];
    _nalTypes.clear();
    KZVF::parseRtpH264NalTypes(PktParser::getPayload(p), PktParser::getPayloadLength(p), _nalTypes);
    if (_nalTypes.empty()) {
      KZPLAT::log("ME", KZPLAT::kLogInfo, "SimpleVideoPacketHandler timout seq=%d, nalType=%d",
                  PktParser::getSequenceNumber(p), -1);
    }
    for (size_t j = 0; j < _nalTypes.size(); ++j) {
      KZPLAT::log("ME", KZPLAT::kLogInfo, "SimpleVideoPacketHandler timout seq=%d, nalType=%d, j=%d",
                  PktParser::getSequenceNumber(p), _nalTypes[j], static_cast<int>(j));
    }
  }
  // With 50 expected and 53 in front, this goes on at 53. With fewer packets waiting the hole is
  // kept open for a late arrival. After a skip, extractOne() still holds frames to its rule, so
  // once something was delivered the next frame out has to be a key frame.
  if (_pending.size() >= kTimeoutSkipPending) _expected = PktParser::getSequenceNumber(_pending.front());
  acceptInOrder();
  while (extractOne(out)) {
  }
}

// Starts over at `packet` and waits for a key frame. The packet is not stored here; insert() does
// that after the call. The scan positions and _keyStart refer to the cleared lists and have to go
// with them.
void SimpleVideoPacketHandler::reset(const RtpPacketPtr& packet) {
  _expected = PktParser::getSequenceNumber(packet);
  KZPLAT::log("ME", KZPLAT::kLogInfo, "SimpleVideoPacketHandler::reset seq=%d", _expected);
  _waitKey = true;
  _keyUnitTimestamp.reset();
  _pending.clear();
  _ready.clear();
  _readyScanned = 0;
  _keyScan = 0;
  _keyStart.reset();
  _missOrderRun = 0;
}

}  // namespace KZNW
