#pragma once

// Receive sessions of video streams. Beyond the base session they decide
// when a stream starts over (first packet, payload-type or source change, a
// sequence reset), drive their packet handler, keep the counting-only
// reorder window for loss figures, and ask the sender for a key frame while
// no frame completes, or at once when media resumes past a hole that the
// sender no longer retransmits (an outage), or when a stream starts without
// a key frame that can be decoded.
//
// Everything, the receive-timeout timer included, runs on the owning
// processor's queue (the work queue given at construction; null: no timer).
// The destructor cancels the timer before anything else goes.
//
// A completed frame disarms the timeout without withdrawing the queue's
// timer, and the next arming with the same interval restarts that timer:
// a stream in steady state arms and disarms once per frame and must not
// take a new timer from the heap each time. A disarmed timer that fires
// does nothing.

#include <cstdint>
#include <vector>

#include "kzplat/src/Nullable.h"
#include "kzplat/src/WorkQueue.h"
#include "media_engine/src/Network/PacketReceiveSession.h"
#include "media_engine/src/Network/VideoPacketHandler.h"

namespace KZNW {

// Payload kind 1: video with the header extension.
class VideoReceiveSession : public PacketReceiveSession {
 public:
  // Added to the armed wait before the key frame is asked for.
  static constexpr int kReceiveTimeoutExtraMs = 500;

  explicit VideoReceiveSession(KZPLAT::WorkQueue* workQueue);
  ~VideoReceiveSession() override;

  void init(const PacketReceiveSessionInit& init) override;
  void onPacket(std::vector<RtpPacketPtr>& ready, const RtpPacketPtr& packet, uint64_t now) override;
  void onPacketStats(const RtpPacketPtr& packet, uint64_t now) override;
  // The extension's send time: milliseconds, unlike the RTP clock.
  uint64_t mediaTime(const RtpPacketPtr& packet) override;
  void requestRetrans(const RtpPacketPtr& packet, uint64_t now) override;

  const VideoPacketHandler& handler() const { return _handler; }
  bool hasReceiveTimer() const { return _armed; }
  int armedWait() const { return _armedWait; }

 private:
  void armReceiveTimeout(int waitMs);
  void cancelReceiveTimeout();
  // Timer task; `waitMs` is the interval it was posted with. Asks for a key
  // frame and lets the handler skip ahead, except while a key frame is
  // arriving (a packet of it taken within the last wait, its first within
  // the handler's bound): its rest is on its way, and the task only waits
  // once more.
  void handleReceiveTimeout(int waitMs);
  // An original packet sent more than the retransmission horizon after the
  // newest one before it, with packets missing in between: no resend can
  // fill that hole, so the key frame is asked for now rather than after
  // the receive timeout.
  void askKeyFrameAfterUnrepairableHole(const RtpPacketPtr& packet, bool idr);
  // A stream starts (the session's first packet, a new source or payload
  // type, a stream started anew under the SSRC).
  void beginStreamStart();
  // While a started stream has delivered no frame, an original packet that
  // is no key-frame packet (a later picture) shows the key frame lost or
  // incomplete: the key frame is asked for at once, not after the
  // receive timeout. A retransmission of the hole would cross the same road
  // as a new key frame does, and the wait before asking is the part of the
  // freeze a receiver controls (behind a standing queue at a resolution
  // switch, 731 ms of a 2.5 s freeze). Once per start, at most one such
  // request per kReceiveTimeoutExtraMs; the receive timeout repeats it.
  void askKeyFrameIfStartUndecodable(const RtpPacketPtr& packet, bool idr, uint64_t now);

  VideoPacketHandler _handler;
  KZPLAT::Nullable<uint32_t> _newestSendTime;  // of original packets, ms
  KZPLAT::WorkQueue::TimerId _timer = nullptr;  // pending one-shot, armed or not
  int _timerInterval = 0;
  bool _armed = false;
  int _armedWait = 0;
  // A stream start that has delivered no frame yet; whether its key frame
  // was asked for at once; the handler's restarts seen; when the last such
  // request went.
  bool _starting = true;
  bool _startAsked = false;
  uint64_t _restartsSeen = 0;
  KZPLAT::Nullable<uint64_t> _startAskedAt;
  uint64_t _keyFrameWaits = 0;  // timeouts passed over for an arriving key frame, for log thinning
  std::vector<RtpPacketPtr> _discard;  // the window's and the timeout's output, unused
};

// Payload kind 2: plain H.264.
class SimpleVideoReceiveSession : public PacketReceiveSession {
 public:
  static constexpr int kReceiveTimeoutExtraMs = 500;

  explicit SimpleVideoReceiveSession(KZPLAT::WorkQueue* workQueue);
  ~SimpleVideoReceiveSession() override;

  void onPacket(std::vector<RtpPacketPtr>& ready, const RtpPacketPtr& packet, uint64_t now) override;
  void onPacketStats(const RtpPacketPtr& packet, uint64_t now) override;

  const SimpleVideoPacketHandler& handler() const { return _handler; }
  bool hasReceiveTimer() const { return _armed; }

 private:
  void armReceiveTimeout(int waitMs);
  void cancelReceiveTimeout();
  void handleReceiveTimeout();
  void requestKeyFrame();

  SimpleVideoPacketHandler _handler;
  KZPLAT::WorkQueue::TimerId _timer = nullptr;  // repeating, armed or not
  int _timerInterval = 0;
  bool _armed = false;
  std::vector<RtpPacketPtr> _discard;
};

}  // namespace KZNW
