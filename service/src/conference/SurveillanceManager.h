#pragma once

// The surveillance manager: cameras watched through surveillance calls.
// Only its construction and the tasks the service facade posts are declared
// so far; the requests, the calls and their callbacks come with the
// surveillance work. Every task runs on "KZSRV_PROC".

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Gandar {
class GanControlInterface;
}

namespace KZSERVICE {

class IKZServiceListener;
class KZMessageProcessor;
class StatisticsCollector;

class SurveillanceManager {
 public:
  SurveillanceManager(KZMessageProcessor* processor, IKZServiceListener* listener,
                      Gandar::GanControlInterface* signalController, StatisticsCollector* collector);
  virtual ~SurveillanceManager();
  SurveillanceManager(const SurveillanceManager&) = delete;
  SurveillanceManager& operator=(const SurveillanceManager&) = delete;

  // Tasks the service facade posts ("KZSRV_PROC").
  virtual void startSurveillances(const std::string& json);
  virtual void stopSurveillances(const std::string& json);
  virtual void ptzSurvIpc(const std::string& command);
  virtual void survMessageReceived(std::shared_ptr<std::vector<uint8_t>> buffer, int32_t length);
  virtual void getStatisticsInfo(std::string* text);

 protected:
  KZMessageProcessor* _processor;                  // not owned
  IKZServiceListener* _listener;                   // not owned
  Gandar::GanControlInterface* _signalController;  // not owned
  StatisticsCollector* _collector;                 // not owned
};

}  // namespace KZSERVICE
