#pragma once

// The RTP stage of a standard-RTP send chain: takes one encoded frame per
// sample, stamps the stream's SSRC and CSRC into it and hands it to its send
// session, which packs, numbers, paces and probes. Every packet the session
// releases comes back through sendRtpPacket: it is dumped, stamped with its
// send time, encrypted, measured and delivered downstream (the FEC stage or
// the send socket). The stage also sends the keepalive packet, answers
// retransmission requests and reports queue overload and send latency.
//
// Threads: samples, commands, timers and the session all run on the stage's
// own queue (see IPacketSendProcessor for the command convention);
// getSendStatus reads counters on any thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "kzplat/src/EventReport.h"
#include "media_engine/src/Network/EncryptionUtil.h"
#include "media_engine/src/Network/IPacketSendProcessor.h"
#include "media_engine/src/Network/PacketSendSession.h"

namespace KZNW {

class PacketSendProcessor : public IPacketSendProcessor, public PacketSendSessionCallback {
 public:
  static constexpr uint32_t kKeepAliveSize = 12;
  static constexpr uint32_t kKeepAliveBufferSize = 84;
  static constexpr uint32_t kStartupKeepAliveMs = 100;
  static constexpr uint32_t kStartupKeepAlives = 10;
  // Queue health: checked on every this many samples.
  static constexpr uint32_t kQueueCheckEvery = 20;
  static constexpr int kQueueTaskLimit = 10;
  static constexpr int kQueueTimerLimit = 5;
  // Telephone events (RFC 2833) beside an audio stream.
  static constexpr uint8_t kTelephoneEventPayloadType = 119;

  // Takes the record. An unknown payload kind is a programming error
  // (asserted): the stage then has no session and sends nothing.
  PacketSendProcessor(const std::string& name, std::unique_ptr<KZME::RtpSendProcessorParam> param, int priority);
  ~PacketSendProcessor() override;

  PacketSendStatus getSendStatus() override;
  void retransmit(const std::vector<uint16_t>& sequences) override;
  void rtpRetransmit(const std::vector<uint16_t>& sequences) override;
  void setRelayMode(bool relayMode) override;
  void setSRTPMode(KZME::EncryptionMode mode, const std::vector<uint8_t>& cipherKey,
                   const std::vector<uint8_t>& authKey) override;
  void enableProbe(bool enable, uint32_t bitrate, uint16_t duration, bool mode, uint64_t startTime) override;
  void update(const KZME::RtpSendProcessorParam* param, const KZME::BasicParam* basic) override;
  void setBitrate(uint32_t bitrate, bool useTimeWindow) override;

  void onStart() override;
  void onStop() override;
  bool onProcessData(const KZME::SamplePtr& sample, const std::string& fromName) override;
  // From the session, on the queue.
  void sendRtpPacket(const std::shared_ptr<KZPLAT::Sample>& packet, bool retag) override;

  void handlertpKeepAliveTimer();

  int getPayloadKind() const { return _payloadKind; }
  uint32_t getKeepAliveCount() const { return _keepAliveCount; }
  uint64_t getEncryptFailures() const { return _encryptFailures; }
  bool hasKeepAliveTimer() const { return _keepAliveTimer != nullptr; }
  // The session, on the queue only (tests).
  PacketSendSession* getSession() const { return _session.get(); }

 private:
  void handleRetransmit(const std::vector<uint16_t>& sequences);
  void handleRtpRetransmit(const std::vector<uint16_t>& sequences);
  void handleSetRelayMode(bool relayMode);
  void handleSetSRTPMode(KZME::EncryptionMode mode, const std::vector<uint8_t>& cipherKey,
                         const std::vector<uint8_t>& authKey);
  void handleEnableProbe(bool enable, uint32_t bitrate, uint16_t duration, bool mode, uint64_t startTime);
  void handleUpdate(const KZME::RtpSendProcessorParam* param, const KZME::BasicParam* basic);
  void handleSetBitrate(uint32_t bitrate, bool useTimeWindow);

  // Ascending, without repeats; reused storage.
  const std::set<uint16_t>& sequenceSet(const std::vector<uint16_t>& sequences);
  void createSession();
  void checkQueueHealth();
  void countHandleTime(const std::shared_ptr<KZPLAT::Sample>& packet);
  void armKeepAliveTimer();
  // One telephone event of an audio stream: a packet of its own at payload
  // type 119, numbered and paced with the stream's packets.
  void sendTelephoneEvent(const KZME::SamplePtr& sample);
  void cancelTimer(KZPLAT::WorkQueue::TimerId& timer);

  KZME::RtpSendProcessorParam* const _param;
  // Swapped by update on the queue; getSendStatus reads it under the lock.
  std::unique_ptr<PacketSendSession> _session;
  std::mutex _sessionLock;
  bool _dropZeroCsrc;
  uint32_t _keepAliveInterval;
  int _payloadKind;
  KZPLAT::WorkQueue::TimerId _keepAliveTimer = nullptr;
  bool _relayMode = false;
  std::atomic<bool> _encryptionOn{false};
  EncryptionUtil _encryption;
  uint32_t _packetCounter = 0;
  uint32_t _lastLoggedTimestamp = 0;
  KZPLAT::WorkQueue::TimerId _startupKeepAliveTimer = nullptr;
  uint32_t _keepAliveCount = 0;
  KZPLAT::AvrageAbnormalGenerator<int> _latencyMonitor;
  std::atomic<int64_t> _handleTimeSum{0};
  std::atomic<uint64_t> _handleTimeCount{0};
  uint64_t _encryptFailures = 0;
  // Carried into a session that update makes anew.
  uint32_t _bitrate = 0;
  bool _useTimeWindow = false;
  std::set<uint16_t> _sequences;  // one request's numbers, reused
  PktBuilder _eventBuilder;       // the whole event in one packet
  SampleList _eventPackets;       // reused
};

}  // namespace KZNW
