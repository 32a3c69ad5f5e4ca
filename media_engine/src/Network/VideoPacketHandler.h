#pragma once

// Video packet handlers: a video receive session hands them its packets in
// arrival order and gets back only complete frames, as ordered packet lists
// that its frame builder joins. They decide when a gap is final, wait for
// key frames and respect the stream's temporal layers.
//
// Both run on the owning processor's queue (no lock); the layered handler
// posts its one timer to that same queue and cancels it in reset and in its
// destructor, so the timer never outlives the handler.

#include <cstdint>
#include <vector>

#include "kzplat/src/Nullable.h"
#include "kzplat/src/WorkQueue.h"
#include "media_engine/src/Network/KeyFrameArrival.h"
#include "media_engine/src/Network/LogRateLimiter.h"
#include "media_engine/src/Network/PacketOrderWindow.h"

namespace KZNW {

// Both handlers end a frame at its marker packet, or before a packet that
// follows it without a gap and carries another RTP timestamp (a sender that
// never sets the marker). Each list holds at most kMaxWaitingPackets; past
// that the oldest are dropped and counted.
constexpr size_t kMaxWaitingPackets = 1024;

// Payload kind 1: ordered by the extension's oriSeq, base layer (priority 0)
// tracked by pr0OriSeq. Packets without the header extension are ignored.
class VideoPacketHandler {
 public:
  // After this many old packets in a row the handler starts over.
  static constexpr int kUselessResetRun = 100;
  // An original (not resent) packet this far or further behind the expected
  // original sequence belongs to a stream started anew under the same SSRC
  // (a relay that switched its sender to another resolution, a sender's
  // restarted chain): the handler starts over on it at once. No reordering
  // holds an original packet back that long. One nearer that carries a newer
  // timestamp than any packet taken is a new stream too, whatever the
  // distance: within one stream a packet behind in sequence is never ahead
  // in time, and a stream that ran only a moment (a switch early in a call)
  // leaves the new one a few packets behind. A new stream whose key frame
  // start was lost (a full queue at the switch) starts over on its first
  // packet that came and waits for a key frame there: left to count as old,
  // its packets would only start it over after a hundred of them.
  static constexpr uint16_t kRestartDistance = 64;
  // A layer packet waits this long behind a base-layer hole (retransmission on).
  static constexpr uint32_t kNoneT0WaitMs = 250;
  // Skipping ahead on a timeout only lands on a key frame this recent.
  static constexpr uint64_t kSkipAheadMaxAgeMs = 2000;
  // A key frame whose first packet taken came longer ago than this is no
  // longer counted as arriving, however its packets trickle in: a stalled
  // answer is asked for again.
  static constexpr uint64_t kKeyFrameArrivalMaxMs = kSkipAheadMaxAgeMs;

  // workQueue: where the layer-wait timer runs (may be null: no timer).
  explicit VideoPacketHandler(KZPLAT::WorkQueue* workQueue);
  ~VideoPacketHandler();
  VideoPacketHandler(const VideoPacketHandler&) = delete;
  VideoPacketHandler& operator=(const VideoPacketHandler&) = delete;

  // The owning session's counters; must outlive the handler.
  void setStatistics(KZReceiveCounters* statistics);
  void setRetransmission(bool enabled) { _retransmission = enabled; }

  // Files the packet: pending in oriSeq order, or counted as old or duplicate.
  void onPacket(const RtpPacketPtr& packet);
  // Appends the packets of every frame now complete to `out`, frame by
  // frame in order. now: the receive time of the packet just handed in.
  void process(uint64_t now, std::vector<RtpPacketPtr>& out);
  // The session's receive timeout: skips ahead to a recent key frame (or
  // past everything pending) and extracts what that completes.
  void onTimeout(std::vector<RtpPacketPtr>& out);
  // Starts over at the packet's sequences and waits for a key frame.
  void reset(const RtpPacketPtr& packet);
  // The packet belongs to a stream started anew under the same SSRC (see
  // kRestartDistance): onPacket starts over on it.
  bool fromNewStream(const RtpPacketPtr& packet) const;
  // How often the handler has started over (reset), for its owner to see a
  // stream start that onPacket found.
  uint64_t restarts() const { return _restarts; }
  // A key frame newer than every frame extracted is on its way: one of its
  // packets (a first copy or a resend) was taken within quietMs of now, and
  // its first one within kKeyFrameArrivalMaxMs. Its session neither asks for
  // another key frame nor skips ahead past it while that holds: the packets
  // still missing are being sent or resent, and another key frame would
  // only queue behind it on the same road.
  bool isKeyFrameArriving(uint64_t now, uint64_t quietMs) const;

  size_t pendingCount() const { return _pending.size(); }
  size_t readyCount() const { return _ready.size(); }
  bool isWaitingIdr() const { return _waitIdr; }
  bool isBaseLayerTimely() const { return _baseLayerTimely; }
  bool hasLayerWaitTimer() const { return _noneT0Timer != nullptr; }
  uint16_t expectedOriSeq() const { return _expectedOri; }

 private:
  bool canAccept(const RtpPacketPtr& packet, uint64_t now);
  void accept(uint64_t now);
  bool jumpToIdrFrame();
  // Drops the first `count` pending packets, counting base-layer loss,
  // dropped packets and skipped frames.
  void dropPendingFront(size_t count);
  // Drops ready[0, count) as counters 2 and 3 see it.
  void dropReady(size_t count);
  // One round of frame extraction; false when the ready list holds no frame end.
  bool extractOne(std::vector<RtpPacketPtr>& out);
  // Index of the first frame end in the ready list, or its size.
  size_t findFrameEnd();
  void boundLists();
  bool passesDependency(const RtpPacketPtr& first, const RtpPacketPtr& last);
  void insertReady(const RtpPacketPtr& packet);
  void cancelNoneT0Timer();
  void noneT0Timeout();
  // Ahead of the newest timestamp among the packets taken since the start.
  bool newerThanTaken(const RtpPacketPtr& packet) const;
  void noteTimestamp(const RtpPacketPtr& packet);
  // Notes a packet taken into pending for the key frame on its way.
  void noteKeyFrameArrival(const RtpPacketPtr& packet);

  std::vector<RtpPacketPtr> _pending;  // ascending oriSeq
  std::vector<RtpPacketPtr> _ready;    // ascending oriSeq
  // _ready[0, _readyScanned) hold no frame end.
  size_t _readyScanned = 0;
  LogRateLimiter _dropLog{1000};
  uint16_t _expectedOri = 0;
  uint16_t _expectedHop = 0;  // only logged
  uint16_t _expectedPr0 = 0;
  KZReceiveCounters _ownStatistics;  // counted into until the session gives its own
  KZReceiveCounters* _statistics;
  KZPLAT::Nullable<uint16_t> _lastFrameOri;
  int _lastFramePriority = 0;
  int _timeoutCount = 0;
  int _uselessRun = 0;
  bool _waitIdr = true;
  bool _baseLayerTimely = true;
  bool _retransmission = false;
  KZPLAT::WorkQueue* _workQueue;
  KZPLAT::WorkQueue::TimerId _noneT0Timer = nullptr;
  uint64_t _idrWaitRejects = 0;
  uint64_t _restarts = 0;
  // One bit per frame start, newest in bit 0: set for priority-2 frames.
  uint16_t _layerHistory = 0;
  uint32_t _newestTimestamp = 0;
  bool _hasNewestTimestamp = false;
  // The newest key frame with packets taken and not yet extracted.
  KeyFrameArrival _keyFrame;
};

// Payload kind 2: plain H.264 ordered by RTP sequence number; key frames are
// recognised by their SPS, PPS or IDR slice.
class SimpleVideoPacketHandler {
 public:
  static constexpr int kMissOrderResetRun = 100;
  // A timeout with this many packets pending gives up on the hole in front.
  static constexpr size_t kTimeoutSkipPending = 50;

  SimpleVideoPacketHandler();

  void setStatistics(KZReceiveCounters* statistics);
  // Files the packet in sequence order, or counts it as old or duplicate.
  void insert(const RtpPacketPtr& packet);
  // Appends the packets of every frame now deliverable to `out`.
  void process(std::vector<RtpPacketPtr>& out);
  void onTimeout(std::vector<RtpPacketPtr>& out);
  void reset(const RtpPacketPtr& packet);

  // Carries an SPS, PPS or IDR slice.
  bool isKeyPacket(const RtpPacketPtr& packet);
  bool isWaitingKey() const { return _waitKey; }
  size_t pendingCount() const { return _pending.size(); }

 private:
  bool carriesNal(const RtpPacketPtr& packet, int type);
  bool startsFrame(size_t index);
  void acceptInOrder();
  void jumpToKeyFrame();
  bool extractOne(std::vector<RtpPacketPtr>& out);
  // Index of the first frame end in the ready list, or its size.
  size_t findFrameEnd();
  // Drops pending[0, count), counted; the scans start over.
  void dropPendingFront(size_t count);
  void erasePendingFront(size_t count);
  void boundLists();

  std::vector<RtpPacketPtr> _pending;  // ascending RTP sequence
  std::vector<RtpPacketPtr> _ready;
  // _ready[0, _readyScanned) hold no frame end.
  size_t _readyScanned = 0;
  // pending[0, _keyScan) were looked at for a key frame start; the newest
  // start found is _keyStart. Each packet is parsed once for it, unless one
  // is filed in front of it.
  size_t _keyScan = 0;
  KZPLAT::Nullable<uint16_t> _keyStart;
  LogRateLimiter _dropLog{1000};
  uint16_t _expected = 0;
  KZReceiveCounters _ownStatistics;
  KZReceiveCounters* _statistics;
  int _missOrderRun = 0;
  bool _waitKey = true;
  KZPLAT::Nullable<uint16_t> _lastDelivered;
  // The timestamp of the last key packet accepted while waiting for a key
  // frame: the rest of that access unit (SEI, AUD) may follow it.
  KZPLAT::Nullable<uint32_t> _keyUnitTimestamp;
  std::vector<int> _nalTypes;  // reused per packet
};

}  // namespace KZNW
