/*
 * Stamps each outgoing packet with the current time, has the authenticator append its trailer and
 * passes the packet on; one that cannot get a trailer stops here.
 */
#include "kzudp/src/send/KZAuthSendProcessor.h"

#include "kzplat/src/Clock.h"

namespace KZUDP {

KZAuthSendProcessor::KZAuthSendProcessor(const KZAuthProcessorParam& param, IKZUDPCallback* callback,
                                         KZUDPStatistics* statistics)
    : KZProcessor(param, callback, statistics), _auth(std::make_unique<KZUDPAuthenticator>(param.mode, param.key)) {}

void KZAuthSendProcessor::setAuthMode(const std::string& key, uint32_t mode) {
  // Key and mode change together, from the next packet handled on.
  _auth = std::make_unique<KZUDPAuthenticator>(mode, key);
}

void KZAuthSendProcessor::handleData(KZProcessor*, const std::shared_ptr<KZPLAT::Sample>& packet) {
  if (!packet) return;
  const uint32_t mode = _auth->getMode();
  if (mode != KZUDPAuthenticator::kModeSha1 && mode != KZUDPAuthenticator::kModeSm3) return;
  // Stamped before append, so the packet's bytes stay unchanged here once the trailer is on.
  kzudpSetSendTime(packet, KZPLAT::currentTimeMs());
  if (!_auth->append(packet)) return;
  deliver(packet);
}

}  // namespace KZUDP
