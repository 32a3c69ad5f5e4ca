#pragma once

// Receive sessions: one per SSRC of a packet receive processor. A session
// takes its stream's RTP packets in arrival order and returns the frames
// that are complete after reordering, loss accounting, retransmission
// requests and frame building, and keeps the stream's receive statistics.
// Everything runs on the owning processor's queue: no locks.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kzplat/src/Nullable.h"
#include "media_engine/include/MEStatistics.h"
#include "media_engine/include/ValueSummary.h"
#include "media_engine/src/Network/FrameBuilder.h"
#include "media_engine/src/Network/PacketOrderWindow.h"
#include "media_engine/src/Network/RetransReceiver.h"

namespace KZPLAT {
class WorkQueue;
}

namespace KZNW {

// Bytes a session counts per received packet beyond its used size (the
// lower layers' headers).
constexpr uint64_t kReceivePacketOverhead = 4 + 32;

// The bytes of a stream's own media among those its session counted: the
// probe copies a conference service sends to measure the link (copies of
// media already counted) are left out, each with its overhead. The stream
// reports show this; the bandwidth estimate takes every byte that arrived.
inline uint64_t mediaBytesReceived(const KZME::RTPStreamStatistics& rtp) {
  const uint64_t probe = rtp.r_bytesProbe + rtp.r_packetsProbe * kReceivePacketOverhead;
  return rtp.r_bytes > probe ? rtp.r_bytes - probe : 0;
}

// How sessions report to their processor. Called on the processor's queue.
class PacketReceiveSessionCallback {
 public:
  virtual ~PacketReceiveSessionCallback() = default;
  virtual void onRequestIDR(uint32_t ssrc) = 0;
  // The sequence numbers to ask the sender for again.
  virtual void onRequestRetrans(uint32_t ssrc, const std::vector<uint16_t>& seqs) = 0;
};

// What a session reports to until its manager gives it the processor.
class DummyCallback : public PacketReceiveSessionCallback {
 public:
  void onRequestIDR(uint32_t) override {}
  void onRequestRetrans(uint32_t, const std::vector<uint16_t>&) override {}
  // The one shared instance; it never changes, so any thread may hold it.
  static DummyCallback* instance();
};

// One session's status as a status query reports it. The session fills its
// own fields (PacketReceiveSession::fillStatus); the processor adds its
// address, counters and flags.
struct PacketReceiveSessionStatus {
  PacketReceiveSessionStatus() = default;

  std::string name;  // the processor's local address
  uint16_t localPort = 0;
  uint32_t ssrc = 0;
  uint32_t sourceId = 0;
  uint64_t packetsReceived = 0;
  uint64_t bytesReceived = 0;
  uint64_t probePackets = 0;
  uint64_t probeBytes = 0;
  int64_t probeBandwidth = 0;  // bits per second
  uint64_t lastPayloadType = 126;
  uint32_t primaryLength = 0;
  uint32_t redundancyCount = 0;
  uint32_t audioDuration = 0;
  int16_t repeatState = 0;
  uint64_t retransBasePackets = 0;
  uint64_t retransBaseBytes = 0;
  uint64_t basePackets = 0;
  uint64_t delayTrendSum = 0;
  uint64_t delayTrendCount = 0;
  uint32_t sequencePosition = 0;
  uint32_t cacheTime = 0;  // whole milliseconds
  uint64_t processorBytesReceived = 0;
  uint64_t fecCounters[4] = {};
  uint16_t fecCounter5 = 0;  // low 16 bits of the processor's fifth FEC counter
  uint32_t jitter = 0;
  // Counters 0-6 of the statistics block, the first-output delay, then 7-39.
  uint64_t counters0to6[7] = {};
  uint32_t firstOutputDelay = 0;
  uint64_t counters7to39[33] = {};
  uint32_t frameDelayMin = 0;
  uint32_t frameDelayMax = 0;
  uint32_t frameDelayAverage = 0;
  uint32_t frameDelayStdDev = 0;
  uint32_t measuredFrames = 0;
  uint8_t addressLearned = 0;
  uint8_t encryptionEnabled = 0;
};

// Given by the processor when it creates a session.
struct PacketReceiveSessionInit {
  int sessionParam = 0;       // the simple-video receive timeout
  bool retransEnable = false;  // request retransmissions and measure frame delay
};

class PacketReceiveSession {
 public:
  // Reorder depths: the generic session releases packets through its window;
  // the others only count through theirs.
  static constexpr int kGenericWindowDepth = 4;
  static constexpr int kStatisticsWindowDepth = 20;

  // kind: the payload kind the manager picked this class for; window: its
  // reorder depth and mode; builderKind: the frame builder's kind.
  PacketReceiveSession(int kind, KZPLAT::WorkQueue* workQueue, int windowDepth, bool countingOnly,
                       int builderKind);
  virtual ~PacketReceiveSession();
  PacketReceiveSession(const PacketReceiveSession&) = delete;
  PacketReceiveSession& operator=(const PacketReceiveSession&) = delete;

  virtual void init(const PacketReceiveSessionInit& init);
  // Idle for more than 60 s (never before the first packet).
  virtual bool isExpired();
  // Appends the packets ready for frame building to `ready`.
  virtual void onPacket(std::vector<RtpPacketPtr>& ready, const RtpPacketPtr& packet, uint64_t now);
  virtual void onPacketStats(const RtpPacketPtr& packet, uint64_t now);
  // The time the delay and jitter measures use: the RTP timestamp here.
  virtual uint64_t mediaTime(const RtpPacketPtr& packet);
  virtual void requestRetrans(const RtpPacketPtr& packet, uint64_t now);

  // The processor's entry: removes the packet's padding and appends the
  // frames it completes to `frames`. now: the packet's receive time (ms).
  void process(const RtpPacketPtr& packet, uint64_t now, SampleList& frames);
  void setRecovered(bool recovered) { _recovered = recovered; }

  void setSsrc(uint32_t ssrc) { _ssrc = ssrc; }
  uint32_t getSsrc() const { return _ssrc; }
  // Null restores the dummy.
  void setCallback(PacketReceiveSessionCallback* callback);
  // Marks the stream for a restart; video sessions act on it at their next packet.
  void setResetPending() { _resetPending = true; }
  int getKind() const { return _kind; }
  // When the last packet came (clock ms, low 32 bits); false before the first.
  bool lastReceiveTime(uint32_t* ms) const {
    *ms = _lastRecvTime;
    return _gotPacket;
  }

  void fillStatus(PacketReceiveSessionStatus& status) const;
  const KZReceiveCounters& getStatistics() const { return _statistics; }
  int getJitter() const { return _jitter; }
  double getCacheTime() const { return _cacheTime; }
  double getDelayTrend() const { return _trend; }
  uint64_t getPacketsReceived() const { return _packetsReceived; }
  uint32_t getSequencePosition() const { return _sequencePosition; }
  int16_t getRepeatState() const { return _repeatState; }

 protected:
  // Counts the packet in the session's totals and advances the sequence position.
  void countPacket(const RtpPacketPtr& packet);
  // Queues the packet in the loss-counting window. A probe the window
  // drops (its number already taken or passed) is a server's copy of media
  // sent before, and leaves the received packets: it has no place of its
  // own in the sequence, so its loss can never be counted, and counted
  // received it made the loss read low (10 % lost read 1-3 % while a probe
  // ran at twice the media's rate). Its bytes stay: they crossed the link.
  void countInSequence(const RtpPacketPtr& packet, uint16_t seq, bool countLoss);
  void updateDelayTrend(uint64_t mediaTime, uint32_t sourceId, uint64_t now);
  void updateJitter(uint64_t mediaTime, uint16_t seq, int payloadType, uint64_t now);
  static uint32_t sourceIdOf(const RtpPacketPtr& packet);
  // Gives a frame without a receive time the packet's (now), and measures
  // its wait into the cache time when retransmission is on.
  void measureFrame(const std::shared_ptr<KZPLAT::Sample>& frame, uint64_t now);

  PacketReceiveSessionCallback* _callback;
  PacketOrderWindow _window;
  KZReceiveCounters _statistics;
  OriSeqTracker _tracker;
  uint32_t _sourceId = 0;
  uint32_t _ssrc = 0;
  uint64_t _probePackets = 0;
  uint64_t _probeBytes = 0;
  int _lastPayloadType = 126;
  int _redundancyCount = 0;
  int _primaryLength = 0;
  int _audioDuration = 0;
  int16_t _repeatState = 0;
  uint64_t _retransBasePackets = 0;
  uint64_t _retransBaseBytes = 0;
  uint64_t _basePackets = 0;
  int _jitter = 0;
  uint32_t _jitterSixteenths = 0;  // the estimate with four fraction bits
  std::unique_ptr<IFrameBuilder> _frameBuilder;
  PacketReceiveSessionInit _init;
  KZME::ValueSummary<uint32_t> _frameDelay{30, true};
  uint32_t _measuredFrames = 0;
  bool _resetPending = false;
  bool _recovered = false;
  RetransReceiver _retrans;
  uint64_t _packetsReceived = 0;
  uint64_t _bytesReceived = 0;
  uint32_t _sequencePosition = 0;
  uint64_t _trendDelaySum = 0;
  uint64_t _trendCount = 0;
  double _trend = 0.0;
  bool _trendReferenceSet = false;
  uint64_t _trendReferenceRecv = 0;
  uint64_t _trendReferenceMedia = 0;
  bool _jitterReferenceSet = false;
  uint64_t _jitterReferenceRecv = 0;
  uint64_t _jitterReferenceMedia = 0;
  uint16_t _jitterReferenceSeq = 0;
  double _cacheTime = 0.0;
  int _kind;
  uint32_t _lastRecvTime = 0;
  bool _gotPacket = false;
  KZPLAT::WorkQueue* _workQueue;

 private:
  std::vector<RtpPacketPtr> _ready;  // reused per packet
};

// Opus with the audio header extension (payload kind 3).
class AudioReceiveSession : public PacketReceiveSession {
 public:
  explicit AudioReceiveSession(KZPLAT::WorkQueue* workQueue);
  void onPacket(std::vector<RtpPacketPtr>& ready, const RtpPacketPtr& packet, uint64_t now) override;
  void onPacketStats(const RtpPacketPtr& packet, uint64_t now) override;
  // The extension's send time: milliseconds, unlike the RTP clock.
  uint64_t mediaTime(const RtpPacketPtr& packet) override;

 private:
  KZPLAT::Nullable<uint16_t> _lastOriSeq;
  bool _lastProbe = false;
};

// G.711, G.722 and other plain audio (payload kind 4).
class SimpleAudioReceiveSession : public PacketReceiveSession {
 public:
  explicit SimpleAudioReceiveSession(KZPLAT::WorkQueue* workQueue);
  void onPacket(std::vector<RtpPacketPtr>& ready, const RtpPacketPtr& packet, uint64_t now) override;
  void onPacketStats(const RtpPacketPtr& packet, uint64_t now) override;
};

}  // namespace KZNW
