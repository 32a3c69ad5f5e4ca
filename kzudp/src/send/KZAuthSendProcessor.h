#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "kzudp/src/KZProcessor.h"
#include "kzudp/src/KZUDPPacket.h"

namespace KZUDP {

// "auth_send": stamps the send time and appends the authentication trailer.
// Runs on "kzNetWork".
class KZAuthSendProcessor : public KZProcessor {
 public:
  KZAuthSendProcessor(const KZAuthProcessorParam& param, IKZUDPCallback* callback, KZUDPStatistics* statistics);

  // A mode other than 1 (SHA-1) or 2 (SM3) drops every packet.
  void handleData(KZProcessor* from, const std::shared_ptr<KZPLAT::Sample>& packet) override;
  // The call's key and mode, as the receive chain gets them.
  void setAuthMode(const std::string& key, uint32_t mode);

 private:
  std::unique_ptr<KZUDPAuthenticator> _auth;
};

}  // namespace KZUDP
