#include "service/src/conference/FECCManager.h"

#include "kzplat/src/Log.h"

namespace KZSERVICE {

FECCManager::FECCManager(KZMessageProcessor* msgProcessor, int callIndex, int sessionId, IKZServiceListener* listener,
                         bool passthrough)
    : _sessionId(sessionId),
      _msgProcessor(msgProcessor),
      _callIndex(callIndex),
      _listener(listener),
      _passthrough(passthrough) {}

FECCManager::~FECCManager() = default;

void FECCManager::farEndHardwareControl(int pid, int command, int value) {
  // The command table and its repeat timers come with the camera-control work.
  KZPLAT::log("KZSRV", KZPLAT::kLogInfo, "FECCManager_%d: farEndHardwareControl pid=%d, command=%d, value=%d",
              _sessionId, pid, command, value);
}

}  // namespace KZSERVICE
