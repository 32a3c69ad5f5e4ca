#include "gandar/source/Conference.h"

#include "gandar/source/GanCall.h"
#include "gandar/source/GanStack.h"
#include "gandar/source/ScopedTrace.h"
#include "kzplat/src/Log.h"

namespace Gandar {

namespace {
const char* const kConferenceTag = "GD";
}  // namespace

void Conference::accept(GanCall* otherCall) {
  const char* const fn = "Gandar::Conference::accept";
  KZPLAT::log(kConferenceTag, KZPLAT::kLogInfo, "Enter, %s, will accept third party into conference!", fn);
  ScopedTrace trace(fn, 2);
  if (owner == nullptr || owner->getStack() == nullptr || otherCall == nullptr) return;
  conferees[otherCall->getRemoteUri()] = 0;
  owner->getStack()->ganCallMerge(owner->getStackCallHandle(), otherCall->getStackCallHandle());
}

void Conference::addOtherCallee(const std::string& ae, const std::map<std::string, std::vector<std::string>>& callees,
                                std::string callType) {
  const char* const fn = "Gandar::Conference::addOtherCallee";
  KZPLAT::log(kConferenceTag, KZPLAT::kLogInfo, "Enter, %s, ae:%s, callees:%zu, callType:%s", fn, ae.c_str(),
              callees.size(), callType.c_str());
  ScopedTrace trace(fn, 2);
}

bool Conference::cancelAddingGanCallee(const std::vector<std::string>& callees) {
  const char* const fn = "Gandar::Conference::cancelAddingGanCallee";
  KZPLAT::log(kConferenceTag, KZPLAT::kLogInfo, "Enter, %s, callees:%zu", fn, callees.size());
  ScopedTrace trace(fn, 2);
  return false;
}

}  // namespace Gandar
