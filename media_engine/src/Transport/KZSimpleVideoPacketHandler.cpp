/*
 * Turns unordered H.264 packets into whole frames through two sorted lists. insert files a packet
 * in _pending or refuses it. collect moves the run that starts at _expectedSeq to _held, jumps to
 * a complete key frame further on if one is pending, and releases from _held up to each marker. A
 * frame goes out only if it directly follows the last released one, starts with a key packet, or
 * is the first ever. onTimeout can step over a hole once enough packets wait behind it.
 */
#include "media_engine/src/Transport/KZSimpleVideoPacketHandler.h"

#include <algorithm>

#include "kzplat/src/Clock.h"
#include "kzplat/src/Log.h"
#include "media_engine/src/Network/PktParser.h"
#include "media_engine/src/Network/VideoPacketHandler.h"
#include "media_engine/src/Transport/KZPacketHandlerUtil.h"
#include "media_engine/src/Video/BitstreamUtil.h"

namespace KZNW {

namespace {

constexpr size_t kSimpleHandlerListReserve = 512;
constexpr size_t kSimpleHandlerTimeoutLogPackets = 5;
constexpr int kSimpleNalIdr = 5;
constexpr int kSimpleNalSps = 7;
constexpr int kSimpleNalPps = 8;

bool simpleIsKeyType(int type) { return type == kSimpleNalIdr || type == kSimpleNalSps || type == kSimpleNalPps; }

}  // namespace

KZSimpleVideoPacketHandler::KZSimpleVideoPacketHandler() : _statistics(&_ownStatistics) {
  _pending.reserve(kSimpleHandlerListReserve);
  _held.reserve(kSimpleHandlerListReserve);
  _nalTypes.reserve(64);
}

void KZSimpleVideoPacketHandler::setStatistics(KZReceiveCounters* statistics) {
  _statistics = statistics != nullptr ? statistics : &_ownStatistics;
}

// The result refers to the shared _nalTypes, so the next call, also through isKeyPacket,
// overwrites it. A packet without payload gives an empty list and so is no key packet.
const std::vector<int>& KZSimpleVideoPacketHandler::nalTypesOf(const KZPktPtr& packet) {
  _nalTypes.clear();
  const uint8_t* payload = kzPktGetPayload(packet);
  if (payload != nullptr) KZVF::parseRtpH264NalTypes(payload, kzPktGetPayloadLength(packet), _nalTypes);
  return _nalTypes;
}

bool KZSimpleVideoPacketHandler::isKeyPacket(const KZPktPtr& packet) {
  const std::vector<int>& types = nalTypesOf(packet);
  return std::any_of(types.begin(), types.end(), simpleIsKeyType);
}

void KZSimpleVideoPacketHandler::reset(const KZPktPtr& packet) {
  _expectedSeq = kzPktGetSeq(packet);
  KZPLAT::log("ME", KZPLAT::kLogInfo, "KZSimpleVideoPacketHandler::reset seq=%d", static_cast<int>(_expectedSeq));
  _waitingForKeyFrame = true;
  _pending.clear();
  _held.clear();
  _lateRun = 0;
}

void KZSimpleVideoPacketHandler::insert(const KZPktPtr& packet) {
  if (!kzPktIsWellFormed(packet, kPayloadSimpleVideo)) return;
  const uint16_t seq = kzPktGetSeq(packet);
  if (kzhandler::older(seq, _expectedSeq)) {
    // The first 99 late packets in a row are dropped; the 100th falls through to the reset and is
    // then queued itself, as its sequence has become the expected one.
    if (++_lateRun < kLateRunReset) {
      (*_statistics)[KZReceiveCounters::kUseless] += 1;
      return;
    }
    KZPLAT::log("ME", KZPLAT::kLogWarning, "KZSimpleVideoPacketHandler too much miss order pkt, reset queue!");
    reset(packet);
  } else {
    _lateRun = 0;
  }

  // Searches from the back, where packets that arrive in order belong. With 10, 12, 13 queued, 11
  // stops at index 1 and goes in before 12; another 12 also stops there and is found to be a
  // duplicate.
  size_t at = _pending.size();
  while (at > 0 && !kzhandler::older(kzPktGetSeq(_pending[at - 1].packet), seq)) --at;
  if (at < _pending.size() && kzPktGetSeq(_pending[at].packet) == seq) {
    (*_statistics)[KZReceiveCounters::kVideoDuplicates] += 1;
    return;
  }
  Pending entry;
  entry.packet = packet;
  const std::vector<int>& types = nalTypesOf(packet);
  entry.key = std::any_of(types.begin(), types.end(), simpleIsKeyType);
  entry.sps = std::find(types.begin(), types.end(), kSimpleNalSps) != types.end();
  _pending.insert(_pending.begin() + static_cast<std::ptrdiff_t>(at), std::move(entry));
  boundLists();
}

// Without an SPS, only the packet before can prove that a frame begins here, so the front entry
// does not qualify. At a distance of 2 a marked q proves nothing: the lost packet may have been
// the first of p's frame.
bool KZSimpleVideoPacketHandler::startsFrame(size_t index) const {
  if (_pending[index].sps) return true;
  if (index == 0) return false;
  const KZPktPtr& p = _pending[index].packet;
  const KZPktPtr& q = _pending[index - 1].packet;
  const uint16_t distance = kzPktSeqDistance(kzPktGetSeq(p), kzPktGetSeq(q));
  if (distance == 1) return kzPktGetMarker(q);
  // One packet missing between them: a new timestamp after a packet without
  // the marker means the lost one ended q's frame.
  if (distance == 2) return kzPktGetTimestamp(p) != kzPktGetTimestamp(q) && !kzPktGetMarker(q);
  return false;
}

// Takes the gapless run at the front: with 20 expected and 20, 21, 23 pending, two packets move
// and 23 stays. During the wait each packet taken must also be a key packet; the flag is cleared
// later, when a key frame is released or jumped to.
void KZSimpleVideoPacketHandler::acceptPass() {
  size_t accepted = 0;
  while (accepted < _pending.size()) {
    const KZPktPtr& p = _pending[accepted].packet;
    if (_waitingForKeyFrame && !_pending[accepted].key) {
      KZPLAT::log("ME", KZPLAT::kLogDebug,
                  "KZSimpleVideoPacketHandler wait IDR, drop none IDR pkg. "
                  "seq=%u check idr fail, ssrc=%u\n",
                  static_cast<unsigned>(kzPktGetSeq(p)), static_cast<unsigned>(kzPktGetSsrc(p)));
      break;
    }
    if (kzPktGetSeq(p) != _expectedSeq) break;
    _expectedSeq = static_cast<uint16_t>(_expectedSeq + 1);
    ++accepted;
  }
  for (size_t i = 0; i < accepted; ++i) kzhandler::insertByHeaderSeq(_held, _pending[i].packet);
  erasePendingFront(accepted);
}

// Finds the earliest key frame pending without a gap up to its marker and drops what lies before
// it. With 50 expected and such a frame in 52 to 54, 55 becomes the expected sequence.
void KZSimpleVideoPacketHandler::jumpToKeyFrame() {
  for (size_t s = 0; s < _pending.size(); ++s) {
    if (!_pending[s].key || !startsFrame(s)) continue;
    size_t last = s;
    while (!kzPktGetMarker(_pending[last].packet) && last + 1 < _pending.size() &&
           kzPktGetSeq(_pending[last + 1].packet) == static_cast<uint16_t>(kzPktGetSeq(_pending[last].packet) + 1)) {
      ++last;
    }
    if (!kzPktGetMarker(_pending[last].packet)) continue;
    _expectedSeq = static_cast<uint16_t>(kzPktGetSeq(_pending[last].packet) + 1);
    _held.clear();
    // Moving leaves empty packets in _pending, so their sequences are read before this and the
    // entries erased right after.
    for (size_t i = s; i <= last; ++i) _held.push_back(std::move(_pending[i].packet));
    erasePendingFront(last + 1);
    _waitingForKeyFrame = false;
    return;
  }
}

// False means that no marker is in _held. True means that something left the front, released or
// dropped, so a caller's loop always ends.
bool KZSimpleVideoPacketHandler::releaseFrame(std::vector<KZPktPtr>& out) {
  size_t end = 0;
  while (end < _held.size() && !kzPktGetMarker(_held[end])) ++end;
  if (end == _held.size()) return false;
  for (size_t i = 1; i <= end; ++i) {
    // A gap before the marker: of 7, 9, 10 only 7 goes, and the next call judges 9 and 10.
    if (kzPktGetSeq(_held[i]) != static_cast<uint16_t>(kzPktGetSeq(_held[i - 1]) + 1)) {
      _held.erase(_held.begin(), _held.begin() + static_cast<std::ptrdiff_t>(i));
      return true;
    }
  }
  const bool key = isKeyPacket(_held[0]);
  // A refused frame leaves _lastFrameEnd as it is, so later frames are refused too until one
  // starts with a key packet: after 30, plain frames at 33 and 36 both go.
  if (_lastFrameEnd.isEmpty() || kzPktGetSeq(_held[0]) == static_cast<uint16_t>(_lastFrameEnd.value() + 1) || key) {
    _lastFrameEnd = kzPktGetSeq(_held[end]);
    if (key) _waitingForKeyFrame = false;
    for (size_t i = 0; i <= end; ++i) out.push_back(std::move(_held[i]));
  }
  _held.erase(_held.begin(), _held.begin() + static_cast<std::ptrdiff_t>(end + 1));
  return true;
}

void KZSimpleVideoPacketHandler::collect(std::vector<KZPktPtr>& out) {
  acceptPass();
  jumpToKeyFrame();
  while (releaseFrame(out)) {
  }
  boundLists();
}

void KZSimpleVideoPacketHandler::onTimeout(std::vector<KZPktPtr>& out) {
  KZPLAT::log("ME", KZPLAT::kLogInfo, "KZSimpleVideoPacketHandler timout has %d pkt",
              static_cast<int>(_pending.size()));
  const size_t logged = std::min(_pending.size(), kSimpleHandlerTimeoutLogPackets);
  for (size_t i = 0; i < logged; ++i) {
    const int seq = kzPktGetSeq(_pending[i].packet);
    const std::vector<int>& types = nalTypesOf(_pending[i].packet);
    if (types.empty()) {
      KZPLAT::log("ME", KZPLAT::kLogInfo, "KZSimpleVideoPacketHandler timout seq=%d, nalType=%d", seq, -1);
    }
    for (size_t j = 0; j < types.size(); ++j) {
      KZPLAT::log("ME", KZPLAT::kLogInfo, "KZSimpleVideoPacketHandler timout seq=%d, nalType=%d, j=%d", seq, types[j],
                  static_cast<int>(j));
    }
  }
  // Stale packets go first, so that the count and the front used next belong to what remains.
  if (_waitingForKeyFrame) discardStale(KZPLAT::currentTimeMs());
  if (_pending.size() >= kTimeoutSkipPending) _expectedSeq = kzPktGetSeq(_pending.front().packet);
  acceptPass();
  while (releaseFrame(out)) {
  }
}

void KZSimpleVideoPacketHandler::discardStale(uint64_t now) {
  const auto stale = [now](const Pending& p) { return kzhandler::olderThan(p.packet, now, kStaleWaitMs); };
  const auto kept = std::remove_if(_pending.begin(), _pending.end(), stale);
  const size_t discarded = static_cast<size_t>(_pending.end() - kept);
  if (discarded == 0) return;
  _pending.erase(kept, _pending.end());
  (*_statistics)[KZReceiveCounters::kHandlerDropped] += discarded;
  KZPLAT::log("ME", KZPLAT::kLogInfo, "KZSimpleVideoPacketHandler wait IDR, %u stale pkts dropped",
              static_cast<unsigned>(discarded));
}

void KZSimpleVideoPacketHandler::erasePendingFront(size_t count) {
  _pending.erase(_pending.begin(), _pending.begin() + static_cast<std::ptrdiff_t>(std::min(count, _pending.size())));
}

// Drops from the front, where the oldest sequences are, even when the limiter suppresses the log
// line.
void KZSimpleVideoPacketHandler::boundLists() {
  const size_t pendingOver = _pending.size() > kMaxWaitingPackets ? _pending.size() - kMaxWaitingPackets : 0;
  const size_t heldOver = _held.size() > kMaxWaitingPackets ? _held.size() - kMaxWaitingPackets : 0;
  if (pendingOver == 0 && heldOver == 0) return;
  uint64_t heldBack = 0;
  if (_boundLog.allow(KZPLAT::currentTimeMs(), &heldBack)) {
    KZPLAT::log("ME", KZPLAT::kLogWarning,
                "KZSimpleVideoPacketHandler too many waiting pkts, drop %u "
                "pending, %u held (%llu more since the "
                "last line)",
                static_cast<unsigned>(pendingOver), static_cast<unsigned>(heldOver),
                static_cast<unsigned long long>(heldBack));
  }
  erasePendingFront(pendingOver);
  _held.erase(_held.begin(), _held.begin() + static_cast<std::ptrdiff_t>(heldOver));
  (*_statistics)[KZReceiveCounters::kHandlerDropped] += pendingOver + heldOver;
}

}  // namespace KZNW
