#pragma once

// The service's statistics collector: the periodic collection of call and
// machine statistics and its observers. Only the construction, the observer
// list and the queries the service facade posts are here so far; the
// collection itself, the alarm checks and the call bookkeeping come with the
// collector's own work.

#include <cstdint>
#include <string>
#include <vector>

#include "service/src/statistics/StatisticsCollectorObserver.h"

namespace KZSERVICE {

class AVSessionManager;
class KZMessageProcessor;

// The general statistics record the host asks for.
struct GeneralStatistics {
  int32_t cpuUsage = 0;
};

class StatisticsCollector {
 public:
  // Runs on "KZSRV_PROC" (the processor's queue) once built.
  StatisticsCollector(KZMessageProcessor* processor, int32_t deviceType);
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
  virtual void getStatisticsForAutomation(std::string* text, bool flag);

 protected:
  KZMessageProcessor* _processor;  // not owned
  int32_t _deviceType;
  std::vector<StatisticsCollectorObserver*> _observers;  // not owned
  AVSessionManager* _activeConference = nullptr;          // not owned
  std::string _natType;
  std::string _natAddr;
  bool _inCall = false;
  uint64_t _callEndTime = 0;
};

}  // namespace KZSERVICE
