#pragma once

// The receive sessions of one packet receive processor, one per SSRC, in
// creation order, found by SSRC in constant time and at most kMaxSessions of
// them: a peer inventing SSRCs cannot grow them. Runs on the processor's
// queue: no lock.

#include <cstdint>
#include <list>
#include <memory>
#include <unordered_map>

#include "media_engine/src/Network/LogRateLimiter.h"
#include "media_engine/src/Network/PacketReceiveSession.h"

namespace KZNW {

class PacketReceiveSessionManager {
 public:
  using SessionList = std::list<std::shared_ptr<PacketReceiveSession>>;
  // Past this many a new SSRC's session replaces the one idle longest.
  static constexpr size_t kMaxSessions = 64;

  // callback: handed to every new session; the processor's, it outlives the manager.
  explicit PacketReceiveSessionManager(PacketReceiveSessionCallback* callback);

  // The session of the SSRC; one of another kind is replaced by a new one
  // (its statistics start from zero). A new session gets the queue (video
  // sessions run their timers there), the SSRC, the callback and `init`;
  // with kMaxSessions already there, the one idle longest goes first.
  std::shared_ptr<PacketReceiveSession> getOrCreate(uint32_t ssrc, int kind, KZPLAT::WorkQueue* workQueue,
                                                    const PacketReceiveSessionInit& init);
  // The session of the SSRC, or null.
  PacketReceiveSession* find(uint32_t ssrc) const;
  void remove(uint32_t ssrc);
  void clear();
  // Marks every session for a restart at its next packet.
  void resetSeq();
  void eraseExpired();

  const SessionList& sessions() const { return _sessions; }

  // The session class of a payload kind: video (1), simple video (2), audio
  // (3), simple audio (4), the generic one for 0, 5 and unknown kinds.
  static std::unique_ptr<PacketReceiveSession> createSession(int kind, KZPLAT::WorkQueue* workQueue);

 private:
  SessionList::iterator erase(SessionList::iterator it);
  void evictIdlest();

  SessionList _sessions;
  std::unordered_map<uint32_t, SessionList::iterator> _bySsrc;
  PacketReceiveSessionCallback* _callback;
  LogRateLimiter _evictLog{1000};
};

}  // namespace KZNW
