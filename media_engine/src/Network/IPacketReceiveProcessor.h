#pragma once

// The first stage of every standard-RTP receive chain, as the chains see it,
// and the callbacks a chain implements for it.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "media_engine/include/ChainParams.h"
#include "media_engine/include/Processor.h"
#include "media_engine/include/StreamStatistics.h"
#include "media_engine/src/Audio/RtpReceiveProcessorParam.h"
#include "media_engine/src/Network/PacketReceiveSession.h"

namespace KZME {
struct AIParam;
}

namespace KZNW {

// What a receive chain hears from its packet receive stage; called on the
// stage's queue. The chain outlives the stage.
class PacketReceiveProcessorCallback {
 public:
  virtual ~PacketReceiveProcessorCallback() = default;
  // The peer's (NAT) address as learned from its traffic changed.
  virtual void onRecvAddrChange(const std::string& ip, uint16_t port) = 0;
  // The chain asks the sender for these packets again (through its RTCP session).
  virtual void onRequestRetrans(uint32_t ssrc, const std::vector<uint16_t>& seqs) = 0;
  // The stream's smoothed frame completion delay moved by 20 ms or more.
  virtual void onRtpRetransCacheTimeChange(uint32_t ssrc, uint32_t ms) = 0;
};

// The video chains' variant.
class VideoPktReceiveProcessorCallback : public PacketReceiveProcessorCallback {
 public:
  virtual void onRequestNack(uint32_t ssrc, const std::vector<uint16_t>& seqs) = 0;
  // The chain sends a key-frame request (FIR) for the stream.
  virtual void onRequestIDR(uint32_t ssrc) = 0;
  // A received analysis record; the callee copies what it keeps.
  virtual void onAiPacketReceived(const KZME::AIParam& record) = 0;
};

// The stage's interface: a threaded processor with the network operations
// below, each of which runs on the stage's queue (see the implementation).
// The bodies here do nothing.
class IPacketReceiveProcessor : public KZME::ThreadedProcessor {
 public:
  using ThreadedProcessor::ThreadedProcessor;

  virtual void bindAddress(const std::string& localIp, uint16_t localPort, uint16_t channelId, bool retry) {}
  virtual KZME::packetStreamStatistics getStreamStatus() { return {}; }
  // Appends one record per receive session.
  virtual void getStatus(std::vector<PacketReceiveSessionStatus>* status) {}
  virtual void setSRTPMode(KZME::EncryptionMode mode, const std::vector<uint8_t>& cipherKey,
                           const std::vector<uint8_t>& authKey) {}
  virtual void update(const KZME::RtpReceiveProcessorParam& param) {}
  virtual void useTcp(bool useTcp) {}
};

}  // namespace KZNW
