#pragma once

#include <cstdint>

#include "kzplat/src/WorkQueue.h"
#include "media_engine/include/FECCTypes.h"

namespace KZME {
class IMessageProcChain;
}

namespace KZPLAT {
class Event;
class EvtArgument;
}  // namespace KZPLAT

namespace KZSERVICE {

class IFECCListener;
class KZMessageProcessor;

// Far-end camera control of one AV session, both ways. Outgoing, a host
// command for a remote camera becomes messages on the session's H.224 chain,
// repeated every 100 ms while a continuous movement lasts. Incoming, the far
// end's requests ("kMsgFeccRequestReceived") move and stop the local camera
// through the host's camera interface; a continuous movement stops by itself
// once the far end's repeats stop arriving. With passthrough, incoming
// requests go to the host as command numbers instead.
//
// Created, called and deleted by its AV session; everything, timers
// included, runs on "KZSRV_PROC".
class FECCManager {
 public:
  // Local camera direction of an axis that does not move.
  static constexpr int32_t kAxisIdle = 10;
  // Outgoing continuous commands are repeated at this interval.
  static constexpr uint32_t kRepeatIntervalMs = 100;
  // Timeout byte of an outgoing continuous message, in units of 10 ms.
  static constexpr uint8_t kContinuousTimeout = 80;
  // Shortest movement before a stop needs no deferred twin.
  static constexpr uint64_t kMinMoveMs = 800;

  // Subscribes "kMsgFeccRequestReceived". Nothing is owned; the listener may
  // be null (nothing moves then). passthrough: "KEY_SYS_TYPE" was 12.
  FECCManager(KZMessageProcessor* msgProcessor, int callIndex, int sessionId, IFECCListener* listener,
              bool passthrough);
  // Stops every axis that moves, then drops the subscription, the timers and
  // the queued tasks.
  ~FECCManager();
  FECCManager(const FECCManager&) = delete;
  FECCManager& operator=(const FECCManager&) = delete;

  // The session's H.224 chain (not owned). Null when the session closes the
  // chain: that also ends every outgoing repeat, which would otherwise call
  // the deleted chain.
  void setMessageChain(KZME::IMessageProcChain* chain);
  KZME::IMessageProcChain* getMessageChain() const { return _chain; }

  // A host command (0 to 23) for the camera of participant pid; angle is the
  // step size, sent as one byte. Only while the chain is set (an assertion
  // failure otherwise).
  void farEndHardwareControl(int pid, int command, int angle);
  // Sends one message; also the body of the repeat timers.
  void sendFeccPkg(uint32_t ssrc, KZNW::FECCAction action, KZNW::FECCValue value, uint8_t timeout);

  bool isPassthrough() const { return _passthrough; }

  // Passthrough's command number of an incoming request (24 when it has none).
  static int32_t convertFeccCommand(uint32_t action, uint32_t value);

 private:
  using TimerId = KZPLAT::WorkQueue::TimerId;

  enum Axis { kPan = 0, kTilt = 1, kZoom = 2, kMove = 3, kAxisCount = 4 };

  struct AxisState {
    int32_t state = kAxisIdle;
    TimerId repeatTimer{};
    TimerId receiveTimer{};
    uint64_t startMs = 0;
    TimerId stopTimer{};
  };

  void handleFeccRequestReceived(const KZPLAT::Event& event, KZPLAT::EvtArgument* extra);
  void handleAxisRequest(Axis axis, uint32_t value, uint32_t timeout);

  void handleMainRecveTimer();
  void handleTiltRecveTimer();
  void handleZoomRecveTimer();
  void handleMoveRecveTimer();
  void hardwareControlStop();
  void hardwareTiltCameraStop();
  void hardwareZoomCameraStop();
  void hardwareMoveRobotStop();

  void receiveTimerFired(Axis axis);
  void deferredStopFired(Axis axis);
  void armReceiveTimer(Axis axis, uint32_t ms);
  void armDeferredStop(Axis axis, uint32_t ms);
  // Tells the host to stop the axis when it moves; postDeferred: a stop this
  // soon after the start also posts its deferred twin.
  void stopAxis(Axis axis, bool postDeferred);
  void cancelTimer(TimerId* id);
  void cancelRepeats();

  int _sessionId;
  KZME::IMessageProcChain* _chain = nullptr;  // not owned
  KZMessageProcessor* _msgProcessor;          // not owned
  int _callIndex;
  IFECCListener* _listener;  // not owned
  bool _passthrough;
  AxisState _axes[kAxisCount];
};

}  // namespace KZSERVICE
