#pragma once

#include <cstdint>
#include <string>

#include "gandar/source/StateMachine.h"
#include "kzplat/src/NoCopy.h"

namespace Gandar {

class GanCall;

// Annotation of shared content in one conference call. States: 0 idle,
// 1 acquiring, 2 sending.
//
// Threading: the signalling host queue only; embedded in its call.
class AnnotationManager : public KZPLAT::NoCopy {
 public:
  // `call` (not owned) owns the manager.
  explicit AnnotationManager(GanCall* call) : call(call) {}

  // Tells the conference this side stops annotating (a NOTIFY); nothing
  // without a call or stack.
  void sendAnnotationStop();
  int32_t getState() const { return fsm.getState(); }
  void resetState() { fsm.setState(0); }

 protected:
  GanCall* call;
  StateMachine fsm;
  std::string url;
  bool isStart = false;
};

}  // namespace Gandar
