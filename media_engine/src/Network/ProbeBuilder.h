#pragma once

// Probe traffic for a video stream: keeps the packets of the last 200 ms and,
// while probing runs, tops the stream up to the probe bitrate with marked
// copies of them (or sends queued packets early when the queue is long), so
// that the receiver can measure the available bandwidth.
//
// Mode 0 probes continuously for the whole duration, topping up after every
// frame; mode 1 runs bursts of about 200 ms every 1.5 s. Everything runs on
// the owning session's work queue; there is no lock.

#include <cstdint>
#include <memory>

#include "kzplat/src/Sample.h"
#include "kzplat/src/TaskRing.h"
#include "kzplat/src/WorkQueue.h"
#include "media_engine/src/Network/PacketPacker.h"

namespace KZNW {

// What the prober needs of its session; called on the session's queue.
class IProberSender {
 public:
  virtual ~IProberSender() = default;
  // Milliseconds the send queue needs at the current bitrate (0 without one).
  virtual uint32_t queueDelay() = 0;
  // Appends the queued packets to out, oldest first, and returns it.
  virtual SampleList& queuedPackets(SampleList& out) = 0;
  // fromQueue: the packet is the queue's oldest and leaves now, ahead of
  // pacing; otherwise it is a probe copy made by the prober.
  virtual void sendProbePacket(const std::shared_ptr<KZPLAT::Sample>& packet, bool fromQueue, bool flag) = 0;
};

class ProbeBuilder {
 public:
  // Neither is owned; both outlive the builder.
  ProbeBuilder(KZPLAT::WorkQueue* queue, IProberSender* sender);
  // Cancels the timer and drops the history; on the queue or with it stopped.
  ~ProbeBuilder();
  ProbeBuilder(const ProbeBuilder&) = delete;
  ProbeBuilder& operator=(const ProbeBuilder&) = delete;

  // bitrate in bits per second, duration in ms. Mode 0 with a duration of
  // 0 could never end (the platform timer refuses 0 ms): it stops instead.
  void start(int32_t bitrate, int32_t duration, uint8_t mode);
  void stop();
  bool isProbing() const { return _active && _mode != 0; }
  // Every packet that leaves the session's queue: counted from its paced
  // flush, not counted when sent early for a probe.
  void onPacketSent(const std::shared_ptr<KZPLAT::Sample>& packet, bool counted);

  void handleStartRdundantTimer();
  void handleLoopStartRdundantTimer();
  void handleStopRedundantTimer();

  bool isActive() const { return _active; }
  bool isStopped() const { return _stopped; }
  bool hasTimer() const { return _timer != nullptr; }
  int32_t getCycles() const { return _cycles; }
  int32_t getCredit() const { return _credit; }
  int32_t getOwed() const { return _owed; }
  uint32_t getHistoryRate() const { return _historyRate; }
  size_t getHistorySize() const { return _history.size(); }

 private:
  void restartCycle();
  void stopBurst();
  void topUp(uint32_t elapsed, bool last);
  void sendFromHistory(int32_t bits, bool last);
  void sendFromQueue(int32_t bits, bool last);
  // A probe copy of a history packet, or null when none fits.
  std::shared_ptr<KZPLAT::Sample> pick();
  std::shared_ptr<KZPLAT::Sample> copyOf(const std::shared_ptr<KZPLAT::Sample>& packet);
  void advanceCursor();
  void cancelTimer();
  void post(uint32_t ms, void (ProbeBuilder::*handler)());
  void countSent(const std::shared_ptr<KZPLAT::Sample>& packet);

  // Oldest first; a ring, so a steady stream takes no list node per packet.
  KZPLAT::TaskRing<std::shared_ptr<KZPLAT::Sample>> _history;
  size_t _cursor = 0;  // walks from the newest towards the oldest, wrapping
  KZPLAT::WorkQueue* _queue;
  IProberSender* _sender;
  KZPLAT::WorkQueue::TimerId _timer = nullptr;
  int32_t _owed = 0;    // bits of media sent while active, not yet set against the target
  int32_t _credit = 0;  // bits carried from one top-up to the next
  bool _active = false;
  uint32_t _lastTime = 0;
  uint32_t _burstStart = 0;
  uint32_t _burstLast = 0;
  uint8_t _mode = 0;
  int32_t _bitrate = 0;
  int32_t _startBitrate = 0;
  int32_t _cycles = 0;
  int32_t _duration = 0;
  bool _pending = false;
  bool _stopped = false;
  int32_t _ticks = 0;
  uint32_t _sentBytes = 0;
  uint32_t _sentPackets = 0;
  uint64_t _historyBits = 0;
  uint32_t _historyRate = 0;
  SampleList _queued;  // the session's queue while sending from it, reused
};

}  // namespace KZNW
