#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "kzudp/src/KZProcessor.h"
#include "kzudp/src/send/FlowControlSender.h"

namespace KZUDP {

// "skt_send": appends the channel trailer and hands the datagram to the raw
// sender, at once or through the pacing sender, then passes media packets on
// to the retransmission store and the probe stage. Data entry, tick and
// setBitrate run on "kzNetWork"; sendNow also on "kzflowCtrl".
class KZSendSocketProcessor : public KZProcessor, public IFlowCtrlSenderCallBack {
 public:
  // Ticks between two statistics reports: 500 ms at the 20 ms tick.
  static constexpr uint64_t kReportTicks = 25;

  KZSendSocketProcessor(const KZSocketProcessorParam& param, IKZUDPCallback* callback, KZUDPStatistics* statistics);
  // Stops the pacing sender first: no sendNow runs once it has returned.
  ~KZSendSocketProcessor() override;

  void handleData(KZProcessor* from, const std::shared_ptr<KZPLAT::Sample>& packet) override;
  void onTimer(uint64_t nowMs) override;
  // Pacing bitrate, bit/s; without a pacing sender nothing happens.
  void setBitrate(uint32_t bitrate);
  // IFlowCtrlSenderCallBack: any thread, one at a time.
  void sendNow(const std::shared_ptr<KZPLAT::Sample>& datagram) override;

  FlowControlSender* getFlowControlSender() const { return _flowSender.get(); }

 private:
  struct ByteTotal {
    // Written by sendNow (possibly on "kzflowCtrl"), read by the tick on "kzNetWork".
    std::atomic<uint64_t> current{0};
    uint64_t reported = 0;  // the tick's own
  };

  KZSocketProcessorParam _param;
  uint64_t _ticks = 0;
  ByteTotal _allBytes;
  ByteTotal _probeBytes;
  ByteTotal _retransBytes;
  ByteTotal _msgBytes;
  // Last member: destroyed (and so stopped) before the totals it writes.
  std::unique_ptr<FlowControlSender> _flowSender;
};

}  // namespace KZUDP
