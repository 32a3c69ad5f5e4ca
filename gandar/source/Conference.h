#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gandar/source/ConfereeInfo.h"
#include "gandar/source/StateMachine.h"
#include "kzplat/src/NoCopy.h"

namespace Gandar {

class GanBasicCall;
class GanCall;
class GanMsg;

// The parties one call adds to a multi-party conference over its own
// signalling call: callees it invites, an answered call merged into it, and
// the cameras of a watch. Each party has its own small machine (call-state
// numbers: 0 idle, 2 offering, 4 connected, 5 disconnected) driven by the
// add messages and events of its URI, and an outcome record reported to the
// host when the exchange ends.
//
// Threading: the signalling host queue only, like its call.
class Conference : public KZPLAT::NoCopy {
 public:
  // `owner` (not owned) is the call that owns this object.
  explicit Conference(GanBasicCall* owner) : owner(owner) {}

  // Invites callees (URI -> aliases) with the given ae and call type.
  void addOtherCallee(const std::string& ae, const std::map<std::string, std::vector<std::string>>& callees,
                      std::string callType);
  // Ends the invitations of the callees still followed (a BYE "SIG:487"
  // each); reports nothing. Always false.
  bool cancelAddingGanCallee(const std::vector<std::string>& callees);
  // Takes `otherCall`'s far party into the owner's conference: the party is
  // followed under its URI and the stack merges the two stack calls.
  void accept(GanCall* otherCall);
  // A camera of the owner's watch; a URI already held is refused.
  void addSurClient(const std::string& uri, const std::string& displayName);
  // Stops watching a held camera: removes it from a connected watch, or
  // drops the watch when it is the last one held. An unknown URI sends
  // nothing.
  void stopSurClient(const std::string& uri);
  // An add message (sent or received) about a party; whether its machine
  // took a step.
  bool handleMsg(GanMsg* msg);
  // A stack event about a party's add offer; whether its machine took a step.
  bool handleEvent(int32_t event, GanMsg* msg);
  bool stateMachine(const std::string& uri, int32_t method, int32_t status);
  // Always true; replaces any machine the URI had.
  bool addConfereeStateMachine(const std::string& uri);
  void removeConfereeStateMachine(const std::string& uri);
  void processAddState(const std::string& uri, std::string statusText);

  // Whether a party with that URI is being followed.
  bool hasConferee(const std::string& uri) const { return conferees.count(uri) != 0; }
  // The party's state; -1 when it is not followed.
  int32_t getConfereeState(const std::string& uri) const;
  // The outcome record of a party; null when there is none.
  const ConfereeInfo* findAddingParty(const std::string& uri) const;

 private:
  GanBasicCall* owner;
  std::map<std::string, std::unique_ptr<StateMachine>> conferees;
  std::map<std::string, ConfereeInfo> addingParties;
};

}  // namespace Gandar
