#pragma once

// The surveillance manager: the service's entry to watching IP cameras
// through one surveillance call. It takes the host's start, stop and
// camera-control requests (JSON), owns the one surveillance object while
// cameras are watched, asks signalling to watch and unwatch cameras, relays
// the surveillance call's frames, and turns the controller's surveillance
// notices into calls on the surveillance and on the host listener.
//
// Threading: every task and callback runs on "KZSRV_PROC", the queue the
// controller is given; the controller reports from inside the manager's own
// calls into it. Nothing is locked.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gandar/source/IUICallBack.h"

namespace Gandar {
class GanControlInterface;
class ProcChainParams;
}  // namespace Gandar

namespace KZSERVICE {

class IKZServiceListener;
class KZMessageProcessor;
class StatisticsCollector;
class Surveillance;

// How the surveillance reports to its manager ("KZSRV_PROC").
class ISurveillanceCallback {
 public:
  // The surveillance's video receive chain started or stopped.
  virtual void onSurveillanceVideoRunning(bool running) = 0;

 protected:
  ~ISurveillanceCallback() = default;
};

class SurveillanceManager : public ISurveillanceCallback, public Gandar::ISurCallBack {
 public:
  // signalController: the conference manager's controller (not owned), or
  // null for one of the manager's own. The processor, listener and
  // collector (either may be null) outlive the manager.
  SurveillanceManager(KZMessageProcessor* processor, IKZServiceListener* listener,
                      Gandar::GanControlInterface* signalController, StatisticsCollector* collector);
  // Releases the surveillance from the collector, deletes it, then detaches
  // from the controller and deletes the controller when it is the
  // manager's own. "KZSRV_PROC" (or while that queue does not run).
  ~SurveillanceManager() override;
  SurveillanceManager(const SurveillanceManager&) = delete;
  SurveillanceManager& operator=(const SurveillanceManager&) = delete;

  // Tasks the service facade posts ("KZSRV_PROC"). The requests are JSON
  // objects: start and stop with an array "ipcList", camera control with an
  // object "ipc", of camera objects with the six texts of a SurvTarget.
  virtual void startSurveillances(const std::string& json);
  virtual void stopSurveillances(const std::string& json);
  virtual void ptzSurvIpc(const std::string& command);
  // The frame goes unchanged to the controller.
  virtual void survMessageReceived(std::shared_ptr<std::vector<uint8_t>> buffer, int32_t length);
  // The surveillance call's statistics text into *text (unchanged without
  // a surveillance).
  virtual void getStatisticsInfo(std::string* text);

  // --- Gandar::ISurCallBack ("KZSRV_PROC", inside the controller's calls) ---
  void sendSignalMsg(const uint8_t* frame, int32_t* length, const std::string& callId) override;
  void onWatchConfStateChanged(int32_t callIndex, const std::string& vcNumber, int32_t state,
                               const std::string& reason) override;
  void onWatchIPCStateChanged(int32_t callIndex, const std::string& confNum, Gandar::SurvTarget target, int32_t state,
                              const std::string& reason) override;
  void onSurvMediaParamReady(int32_t callIndex, std::map<int32_t, Gandar::ProcChainParams*>* params) override;
  void procSurvChainClose(int32_t callIndex, uint32_t procChainId) override;

  // --- ISurveillanceCallback ---
  void onSurveillanceVideoRunning(bool running) override;

  // Views for the provider and tests ("KZSRV_PROC").
  Surveillance* getSurveillance() const { return _surveillance.get(); }
  Gandar::GanControlInterface* getSignalController() const { return _signalController; }

 protected:
  KZMessageProcessor* _processor;  // not owned
  IKZServiceListener* _listener;   // not owned
  StatisticsCollector* _collector;  // not owned, may be null
  Gandar::GanControlInterface* _signalController;  // _ownedController's, or the given one
  std::unique_ptr<Gandar::GanControlInterface> _ownedController;
  std::unique_ptr<Surveillance> _surveillance;

 private:
  // The surveillance of the call index, or null (foreign or none).
  Surveillance* ownCall(int32_t callIndex) const;
  // The collector lets go of the surveillance; then it is deleted.
  void deleteSurveillance();
  // Clears the collector's active conference when it is the surveillance.
  void releaseCollector();
};

}  // namespace KZSERVICE
