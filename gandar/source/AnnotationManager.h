#pragma once

#include <cstdint>
#include <string>

#include "gandar/source/StateMachine.h"
#include "kzplat/src/NoCopy.h"

namespace Gandar {

class GanCall;
class GanMsg;

// Annotation of shared content in one conference call. States: 0 idle,
// 1 acquiring, 2 sending. Every step taken is reported through the call.
//
// Threading: the signalling host queue only; embedded in its call.
class AnnotationManager : public KZPLAT::NoCopy {
 public:
  // `call` (not owned) owns the manager.
  explicit AnnotationManager(GanCall* call);

  // Asks the server to start annotating (an OFFER guarded by the stack's
  // annotation timer); nothing without a call or stack.
  void sendAnnotationStart();
  // Tells the conference this side stops annotating (a NOTIFY); nothing
  // without a call or stack.
  void sendAnnotationStop();
  // An annotation message, sent or received; whether a row was taken.
  bool handleMsg(GanMsg* msg);
  // A stack event about an annotation message; whether a row was taken.
  bool handleEvent(int32_t event, GanMsg* msg);
  bool stateMachine(int32_t direction, int32_t method, int32_t subType, int32_t resultClass);
  // Reads the "annotation" common body of `msg`; the outputs stay as they
  // were when it is missing, empty or not a JSON object.
  void extractAnnotationInfo(const GanMsg* msg, bool& isStart, std::string& globalStatus, std::string& url);
  int32_t getState() const { return fsm.getState(); }
  void resetState() { fsm.setState(0); }
  const std::string& getUrl() const { return url; }

 protected:
  GanCall* call;
  StateMachine fsm;
  std::string url;
  bool isStart = false;
};

}  // namespace Gandar
