#pragma once

// The dual-stream client manager: the gate through which the host's requests
// to send content (the call's second stream) reach the conference manager.
// It refuses requests that cannot succeed, keeps at most one start
// outstanding and reports every content-state change of the active call to
// the host. Every task and handler runs on "KZSRV_PROC", so nothing is locked.

#include <cstdint>
#include <string>

#include "kzplat/src/Event.h"
#include "service/src/common/EventArgRecords.h"
#include "service/src/common/KZServiceType.h"

namespace KZSERVICE {

class ConferenceManager;
class IKZServiceListener;
class KZMessageProcessor;

class DualStreamClientManager {
 public:
  // processor and listener must not be null (asserted); none is owned.
  DualStreamClientManager(KZMessageProcessor* processor, IKZServiceListener* listener,
                          ConferenceManager* conferenceManager);
  virtual ~DualStreamClientManager();
  DualStreamClientManager(const DualStreamClientManager&) = delete;
  DualStreamClientManager& operator=(const DualStreamClientManager&) = delete;

  // Tasks the service facade posts ("KZSRV_PROC").
  virtual void dualStreamStop(int32_t callIndex, DualStreamMode mode, DualStreamType type);
  virtual void dualStreamStart(int32_t callIndex, DualStreamMode mode, DualStreamType type, bool enableAnnotation);
  virtual void setDualStreamSupport(bool supported);

  void handleDualStreamStateChanged(const KZPLAT::Event& event, KZPLAT::EvtArgument* extra);
  void handleDualStreamNoBandwidth(const KZPLAT::Event& event, KZPLAT::EvtArgument* extra);

  // Stores the report as the last one and tells the listener.
  void reportDualStreamState(int32_t callIndex, int32_t state, DualStreamMode mode, const std::string& reason,
                             DualStreamType type);

  // For tests.
  int32_t getCurrentCallIndex() const { return _currentCallIndex; }
  DualStreamMode getCurrentMode() const { return _currentMode; }
  bool isSent() const { return _bSent; }
  const EventDualStreamStateChangedParam& getLastReport() const { return _lastReport; }

 protected:
  // Hand the accepted request to the conference manager, as urgent tasks
  // after the current one.
  virtual void forwardStart(int32_t callIndex, DualStreamMode mode, bool enableAnnotation);
  virtual void forwardStop(int32_t callIndex, DualStreamMode mode);

  KZMessageProcessor* _processor;          // not owned
  IKZServiceListener* _listener;           // not owned
  ConferenceManager* _conferenceManager;   // not owned

 private:
  bool refusedBySupport(int32_t callIndex, DualStreamMode mode, DualStreamType type, bool report);
  // A forwarded start whose call went away without a content state would
  // hold the gate shut for good: release it.
  void releaseStaleRequest();

  int32_t _currentCallIndex = -1;
  DualStreamMode _currentMode = DualStreamMode{};
  bool _bSent = false;
  bool _supported = true;
  DualStreamType _lastType = DualStreamType{};
  EventDualStreamStateChangedParam _lastReport;
};

}  // namespace KZSERVICE
