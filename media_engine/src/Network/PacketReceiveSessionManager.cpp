#include "media_engine/src/Network/PacketReceiveSessionManager.h"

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
  for (auto it = _sessions.begin(); it != _sessions.end(); ++it) {
    if ((*it)->getSsrc() != ssrc) continue;
    if ((*it)->getKind() == kind) return *it;
    _sessions.erase(it);
    break;
  }
  std::shared_ptr<PacketReceiveSession> session = createSession(kind, workQueue);
  session->setSsrc(ssrc);
  session->setCallback(_callback);
  _sessions.push_back(session);
  session->init(init);
  return session;
}

void PacketReceiveSessionManager::remove(uint32_t ssrc) {
  for (auto it = _sessions.begin(); it != _sessions.end(); ++it) {
    if ((*it)->getSsrc() == ssrc) {
      _sessions.erase(it);
      return;
    }
  }
}

void PacketReceiveSessionManager::clear() { _sessions.clear(); }

void PacketReceiveSessionManager::resetSeq() {
  KZPLAT::log("ME", KZPLAT::kLogInfo, "PacketReceiveSessionManager::resetSeq");
  for (const auto& session : _sessions) session->setResetPending();
}

void PacketReceiveSessionManager::eraseExpired() {
  for (auto it = _sessions.begin(); it != _sessions.end();) {
    if ((*it)->isExpired()) {
      KZPLAT::log("ME", KZPLAT::kLogInfo, "PacketReceiveSessionManager erase expired session ssrc=%d",
                  static_cast<int>((*it)->getSsrc()));
      it = _sessions.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace KZNW
