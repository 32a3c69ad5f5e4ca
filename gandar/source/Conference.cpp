/*
 * Follows each party a call adds to its conference from the invitation to the reported outcome. An
 * add puts a machine into conferees and, for callees and cameras, a record into addingParties,
 * then hands the request to the owner's stack. Messages and time-outs return through handleMsg and
 * handleEvent, which step the machine found by URI and let processAddState complete the record and
 * report it. The machine must therefore exist before the first message about its URI. The two maps
 * share their keys but not their lifetimes: a machine goes when its party disconnects, while the
 * record stays.
 */
#include "gandar/source/Conference.h"

#include "gandar/source/GanCall.h"
#include "gandar/source/GanController.h"
#include "gandar/source/GanStack.h"
#include "gandar/source/GanStackTimer.h"
#include "gandar/source/GanSurCall.h"
#include "gandar/source/GanUriHeader.h"
#include "gandar/source/ScopedTrace.h"
#include "gandar/source/Transformer.h"
#include "kzplat/src/Log.h"

namespace Gandar {

namespace {

const char* const kConferenceTag = "GD";
// Also the success test: handleMsg compares the whole status text with it, so an answer with other
// text counts as refused.
const char* const kConferenceOk = "STATE:200";

// Party states (call-state numbers) and the status keys of a step.
const int32_t partyIdle = 0;
const int32_t partyOffering = 2;
const int32_t partyConnected = 4;
const int32_t partyDisconnected = 5;
// The status keys fill the second column of the table and are unrelated to the states, although
// partyStatusOk and partyIdle are both 0.
const int32_t partyStatusOk = 0;
const int32_t partyStatusRefused = 1;
const int32_t partyStatusTimeout = 3;

// {method, status, from, to, 0, 0}.
const StateMachine::Row conferenceTable[] = {
    {OFFER, partyStatusOk, partyIdle, partyOffering, 0, 0},
    {ANSWER, partyStatusOk, partyOffering, partyConnected, 0, 0},
    {ANSWER, partyStatusRefused, partyOffering, partyDisconnected, 0, 0},
    {OFFER, partyStatusTimeout, partyOffering, partyDisconnected, 0, 0},
    {BYE, partyStatusOk, partyOffering, partyDisconnected, 0, 0},
    {BYE, partyStatusOk, partyConnected, partyDisconnected, 0, 0},
};
// No row leaves partyDisconnected, so an answer that comes after a time-out has nothing to match.
// A party can be added again only because addConfereeStateMachine gives it a new machine.
static_assert(sizeof(conferenceTable) / sizeof(conferenceTable[0]) == 6, "a party's machine has six rows");

int32_t ownerIndex(const GanBasicCall* owner) { return owner != nullptr ? owner->getCallIndex() : -1; }

// A non-null result also proves that owner is set, which is why callers use owner-> directly after
// testing the stack alone.
GanStack* ownerStack(const GanBasicCall* owner) { return owner != nullptr ? owner->getStack() : nullptr; }

}  // namespace

// The -1 lies outside the machine's numbers, so a party that is not followed cannot be mistaken
// for an idle one (0).
int32_t Conference::getConfereeState(const std::string& uri) const {
  auto it = conferees.find(uri);
  return it == conferees.end() ? -1 : it->second->getState();
}

// The pointer leads into the map: it ends when the record is erased, and a later add of the same
// URI overwrites what it points to.
const ConfereeInfo* Conference::findAddingParty(const std::string& uri) const {
  auto it = addingParties.find(uri);
  return it == addingParties.end() ? nullptr : &it->second;
}

bool Conference::addConfereeStateMachine(const std::string& uri) {
  auto machine = std::make_unique<StateMachine>();
  machine->load(conferenceTable);
  // Assigning over an existing key destroys the earlier machine, so a repeated add begins a new
  // exchange instead of continuing the old one.
  conferees[uri] = std::move(machine);
  KZPLAT::log(kConferenceTag, KZPLAT::kLogInfo, "%s, add remoteUri %s into conference %d",
              "Gandar::Conference::addConfereeStateMachine", uri.c_str(), ownerIndex(owner));
  return true;
}

void Conference::removeConfereeStateMachine(const std::string& uri) {
  const char* const fn = "Gandar::Conference::removeConfereeStateMachine";
  KZPLAT::log(kConferenceTag, KZPLAT::kLogDebug, "Enter, %s, ", fn);
  auto it = conferees.find(uri);
  if (it == conferees.end()) {
    KZPLAT::log(kConferenceTag, KZPLAT::kLogWarning, "%s, remoteUri %s does not exists", fn, uri.c_str());
    return;
  }
  // The log below still reads uri, so a caller must pass its own string and not a reference to the
  // key being erased here.
  conferees.erase(it);
  KZPLAT::log(kConferenceTag, KZPLAT::kLogInfo, "%s, remove remoteUri %s from conference %d", fn, uri.c_str(),
              ownerIndex(owner));
}

// Returns false both for an unknown URI and for a step without a matching row, and the callers
// report only on true. A first good ANSWER moves 2 to 4; a duplicate finds no ANSWER row from 4
// and so is not reported twice.
bool Conference::stateMachine(const std::string& uri, int32_t method, int32_t status) {
  const char* const fn = "Gandar::Conference::stateMachine";
  KZPLAT::log(kConferenceTag, KZPLAT::kLogDebug, "Enter, %s, ", fn);
  auto it = conferees.find(uri);
  if (it == conferees.end()) {
    KZPLAT::log(kConferenceTag, KZPLAT::kLogError, "%s, remoteUri %s does not exist!", fn, uri.c_str());
    return false;
  }
  StateMachine& machine = *it->second;
  const int32_t before = machine.getState();
  const bool stepped = machine.step({method, status});
  KZPLAT::log(kConferenceTag, KZPLAT::kLogInfo, "%s, conference,preState:%d->curState:%d,bRet:%d.", fn, before,
              machine.getState(), stepped ? 1 : 0);
  KZPLAT::log(kConferenceTag, KZPLAT::kLogInfo, "%s, conference %d, remoteUri %s, state: %s", fn, ownerIndex(owner),
              uri.c_str(), Transformer::getStr(static_cast<CallState>(machine.getState())).c_str());
  return stepped;
}

void Conference::addOtherCallee(const std::string& ae, const std::map<std::string, std::vector<std::string>>& callees,
                                std::string callType) {
  const char* const fn = "Gandar::Conference::addOtherCallee";
  KZPLAT::log(kConferenceTag, KZPLAT::kLogInfo, "Enter, %s, add callee in call %d, uriMap size:%d", fn,
              ownerIndex(owner), static_cast<int32_t>(callees.size()));
  ScopedTrace trace(fn, 2);
  for (const auto& [uri, aliases] : callees) {
    std::string aliasText;
    // Joined for the log only, so {"a", "b"} shows as "a,b,"; the offer carries the aliases as a
    // list.
    for (const std::string& alias : aliases) aliasText += alias + ",";
    KZPLAT::log(kConferenceTag, KZPLAT::kLogInfo, "Enter, %s, add callee %s, %s", fn, uri.c_str(), aliasText.c_str());
    ConfereeInfo info;
    info.uri = uri;
    // Record and machine are made before the offer goes out, so that the OFFER message can move
    // the party from idle to offering and its outcome has a place to go.
    addingParties[uri] = info;
    addConfereeStateMachine(uri);
    if (GanStack* stack = ownerStack(owner)) {
      GanUriHeader to(uri);
      to.alias = aliases;
      to.ae = ae;
      to.callType = callType;
      stack->sendOfferAdd(owner->getStackCallHandle(), SUB_ADD, to, std::string(), std::string(), STK_TIMER_ADD);
    }
  }
}

bool Conference::cancelAddingGanCallee(const std::vector<std::string>& callees) {
  const char* const fn = "Gandar::Conference::cancelAddingGanCallee";
  for (const std::string& uri : callees) {
    KZPLAT::log(kConferenceTag, KZPLAT::kLogInfo, "%s, cancel callee: %s", fn, uri.c_str());
    // The test is on the machine, not the record: a callee whose invitation already failed is
    // skipped and keeps its record, while a connected one still gets the BYE.
    if (conferees.count(uri) == 0) continue;
    if (GanStack* stack = ownerStack(owner)) stack->sendBye(owner->getStackCallHandle(), uri, "SIG:487");
    // Erased directly instead of through the BYE row, so a later message about this URI finds no
    // machine and leads to no report.
    conferees.erase(uri);
    addingParties.erase(uri);
  }
  return false;
}

void Conference::accept(GanCall* otherCall) {
  const char* const fn = "Gandar::Conference::accept";
  KZPLAT::log(kConferenceTag, KZPLAT::kLogInfo, "Enter, %s, will accept third party into conference!", fn);
  ScopedTrace trace(fn, 2);
  GanStack* stack = ownerStack(owner);
  // Checked before anything is stored, so an accept that cannot merge leaves no party behind.
  if (stack == nullptr || otherCall == nullptr) return;
  // Only a machine is made. Without a record in addingParties, processAddState still follows the
  // state but has no outcome to report.
  addConfereeStateMachine(otherCall->getRemoteUri());
  stack->ganCallMerge(owner->getStackCallHandle(), otherCall->getStackCallHandle());
}

void Conference::addSurClient(const std::string& uri, const std::string& displayName) {
  const char* const fn = "Gandar::Conference::addSurClient";
  KZPLAT::log(kConferenceTag, KZPLAT::kLogInfo, "Enter, %s, add %s in call [%d]", fn, uri.c_str(), ownerIndex(owner));
  // The test is on the record, which outlives a failed add, so a camera that failed is refused
  // here until stopSurClient has erased its record.
  if (addingParties.count(uri) != 0) {
    KZPLAT::log(kConferenceTag, KZPLAT::kLogWarning, "%s, ipcUri %s has been existing, return!", fn, uri.c_str());
    return;
  }
  ConfereeInfo info;
  info.uri = uri;
  info.mode = 2;
  // This flag, not mode, makes processAddState report to the surveillance call instead of the
  // controller.
  info.isSur = true;
  addingParties[uri] = info;
  addConfereeStateMachine(uri);
  if (GanStack* stack = ownerStack(owner)) {
    stack->ganSurCallAdd(owner->getStackCallHandle(), uri, displayName, STK_TIMER_ADD);
  }
}

void Conference::stopSurClient(const std::string& uri) {
  const char* const fn = "Gandar::Conference::stopSurClient";
  KZPLAT::log(kConferenceTag, KZPLAT::kLogInfo, "Enter, %s, delete %s in call [%d]", fn, uri.c_str(),
              ownerIndex(owner));
  // Only a held camera is removed: stopping one that is not watched must
  // not touch the cameras that are (nor drop the watch).
  if (addingParties.count(uri) == 0) {
    KZPLAT::log(kConferenceTag, KZPLAT::kLogWarning, "%s, ipcUri %s is not watched, nothing to stop", fn,
                uri.c_str());
    return;
  }
  GanStack* stack = ownerStack(owner);
  // Outside the connected state nothing is sent, and the camera is only forgotten locally.
  if (stack != nullptr && owner->getCallState() == CALL_STATE_CONNECTED) {
    // Cameras that failed keep their records and count as held.
    if (addingParties.size() > 1) {
      stack->ganSurCallRemove(owner->getStackCallHandle(), uri, kConferenceOk);
    } else {
      stack->ganSurCallDrop(owner->getStackCallHandle(), kConferenceOk);
    }
  }
  // Must follow the size test above, which counts this camera too. With two held, the size is 2
  // and one is removed; erasing first would leave 1 and drop the whole watch.
  addingParties.erase(uri);
  if (conferees.count(uri) != 0) {
    conferees.erase(uri);
  } else {
    KZPLAT::log(kConferenceTag, KZPLAT::kLogInfo, "%s, ipc: %s has been disconnected, don't send signal any more", fn,
                uri.c_str());
  }
}

bool Conference::handleMsg(GanMsg* msg) {
  const char* const fn = "Gandar::Conference::handleMsg";
  KZPLAT::log(kConferenceTag, KZPLAT::kLogDebug, "Enter, %s, ", fn);
  if (msg == nullptr) return false;
  // The party is looked up by its To address whatever the message's direction, and the local copy
  // stays valid while map entries are erased.
  const std::string uri = msg->getTo().uri;
  const int32_t method = msg->getMethod();
  std::string statusText;
  if (method == OFFER || method == BYE) {
    statusText = kConferenceOk;
  } else if (method == ANSWER) {
    statusText = msg->getStatusStr();
  } else {
    KZPLAT::log(kConferenceTag, KZPLAT::kLogWarning, "%s, other msgMethod:%d", fn, method);
    return false;
  }
  // For example, an ANSWER with "SIG:487" gives status 1 and takes an offering party from 2 to 5.
  const int32_t status = statusText == kConferenceOk ? partyStatusOk : partyStatusRefused;
  KZPLAT::log(kConferenceTag, KZPLAT::kLogInfo, "%s, msgMethod:%d, status:%d, remoteUri:%s", fn, method, status,
              uri.c_str());
  const bool stepped = stateMachine(uri, method, status);
  // An OFFER only starts the exchange, so it has no outcome to report.
  if (stepped && (method == ANSWER || method == BYE)) processAddState(uri, statusText);
  KZPLAT::log(kConferenceTag, KZPLAT::kLogDebug, "%s, bRet:%d", fn, stepped ? 1 : 0);
  return stepped;
}

bool Conference::handleEvent(int32_t event, GanMsg* msg) {
  const char* const fn = "Gandar::Conference::handleEvent";
  KZPLAT::log(kConferenceTag, KZPLAT::kLogDebug, "Enter, %s, ", fn);
  if (msg == nullptr) return false;
  const std::string uri = msg->getTo().uri;
  if (msg->getMethod() != OFFER) {
    KZPLAT::log(kConferenceTag, KZPLAT::kLogWarning, "%s, other msgMethod:%d", fn, msg->getMethod());
    return false;
  }
  if (event != TRANSACTION_TIMEOUT) {
    KZPLAT::log(kConferenceTag, KZPLAT::kLogWarning, "%s, other event:%d", fn, event);
    return false;
  }
  KZPLAT::log(kConferenceTag, KZPLAT::kLogInfo, "%s, msgMethod:%d, status:%d.", fn, OFFER, partyStatusTimeout);
  // Only an offering party has a row for this key, so a time-out that arrives after the answer
  // neither sends a BYE nor changes the record.
  const bool stepped = stateMachine(uri, OFFER, partyStatusTimeout);
  if (stepped) {
    // The machine is already disconnected here, so this BYE, if it comes back through handleMsg,
    // cannot step it and cause a second report.
    if (GanStack* stack = ownerStack(owner)) stack->sendBye(owner->getStackCallHandle(), uri, "SIG:487");
    processAddState(uri, "SIG:408");
  }
  KZPLAT::log(kConferenceTag, KZPLAT::kLogDebug, "%s, bRet:%d", fn, stepped ? 1 : 0);
  return stepped;
}

void Conference::processAddState(const std::string& uri, std::string statusText) {
  KZPLAT::log(kConferenceTag, KZPLAT::kLogDebug, "Enter, %s, ", "Gandar::Conference::processAddState");
  const int32_t state = getConfereeState(uri);
  auto record = addingParties.find(uri);
  if (state == partyConnected) {
    // The reason keeps its initial "STATE:200", since a new record starts with it.
    if (record != addingParties.end()) record->second.isSuccess = true;
  } else {
    if (record != addingParties.end()) {
      // A BYE lands here too, with "STATE:200" as its reason, so isSuccess and not the reason
      // tells whether the party is in.
      record->second.isSuccess = false;
      record->second.reason = statusText;
    }
    // A connected party keeps its machine, because a later BYE needs it to step from 4 to 5.
    if (state == partyDisconnected) removeConfereeStateMachine(uri);
  }
  if (record == addingParties.end()) return;
  // The record stays: the host reads it during the report, and a later add
  // of the same URI replaces it.
  ConfereeInfo& info = record->second;
  if (info.isSur) {
    // The cast gives null for a missing owner or another kind of call; a camera's outcome then
    // goes nowhere, not to the controller.
    if (auto* surCall = dynamic_cast<GanSurCall*>(owner)) {
      // The copy keeps the arguments valid should the callback lead to stopSurClient, which erases
      // the record.
      const ConfereeInfo copy = info;
      surCall->onWatchIPCStateChanged(copy.uri, copy.isSuccess, copy.reason);
    }
  } else if (GanController* controller = GanController::currentInstance()) {
    controller->confereeStateChange(ownerIndex(owner), &info);
  }
}

}  // namespace Gandar
