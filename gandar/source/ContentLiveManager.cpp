/*
 * Carries the start and stop of a call's content stream through a small state machine.
 * contentLiveStart and contentLiveStop only send through the call's stack and leave the state
 * alone; it moves when messages reach handleMsg or events reach handleEvent. Both first let
 * extractContentLiveInfo store the operation and stream modes in members, then step the machine
 * with direction, operation and result class. The call is told only when a step was taken, so that
 * order must be kept.
 */
#include "gandar/source/ContentLiveManager.h"

#include "gandar/source/CapHelper.h"
#include "gandar/source/GanCall.h"
#include "gandar/source/GanStack.h"
#include "gandar/source/GanStackTimer.h"
#include "kzplat/src/GenericMap.h"
#include "kzplat/src/Log.h"

namespace Gandar {

namespace {

const char* const kContentLiveTag = "GD";
// Serves as the status sent with a stop, as the success test for answers, and as the status
// assumed for messages that are not answers.
const char* const kContentLiveOk = "STATE:200";

enum ContentLiveState : int32_t { kLiveIdle = 0, kLiveAcquiring = 1, kLiveSending = 2, kLiveUnsupported = 3 };
// The second key of a table row; these values are unrelated to the states, although both sets
// start at 0.
enum ContentLiveOperation : int32_t { kLiveStart = 0, kLiveStop = 1 };

// The stack event of a message that never left the stack.
const int32_t contentLiveEventUndelivered = 18;

// {direction, operation, resultClass, from, to, 0}; no row takes an
// undelivered message (result class 2).
const StateMachine::Row contentLiveTable[] = {
    {1, kLiveStart, 0, kLiveIdle, kLiveAcquiring, 0},      {1, kLiveStart, 3, kLiveAcquiring, kLiveIdle, 0},
    {1, kLiveStart, 1, kLiveAcquiring, kLiveIdle, 0},      {0, kLiveStart, 0, kLiveAcquiring, kLiveSending, 0},
    {0, kLiveStart, 1, kLiveAcquiring, kLiveIdle, 0},      {1, kLiveStop, 0, kLiveSending, kLiveIdle, 0},
    {1, kLiveStop, 1, kLiveSending, kLiveIdle, 0},         {0, kLiveStop, 0, kLiveSending, kLiveIdle, 0},
    {0, kLiveStop, 1, kLiveSending, kLiveIdle, 0},
};
// Result class 0 is success, 1 another status, 3 a time-out. A direction 1 start takes idle to
// acquiring, and a direction 0 start of class 0 takes acquiring on to sending. A stop matches only
// while sending and ends in idle with class 0 or 1, from either direction.
static_assert(sizeof(contentLiveTable) / sizeof(contentLiveTable[0]) == 9, "the content-live table has 9 rows");

const char* contentLiveStateText(int32_t state) {
  switch (state) {
    case kLiveIdle:
      return "dual stream idle";
    case kLiveAcquiring:
      return "dual stream acquiring";
    case kLiveSending:
      return "dual stream sending";
    case kLiveUnsupported:
      return "dual stream unsupported";
    default:
      return "dual stream unknown state";
  }
}

// Sets or clears `bit` of `mode` from `json`[`member`]."m"; leaves it alone
// unless the member is an object whose "m" is a string.
void contentLiveApplyStream(const KZPLAT::GenericMap& json, const char* member, int32_t bit, int32_t& mode) {
  if (json.getType(member) != KZPLAT::GenericMap::kTypeObject) return;
  const KZPLAT::GenericMap& stream = json.getObject(member);
  if (stream.getType("m") != KZPLAT::GenericMap::kTypeString) return;
  // Only "sendrecv" sets the bit; any other string clears it. With mode 3, bit 2 and "recvonly", 3
  // & ~2 leaves 1.
  if (stream.getString("m") == "sendrecv") {
    mode |= bit;
  } else {
    mode &= ~bit;
  }
}

}  // namespace

// The table is loaded here so that the first message already has rows to match.
ContentLiveManager::ContentLiveManager(GanCall* call) : call(call) { fsm.load(contentLiveTable); }

void ContentLiveManager::contentLiveStart(int32_t mode, bool enableAnnotation) {
  KZPLAT::log(kContentLiveTag, KZPLAT::kLogDebug,
              "%s, [CONTENTLIVE] contentLiveStart DualStreamMode:%d, bEnalbeAnnotation=%d",
              "Gandar::ContentLiveManager::contentLiveStart", mode, enableAnnotation ? 1 : 0);
  // Nothing is recorded as started yet: the state changes only when handleMsg sees a start
  // message.
  sendOfferStart(mode, enableAnnotation);
}

void ContentLiveManager::sendOfferStart(int32_t mode, bool enableAnnotation) {
  // Without a call or a stack nothing is sent, and the caller gets no sign of it, as the method
  // returns nothing.
  if (call == nullptr || call->getStack() == nullptr) return;
  ContentliveInfo info;
  // The mode travels as JSON text in content, the same field that extractContentLiveInfo parses
  // from an OFFER.
  info.content = CapHelper::audioVideoModeJson(mode);
  info.enableAnnotation = enableAnnotation;
  call->getStack()->sendOfferContentStart(call->getStackCallHandle(), SUB_CONTENTLIVE_START,
                                          STK_TIMER_CONTENTLIVE_START, info);
  KZPLAT::log(kContentLiveTag, KZPLAT::kLogInfo, "%s, [CONTENTLIVE] sendOfferContentStart contentlive: %s",
              "Gandar::ContentLiveManager::sendOfferStart", info.toString().c_str());
}

void ContentLiveManager::contentLiveStop(int32_t mode) {
  KZPLAT::log(kContentLiveTag, KZPLAT::kLogDebug, "%s, [CONTENTLIVE] contentLiveStop DualStreamMode:%d",
              "Gandar::ContentLiveManager::contentLiveStop", mode);
  sendNotifyStop(mode);
}

// The mode is left unnamed because the notification does not depend on it; it appears only in
// contentLiveStop's log line.
void ContentLiveManager::sendNotifyStop(int32_t) {
  if (call == nullptr || call->getStack() == nullptr) return;
  const std::string remoteUri = call->getRemoteUri();
  // Passed by address and gone when this method returns, so it serves for the length of the
  // sendNotify call only.
  CommonInfo empty;
  call->getStack()->sendNotify(call->getStackCallHandle(), SUB_CONTENTLIVE_STOP, remoteUri, kContentLiveOk, &empty);
  KZPLAT::log(kContentLiveTag, KZPLAT::kLogInfo, "%s, [CONTENTLIVE] sendNotify To: %s",
              "Gandar::ContentLiveManager::sendNotifyStop", remoteUri.c_str());
}

// Works through its side effects: operation and streamMode are members, and the callers read them
// right after this call.
void ContentLiveManager::extractContentLiveInfo(const GanMsg* msg) {
  const char* const fn = "Gandar::ContentLiveManager::extractContentLiveInfo";
  if (msg == nullptr) return;
  const int32_t subType = msg->getSubType();
  if (subType == SUB_CONTENTLIVE_START) {
    operation = kLiveStart;
    ContentliveInfo info;
    // The order of the tests matters: info.content is filled by getContentliveInfo and only then
    // checked as JSON. If one test fails, streamMode keeps its value, so an answer is reported
    // with the modes its offer set.
    if (msg->getMethod() == OFFER && msg->getContentliveInfo(info) && KZPLAT::isJsonObjectText(info.content)) {
      const KZPLAT::GenericMap json = KZPLAT::jsonToGenericMap(info.content);
      // Each stream changes its own bit, 1 for "a" and 2 for "v". Starting from 0, "sendrecv" in
      // both gives 3; an offer without "v" leaves bit 2 as it was.
      contentLiveApplyStream(json, "a", 1, streamMode);
      contentLiveApplyStream(json, "v", 2, streamMode);
    }
  } else if (subType == SUB_CONTENTLIVE_STOP) {
    operation = kLiveStop;
  } else {
    KZPLAT::log(kContentLiveTag, KZPLAT::kLogError, "%s, [CONTENTLIVE] msg subType=%d error, sdp is NULL", fn,
                subType);
  }
}

bool ContentLiveManager::handleMsg(GanMsg* msg) {
  const char* const fn = "Gandar::ContentLiveManager::handleMsg";
  if (msg == nullptr) return false;
  KZPLAT::log(kContentLiveTag, KZPLAT::kLogDebug, "Enter, %s, [CONTENTLIVE] handleMsg entry", fn);
  // Must come before stateMachine, which is given the operation stored here.
  extractContentLiveInfo(msg);
  const int32_t method = msg->getMethod();
  // Only an ANSWER brings a status of its own, so other methods count as success. This path yields
  // class 0 or 1; classes 2 and 3 come from handleEvent.
  const std::string status = method == ANSWER ? msg->getStatusStr() : std::string(kContentLiveOk);
  const int32_t resultClass = status == kContentLiveOk ? 0 : 1;
  const int32_t direction = msg->getDirection();
  KZPLAT::log(kContentLiveTag, KZPLAT::kLogInfo,
              "%s, [CONTENTLIVE] handleMsg direction:%d, msgMethod:%d, subType:%d, status:%d.", fn, direction, method,
              msg->getSubType(), resultClass);
  const bool stepped = stateMachine(direction, operation, resultClass);
  if (stepped) {
    // Read after the step, so the call gets the new state. A direction 0 start with a failure
    // status while acquiring gives 0, reported together with that status text.
    const int32_t state = fsm.getState();
    if (call != nullptr) call->onDualStreamStateChanged(state, streamMode, status);
    if (state == kLiveAcquiring) {
      KZPLAT::log(kContentLiveTag, KZPLAT::kLogInfo, "%s, [CONTENTLIVE] become ACQUIRING", fn);
    } else {
      KZPLAT::log(kContentLiveTag, KZPLAT::kLogWarning, "%s, [CONTENTLIVE] other state:%d", fn, state);
    }
  }
  KZPLAT::log(kContentLiveTag, KZPLAT::kLogDebug, "%s, [CONTENTLIVE] handleMsg finish bRet:%d", fn, stepped ? 1 : 0);
  return stepped;
}

bool ContentLiveManager::handleEvent(int32_t event, GanMsg* msg) {
  const char* const fn = "Gandar::ContentLiveManager::handleEvent";
  if (msg == nullptr) return false;
  // The event comes with the message it concerns, so the operation is taken from that message and
  // not from the last one handled.
  extractContentLiveInfo(msg);
  int32_t resultClass = 0;
  std::string status;
  if (event == contentLiveEventUndelivered) {
    // As no row has this class, stateMachine returns false: the state stays and the call is not
    // told.
    resultClass = 2;
    status = "SIG:499";
  } else if (event == CONTENTLIVE_START_TIMEOUT) {
    // Matches only a direction 1 start while acquiring: the state goes from 1 to 0 and the call
    // gets "SIG:408". Once the stream is sending, a late time-out has no row and changes nothing.
    resultClass = 3;
    status = "SIG:408";
  } else {
    KZPLAT::log(kContentLiveTag, KZPLAT::kLogWarning, "%s, [CONTENTLIVE] other event:%d", fn, event);
    return false;
  }
  const int32_t direction = msg->getDirection();
  KZPLAT::log(kContentLiveTag, KZPLAT::kLogInfo,
              "%s, [CONTENTLIVE] handleEvent event:%d direction:%d, msgMethod:%d, subType:%d, status:%d.", fn, event,
              direction, msg->getMethod(), msg->getSubType(), resultClass);
  const bool stepped = stateMachine(direction, operation, resultClass);
  if (stepped) {
    // Reported before resetState, so the call receives the state and modes exactly as the step
    // left them.
    if (call != nullptr) call->onDualStreamStateChanged(fsm.getState(), streamMode, status);
    resetState();
  }
  KZPLAT::log(kContentLiveTag, KZPLAT::kLogDebug, "%s, [CONTENTLIVE] handleEvent finish bRet:%d", fn,
              stepped ? 1 : 0);
  return stepped;
}

// Only steps and logs; telling the call is left to handleMsg and handleEvent, because the status
// text is known there.
bool ContentLiveManager::stateMachine(int32_t direction, int32_t op, int32_t resultClass) {
  const char* const fn = "Gandar::ContentLiveManager::stateMachine";
  KZPLAT::log(kContentLiveTag, KZPLAT::kLogDebug, "Enter, %s, [CONTENTLIVE] stateMachine", fn);
  // Saved before the step, which changes the state the log compares it with; equal values there,
  // with bRet 0, mean that no row matched.
  const int32_t before = fsm.getState();
  const bool stepped = fsm.step({direction, op, resultClass});
  KZPLAT::log(kContentLiveTag, KZPLAT::kLogInfo, "%s, [CONTENTLIVE] preState:%d->curState:%d,bRet:%d.", fn, before,
              fsm.getState(), stepped ? 1 : 0);
  KZPLAT::log(kContentLiveTag, KZPLAT::kLogInfo, "%s, [CONTENTLIVE] call index: %d state: %s", fn,
              call != nullptr ? call->getCallIndex() : -1, contentLiveStateText(fsm.getState()));
  return stepped;
}

}  // namespace Gandar
