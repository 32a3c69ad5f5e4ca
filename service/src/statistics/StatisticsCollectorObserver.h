#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "media_engine/include/MEStatistics.h"
#include "service/src/conference/ProcChainManager.h"

namespace KZSERVICE {

class AVSession;

// The machine and process figures of one statistics pass.
struct ResourceUsage {
  uint32_t privateMemoryMB = 0;  // the monitor's extra value in MB (the monitor leaves it 0)
  uint32_t workingSetKiB = 0;    // the process working set
  uint32_t processCpu = 0;       // percent of the machine's CPU time used by this process
  uint32_t systemCpu = 0;        // percent of the machine's CPU time in use
};

// One AV session's entry of the collector's record. The four stream maps,
// keyed by SSRC, are the records of the session's chains as the latest pass
// took them; the next pass compares its fresh records with them before
// replacing them, so every observer sees the current pass's records.
struct SessionStatisticsCache {
  ProcChainParamGroup params;         // the session's chain records, copied while a chain is open
  const AVSession* session = nullptr;  // the session last read; compared, never dereferenced
  std::map<uint32_t, KZME::VideoTxStreamStatistics> videoTxStreams;
  std::map<uint32_t, KZME::VideoRxStreamStatistics> videoRxStreams;
  std::map<uint32_t, KZME::AudioTxStreamStatistics> audioTxStreams;
  std::map<uint32_t, KZME::AudioRxStreamStatistics> audioRxStreams;
  uint64_t packetCount = 0;  // RTCP packets received by the session's audio and video RTCP sessions
};

// The record the statistics collector hands to its observers every 500 ms.
struct CollectedStatistics {
  ResourceUsage resourceUsage;
  // Keyed by the AV session id in decimal ("0", "1").
  std::map<std::string, SessionStatisticsCache> sessionCache;
  // The send RTP statistics of the first session's video and audio send chains.
  KZME::RTPStreamStatistics videoRtp;
  KZME::RTPStreamStatistics audioRtp;
};

// The CPU alarm: the machine's figure at kCpuAlarmPercent or more in every
// pass for longer than kCpuAlarmAfterMs. The collector raises it; the codec
// resource manager takes a machine that full as overloaded.
inline constexpr uint32_t kCpuAlarmPercent = 95;
inline constexpr uint32_t kCpuAlarmAfterMs = 15000;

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
