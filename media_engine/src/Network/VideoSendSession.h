#pragma once

// The send session of the video kind: numbers the video extension fields,
// keeps the sent packets for retransmission and answers requests from that
// cache, stamps every packet with its expected send delay, discards whole
// enhancement-layer frames when the queue grows too long, re-paces at once
// on a key frame, and lends itself to its probe builder.
//
// Like its base it lives on the send processor's work queue. Its destructor
// drops the prober (its timer and history) before the base goes.

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>

#include "kzplat/src/CircularQueue.h"
#include "media_engine/src/Network/PacketSendSession.h"
#include "media_engine/src/Network/ProbeBuilder.h"

namespace KZNW {

// The last packets sent of one stream by sequence number; a number never
// stored (a gap) holds an empty placeholder. It holds a whole key frame of
// 300 ms at 8 Mbit/s (about 270 packets of 1100 bytes) and the 700 ms and
// more that are answered at the rates calls use.
class RetransmitCache {
 public:
  static constexpr size_t kCapacity = 512;

  RetransmitCache() : _entries(kCapacity) {}
  // reset: a key frame starts; nothing sent before it is answered.
  void insert(uint32_t ssrc, uint16_t sequence, const std::shared_ptr<KZPLAT::Sample>& packet, bool reset);
  // The packet stored under the number, left empty; null when none.
  std::shared_ptr<KZPLAT::Sample> take(uint16_t sequence);
  // The packet stored under the number, left in place; null when none.
  const std::shared_ptr<KZPLAT::Sample>* find(uint16_t sequence) const;
  size_t size() const { return _entries.size(); }

 private:
  struct Entry {
    uint16_t sequence = 0;
    std::shared_ptr<KZPLAT::Sample> packet;
  };
  void append(uint16_t sequence, const std::shared_ptr<KZPLAT::Sample>& packet);
  // The entry's index for the number, -1 when outside the window.
  int64_t indexOf(uint16_t sequence) const;

  KZPLAT::CircularQueue<Entry> _entries;
  uint32_t _ssrc = 0;
};

// How long retransmission requests take to come back, in ms of media time:
// per request, how far the youngest packet it names was behind the newest
// sent when it arrived (the path both ways plus the receiver's wait for the
// packet that shows the hole); the least of the last one to two windows,
// so that older pictures asked for in the same request, or asked again, do
// not count, and a path that lengthens is followed within two windows. The
// last value stays while no request comes. One thread; allocates nothing.
class RetransmitRequestDelay {
 public:
  static constexpr uint32_t kWindowMs = 4000;

  // delayMs: the request's youngest packet's distance behind the newest
  // sent; nowMs: the newest sent's timestamp.
  void add(uint32_t delayMs, uint32_t nowMs);
  uint32_t ms() const { return _delayMs; }

 private:
  uint32_t _windowStartMs = 0;
  bool _started = false;
  uint32_t _currentMin = UINT32_MAX;
  uint32_t _previousMin = UINT32_MAX;
  uint32_t _delayMs = 0;
};

class VideoSendSession : public PacketSendSession, public IProberSender {
 public:
  // Discard log lines are written for at most one packet in this many.
  static constexpr uint32_t kDiscardLogEvery = 10;

  VideoSendSession(uint32_t ssrc, KZPLAT::WorkQueue* queue, std::unique_ptr<IPktBuilder> builder);
  ~VideoSendSession() override;

  void setMaxSendDelay(int32_t ms) override;
  void sendFrame(const std::shared_ptr<KZPLAT::Sample>& frame, uint16_t payloadType) override;
  void enqueueList(const SampleList& packets) override;
  // Learns from the request how long requests take to come back before
  // answering each number.
  void rtpRetransmit(const std::set<uint16_t>& sequences) override;
  void rtpRetransmitOne(uint16_t sequence) override;
  void flush() override;
  void startProbe(bool enable, uint32_t bitrate, uint16_t duration, bool mode) override;
  void stamp(const std::shared_ptr<KZPLAT::Sample>& packet) override;
  void sendNow(const std::shared_ptr<KZPLAT::Sample>& packet) override;

  uint32_t queueDelay() override;
  SampleList& queuedPackets(SampleList& out) override;
  void sendProbePacket(const std::shared_ptr<KZPLAT::Sample>& packet, bool fromQueue, bool flag) override;

  const ProbeBuilder& getProber() const { return _prober; }
  // Any thread.
  uint32_t getDiscardCount() const { return _discardCount.load(std::memory_order_relaxed); }
  uint32_t getUnused() const { return _unused; }
  uint32_t getMaxSendDelay() const { return _maxSendDelay; }
  uint32_t getDiscardTarget() const { return _discardTarget; }
  int32_t getPendingRetransmissions() const { return _pendingRetransmissions; }
  uint16_t getKeyFrameHop() const { return _keyFrameHop; }
  size_t getCacheSize() const { return _cache.size(); }
  // How far (ms of media time) behind the newest picture sent a packet is
  // still answered: the longest repaired hole plus the delay requests take
  // to come back, within kVideoRetransmitHorizonBoundMs.
  uint32_t retransmitHorizonMs() const;

 private:
  uint32_t delayOf(int64_t bytes) const;
  void checkSendDelay();
  bool discard(uint8_t priority);
  void logDiscard(const std::shared_ptr<KZPLAT::Sample>& packet);
  void countRetransmitted(const std::shared_ptr<KZPLAT::Sample>& packet);
  // What a queued packet is, read before it is handed on.
  struct QueuedPacketKind {
    bool retransmitted = false;
    bool probe = false;
    bool keyFrameStart = false;
  };
  static QueuedPacketKind queuedPacketKind(const std::shared_ptr<KZPLAT::Sample>& packet);
  // After a queued packet left, sent by the pacer or by the prober: original
  // media is kept for retransmission (a key frame's first packet starts the
  // cache afresh), an answered retransmission is counted.
  void onQueuedPacketSent(const std::shared_ptr<KZPLAT::Sample>& packet, QueuedPacketKind kind);

  ProbeBuilder _prober;
  int32_t _pendingRetransmissions = 0;
  uint16_t _keyFrameHop = 0;
  uint32_t _unused = 0;
  std::atomic<uint32_t> _discardCount{0};
  uint32_t _maxSendDelay = 500;
  uint32_t _discardTarget = 300;
  uint32_t _lastDiscardLogTimestamp = 0;
  uint32_t _discardLogCounter = 0;
  uint32_t _frameSendDuration = 0;
  RetransmitCache _cache;
  uint32_t _newestTimestamp = 0;
  RetransmitRequestDelay _requestDelay;
  // The stream's first key frame: its packets are answered for longer than
  // a later picture's (see rtpRetransmitOne).
  bool _firstKeyFrameSent = false;
  bool _laterKeyFrameSent = false;
  uint32_t _firstKeyFrameSsrc = 0;
  uint32_t _firstKeyFrameTimestamp = 0;
  std::shared_ptr<KZPLAT::Sample> _extra;  // the frame's extra packet, reused
};

}  // namespace KZNW
