/*
 * Runs the start, stop, pause and resume exchanges for recordings within a conference call.
 * RecordManager sorts messages and events by direction and method into two lists keyed by URI,
 * creates a Recording for a start offer and erases it once it is idle again. Each Recording steps
 * a shared transition table, reports the new state to the controller and, on the recorded side,
 * keeps a consent timer for the far end's offer. Requests such as startRecord only send; the state
 * moves when the message passes through handleMsg. Sending can therefore re-enter the manager and
 * delete a recording, which dictates the order of several steps below.
 */
#include "gandar/source/RecordManager.h"

#include <vector>

#include "gandar/source/GanCall.h"
#include "gandar/source/GanController.h"
#include "gandar/source/GanStack.h"
#include "gandar/source/GanStackTimer.h"
#include "gandar/source/GanstkCall.h"
#include "gandar/source/ScopedTrace.h"
#include "kzplat/src/Log.h"

namespace Gandar {

namespace {

const char* const kRecordTag = "GD";
const char* const kRecordOk = "STATE:200";

// Result classes of a step.
const int32_t recordResultSuccess = 0;
// Covers any answer or notification status other than "STATE:200" and "SIG:462".
const int32_t recordResultFailure = 1;
// Classes 2 and 3 come from handleEvent, not from a status text, so their rows describe offers
// that got no answer.
const int32_t recordResultUndelivered = 2;
const int32_t recordResultTimeout = 3;

// The stack event of a message that never left the stack.
const int32_t recordEventUndelivered = 18;

// These numbers leave the file: reportState passes the state to the controller, so renumbering
// changes what it receives.
enum RecordState : int32_t { kRecordIdle = 0, kRecordStarting = 1, kRecordStarted = 2, kRecordStopping = 3 };

// {direction, method, subType, resultClass, from, to}; direction 1 sent,
// 0 received.
const StateMachine::Row recordingTable[] = {
    {1, OFFER, SUB_START_RECORD, recordResultSuccess, kRecordIdle, kRecordStarting},
    {0, ANSWER, SUB_START_RECORD, recordResultSuccess, kRecordStarting, kRecordStarted},
    {0, ANSWER, SUB_START_RECORD, recordResultFailure, kRecordStarting, kRecordIdle},
    {1, OFFER, SUB_STOP_RECORD, recordResultSuccess, kRecordStarting, kRecordStopping},
    {1, OFFER, SUB_STOP_RECORD, recordResultSuccess, kRecordStarted, kRecordStopping},
    {0, NOTIFY, SUB_START_RECORD, recordResultFailure, kRecordStarted, kRecordIdle},
    {0, NOTIFY, SUB_START_RECORD, recordResultSuccess, kRecordStarted, kRecordStarted},
    {0, ANSWER, SUB_STOP_RECORD, recordResultSuccess, kRecordStopping, kRecordIdle},
    {0, ANSWER, SUB_STOP_RECORD, recordResultFailure, kRecordStopping, kRecordStarted},
    {1, OFFER, SUB_START_RECORD, recordResultUndelivered, kRecordStarting, kRecordIdle},
    {1, OFFER, SUB_START_RECORD, recordResultTimeout, kRecordStarting, kRecordIdle},
    {1, OFFER, SUB_STOP_RECORD, recordResultUndelivered, kRecordStopping, kRecordStarted},
    {1, OFFER, SUB_STOP_RECORD, recordResultTimeout, kRecordStopping, kRecordStopping},
    {0, OFFER, SUB_START_RECORD, recordResultSuccess, kRecordIdle, kRecordStarting},
    {1, ANSWER, SUB_START_RECORD, recordResultSuccess, kRecordStarting, kRecordStarted},
    {0, OFFER, SUB_STOP_RECORD, recordResultSuccess, kRecordStarted, kRecordStopping},
    {1, ANSWER, SUB_STOP_RECORD, recordResultSuccess, kRecordStopping, kRecordIdle},
    {1, ANSWER, SUB_START_RECORD, recordResultFailure, kRecordStarting, kRecordIdle},
    {1, NOTIFY, SUB_START_RECORD, recordResultFailure, kRecordStarted, kRecordIdle},
    {1, NOTIFY, SUB_START_RECORD, recordResultSuccess, kRecordStarted, kRecordStarted},
    {0, OFFER, SUB_START_RECORD, recordResultTimeout, kRecordStarting, kRecordIdle},
    {1, ANSWER, SUB_STOP_RECORD, recordResultFailure, kRecordStopping, kRecordStarted},
    {0, OFFER, SUB_STOP_RECORD, recordResultTimeout, kRecordStopping, kRecordIdle},
};
// Stops the build when a row is added or lost by accident; change the number together with the
// table.
static_assert(sizeof(recordingTable) / sizeof(recordingTable[0]) == 23, "the recording table has 23 rows");

const char* recordStateText(int32_t state) {
  switch (state) {
    case kRecordIdle:
      return "record idle";
    case kRecordStarting:
      return "record starting";
    case kRecordStarted:
      return "record started";
    case kRecordStopping:
      return "record stopping";
    default:
      return "Unknown";
  }
}

// The names are also the operation texts that recordOperate accepts, so an acknowledgement carries
// the same word as the request that caused it.
const char* recordSubTypeName(int32_t subType) {
  switch (subType) {
    case SUB_PAUSE_RECORD:
      return "PAUSE_RECORD";
    case SUB_RESUME_RECORD:
      return "RESUME_RECORD";
    default:
      return "UNKNOWN_SUB_TYPE";
  }
}

// Pause and resume have no rows in the table. Callers use this test to handle them apart from the
// state machine.
bool isRecordOperation(int32_t subType) { return subType == SUB_PAUSE_RECORD || subType == SUB_RESUME_RECORD; }

const char* recordListName(bool isRecorded) { return isRecorded ? "recorded" : "recording"; }

// A non-null result implies that `call` is non-null too, which is why callers test only the stack
// before they use `call`.
GanStack* recordStackOf(GanCall* call) { return call != nullptr ? call->getStack() : nullptr; }

}  // namespace

// ---------------------------------------------------------------------------
// Recording

Recording::Recording(GanCall* call, const std::string& remoteUri, bool isRecorded, bool isTransfer)
    : call(call), remoteUri(remoteUri), isRecorded(isRecorded), isTransfer(isTransfer) {
  fsm.load(recordingTable);
}

// Without this the stack would keep a timer armed for a recording that no longer exists.
Recording::~Recording() { cancelPendingTimer(); }

void Recording::cancelPendingTimer() {
  if (pendingTimer == nullptr) return;
  // The stack looks the record up among the call's timers: a call that is
  // already gone cancels nothing.
  if (GanStack* stack = recordStackOf(call)) stack->cancelTimer(call->getStackCallHandle(), pendingTimer);
  // Clearing the pointer makes a repeated call harmless, for example when a handler has cancelled
  // the timer and the destructor runs later.
  pendingTimer = nullptr;
}

// Called after a successful step, so the controller sees the new state, along with the status text
// as received and not its result class. The call index is -1 without a call, and without a
// controller the report is dropped.
void Recording::reportState(const std::string& status) {
  if (GanController* controller = GanController::currentInstance()) {
    controller->recordStateChanged(call != nullptr ? call->getCallIndex() : -1, remoteUri, fsm.getState(), status,
                                   isRecorded, isTransfer);
  }
}

// Derives a result class from the status, settles pause and resume answers directly and steps the
// table for the rest. A received start answer with "STATE:200" becomes {0, ANSWER,
// SUB_START_RECORD, 0} and moves starting to started. A message that no row takes still returns
// true, so the result does not tell whether the state changed.
bool Recording::handleMsg(GanMsg* msg) {
  const char* const fn = "Gandar::Recording::handleMsg";
  if (msg == nullptr) return false;
  const int32_t method = msg->getMethod();
  const int32_t subType = msg->getSubType();
  std::string status;
  if (method == OFFER) {
    // An offer carries no verdict yet; the success class is what the table's rows for a fresh
    // offer expect.
    status = kRecordOk;
  } else if (method == ANSWER || method == NOTIFY) {
    status = msg->getStatusStr();
  } else {
    KZPLAT::log(kRecordTag, KZPLAT::kLogWarning, "%s, other method:%d", fn, method);
    return false;
  }
  // "SIG:462" is how a server says the recording already runs.
  const int32_t resultClass = (status == kRecordOk || status == "SIG:462") ? recordResultSuccess : recordResultFailure;
  if (method == ANSWER && isRecordOperation(subType)) {
    KZPLAT::log(kRecordTag, KZPLAT::kLogInfo, "%s, recordOperateRsp normal! subType[%d] strSubType[%s]", fn, subType,
                recordSubTypeName(subType));
    if (GanController* controller = GanController::currentInstance()) {
      // The answer to a pause or resume goes to the controller as an acknowledgement, and the
      // recording's state stays as it was.
      controller->operateRecordAck(call != nullptr ? call->getCallIndex() : -1, remoteUri,
                                   recordSubTypeName(subType), status);
    }
    cancelPendingTimer();
    return true;
  }
  const int32_t direction = msg->getDirection();
  const bool stepped = stateMachine(direction, method, subType, resultClass);
  KZPLAT::log(kRecordTag, KZPLAT::kLogDebug, "%s, bRet:%d", fn, stepped ? 1 : 0);
  if (stepped) {
    reportState(status);
    if (isRecorded && method == OFFER) {
      // One consent timer at a time: a later offer replaces the earlier one.
      cancelPendingTimer();
      if (GanStack* stack = recordStackOf(call)) {
        // The timer is given the offer itself, and handleEvent later reads direction, method and
        // subtype from the message it gets. Start and stop offers both arm it, since each waits
        // for an answer from this side.
        pendingTimer = stack->startTimer(call->getStackCallHandle(), STK_TIMER_RECORD_CHECK, *msg);
      }
    } else if (isRecorded && method == ANSWER) {
      // The answer settles the offer, so its consent timer must not expire afterwards and step the
      // table a second time.
      cancelPendingTimer();
    }
  } else if (isRecorded && fsm.getState() == kRecordStarted && method == OFFER) {
    // A repeated start of a recording that runs already: accepted at once.
    if (GanStack* stack = recordStackOf(call)) {
      // This answer cannot cause a loop: a sent start answer has rows only from starting, so in
      // the started state it steps nothing.
      stack->sendAnswer(call->getStackCallHandle(), SUB_START_RECORD, remoteUri, kRecordOk, nullptr);
    }
  }
  return true;
}

// Turns a time-out or an undelivered message into a result class and steps the table with the keys
// of the message concerned. For a sent start offer that times out, {1, OFFER, SUB_START_RECORD, 3}
// leads from starting to idle. Other events are logged and refused.
bool Recording::handleEvent(int32_t event, GanMsg* msg) {
  const char* const fn = "Gandar::Recording::handleEvent";
  if (msg == nullptr) return false;
  int32_t resultClass = 0;
  if (event == TRANSACTION_TIMEOUT) {
    resultClass = recordResultTimeout;
  } else if (event == recordEventUndelivered) {
    resultClass = recordResultUndelivered;
  } else {
    KZPLAT::log(kRecordTag, KZPLAT::kLogWarning, "%s, other event:%d", fn, event);
    return false;
  }
  // Both kinds of event are reported with this status, so the controller cannot tell an
  // undelivered message from a time-out by the text.
  const std::string status = "SIG:408";
  // Direction and method belong to the message that failed: 1 and OFFER mean this side's own
  // offer, 0 and OFFER the far end's offer awaiting consent.
  const int32_t direction = msg->getDirection();
  const int32_t method = msg->getMethod();
  const int32_t subType = msg->getSubType();
  KZPLAT::log(kRecordTag, KZPLAT::kLogInfo, "%s, msgDirect:%d,m:%d,subType:%d,e:%d.", fn, direction, method, subType,
              event);
  // On the recorded side the only guarded message is the far end's offer:
  // this time-out is the consent timer's own expiry, and the stack has
  // already freed its record.
  if (isRecorded && event == TRANSACTION_TIMEOUT && direction == GanMsg::kDirectionReceived) pendingTimer = nullptr;
  if (isRecordOperation(subType)) {
    KZPLAT::log(kRecordTag, KZPLAT::kLogInfo, "%s, recordOperateRsp timeout! subType[%d] strSubType[%s]", fn, subType,
                recordSubTypeName(subType));
    if (GanController* controller = GanController::currentInstance()) {
      // A pause or resume without an answer is acknowledged with the time-out status, so the
      // controller hears of the failure although no state changes.
      controller->operateRecordAck(call != nullptr ? call->getCallIndex() : -1, remoteUri,
                                   recordSubTypeName(subType), status);
    }
    cancelPendingTimer();
    return true;
  }
  const bool stepped = stateMachine(direction, method, subType, resultClass);
  if (stepped) {
    // A step need not change the state: a sent stop offer that times out goes from stopping to
    // stopping, which is reported again and leaves the recording in its list.
    reportState(status);
    if (isRecorded) cancelPendingTimer();
  }
  KZPLAT::log(kRecordTag, KZPLAT::kLogDebug, "%s, bRet:%d", fn, stepped ? 1 : 0);
  return stepped;
}

// Picks the message from the current state. Starting and stopping have an offer waiting, so the
// reason goes out as its answer; started and idle have none, so it goes out as a notification. A
// refusal in the started state, for example, becomes a sent NOTIFY of the failure class, whose row
// leads to idle.
void Recording::recordCheckResult(const std::string& reason) {
  const char* const fn = "Gandar::Recording::recordCheckResult";
  KZPLAT::log(kRecordTag, KZPLAT::kLogInfo, "Enter, %s, reason:%s", fn, reason.c_str());
  ScopedTrace trace(fn, 2);
  // Read once before anything is sent, so the choice of message and subtype rests on the same
  // state.
  const int32_t state = fsm.getState();
  GanSubType subType = SUB_STOP_RECORD;
  std::string status = reason;
  if (state == kRecordStarting || state == kRecordStarted) {
    subType = SUB_START_RECORD;
  } else if (state == kRecordIdle) {
    KZPLAT::log(kRecordTag, KZPLAT::kLogError, "%s, record %s state %d error, will stop this record", fn,
                remoteUri.c_str(), state);
    // Replaces the caller's reason: in idle there is nothing to consent to, and even a "STATE:200"
    // must not go out as approval.
    status = "SIG:456";
  }
  GanStack* stack = recordStackOf(call);
  if (stack == nullptr) return;
  // Copies: the message sent below may delete this recording.
  const int32_t handle = call->getStackCallHandle();
  const std::string uri = remoteUri;
  if (state == kRecordStarting || state == kRecordStopping) {
    stack->sendAnswer(handle, subType, uri, status, nullptr);
  } else {
    CommonInfo empty;
    // The subtype is fixed here because the table has NOTIFY rows only for SUB_START_RECORD; the
    // local `subType` serves the answer branch alone.
    stack->sendNotify(handle, SUB_START_RECORD, uri, status, &empty);
  }
}

bool Recording::stateMachine(int32_t direction, int32_t method, int32_t subType, int32_t resultClass) {
  const char* const fn = "Gandar::Recording::stateMachine";
  const int32_t before = fsm.getState();
  // The keys must keep the order of the table's first four columns. All are plain integers, so the
  // compiler would not notice a swap.
  const bool stepped = fsm.step({direction, method, subType, resultClass});
  KZPLAT::log(kRecordTag, KZPLAT::kLogInfo, "%s, recording,preState:%d->curState:%d,bRet:%d.", fn, before,
              fsm.getState(), stepped ? 1 : 0);
  KZPLAT::log(kRecordTag, KZPLAT::kLogInfo, "%s, recording state: %s", fn, recordStateText(fsm.getState()));
  return stepped;
}

// ---------------------------------------------------------------------------
// RecordManager

RecordManager::~RecordManager() {
  // Destroying a recording may cancel its timer through `call`, so the call's stack and handle
  // must still be usable when the manager goes.
  recordingList.clear();
  recordedList.clear();
}

// Finds the recording a message belongs to, or creates it for a start offer, lets it handle the
// message and removes it if that left it idle. A refused start shows the full round: the offer
// creates the entry in starting, the failure answer takes it to idle, and the entry is erased.
bool RecordManager::handleMsg(GanMsg* msg) {
  const char* const fn = "Gandar::RecordManager::handleMsg";
  if (msg == nullptr) return false;
  const int32_t method = msg->getMethod();
  const int32_t subType = msg->getSubType();
  // Pause and resume offers leave every recording as it is.
  if (method == OFFER && isRecordOperation(subType)) return true;
  // The "to" URI is the key for both directions, so an offer and its answer meet in the same entry
  // only if they carry the same one.
  const std::string key = msg->getTo().uri;
  const bool sent = msg->getDirection() == GanMsg::kDirectionSent;
  // A sent offer and the answers or notifications received belong to recordings this side started.
  // A received offer and the answers or notifications sent belong to the recorded side. The same
  // URI can therefore be present in both lists at once.
  const bool isRecorded = !((method == OFFER && sent) || (method != OFFER && !sent));
  RecordingList& list = isRecorded ? recordedList : recordingList;
  auto it = list.find(key);
  if (it == list.end()) {
    // Only a start offer may create an entry; a late answer or a stop for a recording already
    // erased ends here.
    if (!(method == OFFER && subType == SUB_START_RECORD)) {
      KZPLAT::log(kRecordTag, KZPLAT::kLogWarning, "%s, recording type %s remoteUri %s does not exist!", fn,
                  recordListName(isRecorded), key.c_str());
      return false;
    }
    // Read only when the entry is created. Later stop, pause and resume offers reuse the stored
    // flag.
    const bool isTransfer = msg->getAction() == "transfer";
    it = list.emplace(key, std::make_unique<Recording>(call, key, isRecorded, isTransfer)).first;
    KZPLAT::log(kRecordTag, KZPLAT::kLogInfo, "%s, create recording type %s remoteUri %s", fn,
                recordListName(isRecorded), key.c_str());
  }
  Recording* recording = it->second.get();
  const bool result = recording->handleMsg(msg);
  // The recording may have sent a message of its own, which came back here:
  // look it up again before deciding about it.
  it = list.find(key);
  // The order of the tests matters: the pointer comparison shows that this same recording is still
  // listed before getState() reads it. A nested message may have deleted it or put another one
  // under the key.
  if (it != list.end() && it->second.get() == recording && recording->getState() == kRecordIdle) {
    list.erase(it);
    KZPLAT::log(kRecordTag, KZPLAT::kLogWarning, "%s, delete recording type %s remoteUri %s", fn,
                recordListName(isRecorded), key.c_str());
  }
  return result;
}

// Uses the same list rule as handleMsg but never creates an entry, so an event for a recording
// already forgotten is logged and refused.
bool RecordManager::handleEvent(int32_t event, GanMsg* msg) {
  const char* const fn = "Gandar::RecordManager::handleEvent";
  if (msg == nullptr) return false;
  const int32_t method = msg->getMethod();
  const std::string key = msg->getTo().uri;
  const bool sent = msg->getDirection() == GanMsg::kDirectionSent;
  const bool isRecorded = !((method == OFFER && sent) || (method != OFFER && !sent));
  RecordingList& list = isRecorded ? recordedList : recordingList;
  auto it = list.find(key);
  if (it == list.end()) {
    KZPLAT::log(kRecordTag, KZPLAT::kLogWarning, "%s, recording type %s remoteUri %s does not exist!", fn,
                recordListName(isRecorded), key.c_str());
    return false;
  }
  Recording* recording = it->second.get();
  const bool result = recording->handleEvent(event, msg);
  it = list.find(key);
  // A start offer that timed out has reached idle and is erased here; a stop offer that timed out
  // is still stopping and stays listed.
  if (it != list.end() && it->second.get() == recording && recording->getState() == kRecordIdle) {
    list.erase(it);
    KZPLAT::log(kRecordTag, KZPLAT::kLogWarning, "%s, delete recording type %s remoteUri %s", fn,
                recordListName(isRecorded), key.c_str());
  }
  return result;
}

void RecordManager::startRecord(const std::string& remoteUri, bool isTransfer) {
  KZPLAT::log(kRecordTag, KZPLAT::kLogInfo, "Enter, %s, remoteUri:%s, isTransfer:%d",
              "Gandar::RecordManager::startRecord", remoteUri.c_str(), isTransfer ? 1 : 0);
  GanStack* stack = recordStackOf(call);
  if (stack == nullptr) return;
  // Sent without looking at the list. If this side's recording of the URI is already past idle,
  // the offer finds no row and its state stays put.
  stack->sendOffer(call->getStackCallHandle(), SUB_START_RECORD, remoteUri, nullptr, STK_TIMER_RECORD, isTransfer);
}

void RecordManager::stopRecord(const std::string& remoteUri) {
  KZPLAT::log(kRecordTag, KZPLAT::kLogInfo, "Enter, %s, remoteUri:%s", "Gandar::RecordManager::stopRecord",
              remoteUri.c_str());
  auto it = recordingList.find(remoteUri);
  GanStack* stack = recordStackOf(call);
  if (it == recordingList.end() || stack == nullptr) return;
  // Stopping works from starting as well as started, since the table has a row for each. The
  // transfer flag is read before the send, which may change the list `it` points into.
  stack->sendOffer(call->getStackCallHandle(), SUB_STOP_RECORD, remoteUri, nullptr, STK_TIMER_RECORD,
                   it->second->getIsTransfer());
}

// Sends a pause or resume offer, which handleMsg lets through without touching the recording. The
// outcome arrives later, from the answer or a stack event, and goes to the controller through
// operateRecordAck.
void RecordManager::recordOperate(const std::string& remoteUri, const std::string& operType) {
  const char* const fn = "Gandar::RecordManager::recordOperate";
  KZPLAT::log(kRecordTag, KZPLAT::kLogInfo, "Enter, %s, remoteUri:%s, operType:%s", fn, remoteUri.c_str(),
              operType.c_str());
  auto it = recordingList.find(remoteUri);
  GanStack* stack = recordStackOf(call);
  if (it == recordingList.end() || stack == nullptr) return;
  // Left unset because the branches below either assign it or return; a new branch must do the
  // same.
  GanSubType subType;
  if (operType == "PAUSE_RECORD") {
    subType = SUB_PAUSE_RECORD;
  } else if (operType == "RESUME_RECORD") {
    subType = SUB_RESUME_RECORD;
  } else {
    KZPLAT::log(kRecordTag, KZPLAT::kLogError, "%s, not support operType:%s", fn, operType.c_str());
    return;
  }
  stack->sendOffer(call->getStackCallHandle(), subType, remoteUri, nullptr, STK_TIMER_RECORD,
                   it->second->getIsTransfer());
}

void RecordManager::terminateRecord(const std::string& remoteUri, bool isRecording) {
  const char* const fn = "Gandar::RecordManager::terminateRecord";
  // The flag has the opposite sense to `isRecorded` elsewhere: true picks this side's own
  // recordings here, while true picks the recorded list in findRecording.
  RecordingList& list = isRecording ? recordingList : recordedList;
  auto it = list.find(remoteUri);
  if (it == list.end()) return;
  KZPLAT::log(kRecordTag, KZPLAT::kLogInfo,
              isRecording ? "%s, terminate Recording, remoteUri:%s" : "%s, terminate Recorded, remoteUri:%s", fn,
              remoteUri.c_str());
  // Out of the list before it goes: its destructor reaches the stack.
  std::unique_ptr<Recording> removed = std::move(it->second);
  list.erase(it);
}

void RecordManager::recordCheckResult(const std::string& remoteUri, const std::string& reason) {
  const char* const fn = "Gandar::RecordManager::recordCheckResult";
  auto it = recordedList.find(remoteUri);
  if (it == recordedList.end()) {
    KZPLAT::log(kRecordTag, KZPLAT::kLogError, "%s, recording does not exist! remoteUri %s, size of recorded list %d",
                fn, remoteUri.c_str(), static_cast<int32_t>(recordedList.size()));
    return;
  }
  // Must stay the last use of `it`: a refusal sent from here can lead to idle and erase the entry
  // before the call returns.
  it->second->recordCheckResult(reason);
}

void RecordManager::recordStatusNotification(const std::string& remoteUri, int32_t callIndex, bool start,
                                             const std::string& recName, const std::string& uri,
                                             const std::string& status) {
  const char* const fn = "Gandar::RecordManager::recordStatusNotification";
  KZPLAT::log(kRecordTag, KZPLAT::kLogInfo, "%s, callIndex[%d]: %s %s %s record status[%s] remoteUri[%s].", fn,
              callIndex, start ? "start" : "stop", recName.c_str(), uri.c_str(), status.c_str(), remoteUri.c_str());
  // `remoteUri` serves only this lookup and the log. The controller gets `uri` and `recName`
  // instead, and a notification without a matching recording is still relayed.
  auto it = recordingList.find(remoteUri);
  if (it != recordingList.end() && it->second->getState() == kRecordStopping) {
    KZPLAT::log(kRecordTag, KZPLAT::kLogWarning, "%s, not need notify record status. callIndex[%d]", fn, callIndex);
    return;
  }
  if (GanController* controller = GanController::currentInstance()) {
    controller->recordStatusNotification(callIndex, start, recName, uri, status);
  }
}

void RecordManager::stopAllRecordings() {
  // The sent offers come back through the manager and may change the list:
  // walk a copy of the keys.
  std::vector<std::string> uris;
  for (const auto& entry : recordingList) uris.push_back(entry.first);
  // stopRecord looks each URI up again, so one whose entry vanished during an earlier send is
  // skipped. The others remain listed until an answer or event takes them to idle.
  for (const std::string& uri : uris) stopRecord(uri);
}

// The pointer is borrowed from the list and dies with its entry, so it must not be kept across a
// message or event that may erase the recording.
const Recording* RecordManager::findRecording(const std::string& remoteUri, bool isRecorded) const {
  const RecordingList& list = isRecorded ? recordedList : recordingList;
  auto it = list.find(remoteUri);
  return it == list.end() ? nullptr : it->second.get();
}

}  // namespace Gandar
