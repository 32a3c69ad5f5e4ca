#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "media_engine/include/MEStatistics.h"

namespace KZSERVICE {

// One AV session's entry of the collector's record: the per-stream records
// of its four chains as the last pass took them, keyed by SSRC, the previous
// video records, and the session's packet counters. The collector fills it;
// observers read it.
struct SessionStatisticsCache {
  std::map<uint32_t, KZME::VideoTxStreamStatistics> videoTxStreams;
  std::map<uint32_t, KZME::VideoRxStreamStatistics> videoRxStreams;
  std::map<uint32_t, KZME::AudioTxStreamStatistics> audioTxStreams;
  std::map<uint32_t, KZME::AudioRxStreamStatistics> audioRxStreams;
  std::map<uint32_t, KZME::VideoTxStreamStatistics> prevVideoTxStreams;
  std::map<uint32_t, KZME::VideoRxStreamStatistics> prevVideoRxStreams;
  uint64_t packetCount = 0;  // the session's transport packet counter
};

// The record the statistics collector hands to its observers every 500 ms.
struct CollectedStatistics {
  // Keyed by the AV session id in decimal ("0", "1").
  std::map<std::string, SessionStatisticsCache> sessionCache;
  // The private transport's aggregate streams of the whole call.
  KZME::RTPStreamStatistics videoRtp;
  KZME::RTPStreamStatistics audioRtp;
};

// An observer of the statistics collector. The collector calls both
// operations on "KZSRV_PROC" every 500 ms, first onCpuUsageUpdated, then
// onStatisticsUpdated; the record stays the collector's and is valid only
// during the call.
class StatisticsCollectorObserver {
 public:
  virtual ~StatisticsCollectorObserver() = default;
  virtual void onStatisticsUpdated(const CollectedStatistics* statistics) { (void)statistics; }
  // The machine's total CPU usage in percent.
  virtual void onCpuUsageUpdated(int cpuUsage) { (void)cpuUsage; }
};

}  // namespace KZSERVICE
