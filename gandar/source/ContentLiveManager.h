#pragma once

#include <cstdint>
#include <string>

#include "gandar/source/StateMachine.h"
#include "kzplat/src/NoCopy.h"

namespace Gandar {

class GanCall;
class GanMsg;

// Content live of one conference call: this side asks for the content
// channel with an OFFER describing which content streams it sends and gives
// it up with a NOTIFY. States: 0 idle, 1 acquiring, 2 sending,
// 3 unsupported. Every step taken is reported through the call.
//
// Threading: the signalling host queue only; embedded in its call.
class ContentLiveManager : public KZPLAT::NoCopy {
 public:
  // `call` (not owned) owns the manager.
  explicit ContentLiveManager(GanCall* call);

  // `mode`: bit 0 the audio content stream sends, bit 1 the video one.
  void contentLiveStart(int32_t mode, bool enableAnnotation);
  void sendOfferStart(int32_t mode, bool enableAnnotation);
  void contentLiveStop(int32_t mode);
  // `mode` is not used.
  void sendNotifyStop(int32_t mode);
  // A content-live message, sent or received; whether a row was taken.
  bool handleMsg(GanMsg* msg);
  // A stack event about a content-live message; whether a row was taken.
  bool handleEvent(int32_t event, GanMsg* msg);
  bool stateMachine(int32_t direction, int32_t operation, int32_t resultClass);
  // Reads the operation from the sub-type and, from a start OFFER, the
  // stream bits of its content text.
  void extractContentLiveInfo(const GanMsg* msg);
  int32_t getState() const { return fsm.getState(); }
  void resetState() { fsm.setState(0); }
  int32_t getStreamMode() const { return streamMode; }

 protected:
  int32_t streamMode = 0;
  // 0 after a start message, 1 after a stop message, 2 before any.
  int32_t operation = 2;
  GanCall* call;
  StateMachine fsm;
};

}  // namespace Gandar
