#pragma once

// The last stage of an audio or video send chain on the private transport:
// its session cuts each encoded frame into private packets and numbers them;
// the stage enciphers them, measures how long the frame took to get here,
// and delivers every packet to its downstream stages (the shared network
// processor, which hands it to the transport). While the stream is idle it
// sends keep-alive packets. It answers the RTP path's send-stage interface,
// so that chains treat both transports alike.
//
// Record: the RTP send stage's KZME::RtpSendProcessorParam, of which it
// reads ssrc, csrc, keepAliveInterval, cid (the transport channel),
// localPayloadType (selects the payload kind and is written into the
// packets), sendPayloadType (only kept), and for audio redundancyLevel,
// packetDuration, withSecondary and redundancySpacing (the redundant mode).
//
// Threads: samples, commands, timers and the session run on the stage's own
// queue (see IPacketSendProcessor for the command convention);
// getSendStatus reads counters on any thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kzplat/src/EventReport.h"
#include "media_engine/src/Network/IPacketSendProcessor.h"
#include "media_engine/src/Transport/KZEncryptionUtil.h"
#include "media_engine/src/Transport/KZPacketSendSession.h"

namespace KZNW {

class KZPacketSendProcessor : public IPacketSendProcessor, public KZPacketSendSessionCallback {
 public:
  static constexpr uint32_t kStartKeepAliveMs = 100;
  // The start timer stops once more than this many keep-alives went out.
  static constexpr uint32_t kStartKeepAlives = 10;

  // Takes the record (null: a record of defaults).
  KZPacketSendProcessor(const std::string& name, std::unique_ptr<KZME::RtpSendProcessorParam> param, int priority);
  ~KZPacketSendProcessor() override;

  PacketSendStatus getSendStatus() override;
  // Retransmission, relay mode and probing belong to the transport on this
  // path: accepted and ignored.
  void retransmit(const std::vector<uint16_t>& sequences) override;
  void rtpRetransmit(const std::vector<uint16_t>& sequences) override;
  void setRelayMode(bool relayMode) override;
  // Mode 0 changes nothing. Any other mode turns encryption on with the key
  // (1, 2, 4 choose AES-128, AES-256, SM4; others keep the cipher); the salt
  // is not used. A key that cannot be used (empty) is refused with an error
  // line: from then on no media packet leaves, neither enciphered with no
  // key nor in clear, and getSendStatus reports encryption off and
  // isEncryptionRefused true, until a usable key arrives.
  void setSRTPMode(KZME::EncryptionMode mode, const std::vector<uint8_t>& cipherKey,
                   const std::vector<uint8_t>& salt) override;
  void enableProbe(bool enable, uint32_t bitrate, uint16_t duration, bool mode, uint64_t startTime) override;
  // A new payload type replaces the session (fresh numbering and counters).
  void update(const KZME::RtpSendProcessorParam* param, const KZME::BasicParam* basic) override;
  void setBitrate(uint32_t bitrate, bool useTimeWindow) override;

  void onStart() override;
  void onStop() override;
  bool onProcessData(const KZME::SamplePtr& sample, const std::string& fromName) override;
  // The session's packets, on the queue.
  void onSendPacket(const KZPktPtr& packet, bool flag) override;

  void handleRtpKeepAliveTimer();

  // Any thread.
  bool isEncryptionRefused() const { return _keyRefused.load(std::memory_order_relaxed); }
  // On the queue (or before start): tests and the chain.
  int getPayloadKind() const { return _payloadKind; }
  uint32_t getKeepAliveCount() const { return _startKeepAliveCount; }
  bool hasKeepAliveTimer() const { return _idleKeepAliveTimer != nullptr; }
  KZPacketSendSession* getSession() const { return _session.get(); }
  uint64_t getRefusedPackets() const { return _refusedPackets; }
  // Packets dropped because enciphering them failed.
  uint64_t getEncryptFailedPackets() const { return _encryptFailedPackets; }
  // The cipher state, so that a test can make enciphering fail.
  KZEncryptionUtil& encryptorForTest() { return _encryptor; }

 private:
  void handleSetSRTPMode(KZME::EncryptionMode mode, const std::vector<uint8_t>& cipherKey,
                         const std::vector<uint8_t>& salt);
  void handleUpdate(const KZME::RtpSendProcessorParam* param, const KZME::BasicParam* basic);
  void handleSetBitrate(uint32_t bitrate, bool useTimeWindow);

  void createSession();
  void measureHandleTime(const KZPktPtr& packet, uint32_t bodyLength);
  // A telephone event of an audio stream, sent as one packet of its own.
  void sendTelephoneEvent(const KZME::SamplePtr& sample, const KZME::MESampleParam& description);
  // The payload kind whose cipher rule protects the packet.
  int cipherKind(const KZPktPtr& packet) const;
  void cancelTimer(KZPLAT::WorkQueue::TimerId& timer);

  KZME::RtpSendProcessorParam* const _param;
  // Replaced by update on the queue; getSendStatus reads it under the lock.
  std::unique_ptr<KZPacketSendSession> _session;
  std::mutex _sessionLock;
  uint32_t _keepAliveInterval;
  int _payloadKind;
  KZPLAT::WorkQueue::TimerId _idleKeepAliveTimer = nullptr;
  std::atomic<KZME::EncryptionMode> _encryptionMode{0};
  KZEncryptionUtil _encryptor;
  std::atomic<bool> _keyRefused{false};
  uint64_t _refusedPackets = 0;
  uint64_t _encryptFailedPackets = 0;
  uint32_t _inputFrames = 0;
  uint32_t _lastLoggedTimestamp = 0;
  uint32_t _startKeepAliveCount = 0;
  KZPLAT::WorkQueue::TimerId _startKeepAliveTimer = nullptr;
  KZPLAT::AvrageAbnormalGenerator<int> _handleTimeAverager;
  std::atomic<int64_t> _handleTimeSum{0};
  std::atomic<uint64_t> _handleTimeCount{0};
};

}  // namespace KZNW
