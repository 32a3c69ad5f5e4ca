#pragma once

// The packet handler of the private layered video receive session (payload
// kind 1): keeps the stream's packets in header-sequence order, drops late
// and duplicate ones, waits for a key frame after a start or a reset, holds
// the base layer continuous through the descriptor's origin sequence,
// releases a frame only when all its packets are there and its layer may
// follow the previous frame, and recovers after loss by jumping to a
// complete key frame or, on the session's receive timeout, by discarding
// stale packets.
//
// A frame ends at its marker packet, or before a packet that follows it
// without a gap and carries another timestamp (a sender that never sets the
// marker). Each list holds at most kMaxWaitingPackets (VideoPacketHandler.h,
// shared with the RTP path's handlers); past that the oldest are discarded
// and counted.
//
// No timer and no thread: the owning session calls every operation on its
// queue, once per packet and once per receive timeout. Packets must have
// passed kzPktIsWellFormed; one that does not, or one of another payload
// kind, is ignored.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kzplat/src/Nullable.h"
#include "media_engine/src/Network/KeyFrameArrival.h"
#include "media_engine/src/Network/LogRateLimiter.h"
#include "media_engine/src/Network/PacketOrderWindow.h"
#include "media_engine/src/Transport/KZPktHeader.h"

namespace KZNW {

class KZVideoPacketHandler {
 public:
  // After this many too-old packets in a row the handler starts over.
  static constexpr uint32_t kLateRunReset = 100;
  // A packet sent the first time this far behind the expected sequence, or
  // behind it with a picture newer than any taken, starts a new stream (a
  // sender that restarted its numbering under the same SSRC): the handler
  // starts over on it at once. Refused as late until kLateRunReset packets
  // had come, such a stream froze the picture for seconds.
  static constexpr uint16_t kRestartDistance = 64;
  // Every this many receive timeouts flush stale packets.
  static constexpr uint32_t kFlushEveryTimeouts = 5;
  // A timeout flush restarts only at a key frame at most this old.
  static constexpr uint64_t kFlushKeyFrameMaxAgeMs = 2000;
  // A key frame whose first packet taken came longer ago than this is no
  // longer counted as arriving, however its packets trickle in: a stalled
  // answer is asked for again.
  static constexpr uint64_t kKeyFrameArrivalMaxMs = kFlushKeyFrameMaxAgeMs;

  KZVideoPacketHandler();
  KZVideoPacketHandler(const KZVideoPacketHandler&) = delete;
  KZVideoPacketHandler& operator=(const KZVideoPacketHandler&) = delete;

  // The session's counters (words 1-3, 5, 6, 33-36); must outlive the
  // handler. Until set, and after null, the handler counts into a block of
  // its own.
  void setStatistics(KZReceiveCounters* statistics);

  // Restarts at this packet's sequences and waits for a key frame; the last
  // released frame is remembered across it.
  void reset(const KZPktPtr& packet);
  // Takes one packet: queued in order, or dropped as too old or duplicate.
  void insert(const KZPktPtr& packet);
  // Appends to `out` (not cleared first) the packets of every frame now
  // complete, whole frames in order.
  void collect(std::vector<KZPktPtr>& out);
  // The session's receive timeout; every fifth flushes stale packets (by
  // KZPLAT::currentTimeMs against each packet's KZRtpBufferParam receive
  // time) and appends what that releases to `out`.
  void onTimeout(std::vector<KZPktPtr>& out);

  // A key frame newer than every released frame is on its way: one of its
  // packets (a first copy or a resend) was taken within quietMs of now, and
  // its first one within kKeyFrameArrivalMaxMs. Its session neither asks
  // for another key frame nor flushes it while that holds: the packets
  // still missing are being sent or resent, and another key frame would
  // only queue behind it on the same road.
  bool isKeyFrameArriving(uint64_t now, uint64_t quietMs) const;

  size_t pendingCount() const { return _pending.size(); }
  size_t heldCount() const { return _held.size(); }
  bool isWaitingForKeyFrame() const { return _waitingForKeyFrame; }
  uint16_t expectedSeq() const { return _expectedSeq; }
  uint16_t expectedOriginSeq() const { return _expectedOriginSeq; }
  uint32_t timeoutCount() const { return _timeoutCount; }

 private:
  bool startsNewStream(const KZPktPtr& packet) const;
  bool accept(const KZPktPtr& packet);
  void acceptPass();
  void jumpToKeyFrame();
  bool emitFrame(std::vector<KZPktPtr>& out);
  // Index of the packet that ends the oldest held frame, or held's size.
  size_t findFrameEnd() const;
  bool checkLayerDependency(size_t first, size_t last);
  void flushOnTimeout(uint64_t now);
  // Word 1 over pending[0, end): how far each base-layer origin sequence
  // runs ahead of the one expected, starting from `expectedOrigin`.
  void countOriginGaps(size_t end, uint16_t expectedOrigin);
  // Sorted insertion from the newest end, no duplicate test.
  void moveToHeld(size_t begin, size_t end);
  // Discards list[0, count) of _pending or _held: packets (words 2 and 3)
  // and the frames among them in `frameWord` (33 for pending packets, whose
  // origin-sequence gaps the caller counts first).
  void discardFront(std::vector<KZPktPtr>& list, size_t count, int frameWord);
  void boundLists();
  // Notes a packet taken into pending for the key frame on its way.
  void noteKeyFrameArrival(const KZPktPtr& packet);

  std::vector<KZPktPtr> _pending;  // ascending header sequence
  std::vector<KZPktPtr> _held;     // ascending header sequence
  uint16_t _expectedSeq = 0;
  uint16_t _expectedOriginSeq = 0;
  KZReceiveCounters _ownStatistics;
  KZReceiveCounters* _statistics;
  KZPLAT::Nullable<uint16_t> _lastFrameEnd;
  int32_t _lastFrameLayer = 0;
  uint32_t _timeoutCount = 0;
  uint32_t _lateRun = 0;
  bool _hasNewestTimestamp = false;
  uint32_t _newestTimestamp = 0;  // ms, of the packets taken
  bool _waitingForKeyFrame = true;
  uint64_t _refusedWhileWaiting = 0;
  // The newest key frame with packets taken and not yet released.
  KeyFrameArrival _keyFrame;
  LogRateLimiter _boundLog{1000};
};

}  // namespace KZNW
