#pragma once

// Receive sessions of the private media path: one per receive processor. A
// session keeps its stream's receive statistics, decides which packets reach
// its frame builder and in which order, and runs the builder. The variant
// follows the payload kind:
//   kind 0 and 5  KZPacketReceiveSession      order window of 4, then the builder
//   kind 3        KZAudioReceiveSession       counts through the window, passes each packet
//   kind 4        KZSimpleAudioReceiveSession passes each packet, counts nothing
//   kind 1        KZVideoReceiveSession       KZVideoPacketHandler and a one-shot receive timer
//   kind 2        KZSimpleVideoReceiveSession KZSimpleVideoPacketHandler and a repeating timer
// The video sessions ask the far end for a key frame (through their
// callback) on every receive timeout while no frame completes.
//
// Threads: everything, the receive timers included, runs on the processor's
// work queue given at construction; nothing is locked. A video session
// created without a queue keeps no timer. Destroying a video session cancels
// its timer before anything else goes.
//
// Packets handed in must have passed kzPktIsWellFormed for the session's kind.

#include <cstdint>
#include <memory>
#include <vector>

#include "kzplat/src/WorkQueue.h"
#include "media_engine/include/ValueSummary.h"
#include "media_engine/src/Network/PacketOrderWindow.h"
#include "media_engine/src/Transport/KZPktHeader.h"

namespace KZNW {

class IKZFrameBuilder;
class KZVideoPacketHandler;
class KZSimpleVideoPacketHandler;

// How a session reports to its processor; called on the processor's queue.
class KZPacketReceiveSessionCallback {
 public:
  virtual ~KZPacketReceiveSessionCallback() = default;
  // A video session wants a key frame of the stream.
  virtual void onRequestIDR(uint32_t ssrc) = 0;
};

class KZPacketReceiveSession {
 public:
  static constexpr int kOrderWindowCapacity = 4;
  // Frame delays summarised in the status.
  static constexpr uint32_t kFrameDelayWindow = 30;

  // A session of the variant for the payload kind (0 to 5; any other value
  // gives the base session with the kind-0 builder). queue: the processor's.
  static std::unique_ptr<KZPacketReceiveSession> create(int kind, KZPLAT::WorkQueue* queue);

  explicit KZPacketReceiveSession(int kind);
  virtual ~KZPacketReceiveSession();
  KZPacketReceiveSession(const KZPacketReceiveSession&) = delete;
  KZPacketReceiveSession& operator=(const KZPacketReceiveSession&) = delete;

  // Null restores the no-op callback. The callback outlives the session.
  void setCallback(KZPacketReceiveSessionCallback* callback);
  void setSsrc(uint32_t ssrc) { _ssrc = ssrc; }
  // A kind-1 session restarts its packet handler at the next packet; the
  // other variants ignore the request.
  void requestReset() { _resetRequested = true; }

  virtual void setReceiveDelay(uint32_t ms) { _receiveDelay = ms; }
  // Appends to `ready` the packets to give to the frame builder, in order.
  virtual void receivePacket(const KZPktPtr& packet, uint64_t receiveTimeMs, std::vector<KZPktPtr>& ready);
  // The whole receive step of one packet: appends the frames it completes
  // to `frames`. Allocates nothing per packet beyond the frames themselves
  // once the session has seen its first frames.
  void processPacket(const KZPktPtr& packet, uint64_t receiveTimeMs, std::vector<KZPktPtr>& frames);

  // Readers of the receive status.
  int getKind() const { return _kind; }
  uint32_t getSsrc() const { return _ssrc; }
  uint32_t getExtraId() const { return _extraId; }
  uint64_t getPacketCount() const { return _packetCount; }
  uint64_t getByteCount() const { return _byteCount; }
  uint32_t getFrameCount() const { return _frameCount; }
  // Counts wraps of the header sequence: starts at 0, advances with every
  // newer sequence by its distance (see countPacket).
  uint32_t getExtendedSequence() const { return _extendedSequence; }
  uint32_t getAudioEntryCount() const { return _audioEntryCount; }
  uint32_t getAudioFirstBlockLength() const { return _audioFirstBlockLength; }
  uint32_t getAudioPrimaryDuration() const { return _audioPrimaryDuration; }
  uint64_t getLastPayloadType() const { return _lastPayloadType; }
  uint32_t getReceiveDelay() const { return _receiveDelay; }
  // The stream's interarrival jitter in ms (both the timestamps and the
  // receive times are in ms): what the receiver's reports give the sender
  // as the jitter of its stream.
  uint32_t getJitter() const { return _jitterSixteenths >> 4; }
  const KZReceiveCounters& getCounters() const { return _counters; }
  const KZME::ValueSummary<uint32_t>& getFrameDelay() const { return _frameDelay; }

 protected:
  // Payload bytes by the session's kind: behind the audio entry table for
  // kind 3, behind the video descriptor otherwise.
  uint32_t payloadLengthOf(const KZPktPtr& packet) const;
  // Packet and byte counts and the extended sequence.
  void countPacket(const KZPktPtr& packet);
  // Interarrival jitter J += (|D| - J) / 16, D taken between a packet and
  // its direct predecessor in sequence (a resent or reordered one measures
  // nothing).
  void measureJitter(const KZPktPtr& packet, uint64_t receiveTimeMs);
  // Steps of the base session: a new extra id flushes the window, then the
  // packet is counted and ordered; what the window releases goes to `ready`.
  void receiveOrdered(const KZPktPtr& packet, std::vector<KZPktPtr>& ready);
  // Whether the packet's extra id names another source than the stream's;
  // it then becomes the stream's. A packet without one keeps the source
  // last named: a relay that names a stream's source in the packets it
  // forwards cannot name it in those it carries inside FEC slices (a slice
  // cannot grow), and each such packet taken for a new source dropped the
  // stream's frames until a key frame came.
  bool takeExtraId(const KZPktPtr& packet);
  // Frames from `from` on whose packets named no source take the stream's
  // source. Read as source 0, video fell out of lip sync with its sound for
  // as long as its sender protected it with FEC (every packet then travels
  // inside a slice).
  void nameFrameSources(std::vector<KZPktPtr>& ready, size_t from) const;

  KZPacketReceiveSessionCallback* _callback;
  PacketOrderWindow _window{kOrderWindowCapacity};
  KZReceiveCounters _counters;
  uint32_t _extraId = 0;
  uint32_t _ssrc = 0;
  uint64_t _lastPayloadType = 126;
  uint32_t _audioEntryCount = 0;
  uint32_t _audioFirstBlockLength = 0;
  uint32_t _audioPrimaryDuration = 0;
  std::unique_ptr<IKZFrameBuilder> _frameBuilder;
  uint32_t _receiveDelay = 0;
  KZME::ValueSummary<uint32_t> _frameDelay{kFrameDelayWindow, true};
  uint32_t _frameCount = 0;
  bool _resetRequested = false;
  uint32_t _extendedSequence = 0;
  const int _kind;
  uint64_t _packetCount = 0;
  uint64_t _byteCount = 0;
  // Jitter: the last packet measured from, and the estimate x 16 (whole ms
  // at every step would drop every spread under 16 ms).
  bool _jitterReferenceSet = false;
  uint16_t _jitterReferenceSeq = 0;
  uint32_t _jitterReferenceTimestamp = 0;
  uint64_t _jitterReferenceReceive = 0;
  uint32_t _jitterSixteenths = 0;

 private:
  std::vector<KZPktPtr> _ready;  // reused per packet
};

// Payload kind 3 (Opus with redundant blocks): the window only counts loss,
// duplicates and disorder; every packet goes on, since the audio chain's
// jitter buffer orders audio itself.
class KZAudioReceiveSession : public KZPacketReceiveSession {
 public:
  KZAudioReceiveSession();
  void receivePacket(const KZPktPtr& packet, uint64_t receiveTimeMs, std::vector<KZPktPtr>& ready) override;

 private:
  std::vector<KZPktPtr> _discard;
};

// Payload kind 4 (plain audio): every packet goes on uncounted.
class KZSimpleAudioReceiveSession : public KZPacketReceiveSession {
 public:
  KZSimpleAudioReceiveSession();
  void receivePacket(const KZPktPtr& packet, uint64_t receiveTimeMs, std::vector<KZPktPtr>& ready) override;
};

// Payload kind 1 (layered H.264). The receive timer is one-shot and posted
// again by its own expiry, so it repeats with the wait it was armed with
// until a frame completes. An expiry asks for a key frame and runs the
// handler's timeout step, except while a key frame is arriving (a packet of
// it taken within the last wait, its first within the handler's bound): its
// rest is on its way, and the expiry only waits once more.
//
// A completed frame disarms the timer without withdrawing it from the
// queue, and the next arming with the same interval restarts it: a stream in
// steady state arms and disarms once per frame and must not take a new
// timer from the heap each time. A disarmed timer that fires does nothing.
class KZVideoReceiveSession : public KZPacketReceiveSession {
 public:
  static constexpr uint32_t kReceiveTimeoutExtraMs = 500;

  explicit KZVideoReceiveSession(KZPLAT::WorkQueue* queue);
  ~KZVideoReceiveSession() override;
  void receivePacket(const KZPktPtr& packet, uint64_t receiveTimeMs, std::vector<KZPktPtr>& ready) override;

  bool isReceiveTimerArmed() const { return _armed; }
  uint32_t getCurrentWait() const { return _currentWait; }
  const KZVideoPacketHandler& getHandler() const { return *_handler; }

 private:
  void armReceiveTimer(uint32_t wait);
  void cancelReceiveTimer();
  // Timer task; delay: the interval it was posted with.
  void handleReceiveTimeout(uint32_t delay);
  void postReceiveTimer(uint32_t interval);
  // Media that resumes past a hole after more than the sender's resend
  // horizon (an outage) asks for a key frame at once, not after the
  // receive timeout: what is missing will not all come again.
  void askKeyFrameAfterOutage(const KZPktPtr& packet, bool key);

  std::unique_ptr<KZVideoPacketHandler> _handler;
  KZPLAT::WorkQueue* const _queue;
  KZPLAT::WorkQueue::TimerId _timer = nullptr;  // pending one-shot, armed or not
  uint32_t _timerInterval = 0;
  bool _armed = false;
  uint32_t _currentWait = 0;
  bool _newestTimestampSet = false;
  uint32_t _newestTimestamp = 0;  // ms, the newest packet's so far
  uint64_t _keyFrameWaits = 0;    // timeouts passed over for an arriving key frame, for log thinning
  std::vector<KZPktPtr> _discard;  // what the timeout step releases, unused
};

// Payload kind 2 (plain H.264): key packets are told by their NAL unit
// types. Its repeating timer is disarmed and restarted like the kind-1 one.
class KZSimpleVideoReceiveSession : public KZPacketReceiveSession {
 public:
  static constexpr uint32_t kReceiveTimeoutExtraMs = 500;

  explicit KZSimpleVideoReceiveSession(KZPLAT::WorkQueue* queue);
  ~KZSimpleVideoReceiveSession() override;
  void receivePacket(const KZPktPtr& packet, uint64_t receiveTimeMs, std::vector<KZPktPtr>& ready) override;

  bool isReceiveTimerArmed() const { return _armed; }
  const KZSimpleVideoPacketHandler& getHandler() const { return *_handler; }

 private:
  void armReceiveTimer(uint32_t wait);
  void cancelReceiveTimer() { _armed = false; }
  void handleReceiveTimeout();
  // The expiry step: a key-frame request, counted, and the handler's timeout.
  void requestKeyFrame();

  std::unique_ptr<KZSimpleVideoPacketHandler> _handler;
  KZPLAT::WorkQueue* const _queue;
  KZPLAT::WorkQueue::TimerId _timer = nullptr;  // repeating, armed or not
  uint32_t _timerInterval = 0;
  bool _armed = false;
  std::vector<KZPktPtr> _discard;  // what the timeout step releases, unused
};

}  // namespace KZNW
