#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "kzudp/src/KZProcessor.h"
#include "kzudp/src/KZUDPPacket.h"

namespace KZUDP {

class KZProbeCollector;

// "socket_recv": behind the tag check. Counts the packets and bytes received
// and estimates arrival jitter and the delay trend from the sender's clock in
// the header. A packet too short for the header it announces is dropped
// before any field is read; everything else goes on. Runs on "kzNetWork".
class KZSocketRecvProcessor : public KZProcessor {
 public:
  KZSocketRecvProcessor(const KZSocketProcessorParam& param, IKZUDPCallback* callback, KZUDPStatistics* statistics);
  void handleData(KZProcessor* from, const std::shared_ptr<KZPLAT::Sample>& packet) override;

 private:
  void delayTrend(uint64_t sendTime, uint64_t recvTime);
  void orderCheck(uint64_t sendTime, uint16_t seq);

  // Order check.
  uint64_t _lastArrival = 0;
  uint64_t _lastSendTime = 0;
  uint16_t _lastSeq = 0;
  int64_t _jitterSixteenths = 0;  // the arrival jitter estimate × 16
  // Delay trend.
  uint64_t _trendSendTime = 0;
  uint64_t _trendRecvTime = 0;
  double _trendLevel = 0;
  uint64_t _trendAccum = 0;
  uint64_t _trendCount = 0;
};

// "auth_recv": the first receive stage. Checks and removes the
// authentication trailer; a mismatch is dropped without a word, so a stranger
// learns nothing from the logs, and is counted nowhere. Runs on "kzNetWork";
// setAuthMode too.
class KZAuthRecvProcessor : public KZProcessor {
 public:
  KZAuthRecvProcessor(const KZAuthProcessorParam& param, IKZUDPCallback* callback, KZUDPStatistics* statistics);
  void setAuthMode(const std::string& key, uint32_t mode);
  void handleData(KZProcessor* from, const std::shared_ptr<KZPLAT::Sample>& packet) override;

 private:
  std::unique_ptr<KZUDPAuthenticator> _auth;
};

// "pkt_recv": copies the header's flags and sequence into the parameter,
// counts traffic by kind, removes the header; computes the receive bitrate
// every 25 ticks. Runs on "kzNetWork".
class KZPktRecvProcessor : public KZProcessor {
 public:
  static constexpr uint64_t kRateTicks = 25;
  KZPktRecvProcessor(const KZPktProcessorParam& param, IKZUDPCallback* callback, KZUDPStatistics* statistics);
  void handleData(KZProcessor* from, const std::shared_ptr<KZPLAT::Sample>& packet) override;
  void onTimer(uint64_t nowMs) override;

 private:
  uint64_t _ticks = 0;
  uint64_t _lastRecvBytes = 0;
};

// "probe_recv": feeds the transport's probe collector. Runs on "kzNetWork".
class KZProbeRecvProcessor : public KZProcessor {
 public:
  // The collector is the transport's and outlives the stage.
  KZProbeRecvProcessor(const KZProbeProcessorParam& param, IKZUDPCallback* callback, KZUDPStatistics* statistics,
                       KZProbeCollector* collector);
  void handleData(KZProcessor* from, const std::shared_ptr<KZPLAT::Sample>& packet) override;

 private:
  KZProbeCollector* const _collector;
  uint64_t _probeBitrate = 0;
};

}  // namespace KZUDP
