#include "service/src/statistics/StatisticsCollector.h"

#include <algorithm>

#include "kzplat/src/Clock.h"
#include "kzplat/src/Log.h"

namespace KZSERVICE {

StatisticsCollector::StatisticsCollector(KZMessageProcessor* processor, int32_t deviceType)
    : _processor(processor), _deviceType(deviceType) {}

StatisticsCollector::~StatisticsCollector() = default;

void StatisticsCollector::addObserver(StatisticsCollectorObserver* observer) {
  if (std::find(_observers.begin(), _observers.end(), observer) != _observers.end()) {
    KZPLAT::log("KZSRV", KZPLAT::kLogWarning, "StatisticsCollector: observer %p already in list",
                static_cast<void*>(observer));
    return;
  }
  _observers.push_back(observer);
}

void StatisticsCollector::removeObserver(StatisticsCollectorObserver* observer) {
  _observers.erase(std::remove(_observers.begin(), _observers.end(), observer), _observers.end());
}

bool StatisticsCollector::hasObserver(const StatisticsCollectorObserver* observer) const {
  return std::find(_observers.begin(), _observers.end(), observer) != _observers.end();
}

void StatisticsCollector::setActiveConference(const std::string& natType, const std::string& natAddr,
                                              AVSessionManager* conference) {
  _natType = natType;
  _natAddr = natAddr;
  _activeConference = conference;
  if (conference) {
    _callEndTime = 0;
    _inCall = true;
  } else {
    _inCall = false;
    _callEndTime = KZPLAT::currentTimeMs();
  }
}

void StatisticsCollector::getStatistics(GeneralStatistics* statistics) { (void)statistics; }

void StatisticsCollector::getStatisticsForAutomation(std::string* text, bool flag) {
  (void)text;
  (void)flag;
}

}  // namespace KZSERVICE
