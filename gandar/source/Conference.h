#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "kzplat/src/NoCopy.h"

namespace Gandar {

class GanBasicCall;
class GanCall;

// The parties one call adds to a multi-party conference over its own
// signalling call: callees it invites, an answered call merged into it, and
// the cameras of a watch. So far only the merge of an answered call is
// carried out; the per-party exchanges and their outcome reports come with
// the add-callee work.
//
// Threading: the signalling host queue only, like its call.
class Conference : public KZPLAT::NoCopy {
 public:
  // `owner` (not owned) is the call that owns this object.
  explicit Conference(GanBasicCall* owner) : owner(owner) {}

  // Takes `otherCall`'s far party into the owner's conference: the party is
  // followed under its URI and the stack merges the two stack calls.
  void accept(GanCall* otherCall);
  // Invites callees (URI -> aliases) with the given ae and call type.
  void addOtherCallee(const std::string& ae, const std::map<std::string, std::vector<std::string>>& callees,
                      std::string callType);
  // Always false.
  bool cancelAddingGanCallee(const std::vector<std::string>& callees);

  // Whether a party with that URI is being followed.
  bool hasConferee(const std::string& uri) const { return conferees.count(uri) != 0; }

 private:
  GanBasicCall* owner;
  // Party URI -> its state (call-state numbers: 0 idle, 2 offering, 4
  // connected, 5 disconnected).
  std::map<std::string, int32_t> conferees;
};

}  // namespace Gandar
