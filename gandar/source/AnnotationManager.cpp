/*
 * Runs annotation for one call as a table-driven state machine over idle, acquiring and sending.
 * The two send methods hand a request to the call's stack and leave the state alone. Messages,
 * sent ones included, arrive through handleMsg and stack events through handleEvent; both reduce
 * what happened to a result class, look for a row through stateMachine and, when one fits, report
 * the step to the call. handleMsg also stores the url and start flag that a later event report
 * repeats.
 */
#include "gandar/source/AnnotationManager.h"

#include <climits>

#include "gandar/source/GanCall.h"
#include "gandar/source/GanStack.h"
#include "gandar/source/GanStackTimer.h"
#include "kzplat/src/GenericMap.h"
#include "kzplat/src/Log.h"

namespace Gandar {

namespace {

const char* const kAnnotationTag = "GD";
const char* const kAnnotationOk = "STATE:200";

// These numbers leave the class through getState and the call's onAnnotationStateChanged. Idle has
// to stay 0, because resetState sets the literal 0.
enum AnnotationState : int32_t { kAnnotationIdle = 0, kAnnotationAcquiring = 1, kAnnotationSending = 2 };

// The stack event of a message that never left the stack.
const int32_t annotationEventUndelivered = 18;

// {direction, method, subType, resultClass, from, to}; resultClass 0
// success, 1 failure status, 2 not delivered, 3 start time-out.
const StateMachine::Row annotationTable[] = {
    {1, OFFER, SUB_ANNOTATION_START, 0, kAnnotationIdle, kAnnotationAcquiring},
    {1, OFFER, SUB_ANNOTATION_START, 3, kAnnotationAcquiring, kAnnotationIdle},
    {1, OFFER, SUB_ANNOTATION_START, 2, kAnnotationAcquiring, kAnnotationIdle},
    {1, NOTIFY, SUB_ANNOTATION_STOP, 0, kAnnotationAcquiring, kAnnotationIdle},
    {0, ANSWER, SUB_ANNOTATION_START, 0, kAnnotationAcquiring, kAnnotationSending},
    {0, ANSWER, SUB_ANNOTATION_START, 1, kAnnotationAcquiring, kAnnotationIdle},
    {1, NOTIFY, SUB_ANNOTATION_STOP, 0, kAnnotationSending, kAnnotationIdle},
    {1, NOTIFY, SUB_ANNOTATION_STOP, 2, kAnnotationSending, kAnnotationIdle},
    {0, NOTIFY, SUB_ANNOTATION_START, 0, kAnnotationIdle, kAnnotationIdle},
    {0, NOTIFY, SUB_ANNOTATION_START, 0, kAnnotationAcquiring, kAnnotationAcquiring},
    {0, NOTIFY, SUB_ANNOTATION_START, 0, kAnnotationSending, kAnnotationSending},
    {0, NOTIFY, SUB_ANNOTATION_STOP, 0, kAnnotationIdle, kAnnotationIdle},
    {0, NOTIFY, SUB_ANNOTATION_STOP, 1, kAnnotationIdle, kAnnotationIdle},
    {0, NOTIFY, SUB_ANNOTATION_STOP, 0, kAnnotationSending, kAnnotationIdle},
    {0, NOTIFY, SUB_ANNOTATION_STOP, 1, kAnnotationSending, kAnnotationIdle},
};
// A row added or dropped stops the build until the count here is changed too.
static_assert(sizeof(annotationTable) / sizeof(annotationTable[0]) == 15, "the annotation table has 15 rows");

const char* annotationStateText(int32_t state) {
  switch (state) {
    case kAnnotationIdle:
      return "annotation idle";
    case kAnnotationAcquiring:
      return "annotation acquiring";
    case kAnnotationSending:
      return "annotation sending";
    default:
      return "dual stream unknown state";
  }
}

}  // namespace

// The call may be null: the methods that use it test it first.
AnnotationManager::AnnotationManager(GanCall* call) : call(call) { fsm.load(annotationTable); }

// Does not move the state itself: idle becomes acquiring when the sent OFFER reaches handleMsg.
void AnnotationManager::sendAnnotationStart() {
  KZPLAT::log(kAnnotationTag, KZPLAT::kLogInfo, "Enter, %s, ", "Gandar::AnnotationManager::sendAnnotationStart");
  if (call == nullptr || call->getStack() == nullptr) return;
  call->getStack()->sendOffer(call->getStackCallHandle(), SUB_ANNOTATION_START, call->getRemoteUri(), nullptr,
                              STK_TIMER_ANNOTATION, false);
}

// As with the start, the state changes when handleMsg sees the sent NOTIFY. From acquiring or
// sending that leads to idle; in idle no row fits a sent stop, so nothing is reported.
void AnnotationManager::sendAnnotationStop() {
  KZPLAT::log(kAnnotationTag, KZPLAT::kLogInfo, "Enter, %s, ", "Gandar::AnnotationManager::sendAnnotationStop");
  if (call == nullptr || call->getStack() == nullptr) return;
  CommonInfo empty;
  call->getStack()->sendNotify(call->getStackCallHandle(), SUB_ANNOTATION_STOP, call->getRemoteUri(), kAnnotationOk,
                               &empty);
}

// Works in three steps: settle the status by method and direction, read the body of a received
// message, then try the table. The stored fields and the call are touched when a row was taken; a
// message that does not fit the state changes nothing and returns false.
bool AnnotationManager::handleMsg(GanMsg* msg) {
  const char* const fn = "Gandar::AnnotationManager::handleMsg";
  if (msg == nullptr) return false;
  const int32_t method = msg->getMethod();
  const int32_t direction = msg->getDirection();
  const bool sent = direction == GanMsg::kDirectionSent;
  std::string status;
  if (method == OFFER) {
    status = kAnnotationOk;
  } else if (method == ANSWER) {
    status = msg->getStatusStr();
  } else if (method == NOTIFY) {
    // For a message this side sent, the status is fixed to success, so a sent stop can match its
    // class 0 rows.
    status = sent ? kAnnotationOk : msg->getStatusStr();
  } else {
    KZPLAT::log(kAnnotationTag, KZPLAT::kLogWarning, "%s, other msgMethod:%d", fn, method);
    return false;
  }
  std::string globalStatus = kAnnotationOk;
  bool start = false;
  std::string address;
  // A sent message skips the body, so start stays false and address empty; a step it causes
  // therefore clears the stored url and flag.
  if (!sent) {
    extractAnnotationInfo(msg, start, globalStatus, address);
    KZPLAT::log(kAnnotationTag, KZPLAT::kLogInfo, "%s, annotation isStart=%d, globalStatusCode=%s, url=%s", fn,
                start ? 1 : 0, globalStatus.c_str(), address.c_str());
  }
  // The message's own status picks the row, while globalStatus from the body is just passed on to
  // the call. The comparison is exact: in acquiring, an ANSWER with STATE:200 gives class 0 and
  // moves to sending, and one with any other text gives class 1 and moves to idle.
  const int32_t resultClass = status == kAnnotationOk ? 0 : 1;
  const int32_t subType = msg->getSubType();
  KZPLAT::log(kAnnotationTag, KZPLAT::kLogInfo, "%s, direction:%d, msgMethod:%d, subType:%d, status:%d.", fn,
              direction, method, subType, resultClass);
  const bool stepped = stateMachine(direction, method, subType, resultClass);
  if (stepped) {
    // Stored before the call is told, since the report below passes these two fields.
    isStart = start;
    url = address;
    const int32_t state = fsm.getState();
    if (call != nullptr) call->onAnnotationStateChanged(state, url, status, isStart, globalStatus);
    if (state == kAnnotationIdle) resetState();
  }
  KZPLAT::log(kAnnotationTag, KZPLAT::kLogDebug, "%s, bRet:%d", fn, stepped ? 1 : 0);
  return stepped;
}

// Handles a message that could not be delivered or a start that got no answer in time. The table
// accepts the time-out in acquiring alone, so one that comes after the answer has moved the state
// to sending finds no row and is dropped.
bool AnnotationManager::handleEvent(int32_t event, GanMsg* msg) {
  const char* const fn = "Gandar::AnnotationManager::handleEvent";
  if (msg == nullptr) return false;
  int32_t resultClass = 0;
  std::string status;
  if (event == annotationEventUndelivered) {
    resultClass = 2;
    status = "SIG:499";
  } else if (event == ANNOTATION_TIMEOUT) {
    resultClass = 3;
    status = "SIG:408";
  } else {
    KZPLAT::log(kAnnotationTag, KZPLAT::kLogWarning, "%s, other event:%d", fn, event);
    return false;
  }
  const int32_t direction = msg->getDirection();
  const int32_t method = msg->getMethod();
  const int32_t subType = msg->getSubType();
  KZPLAT::log(kAnnotationTag, KZPLAT::kLogInfo, "%s, direction:%d, msgMethod:%d, subType:%d, status:%d.", fn,
              direction, method, subType, resultClass);
  const bool stepped = stateMachine(direction, method, subType, resultClass);
  if (stepped) {
    // No body is read for an event, so url and isStart are those of the last message that made a
    // step. The failure is told by status, SIG:499 or SIG:408, while the global status stays
    // STATE:200.
    if (call != nullptr) call->onAnnotationStateChanged(fsm.getState(), url, status, isStart, kAnnotationOk);
    resetState();
  }
  KZPLAT::log(kAnnotationTag, KZPLAT::kLogDebug, "%s, bRet:%d", fn, stepped ? 1 : 0);
  return stepped;
}

bool AnnotationManager::stateMachine(int32_t direction, int32_t method, int32_t subType, int32_t resultClass) {
  const char* const fn = "Gandar::AnnotationManager::stateMachine";
  const int32_t before = fsm.getState();
  // The result tells whether a row was taken, not whether the state changed: a received start
  // NOTIFY in sending has a row back to sending, so it counts as a step and the call hears of it.
  const bool stepped = fsm.step({direction, method, subType, resultClass});
  KZPLAT::log(kAnnotationTag, KZPLAT::kLogInfo, "%s, AnnotationManager,preState:%d->curState:%d,bRet:%d.", fn, before,
              fsm.getState(), stepped ? 1 : 0);
  KZPLAT::log(kAnnotationTag, KZPLAT::kLogInfo, "%s, AnnotationManager call index: %d state: %s", fn,
              call != nullptr ? call->getCallIndex() : -1, annotationStateText(fsm.getState()));
  return stepped;
}

void AnnotationManager::extractAnnotationInfo(const GanMsg* msg, bool& start, std::string& globalStatus,
                                              std::string& address) {
  const char* const fn = "Gandar::AnnotationManager::extractAnnotationInfo";
  CommonInfo body;
  // The server's text is read only when it is a JSON object; every member
  // is read under its type test.
  if (msg == nullptr || msg->getBodyType() != BODY_COMMON || !msg->getCommonInfo(body) ||
      body.key != "annotation" || body.value.empty() || !KZPLAT::isJsonObjectText(body.value)) {
    // The outputs keep the caller's defaults, and handleMsg still goes on to try the table, so a
    // received message without a usable body can make a step.
    KZPLAT::log(kAnnotationTag, KZPLAT::kLogError, "%s, [ANNOTATION] invalid body, no content", fn);
    return;
  }
  const KZPLAT::GenericMap json = KZPLAT::jsonToGenericMap(body.value);
  if (json.getType("start") == KZPLAT::GenericMap::kTypeBoolean) start = json.getBoolean("start");
  if (json.getType("statusStr") == KZPLAT::GenericMap::kTypeString) globalStatus = json.getString("statusStr");
  int32_t statusOld = 0;
  if (json.getType("status") == KZPLAT::GenericMap::kTypeInteger) {
    // The range is tested before narrowing, because a cast alone could turn a large number into a
    // plausible code: 4294967496 would become 200. A value out of range leaves statusOld at 0.
    const int64_t value = json.getInteger("status");
    if (value >= INT32_MIN && value <= INT32_MAX) statusOld = static_cast<int32_t>(value);
  }
  globalStatus = Transformer::getRealStatusStr(globalStatus, statusOld, msg->getMethod(), msg->getSubType());
  if (json.getType("url") == KZPLAT::GenericMap::kTypeString) address = json.getString("url");
  KZPLAT::log(kAnnotationTag, KZPLAT::kLogInfo, "%s, ANNOTATION info: %s", fn, body.value.c_str());
}

}  // namespace Gandar
