#pragma once

#include <cstdint>

namespace KZME {
class IMessageProcChain;
}

namespace KZSERVICE {

class IKZServiceListener;
class KZMessageProcessor;

// Far-end camera control of one AV session. Only what the AV session calls
// so far; the camera-control work completes the commands, the repeat and
// receive timers and the host's camera interface. Everything on
// "KZSRV_PROC".
class FECCManager {
 public:
  // Nothing is owned; passthrough: "KEY_SYS_TYPE" was 12.
  FECCManager(KZMessageProcessor* msgProcessor, int callIndex, int sessionId, IKZServiceListener* listener,
              bool passthrough);
  ~FECCManager();
  FECCManager(const FECCManager&) = delete;
  FECCManager& operator=(const FECCManager&) = delete;

  // The session's control-message chain (not owned), or null when closed.
  void setMessageChain(KZME::IMessageProcChain* chain) { _chain = chain; }
  KZME::IMessageProcChain* getMessageChain() const { return _chain; }
  // A host command for the camera of participant pid.
  void farEndHardwareControl(int pid, int command, int value);

  bool isPassthrough() const { return _passthrough; }

 private:
  int _sessionId;
  KZME::IMessageProcChain* _chain = nullptr;  // not owned
  KZMessageProcessor* _msgProcessor;         // not owned
  int _callIndex;
  IKZServiceListener* _listener;  // not owned
  bool _passthrough;
};

}  // namespace KZSERVICE
