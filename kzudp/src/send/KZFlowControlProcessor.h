#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "kzudp/src/KZBufferParam.h"
#include "kzudp/src/KZProcessor.h"

namespace KZUDP {

// "flow_send": meters every packet against a byte budget that refills every
// 20 ms tick, queues what does not fit and, once the queue grows long, drops
// queued low-priority media; media that waited longer than kMaxQueueAgeMs
// goes whatever its layer, a frame whole. Never blocks. Everything runs on "kzNetWork"; no
// lock.
class KZFlowControlProcessor : public KZProcessor {
 public:
  // A queue longer than this loses its priority-2, then priority-1 media.
  static constexpr size_t kDropThreshold = 499;
  // A queue this long is reported.
  static constexpr size_t kOverflowReport = 1000;
  // Ticks between two drop reports: 500 ms at the 20 ms tick.
  static constexpr int32_t kReportTicks = 25;
  // Media queued longer than this is dropped (counted in
  // pacingDroppedPackets); transport messages are kept.
  static constexpr uint64_t kMaxQueueAgeMs = 1000;

  KZFlowControlProcessor(const KZFlowCtrProcessorParam& param, IKZUDPCallback* callback,
                         KZUDPStatistics* statistics);

  // Packets from the probe stage (body only, not yet framed).
  void handleData(KZProcessor* from, const std::shared_ptr<KZPLAT::Sample>& packet) override;
  void onTimer(uint64_t nowMs) override;
  // Bits per second; 0 lets every packet pass at once, the queued ones first.
  void setBitrate(uint32_t bitrate);
  // The chain's flow-control switch; on until set. Switching it off passes
  // the queued packets on first.
  void setEnable(bool enable);

  size_t getQueueSize() const { return _queue.size() - _head; }
  int64_t getReserve() const { return _curReserveSize; }
  int64_t getDebt() const { return _debt; }
  int64_t getBudgetPerTick() const { return _budgetPerTick; }

 private:
  // Wire bytes a body costs; probe traffic is cheaper.
  static int64_t cost(const std::shared_ptr<KZPLAT::Sample>& packet);
  bool trySend(const std::shared_ptr<KZPLAT::Sample>& packet);
  void drain(uint64_t nowMs);
  // True, counted in the drop report, when the packet is media that may go:
  // of `priority` and no probe, or of any kind but a message.
  bool dropMedia(const std::shared_ptr<KZPLAT::Sample>& packet, uint16_t priority, bool anyPriority);
  void dropPriority(uint16_t priority);
  // What the stage knows of one media channel.
  struct ChannelState {
    bool used = false;
    uint16_t channelId = 0;
    uint64_t lastUseMs = 0;
    // The frame whose packets are leaving, and the one being dropped.
    bool sending = false;
    uint32_t sentFrame = 0;
    bool dropping = false;
    uint32_t droppedFrame = 0;
    // A key frame was asked for in this stretch of drops, and when; media
    // left since.
    bool asked = false;
    uint64_t askedAtMs = 0;
    bool flowedSinceAsk = false;
  };
  ChannelState& channelState(uint16_t channelId);
  bool inDroppedFrame(const KZBufferParam& param);
  void dropStale(uint64_t nowMs);
  void askKeyFrame(ChannelState& state, uint64_t nowMs);
  void noteSent(const std::shared_ptr<KZPLAT::Sample>& packet);
  void passQueued();

  KZFlowCtrProcessorParam _param;
  // Waiting packets, oldest first, from _head on. Kept as a vector whose
  // consumed front is reclaimed in place, so that a steady stream reuses
  // its storage instead of allocating per packet.
  struct Queued {
    std::shared_ptr<KZPLAT::Sample> packet;
    uint64_t queuedAtMs;
  };
  std::vector<Queued> _queue;
  size_t _head = 0;
  // A socket carries a few media channels; more share these by age.
  std::array<ChannelState, 8> _channels;
  uint32_t _bitrate = 0;
  int64_t _budgetPerTick = 0;
  int64_t _curReserveSize = 0;
  int64_t _debt = 0;
  bool _enable = true;
  int32_t _dropPktNum = 0;
  int32_t _dropPktSize = 0;
  int32_t _tickCount = 0;
};

}  // namespace KZUDP
