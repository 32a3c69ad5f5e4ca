#pragma once

// How a relay host makes its RTCP session and its RTP receiver. The default
// makes the real ones; tests hand a host a factory of recording fakes.

#include <memory>
#include <string>

#include "media_engine/include/IRTCPSession.h"
#include "media_engine/src/Audio/RtpReceiveProcessorParam.h"
#include "media_engine/src/Network/IPacketReceiveProcessor.h"

namespace KZRL {

class RelayTransportFactory {
 public:
  virtual ~RelayTransportFactory() = default;

  virtual std::unique_ptr<KZNW::IRTCPSession> createRTCPSession(const KZNW::RTCPSessionParam& param, bool useSocks);
  // The receiver reports to callback from its own queue; priority and socks
  // as the packet receive stage's.
  virtual std::unique_ptr<KZNW::IPacketReceiveProcessor> createReceiver(
      const std::string& name, std::unique_ptr<KZME::RtpReceiveProcessorParam> param, int priority, bool socks,
      KZNW::PacketReceiveProcessorCallback* callback);

  // The shared default (real objects).
  static std::shared_ptr<RelayTransportFactory> standard();
};

}  // namespace KZRL
