#pragma once

#include <cstdint>

#include "gandar/source/StateMachine.h"

namespace Gandar {

class GanBasicCall;
class GanMsg;

// Follows one call's re-offer to the server after it lost its signalling
// path: sees the reconnect messages (sent and received) and the stack events
// of that exchange, and reports the result to the call. States are the stack
// call states 0 idle, 2 offering, 4 connected.
// Threading: the signalling host queue only; lives and dies with its call.
class ReConnectHandler {
 public:
  // `call` owns the handler and outlives it.
  explicit ReConnectHandler(GanBasicCall* call);

  bool handleMsg(GanMsg* msg);
  // `event` is a stack call event; 17 is a transaction time-out.
  bool handleEvent(int32_t event, GanMsg* msg);
  // One step of the table with (method, status); false when no row matched.
  bool stateMachine(int32_t method, int32_t status);
  void setRecovering() { _recovering = true; }
  bool isRecovering() const { return _recovering; }
  int32_t getState() const { return _fsm.getState(); }
  void resetState() { _fsm.setState(0); }
  void reset() {
    _fsm.setState(0);
    _recovering = false;
  }

 private:
  GanBasicCall* _call;
  StateMachine _fsm;
  bool _recovering = false;
};

}  // namespace Gandar
