/*
 * Makes the real transport objects a relay host runs on and hands ownership of each to the caller.
 */
#include "media_engine/src/Relay/RelayTransportFactory.h"

#include "media_engine/src/Network/PacketReceiveProcessor.h"

namespace KZRL {

std::unique_ptr<KZNW::IRTCPSession> RelayTransportFactory::createRTCPSession(const KZNW::RTCPSessionParam& param,
                                                                            bool useSocks) {
  return KZNW::createRTCPSession(param, useSocks);
}

std::unique_ptr<KZNW::IPacketReceiveProcessor> RelayTransportFactory::createReceiver(
    const std::string& name, std::unique_ptr<KZME::RtpReceiveProcessorParam> param, int priority, bool socks,
    KZNW::PacketReceiveProcessorCallback* callback) {
  auto receiver = std::make_unique<KZNW::PacketReceiveProcessor>(name, std::move(param), priority, socks);
  // Set before the receiver is handed out, so the caller never holds one without its callback.
  receiver->setCallback(callback);
  return receiver;
}

std::shared_ptr<RelayTransportFactory> RelayTransportFactory::standard() {
  // Built on the first call, which C++ makes thread-safe for a local static; later calls share the
  // same object.
  static const std::shared_ptr<RelayTransportFactory> factory = std::make_shared<RelayTransportFactory>();
  return factory;
}

}  // namespace KZRL
