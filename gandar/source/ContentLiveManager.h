#pragma once

#include "gandar/source/StateMachine.h"
#include "kzplat/src/NoCopy.h"

namespace Gandar {

class GanCall;

// Content live of one conference call.
//
// Threading: the signalling host queue only; embedded in its call.
class ContentLiveManager : public KZPLAT::NoCopy {
 public:
  // `call` (not owned) owns the manager.
  explicit ContentLiveManager(GanCall* call) : call(call) {}

  int32_t getState() const { return fsm.getState(); }
  void resetState() { fsm.setState(0); }

 protected:
  GanCall* call;
  StateMachine fsm;
};

}  // namespace Gandar
