/*
 * Creates, finds and drops receive sessions by SSRC, holding them in a list for order and in a map
 * of list iterators for lookup. Both must change together, so a single session leaves through the
 * private erase and only clear empties the two directly. std::list iterators stay valid while
 * other elements come and go, which is what lets the map store them.
 */
#include "media_engine/src/Network/PacketReceiveSessionManager.h"

#include "kzplat/src/Clock.h"
#include "kzplat/src/Log.h"
#include "media_engine/src/Network/VideoReceiveSession.h"

namespace KZNW {

PacketReceiveSessionManager::PacketReceiveSessionManager(PacketReceiveSessionCallback* callback)
    : _callback(callback) {}

std::unique_ptr<PacketReceiveSession> PacketReceiveSessionManager::createSession(int kind,
                                                                                 KZPLAT::WorkQueue* workQueue) {
  switch (kind) {
    case kPayloadVideo:
      return std::make_unique<VideoReceiveSession>(workQueue);
    case kPayloadSimpleVideo:
      return std::make_unique<SimpleVideoReceiveSession>(workQueue);
    case kPayloadAudio:
      return std::make_unique<AudioReceiveSession>(workQueue);
    case kPayloadSimpleAudio:
      return std::make_unique<SimpleAudioReceiveSession>(workQueue);
    default:
      return std::make_unique<PacketReceiveSession>(kind, workQueue, PacketReceiveSession::kGenericWindowDepth,
                                                    false, kPayloadUnknown);
  }
}

std::shared_ptr<PacketReceiveSession> PacketReceiveSessionManager::getOrCreate(uint32_t ssrc, int kind,
                                                                               KZPLAT::WorkQueue* workQueue,
                                                                               const PacketReceiveSessionInit& init) {
  auto found = _bySsrc.find(ssrc);
  if (found != _bySsrc.end()) {
    // A match returns the session as it is: `workQueue` and `init` are not applied to it again.
    if ((*found->second)->getKind() == kind) return *found->second;
    erase(found->second);
  }
  // Runs before the insert, so the list never passes kMaxSessions. A session replaced for its kind
  // is already gone here, so at 64 the size is 63 and nobody else is evicted.
  if (_sessions.size() >= kMaxSessions) evictIdlest();
  std::shared_ptr<PacketReceiveSession> session = createSession(kind, workQueue);
  // The SSRC must equal the map key, because erase finds the map entry through getSsrc().
  session->setSsrc(ssrc);
  session->setCallback(_callback);
  _sessions.push_back(session);
  _bySsrc[ssrc] = std::prev(_sessions.end());
  session->init(init);
  return session;
}

PacketReceiveSession* PacketReceiveSessionManager::find(uint32_t ssrc) const {
  auto found = _bySsrc.find(ssrc);
  // The pointer is borrowed: it lasts only while somebody, normally this list, holds the session.
  return found != _bySsrc.end() ? found->second->get() : nullptr;
}

PacketReceiveSessionManager::SessionList::iterator PacketReceiveSessionManager::erase(SessionList::iterator it) {
  // The map entry goes first, since reading the SSRC needs the list element still in place.
  _bySsrc.erase((*it)->getSsrc());
  return _sessions.erase(it);
}

void PacketReceiveSessionManager::evictIdlest() {
  const uint32_t now = static_cast<uint32_t>(KZPLAT::currentTimeMs());
  auto idlest = _sessions.end();
  uint64_t idlestFor = 0;
  for (auto it = _sessions.begin(); it != _sessions.end(); ++it) {
    // Times are 32-bit and subtracted modulo 2^32, so a clock wrap does no harm: last = 4294967290
    // and now = 10 give 16 ms.
    uint32_t last = 0;
    // A session that never got a packet counts as idle the longest.
    const uint64_t idleFor = (*it)->lastReceiveTime(&last) ? uint32_t(now - last) : UINT64_MAX;
    // The strict comparison keeps the earliest created session on a tie.
    if (idlest == _sessions.end() || idleFor > idlestFor) {
      idlest = it;
      idlestFor = idleFor;
    }
  }
  if (idlest == _sessions.end()) return;
  uint64_t heldBack = 0;
  // The limiter thins out only the log line; the eviction below happens either way.
  if (_evictLog.allow(now, &heldBack)) {
    KZPLAT::log("ME", KZPLAT::kLogWarning,
                "PacketReceiveSessionManager too many sessions, drop ssrc=%u (%llu more since the last line)",
                static_cast<unsigned>((*idlest)->getSsrc()), static_cast<unsigned long long>(heldBack));
  }
  erase(idlest);
}

void PacketReceiveSessionManager::remove(uint32_t ssrc) {
  auto found = _bySsrc.find(ssrc);
  if (found != _bySsrc.end()) erase(found->second);
}

void PacketReceiveSessionManager::clear() {
  _bySsrc.clear();
  _sessions.clear();
}

void PacketReceiveSessionManager::resetSeq() {
  KZPLAT::log("ME", KZPLAT::kLogInfo, "PacketReceiveSessionManager::resetSeq");
  for (const auto& session : _sessions) session->setResetPending();
}

void PacketReceiveSessionManager::eraseExpired() {
  // The header has no increment because erase already returns the next element.
  for (auto it = _sessions.begin(); it != _sessions.end();) {
    if ((*it)->isExpired()) {
      KZPLAT::log("ME", KZPLAT::kLogInfo, "PacketReceiveSessionManager erase expired session ssrc=%d",
                  static_cast<int>((*it)->getSsrc()));
      it = erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace KZNW
