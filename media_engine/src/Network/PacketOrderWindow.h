#pragma once

// Per-stream receive statistics, the reorder window that puts one stream's
// packets back in RTP order while it counts loss, duplicates and reordering,
// and the original-sequence loss tracker. Plain objects without locks: each
// belongs to one receive session and runs on its processor's queue.

#include <cstdint>
#include <vector>

#include "media_engine/src/Network/PktParser.h"

namespace KZNW {

// The 40 counters of one receive session, shared by its reorder window,
// original-sequence tracker and video packet handler.
struct KZReceiveCounters {
  enum Index {
    kLost = 0,                  // gaps released by the reorder window
    kBaseLayerLost = 1,         // priority-0 packets lost by pr0OriSeq
    kHandlerDropped = 2,        // packets dropped by the video handler
    kHandlerBaseDropped = 3,    // base-layer packets among them
    kIdrRequests = 4,
    kUseless = 5,               // too old to use
    kVideoDuplicates = 6,
    kLossHistogram = 7,         // 11 buckets, see addLossBurst
    kOriLossHistogram = 18,     // 11 buckets
    kDuplicates = 29,           // reorder window
    kOutOfOrder = 30,
    kOriLost = 31,
    kOriPackets = 32,
    kFramesSkipped = 33,
    kIncompleteFrames = 34,
    kDependencyDropped = 35,
    kUselessFirst = 36,
    kRetransRequests = 37,
    kRetransReceived = 38,
    kRetransDelivered = 39,
    kCount = 40,
  };
  static constexpr int kHistogramBuckets = 11;

  uint64_t& operator[](int index) { return value[index]; }
  uint64_t operator[](int index) const { return value[index]; }

  uint64_t value[kCount] = {};
};

// Counts a gap of n packets in an 11-bucket histogram: 0 nothing, 1-8 in
// bucket n - 1, 9-30 in 8, 31-100 in 9, above 100 in 10.
void addLossBurst(uint64_t* histogram, uint32_t gap);

class PacketOrderWindow {
 public:
  // At most depth - 1 entries wait behind a hole; the next one releases the
  // oldest of them and declares the hole lost.
  explicit PacketOrderWindow(int depth);

  // May be null (then nothing is counted). The target must outlive the window.
  void setStatistics(KZReceiveCounters* statistics) { _statistics = statistics; }

  // After this many old packets in a row the window starts over: a sender
  // that jumped far ahead would otherwise read as old for ~60000 packets.
  static constexpr int kOldResetRun = 100;

  // Drops a packet older than the expected number (logging every 100th
  // number) and a duplicate of a waiting one; otherwise queues it in order.
  // The kOldResetRun-th old packet in a row resets the window and starts it
  // over at that packet.
  // countLoss: a hole released in front of this entry counts as lost.
  // Returns whether the packet took a place of its own (false: dropped).
  bool insert(const RtpPacketPtr& packet, uint16_t seq, bool countLoss);
  // Appends the packets ready in order to `out` (nothing in counting-only
  // mode) and releases over-depth entries.
  void pop(std::vector<RtpPacketPtr>& out);
  // Counts what still waits as lost and starts over at the next packet.
  void reset();
  // reset, then keep or stop keeping packets.
  void resetWithMode(bool countingOnly);

  bool isCountingOnly() const { return _countingOnly; }
  int depth() const { return _depth; }
  size_t waiting() const { return _entries.size(); }

 private:
  struct Entry {
    uint16_t seq = 0;
    RtpPacketPtr packet;
    bool countLoss = false;
  };
  void releaseInOrder(std::vector<RtpPacketPtr>& out);
  // Releases the front entry. From pop (out set): hands its packet out and
  // counts the hole in front of it when the entry asks for that. From reset
  // (out null): discards the packet and counts the hole as lost whatever the
  // entry's flag, without the histogram.
  void release(std::vector<RtpPacketPtr>* out);

  // Ascending by compareSeq; reserved once for depth + 1 entries.
  std::vector<Entry> _entries;
  int _depth;
  bool _countingOnly = false;
  uint16_t _expected = 0;
  bool _first = true;
  int _oldRun = 0;
  // The number of the last old packet logged (-1: none).
  int32_t _oldLogged = -1;
  KZReceiveCounters* _statistics = nullptr;
};

// Loss accounting by the header extension's original sequence (payload kinds
// 1 and 3), in compareSeq order like the rest of the receive path.
class OriSeqTracker {
 public:
  OriSeqTracker();
  void setStatistics(KZReceiveCounters* statistics) { _statistics = statistics; }
  // The packet's oriSeq (video extension for kind 1, audio for kind 3).
  void track(const RtpPacketPtr& packet);
  // The same for a number already read from the packet.
  void trackSeq(uint16_t oriSeq);

 private:
  // Descending; at most 17 numbers (reserved once).
  std::vector<uint16_t> _seqs;
  uint16_t _expected = 0;
  bool _first = true;
  KZReceiveCounters* _statistics = nullptr;
};

}  // namespace KZNW
