#pragma once

// The receive step of the private media path. The KZUDP dispatcher hands it
// every private packet of its channel (onData, on the network processor's
// queue); the processor moves the packet to its own queue, checks it,
// filters it by SSRC, normalises its payload type, deciphers it and gives it
// to its one receive session, whose frames it delivers downstream. A video
// session's key-frame request goes to the chain through
// IKZPacketRecvProcessorCallback.
//
// Threads: onData only tags and queues the packet. Everything else runs on
// the processor's own queue: packet processing, the session and its timers,
// and the handlers of getStatus, setSSRC, setSRTPMode and update, which are
// posted ahead of queued packets and waited for (a call on the queue's own
// thread runs at once; while the processor is stopped they run on the
// caller's thread). Never call them from a task the queue itself waits for.
//
// The parameter record is the packet receive stages' KZME::RtpReceiveProcessorParam;
// this processor reads it by these fields:
//   optionByteA          the video flag (copied only)
//   localChannelId       the stream's channel id
//   cidEnable            a flag (copied only)
//   sessionParam         the receive-delay hint handed to the session
//   localPayloadType     the payload type: the processor's kind, and what
//                        packets are rewritten to
//   remotePayloadType    a value (copied only)
//   payloadTypeCheck     rewrite the payload type (default on)
//   sessionId            written into the `session` field of every frame
//   remoteIp             the media id text (copied only)
//   remotePort, keepAliveInterval, keepAliveEnable, keepAlivePtUnset,
//   keepAlivePayloadType copied only
//   identityText, identityNumber  a change restarts a kind-1 session's handler
// update copies these fields except sessionParam; the others stay.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kzudp/src/KZUDPInterfaces.h"
#include "media_engine/src/Network/IPacketReceiveProcessor.h"
#include "media_engine/src/Network/PktParser.h"
#include "media_engine/src/Transport/KZEncryptionUtil.h"
#include "media_engine/src/Transport/KZPacketReceiveSession.h"

namespace KZNW {

// Implemented by the audio receive chain and the video receive sub-pipeline;
// called on the processor's queue. The chain outlives the processor and
// never deletes itself through this interface.
class IKZPacketRecvProcessorCallback {
 public:
  // Two values for the chain; this processor never calls it.
  virtual void onReceiveNotify(uint32_t first, uint32_t second) = 0;
  // The video sub-pipeline sends a key-frame request to the far end; the
  // audio chain ignores it.
  virtual void onRequestIDR(uint32_t ssrc) = 0;

 protected:
  ~IKZPacketRecvProcessorCallback() = default;
};

class KZPacketRecvProcessor : public IPacketReceiveProcessor,
                              public KZUDP::IKZDataReceiver,
                              public KZPacketReceiveSessionCallback {
 public:
  // Room a sample needs in front of its data for the packet parameter.
  static constexpr uint32_t kCopySlack = 64;
  // Packet bytes shown in the log of an invalid packet.
  static constexpr uint32_t kInvalidLogBytes = 64;

  // Takes the record; the callback (may be null) outlives the processor.
  KZPacketRecvProcessor(const std::string& name, std::unique_ptr<KZME::RtpReceiveProcessorParam> param,
                        IKZPacketRecvProcessorCallback* callback);
  ~KZPacketRecvProcessor() override;

  // KZUDP dispatcher, network processor's queue. Ignored while stopped.
  void onData(const std::shared_ptr<KZPLAT::Sample>& packet, uint64_t receiveTimeMs, uint16_t channelId,
              const char* ip, uint16_t port) override;

  void onStart() override;
  void onStop() override;
  // One packet, on the queue.
  bool onProcessData(const KZME::SamplePtr& sample, const std::string& fromName) override;
  void bindAddress(const std::string& localIp, uint16_t localPort, uint16_t channelId, bool retry) override;
  KZME::packetStreamStatistics getStreamStatus() override;
  // Appends one record (the session's) to `status`.
  void getStatus(std::vector<PacketReceiveSessionStatus>* status) override;
  // key: the cipher key; salt: unused. Any mode but 0 deciphers.
  void setSRTPMode(KZME::EncryptionMode mode, const std::vector<uint8_t>& key,
                   const std::vector<uint8_t>& salt) override;
  void update(const KZME::RtpReceiveProcessorParam& param) override;
  void useTcp(bool useTcp) override;
  // Only packets of this SSRC are taken (0: every SSRC); also the SSRC the
  // session reports.
  void setSSRC(uint32_t ssrc);

  // Any thread: what the chain registers the receiver under (the payload
  // kind is the network processor's data type).
  PayloadMediaType getRtpDataType() const {
    return static_cast<PayloadMediaType>(_payloadKind.load(std::memory_order_relaxed));
  }
  uint16_t getChannelId() const { return _channelId.load(std::memory_order_relaxed); }

  // Session side, on the queue.
  void onRequestIDR(uint32_t ssrc) override;

 private:
  void handleGetStatus(std::vector<PacketReceiveSessionStatus>* status);
  void handleSetSRTPMode(KZME::EncryptionMode mode, const std::vector<uint8_t>& key,
                         const std::vector<uint8_t>& salt);
  void handleUpdate(const KZME::RtpReceiveProcessorParam& param);
  void handleSetSSRC(uint32_t ssrc);
  // The checks before any field is used; false (logged) drops the packet.
  bool checkPacket(const KZPktPtr& packet, int kind);
  // The payload type the packet is treated as.
  uint8_t effectivePayloadType(const KZPktPtr& packet) const;
  // A telephone event handed on raw (payload, type 119, its timestamp) when
  // the chain reads events; dropped otherwise.
  bool takeTelephoneEvent(const KZPktPtr& packet);
  void logInvalid(const KZPktPtr& packet);

  KZME::RtpReceiveProcessorParam* const _param;
  IKZPacketRecvProcessorCallback* const _callback;
  std::unique_ptr<KZPacketReceiveSession> _session;
  uint32_t _packetCount = 0;
  uint64_t _firstPacketTime = 0;  // wall clock
  uint64_t _firstFrameDelay = 0;
  KZME::EncryptionMode _encryptionMode = 0;
  KZEncryptionUtil _decryptor;
  std::atomic<int> _payloadKind{0};
  std::atomic<uint16_t> _channelId{0};
  uint32_t _ssrcFilter = 0;
  std::vector<KZPktPtr> _frames;  // reused per packet
};

}  // namespace KZNW
