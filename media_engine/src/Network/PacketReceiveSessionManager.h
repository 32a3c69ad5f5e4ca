#pragma once

// The receive sessions of one packet receive processor, one per SSRC, in
// creation order. Runs on the processor's queue: no lock.

#include <cstdint>
#include <list>
#include <memory>

#include "media_engine/src/Network/PacketReceiveSession.h"

namespace KZNW {

class PacketReceiveSessionManager {
 public:
  using SessionList = std::list<std::shared_ptr<PacketReceiveSession>>;

  // callback: handed to every new session; the processor's, it outlives the manager.
  explicit PacketReceiveSessionManager(PacketReceiveSessionCallback* callback);

  // The session of the SSRC; one of another kind is replaced by a new one
  // (its statistics start from zero). A new session gets the queue (video
  // sessions run their timers there), the SSRC, the callback and `init`.
  std::shared_ptr<PacketReceiveSession> getOrCreate(uint32_t ssrc, int kind, KZPLAT::WorkQueue* workQueue,
                                                    const PacketReceiveSessionInit& init);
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
  SessionList _sessions;
  PacketReceiveSessionCallback* _callback;
};

}  // namespace KZNW
