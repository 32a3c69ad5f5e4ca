#pragma once

// The packet handler of the private simple video receive session (payload
// kind 2, plain H.264): orders the packets by header sequence, drops late
// and duplicate ones, waits for a key frame, releases whole frames and jumps
// to a complete key frame after loss. Frames are recognised by sequence
// continuity, the marker and the H.264 NAL unit types (a key packet carries
// an IDR slice, an SPS or a PPS).
//
// While it waits for a key frame, each receive timeout discards the pending
// packets that arrived more than kStaleWaitMs earlier, so that a key frame
// that never comes does not make it keep everything. Each list holds at most
// kMaxWaitingPackets (VideoPacketHandler.h); past that the oldest are
// discarded. Both discards count in word 2.
//
// No timer and no thread: the owning session calls every operation on its
// queue. Packets must have passed kzPktIsWellFormed; one that has not is
// ignored.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kzplat/src/Nullable.h"
#include "media_engine/src/Network/LogRateLimiter.h"
#include "media_engine/src/Network/PacketOrderWindow.h"
#include "media_engine/src/Transport/KZPktHeader.h"

namespace KZNW {

class KZSimpleVideoPacketHandler {
 public:
  // After this many too-old packets in a row the handler starts over.
  static constexpr uint32_t kLateRunReset = 100;
  // A timeout with this many packets pending gives up on the hole in front.
  static constexpr size_t kTimeoutSkipPending = 50;
  // While waiting for a key frame, older pending packets go at a timeout.
  static constexpr uint64_t kStaleWaitMs = 2000;

  KZSimpleVideoPacketHandler();
  KZSimpleVideoPacketHandler(const KZSimpleVideoPacketHandler&) = delete;
  KZSimpleVideoPacketHandler& operator=(const KZSimpleVideoPacketHandler&) = delete;

  // The session's counters (words 2, 5, 6); must outlive the handler. Until
  // set, and after null, the handler counts into a block of its own.
  void setStatistics(KZReceiveCounters* statistics);

  // Restarts at this packet's sequence and waits for a key frame; the last
  // released frame is remembered across it.
  void reset(const KZPktPtr& packet);
  // Takes one packet: queued in order, or dropped as too old or duplicate.
  void insert(const KZPktPtr& packet);
  // Appends to `out` (not cleared first) the packets of every frame now
  // releasable, whole frames in order.
  void collect(std::vector<KZPktPtr>& out);
  // The session's receive timeout (now: KZPLAT::currentTimeMs against each
  // packet's KZRtpBufferParam receive time); appends what it releases.
  void onTimeout(std::vector<KZPktPtr>& out);

  // Carries an IDR slice, an SPS or a PPS.
  bool isKeyPacket(const KZPktPtr& packet);

  size_t pendingCount() const { return _pending.size(); }
  size_t heldCount() const { return _held.size(); }
  bool isWaitingForKeyFrame() const { return _waitingForKeyFrame; }
  uint16_t expectedSeq() const { return _expectedSeq; }

 private:
  // A pending packet with what its NAL unit types say, parsed once when it
  // is filed: the key-frame search looks at every pending packet per call.
  struct Pending {
    KZPktPtr packet;
    bool key = false;
    bool sps = false;
  };

  // The packet's NAL unit types into _nalTypes.
  const std::vector<int>& nalTypesOf(const KZPktPtr& packet);
  bool startsFrame(size_t index) const;
  void acceptPass();
  void jumpToKeyFrame();
  bool releaseFrame(std::vector<KZPktPtr>& out);
  void discardStale(uint64_t now);
  void erasePendingFront(size_t count);
  void boundLists();

  std::vector<Pending> _pending;  // ascending header sequence
  std::vector<KZPktPtr> _held;    // ascending header sequence
  uint16_t _expectedSeq = 0;
  KZReceiveCounters _ownStatistics;
  KZReceiveCounters* _statistics;
  uint32_t _lateRun = 0;
  bool _waitingForKeyFrame = true;
  KZPLAT::Nullable<uint16_t> _lastFrameEnd;
  std::vector<int> _nalTypes;  // reused per packet
  LogRateLimiter _boundLog{1000};
};

}  // namespace KZNW
