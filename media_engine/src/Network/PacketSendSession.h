#pragma once

// The send session between the packet send processor and the network: cuts
// each frame into packets with its builder, numbers them, queues them,
// releases them at the pace the bitrate control allows, adds duplicates and
// probe copies, and hands every packet back through
// PacketSendSessionCallback.
//
// A session and all its timers live on the send processor's work queue:
// every operation but getStatistics runs there, and the session has no lock
// of its own. Its destructor cancels its timers and removes its queued tasks
// first; it runs on that queue, or while the queue is stopped.

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>

#include "kzplat/src/Sample.h"
#include "kzplat/src/TaskRing.h"
#include "kzplat/src/WorkQueue.h"
#include "media_engine/src/Network/PktBuilder.h"

namespace KZNW {

class PktBuilderAudio;

class PacketSendSessionCallback {
 public:
  virtual ~PacketSendSessionCallback() = default;
  // Every packet that leaves the session, on the session's queue. The packet
  // is the receiver's from then on: the session never writes it again.
  // retag: the packet was enciphered already and only needs a fresh
  // authentication tag. Duplicates and probe copies are copies of the packet
  // as built (plain), so this session passes false for them too.
  virtual void sendRtpPacket(const std::shared_ptr<KZPLAT::Sample>& packet, bool retag) = 0;
};

// Numbers the packets of one stream: the RTP sequence and, for the video
// extension, the original, hop and priority-0 sequences.
class PacketSendState {
 public:
  explicit PacketSendState(uint32_t ssrc) : ssrc(ssrc) {}
  virtual ~PacketSendState() = default;

  // SSRC and the next sequence number.
  void stamp(const std::shared_ptr<KZPLAT::Sample>& packet);
  // Video packets with the extension, when queued: oriSeq, and pr0OriSeq
  // (advancing on priority 0, the last priority-0 value otherwise).
  void numberOnQueue(const std::shared_ptr<KZPLAT::Sample>& packet);
  // Video packets with the extension, when sent: hop (advancing on priority
  // 0, the last value otherwise; a retransmitted copy only at priority 0).
  void numberOnSend(const std::shared_ptr<KZPLAT::Sample>& packet);

  uint16_t sequence = 0;
  uint32_t ssrc;
  uint32_t csrc = 0;  // kept, not written into packets here
  uint16_t oriSeq = 0;
  uint16_t hop = 0;
  uint16_t pr0OriSeq = 0;
};

// Bandwidth probing: how many probe copies each sent packet gets so that
// media and copies together fill the probe rate, continuously or in 200 ms
// bursts every 1500 ms.
class ProbeRate {
 public:
  enum Mode : uint8_t { kContinuous = 0, kBursts = 1 };
  // Longest gap since the previous packet that earns one packet credit: a
  // packet after an idle spell must not turn the whole spell into copies.
  static constexpr uint64_t kMaxCreditGapMs = 100;

  void init(int32_t bitrate, uint16_t duration, uint8_t mode);
  // A burst is running (burst mode only).
  bool isActive() const { return rate != 0 && mode == kBursts; }
  // Burst mode: opens and closes the bursts by the time since init.
  void tick();
  // Probe copies owed for a packet of this size being sent now.
  int32_t probeCopyCount(const std::shared_ptr<KZPLAT::Sample>& packet);

  int64_t credit = 0;  // bits
  uint8_t mode = kContinuous;
  int32_t rate = 0;  // bits per second probed now; 0 none
  int32_t bitrate = 0;
  uint64_t lastTime = 0;  // 0: no packet measured yet
  uint16_t duration = 0;
  uint64_t startTime = 0;
  uint64_t burstEndTime = 0;
  uint64_t burstStartTime = 0;
  int64_t bitsCounted = 0;  // over a whole continuous probe: wider than one burst needs
  int64_t packetsCounted = 0;
  bool inBurst = false;
};

// What the send processor reads for its status and stamps into frames.
struct PacketSendStatistics {
  uint32_t ssrc = 0;
  uint32_t csrc = 0;
  uint64_t packetsSent = 0;
  uint64_t bytesSent = 0;
  uint64_t probePackets = 0;
  uint64_t probeBytes = 0;
  uint64_t retransmittedBytes = 0;
  uint64_t retransmittedPackets = 0;
};

class PacketSendSession {
 public:
  // The session of a payload kind: 0, 2, 4 and 5 this class, 1 the video
  // session, 3 the audio session; null for a kind without builder
  // (asserted). The queue must outlive the session.
  static std::unique_ptr<PacketSendSession> create(int payloadKind, uint32_t ssrc, KZPLAT::WorkQueue* queue);

  PacketSendSession(uint32_t ssrc, KZPLAT::WorkQueue* queue, std::unique_ptr<IPktBuilder> builder);
  virtual ~PacketSendSession();
  PacketSendSession(const PacketSendSession&) = delete;
  PacketSendSession& operator=(const PacketSendSession&) = delete;

  // Audio builder settings; nothing here.
  virtual void setRedundancyLevel(uint8_t) {}
  virtual void setPacketDuration(int32_t) {}
  virtual void setWithSecondary(int32_t) {}
  virtual void setRedundancySpacing(uint8_t) {}
  // The video session's queue-delay limit; nothing here.
  virtual void setMaxSendDelay(int32_t) {}
  // Packs the frame, queues its packets and sends what pacing allows.
  virtual void sendFrame(const std::shared_ptr<KZPLAT::Sample>& frame, uint16_t payloadType);
  // Ascending numbers, one retransmitOne / rtpRetransmitOne each.
  virtual void retransmit(const std::set<uint16_t>& sequences);
  virtual void rtpRetransmit(const std::set<uint16_t>& sequences);
  virtual void clearQueue();
  virtual void enqueue(const std::shared_ptr<KZPLAT::Sample>& packet);
  virtual void enqueueList(const SampleList& packets);
  virtual void retransmitOne(uint16_t) {}
  // Answered by the video session only.
  virtual void rtpRetransmitOne(uint16_t) {}
  // Sends queued packets while pacing allows.
  virtual void flush();
  virtual void startProbe(bool enable, uint32_t bitrate, uint16_t duration, bool mode);
  virtual void stamp(const std::shared_ptr<KZPLAT::Sample>& packet);
  virtual void sendNow(const std::shared_ptr<KZPLAT::Sample>& packet);

  // Null restores the do-nothing callback. Not owned.
  void setCallback(PacketSendSessionCallback* callback);
  // Bits per second (pacing off at 0 or below); useTimeWindow picks the
  // process-wide time-window control over the side's control.
  void setBitrate(int32_t bitrate, bool useTimeWindow);
  void setSsrc(uint32_t ssrc);
  void setCsrc(uint32_t csrc);
  void setRetransmitEnabled(uint8_t enabled) { _retransmitEnabled = enabled; }
  uint8_t getRetransmitEnabled() const { return _retransmitEnabled; }
  int32_t getBitrate() const { return _bitrate; }
  // Extra copies of every packet of payload type 99.
  void setDuplicateCount(uint16_t count) { _duplicateCount = count; }
  // Selects the external side's bitrate control.
  void setExternalStatus(bool external);
  // Starts (or stops) probing at startTime (monotonic ms); a time in the
  // past starts at once. A duration of 0 stops.
  void setEnableProbe(bool enable, uint32_t bitrate, uint16_t duration, bool mode, uint64_t startTime);

  void handleSendTimer();
  void handleProbeTimer();
  void handleStartProbeTimer(bool enable, uint32_t bitrate, uint16_t duration, bool mode);

  // Any thread; the values may be a little stale.
  PacketSendStatistics getStatistics() const;
  int32_t getLastWait() const { return _lastWait; }
  int32_t getQueuedBytes() const { return _queuedBytes; }
  size_t getQueuedPackets() const { return _sendQueue.size(); }
  const ProbeRate& getProbeRate() const { return *_probeRate; }
  const PacketSendState& getSendState() const { return _sendState; }

 protected:
  // Pacing, then stamp and count the packet and send it. False: it stays
  // queued (a pacing timer is pending).
  bool trySend(const std::shared_ptr<KZPLAT::Sample>& packet, bool force);

  KZPLAT::WorkQueue* queue() const { return _queue; }
  IPktBuilder* builder() const { return _builder.get(); }
  SampleList& buildScratch() { return _built; }
  // A pooled copy of the packet (bytes and send stamp), null without memory.
  static std::shared_ptr<KZPLAT::Sample> copyPacket(const std::shared_ptr<KZPLAT::Sample>& packet);
  void cancelTimer(KZPLAT::WorkQueue::TimerId& timer);
  // Off: trySend makes no duplicates and no probe copies (the video session
  // has its own prober).
  void setMakesCopies(bool makesCopies) { _makesCopies = makesCopies; }

 private:
  // Payload types whose packets may be repeated as duplicates or probe copies.
  static bool isCopyablePayloadType(uint8_t payloadType);
  // Copies made from the packet before it is handed downstream, sent after it.
  void prepareCopies(const std::shared_ptr<KZPLAT::Sample>& packet, uint32_t duplicates, int32_t probes);
  void sendCopies();

 protected:
  // The members below are shared with the video session, on the same queue.
  KZPLAT::TaskRing<std::shared_ptr<KZPLAT::Sample>> _sendQueue;
  PacketSendSessionCallback* _callback;
  PacketSendState _sendState;
  int32_t _bitrate = 0;
  bool _useTimeWindow = false;
  int32_t _queuedBytes = 0;
  KZPLAT::WorkQueue::TimerId _sendTimer = nullptr;
  int32_t _lastWait = 0;
  // Written on the queue, read by the processor on any thread.
  std::atomic<uint32_t> _ssrc{0};
  std::atomic<uint32_t> _csrc{0};
  std::atomic<uint64_t> _packetsSent{0};
  std::atomic<uint64_t> _bytesSent{0};
  std::atomic<uint64_t> _probePackets{0};
  std::atomic<uint64_t> _probeBytes{0};
  std::atomic<uint64_t> _retransmittedBytes{0};
  std::atomic<uint64_t> _retransmittedPackets{0};
  KZPLAT::WorkQueue* _queue;
  std::unique_ptr<ProbeRate> _probeRate;
  KZPLAT::WorkQueue::TimerId _probeTimer = nullptr;
  KZPLAT::WorkQueue::TimerId _startProbeTimer = nullptr;
  std::unique_ptr<IPktBuilder> _builder;
  uint8_t _retransmitEnabled = 0;
  uint16_t _duplicateCount = 0;
  bool _external = false;

 private:
  bool _makesCopies = true;
  SampleList _built;   // one frame's packets, reused
  SampleList _copies;  // one packet's duplicates and probe copies, reused
};

// Kind 3: the audio builder's settings reach it through the session.
class AudioSendSession : public PacketSendSession {
 public:
  AudioSendSession(uint32_t ssrc, KZPLAT::WorkQueue* queue, std::unique_ptr<PktBuilderAudio> builder);

  void setRedundancyLevel(uint8_t level) override;
  void setPacketDuration(int32_t ms) override;
  void setWithSecondary(int32_t withSecondary) override;
  void setRedundancySpacing(uint8_t spacing) override;
  // The builder collects frames: queue and flush also when it gave none.
  void sendFrame(const std::shared_ptr<KZPLAT::Sample>& frame, uint16_t payloadType) override;
  // A second entry for the redundancy level.
  virtual void setRedundancyLevel2(uint8_t level) { setRedundancyLevel(level); }

 private:
  PktBuilderAudio* _audioBuilder;
};

}  // namespace KZNW
