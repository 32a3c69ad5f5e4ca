#pragma once

// The far side of the signalling channel, scripted by a test: it builds the
// messages a server or a far end would send with our own message builders,
// frames them the way the channel carries them, and takes apart the frames
// the host was handed. Plain functions and values; any thread.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gandar/source/GanMsg.h"
#include "gandar/source/GanstkCall.h"
#include "gandar/source/Sdp.h"

namespace Gandar {
class GanControlInterface;
}

namespace testbed {

// A media description at `connection` with one audio line (port 5000,
// payload 99).
Gandar::SdpInfo mediaAt(const std::string& connection);

// The far end of one call: its messages to `other` (this side's uri) on the
// call with id `callId`, from `self`.
class SignalPeer {
 public:
  SignalPeer(const std::string& callId, const std::string& self, const std::string& other);

  Gandar::GanstkCall& call() { return _call; }

  // The trying notification, with the meeting id and a vc text.
  std::unique_ptr<Gandar::GanMsg> trying(const std::string& meetingId, const std::string& vc = "vc-1");
  // The answer to the invitation; a media description at `connection` when
  // it is not empty.
  std::unique_ptr<Gandar::GanMsg> answer(const std::string& status, const std::string& connection);
  std::unique_ptr<Gandar::GanMsg> bye(const std::string& status);

 private:
  std::string _other;
  Gandar::GanstkCall _call;
};

// A server's notification of a new call (SUB_NEWCALL) or of a party being
// added (SUB_ADD). This side is the from-party, the caller the to-party.
struct NewCallNotice {
  std::string callId;
  std::string self;    // this side's uri
  std::string caller;  // the calling party's uri
  std::string callerNumber;
  std::string callerName;
  std::string callerDeviceType;
  std::string meetingId;
  std::string vc;
  std::string role;
  std::string append;
  std::string gvc;
  std::string confAuxProperties;
  Gandar::GanSubType subType = Gandar::SUB_NEWCALL;
  bool autoAnswer = false;
};
std::unique_ptr<Gandar::GanMsg> newCallNotify(const NewCallNotice& notice);

// The channel frame of a message (protoFlag 1) for a conference (sigMode 0)
// or surveillance (1) call.
std::vector<uint8_t> frameOf(const Gandar::GanMsg& msg, int32_t sigMode = 0);
// Hands the message's frame to the controller as the host does: in a fresh
// array that the controller takes over.
void deliver(Gandar::GanControlInterface& controller, const Gandar::GanMsg& msg, int32_t sigMode = 0);
// The call message inside a frame the host was handed; null for a frame
// that is refused or holds a control message.
std::unique_ptr<Gandar::GanMsg> messageOf(const std::vector<uint8_t>& frame);

}  // namespace testbed
