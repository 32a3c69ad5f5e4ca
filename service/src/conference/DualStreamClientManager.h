#pragma once

// The dual-stream client manager: content sent as the call's second stream.
// Only its construction and the tasks the service facade posts are declared
// so far; the requests, refusals and states come with its own work. Every
// task runs on "KZSRV_PROC".

#include <cstdint>

#include "service/src/common/KZServiceType.h"

namespace KZSERVICE {

class ConferenceManager;
class IKZServiceListener;
class KZMessageProcessor;

class DualStreamClientManager {
 public:
  DualStreamClientManager(KZMessageProcessor* processor, IKZServiceListener* listener,
                          ConferenceManager* conferenceManager);
  virtual ~DualStreamClientManager();
  DualStreamClientManager(const DualStreamClientManager&) = delete;
  DualStreamClientManager& operator=(const DualStreamClientManager&) = delete;

  // Tasks the service facade posts ("KZSRV_PROC").
  virtual void dualStreamStop(int32_t callIndex, DualStreamMode mode, DualStreamType type);
  virtual void dualStreamStart(int32_t callIndex, DualStreamMode mode, DualStreamType type, bool enableAnnotation);

 protected:
  KZMessageProcessor* _processor;          // not owned
  IKZServiceListener* _listener;           // not owned
  ConferenceManager* _conferenceManager;   // not owned
};

}  // namespace KZSERVICE
