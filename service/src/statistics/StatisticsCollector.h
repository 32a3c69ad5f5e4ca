#pragma once

// The service's statistics hub: a 500 ms pass on "KZSRV_PROC" samples the
// machine's resource usage, reads the stream records of every open chain of
// the current call, runs the media and CPU alarm rules and hands the
// collected record to its observers.

#include <cstdint>
#include <list>
#include <map>
#include <string>

#include "kzplat/src/WorkQueue.h"
#include "service/src/conference/ProcChainManager.h"
#include "service/src/statistics/StatisticsCollectorObserver.h"

namespace KZPLAT {
class SysResMonitor;
}

namespace KZSERVICE {

class AVSession;
class AVSessionManager;
class KZMessageProcessor;

// One session's chain records and report lists, as getStatistics hands them out.
struct SessionStatisticsInfo {
  ProcChainParamGroup params;
  ProcChainReportStatistics streams;
};

// The general statistics record the host asks for; the caller owns it.
struct GeneralStatistics {
  bool valid = false;
  int32_t code = 0;
  std::string status;
  ResourceUsage resourceUsage;  // filled whether valid or not
  std::string natType;
  std::string natAddr;
  std::string reserved1;
  std::string reserved2;
  std::string bandwidthInfo;  // the call's bitrate summary
  std::string resourceInfo;   // the call's resource text
  std::map<std::string, SessionStatisticsInfo> sessions;  // by decimal session id
  SendReportStatistics sendInfo;                          // of the first session: audio block, then video
};

// Text forms of the alarm details, through a default std::ostringstream.
std::string floatToString(float value);
std::string doubleToString(double value);

class StatisticsCollector {
 public:
  static constexpr uint32_t kCheckIntervalMs = 500;

  // Posts the repeating pass on the processor's queue ("KZSRV_PROC").
  // monitor (not owned) stands in for the process-wide resource monitor.
  StatisticsCollector(KZMessageProcessor* processor, int32_t deviceType, KZPLAT::SysResMonitor* monitor = nullptr);
  // Cancels the pass, waiting for one in progress on another thread.
  virtual ~StatisticsCollector();
  StatisticsCollector(const StatisticsCollector&) = delete;
  StatisticsCollector& operator=(const StatisticsCollector&) = delete;

  // The observer list is touched only on "KZSRV_PROC" (or while the queue
  // does not run yet / any more). A duplicate is refused with a log line.
  virtual void addObserver(StatisticsCollectorObserver* observer);
  virtual void removeObserver(StatisticsCollectorObserver* observer);
  size_t getObserverCount() const { return _observers.size(); }
  bool hasObserver(const StatisticsCollectorObserver* observer) const;

  // The current call's media and the conference manager's NAT texts; null
  // when the call ends. A manager is set to null here before it is
  // destroyed. "KZSRV_PROC".
  virtual void setActiveConference(const std::string& natType, const std::string& natAddr,
                                   AVSessionManager* conference);
  AVSessionManager* getActiveConference() const { return _activeConference; }
  bool isInCall() const { return _inCall; }

  // Tasks posted by the service facade ("KZSRV_PROC"): fill the out value.
  virtual void getStatistics(GeneralStatistics* statistics);
  virtual void getStatisticsForAutomation(std::string* text, bool summary);

  // The pass (the timer's task). "KZSRV_PROC".
  void statisticsCheck();
  // Milliseconds between the previous and the current pass (500 before the
  // first pass has finished).
  uint32_t getCheckInterval() const;
  void getResourceUsage(ResourceUsage* usage);
  // The record as the last pass left it. "KZSRV_PROC".
  const CollectedStatistics& collected() const { return _collected; }

 protected:
  void statisticsCheckForResource();
  void collectMediaStatistics();
  void updateTxRtpStatistics(AVSession& session);
  void checkVideoTxAlarms(SessionStatisticsCache& entry, std::map<uint32_t, KZME::VideoTxStreamStatistics> current);
  void checkVideoRxAlarms(SessionStatisticsCache& entry, std::map<uint32_t, KZME::VideoRxStreamStatistics> current);
  void checkAudioTxStatistics(SessionStatisticsCache& entry, std::map<uint32_t, KZME::AudioTxStreamStatistics> current);
  void checkAudioAlarms(SessionStatisticsCache& entry, std::map<uint32_t, KZME::AudioRxStreamStatistics> current);
  KZPLAT::SysResMonitor& monitor();

  int32_t _deviceType;
  CollectedStatistics _collected;
  KZPLAT::WorkQueue::TimerId _timer{};
  KZMessageProcessor* _processor;                       // not owned
  std::list<StatisticsCollectorObserver*> _observers;  // not owned, in registration order
  uint64_t _prevCheckTime = 0;
  uint64_t _curCheckTime = 0;
  uint64_t _callEndTime = 0;
  uint32_t _highCpuCount = 0;
  bool _inCall = false;
  AVSessionManager* _activeConference = nullptr;  // not owned
  std::string _natType;
  std::string _natAddr;
  KZPLAT::SysResMonitor* _monitor;  // not owned; null: the process-wide one
};

}  // namespace KZSERVICE
