#pragma once

// The receive side of audio redundancy: watches the sequence numbers of the
// received Opus packets per SSRC, estimates the loss and asks the sender,
// through its callback (the receive chain turns it into the RTCP request),
// for redundant copies of earlier frames and a repeat level.
//
// Threads: onPacket and reset run on the packet path (the receive stage's
// thread); updateParam and setRepeatCap on media session control's thread;
// handleSetRedundantMessagePacketsResponse on the RTCP work queue. The values
// shared between them are atomics; the trackers, counters and history belong
// to the packet path alone.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>

namespace KZAF {

class RedundantProcessorCallback {
 public:
  virtual ~RedundantProcessorCallback() = default;
  // A request for the sender of ssrc. bw and rbw fit four bits, ptime two.
  // Called on the packet path, inside onPacket.
  virtual void onRequestRedundantMessagePackets(uint32_t ssrc, uint8_t bw, uint8_t rbw, uint8_t num, uint8_t max,
                                                uint8_t ptime, uint16_t repeat) = 0;
};

class RedundantProcessor {
 public:
  static constexpr size_t kHistorySize = 6;
  // Bound of the SSRCs tracked at once; past it the longest silent one goes.
  static constexpr size_t kMaxTrackers = 64;

  // The callback is not owned and must outlive this object; null is a
  // programming error (reported; nothing is ever requested then).
  explicit RedundantProcessor(RedundantProcessorCallback* callback);
  RedundantProcessor(const RedundantProcessor&) = delete;
  RedundantProcessor& operator=(const RedundantProcessor&) = delete;

  // One received Opus packet. Packet path.
  void onPacket(uint32_t ssrc, uint16_t seq);
  // New parameters: max capped at 4, zero bandwidths and packet time
  // replaced by 12000, 48000 and 20; requested on the next packet. Any thread.
  void updateParam(uint32_t max, uint32_t rdtBw, uint32_t mainBw, uint32_t ptime);
  void setRepeatCap(uint16_t cap) { _repeatCap.store(cap); }
  // The sender's acknowledgement of a request. Any thread.
  void handleSetRedundantMessagePacketsResponse(uint32_t ssrc, uint8_t num);
  // The active speaker changed: the next packet decides and requests at once.
  // Packet path.
  void reset();

  // For tests: the repeat level of the last decision and the tracked SSRCs.
  uint16_t repeatLevelForTest() const { return _repeat; }
  size_t trackerCountForTest() const { return _trackers.size(); }

 private:
  struct Tracker {
    uint16_t seq = 0;
    uint64_t time = 0;
  };
  struct Request {
    uint8_t bw, rbw, num, max, ptime;
  };

  // Updates the tracker of ssrc; lost and received of this packet.
  void track(uint32_t ssrc, uint16_t seq, uint64_t now, int32_t& lost, int32_t& received);
  // Feeds the loss window; the repeat level to use for this packet.
  uint16_t updateRepeatLevel(int32_t lost, int32_t received);
  Request makeRequest(uint8_t num, uint16_t repeat);

  uint8_t _maxLost = 0;
  uint64_t _lastDecisionTime = 0;
  uint32_t _lostCount = 0;
  uint32_t _recvCount = 0;
  uint32_t _windowCount = 0;
  uint16_t _lossHistory[kHistorySize] = {};
  uint16_t _repeat = 0;
  uint64_t _lastSentTime = 0;
  uint8_t _lastAsked = 0;  // the number the last request asked for
  float _lossRatio = 0;
  std::atomic<uint8_t> _responseNum{0};
  std::atomic<bool> _responseReceived{true};
  // Written by updateParam on the session thread, read on the packet path.
  std::atomic<bool> _paramUpdated{false};
  std::atomic<int32_t> _max{4};
  std::atomic<int32_t> _rdtBw{8000};
  std::atomic<int32_t> _mainBw{48000};
  std::atomic<int32_t> _ptime{20};
  std::map<uint32_t, Tracker> _trackers;
  RedundantProcessorCallback* const _callback;
  std::atomic<uint16_t> _repeatCap{2};
};

}  // namespace KZAF
