/*
 * Sits between the host channel and the call manager, with one CallInfo per call id as its shared
 * state. Outgoing messages enter at sendMsg and leave through singleSendMsg; one that needs an ACK
 * stays at the head of sendMsgList, where the timer tick finds it to resend. Received frames are
 * parsed, then go to procAckMsg, which frees the head and lets waiting messages move on, or to
 * saveRevMsg and procReqMsg, where getProcType picks the treatment by sequence number. Controller
 * calls can come back here and erase an entry, so it is looked up again after them.
 */
#include "gandar/source/GanRetransmitMgr.h"

#include <cinttypes>
#include <climits>
#include <utility>

#include "gandar/source/GanControlMsg.h"
#include "gandar/source/GanUriHeader.h"
#include "gandar/source/IGanDeliveryController.h"
#include "kzplat/src/GenericMap.h"
#include "kzplat/src/Log.h"

namespace Gandar {

namespace {

const char* const kRetransTag = "GD";

// The shortest retransmission interval a configuration may set.
constexpr int32_t kRetransMinInterval = 2000;
// The most retransmissions a configuration may set: enough for any sane
// setting, and a request that is never acknowledged still ends its call.
constexpr int32_t kRetransMaxRetries = 100;
// Requests of the far end held per call while our own awaits its ACK.
constexpr size_t kRetransMaxHeld = 64;

// Shared by all managers of the process and set by updateCfg. sendMsg reads it as a message goes
// out, so a later change leaves messages already queued as they were stamped.
bool gRetransmitEnabled = false;

// The local static is built on first use, so no caller can meet an unbuilt table whatever the
// order of static initialisation. Its entries repeat the RetransCfg defaults. Of the four types,
// startTimer asks for type 1 alone, since retransMsgType gives no other nonzero value.
std::map<int32_t, GanRetransmitMgr::RetransCfg>& retransTable() {
  static std::map<int32_t, GanRetransmitMgr::RetransCfg> table = {
      {1, {8000, 4}}, {2, {8000, 4}}, {3, {8000, 4}}, {4, {8000, 4}}};
  return table;
}

// Requests this side stamps with needAck: the call offer and the add offer.
// Both are message type 1; every other kind has type 0 (no retransmission).
int32_t retransMsgType(GanMethod method, GanSubType subType) {
  return method == OFFER && (subType == SUB_INVITE || subType == SUB_ADD) ? 1 : 0;
}

// A NOTIFY of this kind announces a call that this side has yet to create, so the checks that go
// by call id treat it apart: it is not held, its sequence is not recorded, and its ACK does
// without a stored sig mode.
bool retransIsNewCallNotify(const GanInnerMsg& msg) {
  return msg.getMethod() == NOTIFY && (msg.getSubType() == SUB_NEWCALL || msg.getSubType() == SUB_ADD);
}

// Control messages answer getMethod with OFFER; only a call message is a BYE.
bool retransIsBye(const GanInnerMsg& msg, uint8_t protoFlag) { return protoFlag != 2 && msg.getMethod() == BYE; }

// One level of escaping, undone in a single left-to-right pass: "\\" gives
// a backslash and "\"" a quotation mark; anything else stays.
std::string retransUnescape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // The bound check lets a backslash that ends the text through unchanged. Skipping the second
    // character of a pair keeps it from opening another one: three backslashes and a quotation
    // mark become one backslash and a quotation mark.
    if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == '"' || text[i + 1] == '\\')) {
      out += text[i + 1];
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

GanRetransmitMgr::GanRetransmitMgr(IGanDeliveryController* controller) : _controller(controller) {}

GanRetransmitMgr::~GanRetransmitMgr() {
  // The timers were posted with a raw pointer to this manager, so each must be cancelled before
  // the object goes; a later tick would run on freed memory.
  for (auto& entry : _callInfos) stopTimer(entry.second);
  _controller = nullptr;
  _callInfos.clear();
}

bool GanRetransmitMgr::isRetransmitEnabled() { return gRetransmitEnabled; }

GanRetransmitMgr::RetransCfg GanRetransmitMgr::getRetransCfg(int32_t msgType) {
  // Looks up with find and not with the index operator, so asking for an unknown type gives the
  // defaults without adding a row to the table.
  auto it = retransTable().find(msgType);
  return it == retransTable().end() ? RetransCfg() : it->second;
}

void GanRetransmitMgr::resetConfigForTest() {
  gRetransmitEnabled = false;
  retransTable() = {{1, {8000, 4}}, {2, {8000, 4}}, {3, {8000, 4}}, {4, {8000, 4}}};
}

// This getter and the four after it answer 0 for an unknown call id as well as for a known one
// whose value is 0; hasCallInfo tells the two apart.
size_t GanRetransmitMgr::getQueuedCount(const std::string& callId) const {
  auto it = _callInfos.find(callId);
  return it == _callInfos.end() ? 0 : it->second.sendMsgList.size();
}

size_t GanRetransmitMgr::getHeldCount(const std::string& callId) const {
  auto it = _callInfos.find(callId);
  return it == _callInfos.end() ? 0 : it->second.held.size();
}

int32_t GanRetransmitMgr::getExpectAckSeq(const std::string& callId) const {
  auto it = _callInfos.find(callId);
  return it == _callInfos.end() ? 0 : it->second.expectAckSeq;
}

int32_t GanRetransmitMgr::getMaxRecvReqSeq(const std::string& callId) const {
  auto it = _callInfos.find(callId);
  return it == _callInfos.end() ? 0 : it->second.maxRecvReqSeq;
}

int32_t GanRetransmitMgr::getRetryCount(const std::string& callId) const {
  auto it = _callInfos.find(callId);
  return it == _callInfos.end() ? 0 : it->second.retryCnt;
}

// ---------------------------------------------------------------------------
// Sending

int32_t GanRetransmitMgr::sendMsg(int32_t callIndex, GanInnerMsg* msg, int32_t sigMode, uint8_t protoFlag) {
  if (msg == nullptr) {
    KZPLAT::log(kRetransTag, KZPLAT::kLogError, "%s, msg is null!", "Gandar::GanRetransmitMgr::sendMsg");
    return -1;
  }
  const GanMethod method = msg->getMethod();
  const GanSubType subType = msg->getSubType();
  // The flag has to be set before singleSendMsg builds the bytes, or the far end would not know
  // that an ACK is wanted. A flag the caller has set already is left as it is.
  if (gRetransmitEnabled && protoFlag != 2 && retransMsgType(method, subType) != 0) msg->setNeedAck(true);
  const std::string callId = msg->getCallId();

  if (retransIsBye(*msg, protoFlag)) {
    // A BYE ends whatever was queued or awaited for the call.
    singleSendMsg(callIndex, msg, sigMode, protoFlag);
    // The BYE does not queue behind a request in flight. Clearing comes after the send and takes
    // the timer, the queue and the held requests of the call with it.
    clearCallInfo(callId);
    return 0;
  }
  auto it = _callInfos.find(callId);
  // With nothing queued the message goes out at once, and is kept below only if it needs an ACK.
  // Otherwise it is not sent here: it joins the queue, even if it needs no ACK itself, so that it
  // cannot overtake the request in flight.
  if (it == _callInfos.end() || it->second.sendMsgList.empty()) {
    singleSendMsg(callIndex, msg, sigMode, protoFlag);
    if (!msg->getNeedAck()) return 0;
  }
  // The queue needs a message of its own, as the caller keeps msg and the resend may come seconds
  // later. The copy fails when the kind of message does not fit protoFlag.
  std::unique_ptr<GanInnerMsg> copy = cloneInnerMsg(*msg, protoFlag);
  if (!copy) {
    KZPLAT::log(kRetransTag, KZPLAT::kLogError, "%s, message does not match protoFlag[%d]!",
                "Gandar::GanRetransmitMgr::sendMsg", protoFlag);
    return -1;
  }
  CallInfo& info = _callInfos[callId];
  // A running timer means that an earlier request is in flight. This one then just waits, and
  // sendQueuedHead makes its sequence the expected one when its turn comes.
  if (info.timer == nullptr && msg->getNeedAck()) {
    info.expectAckSeq = msg->getSequence();
    startTimer(callId, info, method, subType);
  }
  SendEntry entry;
  entry.callIndex = callIndex;
  entry.msg = std::move(copy);
  entry.sigMode = sigMode;
  entry.protoFlag = protoFlag;
  info.sendMsgList.push_back(std::move(entry));
  return 0;
}

int32_t GanRetransmitMgr::singleSendMsg(int32_t callIndex, GanInnerMsg* msg, int32_t sigMode, uint8_t protoFlag) {
  const char* const fn = "Gandar::GanRetransmitMgr::singleSendMsg";
  if (_controller == nullptr) {
    KZPLAT::log(kRetransTag, KZPLAT::kLogError, "%s, Controller pointer is NULL!", fn);
    return -1;
  }
  // Done before the log text and the bytes are made, so both show the adjusted message. A control
  // message fails the cast and is left alone.
  if (auto* call = dynamic_cast<GanMsg*>(msg)) call->modifyStatusOldForCompa();
  // The message text is long to build: only for a line that is written.
  if (KZPLAT::getLogLevel() >= KZPLAT::kLogInfo) {
    KZPLAT::log(kRetransTag, KZPLAT::kLogInfo, "send message: ------>%s", msg->toString().c_str());
  }
  const GanBuffer bytes = msg->buildProtoMsg();
  // sendMsg, the timer tick and sendQueuedHead do not look at this result: a request that awaits
  // its ACK stays queued, and the next tick with the channel up sends it again.
  if (_controller->msgSend(callIndex, bytes, msg->getCallId(), sigMode, protoFlag) != 0) {
    KZPLAT::log(kRetransTag, KZPLAT::kLogError, "%s, msgSend Failed!", fn);
    return -1;
  }
  return 0;
}

bool GanRetransmitMgr::startTimer(const std::string& callId, CallInfo& info, GanMethod method, GanSubType subType) {
  const char* const fn = "Gandar::GanRetransmitMgr::startTimer";
  const int32_t msgType = retransMsgType(method, subType);
  if (msgType == 0) {
    KZPLAT::log(kRetransTag, KZPLAT::kLogError, "%s, invalid msg type with method[%d] subType[%d]", fn,
                static_cast<int>(method), static_cast<int>(subType));
    return false;
  }
  const RetransCfg cfg = getRetransCfg(msgType);
  // The table only ever holds sound values; the guards keep a repeating
  // timer from running without end or without pause all the same.
  const int32_t interval = cfg.interval > 0 ? cfg.interval : RetransCfg().interval;
  // With the default 8000 ms and 4 retries, the request is resent after 8, 16, 24 and 32 seconds,
  // and the fifth tick, at 40 seconds, finds 0 left and ends the call. A count of 0 ends it at the
  // first tick.
  info.retryCnt = cfg.retryCnt > 0 ? cfg.retryCnt : 0;
  KZPLAT::log(kRetransTag, KZPLAT::kLogInfo,
              "%s, startTimer calld[%s], method[%d], subType[%d], msgType[%d], Intreval[%d], retryCnt[%d]", fn,
              callId.c_str(), static_cast<int>(method), static_cast<int>(subType), msgType, interval, info.retryCnt);
  KZPLAT::WorkQueue* queue = _controller ? _controller->getWorkQueue() : nullptr;
  if (queue == nullptr) {
    KZPLAT::log(kRetransTag, KZPLAT::kLogError, "%s, no work queue for callId[%s]!", fn, callId.c_str());
    return false;
  }
  // The tick gets the call id and no pointer to the entry, because the entry may have been erased
  // by then; timerOutCallback looks it up afresh.
  info.timer = queue->postTimer("&GanRetransmitMgr::timerOutCallback", static_cast<uint32_t>(interval), true, this,
                                &GanRetransmitMgr::timerOutCallback, callId);
  // The queue is remembered beside the timer, so that stopTimer cancels on the very queue that
  // made it without asking the controller again.
  info.timerQueue = info.timer ? queue : nullptr;
  return info.timer != nullptr;
}

void GanRetransmitMgr::stopTimer(CallInfo& info) {
  // Both pointers are reset below, which makes a second stop harmless and tells sendMsg that no
  // request is being timed.
  if (info.timer != nullptr && info.timerQueue != nullptr) info.timerQueue->cancelTimer(info.timer);
  info.timer = nullptr;
  info.timerQueue = nullptr;
}

void GanRetransmitMgr::timerOutCallback(std::string callId) {
  const char* const fn = "Gandar::GanRetransmitMgr::timerOutCallback";
  auto it = _callInfos.find(callId);
  if (it == _callInfos.end()) {
    KZPLAT::log(kRetransTag, KZPLAT::kLogError, "%s, no call with callId[%s]!", fn, callId.c_str());
    return;
  }
  CallInfo& info = it->second;
  if (info.sendMsgList.empty()) {
    KZPLAT::log(kRetransTag, KZPLAT::kLogError, "%s, sendMsgList is empty!!", fn);
    // Nothing is left to resend: a timer kept running would tick for ever.
    stopTimer(info);
    return;
  }
  // A tick spends a retry even while the channel is down. The wait for an ACK therefore stays
  // bounded during a network loss, and a call can run out of retries without a single resend.
  if (info.retryCnt > 0) {
    --info.retryCnt;
    if (_channelUp) {
      SendEntry& head = info.sendMsgList.front();
      singleSendMsg(head.callIndex, head.msg.get(), head.sigMode, head.protoFlag);
    } else {
      KZPLAT::log(kRetransTag, KZPLAT::kLogWarning, "%s, websocket not connected!! no retry!", fn);
    }
    return;
  }
  // This erases the entry that info refers to, so nothing after it may touch info. The call id is
  // the tick's own copy and outlives the entry.
  notifyCallMsgFailed(callId);
}

void GanRetransmitMgr::notifyCallMsgFailed(const std::string& callId) {
  const char* const fn = "Gandar::GanRetransmitMgr::notifyCallMsgFailed";
  KZPLAT::log(kRetransTag, KZPLAT::kLogInfo, "%s, callId[%s]", fn, callId.c_str());
  auto it = _callInfos.find(callId);
  if (it == _callInfos.end()) {
    KZPLAT::log(kRetransTag, KZPLAT::kLogError, "%s, no CallInfo with callId[%s]!!", fn, callId.c_str());
    return;
  }
  if (it->second.sendMsgList.empty()) {
    KZPLAT::log(kRetransTag, KZPLAT::kLogError, "%s, no callMsg with callId[%s]!!", fn, callId.c_str());
    clearCallInfo(callId);
    return;
  }
  // Copied out now, because clearing the entry frees the message queue that holds it.
  const int32_t callIndex = it->second.sendMsgList.front().callIndex;
  // Cleared first: dropping the call sends its BYE through this manager.
  clearCallInfo(callId);
  // The far end never acknowledged: the call ends as timed out, never with a success status.
  if (_controller != nullptr) _controller->callDrop(callIndex, "", "SIG:408");
}

void GanRetransmitMgr::clearCallInfo(const std::string& callId) {
  auto it = _callInfos.find(callId);
  if (it == _callInfos.end()) return;
  // The timer is cancelled while the entry is still in the map; from then on no tick can come for
  // a call id whose entry is gone.
  stopTimer(it->second);
  // Out of the map before the messages go.
  CallInfo gone = std::move(it->second);
  _callInfos.erase(it);
}

// ---------------------------------------------------------------------------
// Receiving

std::unique_ptr<GanInnerMsg> GanRetransmitMgr::parseProtoMsg(const uint8_t* data, size_t length,
                                                             uint8_t protoFlag) {
  const char* const fn = "Gandar::GanRetransmitMgr::parseProtoMsg";
  if (protoFlag == 1) {
    std::unique_ptr<GanMsg> msg;
    if (GanMsg::ganMsgParse(GanBuffer(data, length), msg)) return msg;
    KZPLAT::log(kRetransTag, KZPLAT::kLogError, "%s, GanRetransmitMgr::receiveMsg, PROTO Message parse fail, bad msg.",
                fn);
    return nullptr;
  }
  if (protoFlag == 2) {
    std::unique_ptr<GanControlMsg> msg;
    // Null data is passed on with length 0, whatever length came with it, so the parser is not
    // told of bytes that do not exist.
    if (GanControlMsg::ganControlMsgParse(data, data ? length : 0, msg)) return msg;
    KZPLAT::log(kRetransTag, KZPLAT::kLogError,
                "%s, GanRetransmitMgr::receiveMsg, CONTROL PROTO Message parse fail, bad msg.", fn);
    return nullptr;
  }
  KZPLAT::log(kRetransTag, KZPLAT::kLogError, "%s, GanController::msgReceived unsupport protoflag[%d]!!", fn,
              protoFlag);
  return nullptr;
}

int32_t GanRetransmitMgr::receiveMsg(const uint8_t* data, size_t length, uint8_t protoFlag) {
  std::unique_ptr<GanInnerMsg> msg = parseProtoMsg(data, length, protoFlag);
  if (!msg) {
    KZPLAT::log(kRetransTag, KZPLAT::kLogError, "%s, GanRetransmitMgr::parseProtoMsg FAILED!",
                "Gandar::GanRetransmitMgr::receiveMsg");
    return -1;
  }
  if (KZPLAT::getLogLevel() >= KZPLAT::kLogInfo) {
    KZPLAT::log(kRetransTag, KZPLAT::kLogInfo, "recv message: <------%s", msg->toString().c_str());
  }
  // An ACK ends here and does not reach the call manager. The result of procAckMsg is dropped, so
  // an ACK that matches nothing still counts as a handled frame.
  if (protoFlag == 1 && msg->getMethod() == ACK) {
    procAckMsg(*msg);
    return 0;
  }
  saveRevMsg(std::move(msg), protoFlag);
  return 0;
}

int32_t GanRetransmitMgr::procAckMsg(const GanInnerMsg& ack) {
  const char* const fn = "Gandar::GanRetransmitMgr::procAckMsg";
  const std::string callId = ack.getCallId();
  const int32_t sequence = ack.getSequence();
  auto it = _callInfos.find(callId);
  if (it == _callInfos.end()) {
    KZPLAT::log(kRetransTag, KZPLAT::kLogError, "%s, no call for this ack. callId[%s]", fn, callId.c_str());
    return -1;
  }
  CallInfo& info = it->second;
  // The ACK must carry the sequence of the request in flight. A second ACK for the same request
  // fails here, since expectAckSeq is by then 0 or the sequence of the next request.
  if (info.sendMsgList.empty() || sequence != info.expectAckSeq) {
    KZPLAT::log(kRetransTag, KZPLAT::kLogError,
                "%s, receive ack seq[%d] for callId[%s] is not equal to expectAckSeq[%d] or sendMsgList is empty[%s]",
                fn, sequence, callId.c_str(), info.expectAckSeq, info.sendMsgList.empty() ? "Y" : "N");
    return -1;
  }
  KZPLAT::log(kRetransTag, KZPLAT::kLogDebug, "%s, receive ack seq[%d] for callId[%s]", fn, sequence, callId.c_str());
  // The acknowledged head must be gone before the next is sent. Take a queue of A, B, C and D
  // where B needs no ACK: the ACK for A removes it, B goes out and is removed, C goes out and
  // becomes the request in flight, and D waits for the ACK of C.
  stopTimer(info);
  info.expectAckSeq = 0;
  info.retryCnt = 0;
  info.sendMsgList.pop_front();
  sendQueuedHead(callId);
  auto after = _callInfos.find(callId);
  // Held requests are let through once the queue has drained. If sendQueuedHead left another
  // request in flight, they wait for that one as well.
  if (after != _callInfos.end() && after->second.sendMsgList.empty()) processHeld(callId);
  return 0;
}

void GanRetransmitMgr::sendQueuedHead(const std::string& callId) {
  for (;;) {
    auto it = _callInfos.find(callId);
    if (it == _callInfos.end() || it->second.sendMsgList.empty()) return;
    SendEntry& head = it->second.sendMsgList.front();
    singleSendMsg(head.callIndex, head.msg.get(), head.sigMode, head.protoFlag);
    // The send runs controller code that may end the call, so neither the iterator nor head can be
    // relied on afterwards.
    it = _callInfos.find(callId);
    if (it == _callInfos.end() || it->second.sendMsgList.empty()) return;
    CallInfo& info = it->second;
    GanInnerMsg* sent = info.sendMsgList.front().msg.get();
    if (sent->getNeedAck()) {
      // In flight until its own acknowledgement.
      info.expectAckSeq = sent->getSequence();
      // Starting the timer also reloads retryCnt, so each queued request gets its full number of
      // retries and does not inherit what the previous one left.
      startTimer(callId, info, sent->getMethod(), sent->getSubType());
      return;
    }
    // Needs no acknowledgement: done with it, and what queued behind it
    // follows at once rather than waiting for an acknowledgement that never comes.
    info.sendMsgList.pop_front();
  }
}

void GanRetransmitMgr::processHeld(const std::string& callId) {
  for (;;) {
    // Looked up afresh each time: processing may end the call (a BYE clears the entry).
    auto it = _callInfos.find(callId);
    if (it == _callInfos.end() || it->second.held.empty()) return;
    // Moved out of the entry first: if this request or its handling ends the call, the entry is
    // erased while the message is still in use, and req keeps it alive.
    HeldReq req = std::move(it->second.held.front());
    it->second.held.pop_front();
    procReqMsg(req.msg.get(), req.protoFlag);
  }
}

int32_t GanRetransmitMgr::saveRevMsg(std::unique_ptr<GanInnerMsg> msg, uint8_t protoFlag) {
  const std::string callId = msg->getCallId();
  auto it = _callInfos.find(callId);
  // A BYE and a new-call NOTIFY are handled even while a request of ours is in flight: the first
  // makes that request pointless, the second concerns another call. Anything else passes straight
  // through only if nothing is queued for its call id.
  if (retransIsBye(*msg, protoFlag) || retransIsNewCallNotify(*msg) || it == _callInfos.end() ||
      it->second.sendMsgList.empty()) {
    return procReqMsg(msg.get(), protoFlag);
  }
  std::deque<HeldReq>& held = it->second.held;
  if (held.size() >= kRetransMaxHeld) {
    // A far end that keeps sending while our request goes unacknowledged
    // must not grow the queue without end; the oldest request goes first.
    KZPLAT::log(kRetransTag, KZPLAT::kLogWarning, "%s, callId[%s] holds %d requests, oldest seq[%d] dropped!",
                "Gandar::GanRetransmitMgr::saveRevMsg", callId.c_str(), static_cast<int>(held.size()),
                held.front().msg->getSequence());
    held.pop_front();
  }
  HeldReq req;
  req.msg = std::move(msg);
  req.protoFlag = protoFlag;
  held.push_back(std::move(req));
  KZPLAT::log(kRetransTag, KZPLAT::kLogDebug, "%s, TotalCnt[%d] to be processed!",
              "Gandar::GanRetransmitMgr::saveRevMsg", static_cast<int>(held.size()));
  return 0;
}

int32_t GanRetransmitMgr::procReqMsg(GanInnerMsg* msg, uint8_t protoFlag) {
  const char* const fn = "Gandar::GanRetransmitMgr::procReqMsg";
  const int32_t procType = getProcType(msg, protoFlag);
  switch (procType) {
    case 5:
      // Cleared before the hand-over, so that no timer resends for a call the far end has ended,
      // and no held request follows the BYE.
      clearCallInfo(msg->getCallId());
      return processMsg(msg, protoFlag);
    case 1:
      return processMsg(msg, protoFlag);
    case 4:
      KZPLAT::log(kRetransTag, KZPLAT::kLogWarning, "%s, discard msg callId[%s] seq[%d] protoFlag[%d]", fn,
                  msg->getCallId().c_str(), msg->getSequence(), protoFlag);
      return 0;
    case 3:
      // A repeated request: its acknowledgement was lost.
      sendAckMsg(msg, protoFlag);
      return 0;
    case 2:
      return ackAndProcessMsg(msg, protoFlag);
    default:
      KZPLAT::log(kRetransTag, KZPLAT::kLogError, "%s, not support procType[%d]", fn, procType);
      return -1;
  }
}

// Chooses the treatment that procReqMsg carries out. With 5 as the highest sequence taken so far,
// a request that wants an ACK is discarded at 4, acknowledged again but not processed at 5, and
// acknowledged and processed at 6. Without a wish for an ACK the sequence is not compared at all.
int32_t GanRetransmitMgr::getProcType(GanInnerMsg* msg, uint8_t protoFlag) {
  if (retransIsBye(*msg, protoFlag)) return 5;
  if (!msg->getNeedAck()) return 1;
  const int32_t max = getMaxReqSeq(msg);
  const int32_t sequence = msg->getSequence();
  if (sequence < max) return 4;
  if (sequence == max) return 3;
  if (retransIsNewCallNotify(*msg)) return 2;
  int32_t sigMode = 0;
  // A sig mode can be had only for a call the controller knows. Without one no ACK could be sent,
  // so the request gets type 0 and procReqMsg answers -1.
  if (_controller != nullptr && _controller->getSigMode(msg->getCallId(), sigMode) == 0) return 2;
  KZPLAT::log(kRetransTag, KZPLAT::kLogError, "%s, getSigMode failed! callId[%s]",
              "Gandar::GanRetransmitMgr::getProcType", msg->getCallId().c_str());
  return 0;
}

int32_t GanRetransmitMgr::getMaxReqSeq(GanInnerMsg* msg) {
  const char* const fn = "Gandar::GanRetransmitMgr::getMaxReqSeq";
  std::string callId = msg->getCallId();
  // Lets a repeated new-call NOTIFY be recognised though its sequence is not recorded. The first,
  // with sequence 1, finds no call and compares with 0, so it is new. Its repeat finds the call
  // but no entry and compares with 1: equal, so it is acknowledged again and makes no second call.
  int32_t missing = 0;
  if (retransIsNewCallNotify(*msg)) {
    // The call this notification made has an id of this side's own.
    callId = _controller ? _controller->findCallId(msg->getFrom().uri, msg->getTo().uri, msg->getMeetingId())
                         : std::string();
    if (callId.empty()) return 0;
    missing = 1;
  }
  auto it = _callInfos.find(callId);
  if (it == _callInfos.end()) {
    KZPLAT::log(kRetransTag, KZPLAT::kLogInfo, "%s, no callInfo with callId[%s]", fn, callId.c_str());
    return missing;
  }
  return it->second.maxRecvReqSeq;
}

void GanRetransmitMgr::updateMaxRecvReqSeq(GanInnerMsg* msg) {
  // getMaxReqSeq looks such a NOTIFY up under the id of the call it made, so a value stored under
  // the id in the message would not be found.
  if (retransIsNewCallNotify(*msg)) {
    KZPLAT::log(kRetransTag, KZPLAT::kLogDebug, "%s, firstCalleeMsg, return!",
                "Gandar::GanRetransmitMgr::updateMaxRecvReqSeq");
    return;
  }
  _callInfos[msg->getCallId()].maxRecvReqSeq = msg->getSequence();
}

int32_t GanRetransmitMgr::ackAndProcessMsg(GanInnerMsg* msg, uint8_t protoFlag) {
  // The ACK goes first. If it fails, the request is not processed and its sequence is not
  // recorded, so a repeat from the far end still counts as new.
  if (sendAckMsg(msg, protoFlag) != 0) {
    KZPLAT::log(kRetransTag, KZPLAT::kLogError, "%s, ackMsg failed! callId[%s] protoFlag[%d]",
                "Gandar::GanRetransmitMgr::ackAndProcessMsg", msg->getCallId().c_str(), protoFlag);
    return -1;
  }
  return processMsg(msg, protoFlag);
}

int32_t GanRetransmitMgr::processMsg(GanInnerMsg* msg, uint8_t protoFlag) {
  // Recorded before the hand-over: the call manager may end the call, and recording afterwards
  // would bring the cleared entry back. A BYE is left out for the same reason, its entry having
  // just been erased.
  if (!retransIsBye(*msg, protoFlag) && protoFlag != 2) updateMaxRecvReqSeq(msg);
  const bool taken = _controller != nullptr && _controller->callManagerMsgReceived(msg, protoFlag);
  return taken ? 0 : -1;
}

int32_t GanRetransmitMgr::sendAckMsg(GanInnerMsg* request, uint8_t protoFlag) {
  const char* const fn = "Gandar::GanRetransmitMgr::sendAckMsg";
  std::unique_ptr<GanMsg> ack = makeAck(*request);
  if (!ack) {
    KZPLAT::log(kRetransTag, KZPLAT::kLogError, "%s, makeAck msg Failed!", fn);
    return -1;
  }
  int32_t sigMode = 0;
  // For a new-call NOTIFY there may be no call to ask yet, so sigMode stays 0.
  if (!retransIsNewCallNotify(*request) &&
      (_controller == nullptr || _controller->getSigMode(request->getCallId(), sigMode) != 0)) {
    KZPLAT::log(kRetransTag, KZPLAT::kLogError, "%s, getSigMode failed! callId[%s]", fn,
                request->getCallId().c_str());
    return -1;
  }
  // Goes out directly and not through sendMsg, as an ACK must not wait behind a request of ours
  // that is itself unacknowledged.
  return singleSendMsg(0, ack.get(), sigMode, protoFlag);
}

std::unique_ptr<GanMsg> GanRetransmitMgr::makeAck(const GanInnerMsg& request) {
  // Only call messages are acknowledged.
  if (dynamic_cast<const GanMsg*>(&request) == nullptr) return nullptr;
  // The ACK repeats the request's sub type, parties, call id and sequence. The parties are not
  // swapped and only their URIs are carried over; procAckMsg on this side matches by call id and
  // sequence.
  auto ack = std::make_unique<GanMsg>(ACK, request.getSubType());
  ack->setFrom(GanUriHeader(request.getFrom().uri));
  ack->setTo(GanUriHeader(request.getTo().uri));
  ack->setSequence(request.getSequence());
  ack->setCallId(request.getCallId());
  KZPLAT::log(kRetransTag, KZPLAT::kLogInfo, "%s, ", "Gandar::GanRetransmitMgr::makeAck");
  return ack;
}

// ---------------------------------------------------------------------------
// Configuration and network

void GanRetransmitMgr::updateCfg(const KZPLAT::GenericMap& cfg) {
  const char* const fn = "Gandar::GanRetransmitMgr::updateCfg";
  if (cfg.getType("RemoteSDKConfig") != KZPLAT::GenericMap::kTypeString) return;
  const std::string text = cfg.getString("RemoteSDKConfig");
  // The text is JSON whose quotation marks may arrive escaped once more.
  KZPLAT::GenericMap remote = KZPLAT::jsonToGenericMap(text);
  // The second attempt is made only if the first gave nothing and the text holds an escaped
  // quotation mark, so plain JSON is not unescaped by mistake.
  if (remote.size() == 0 && text.find("\\\"") != std::string::npos) {
    remote = KZPLAT::jsonToGenericMap(retransUnescape(text));
  }
  if (remote.getType("enableRetransmit") == KZPLAT::GenericMap::kTypeString) {
    const std::string value = remote.getString("enableRetransmit");
    // Any other string, "TRUE" and "0" included, turns the switch off. A missing key or a value
    // that is not a string leaves it as it was.
    gRetransmitEnabled = value == "true" || value == "True" || value == "1";
    KZPLAT::log(kRetransTag, KZPLAT::kLogDebug, "%s, get enableRetransmit:%d", fn, gRetransmitEnabled ? 1 : 0);
  }
  if (remote.getType("ganRetransmitTimer") == KZPLAT::GenericMap::kTypeObjectArray) {
    for (const KZPLAT::GenericMap& entry : remote.getObjectArray("ganRetransmitTimer")) parseSingleCfg(entry);
  }
}

void GanRetransmitMgr::parseSingleCfg(const KZPLAT::GenericMap& entry) {
  const char* const fn = "Gandar::GanRetransmitMgr::parseSingleCfg";
  const bool typed = entry.getType("type") == KZPLAT::GenericMap::kTypeInteger;
  const int64_t type = typed ? entry.getInteger("type") : 0;
  if (type < 1 || type > 4) {
    KZPLAT::log(kRetransTag, KZPLAT::kLogError, "%s, invalid cfg:%s", fn, KZPLAT::genericMapToJson(entry).c_str());
    return;
  }
  // Starts from the row in force, so an entry that sets just one of interval and count leaves the
  // other unchanged.
  RetransCfg cfg = getRetransCfg(static_cast<int32_t>(type));
  if (entry.getType("interval") == KZPLAT::GenericMap::kTypeInteger) {
    const int64_t interval = entry.getInteger("interval");
    // Checked in 64 bits before the value is narrowed. An interval of -1 keeps the old one, 500
    // becomes 2000, and 2000 or more is taken as it is, up to INT32_MAX.
    if (interval < 0 || interval > INT32_MAX) {
      // No such interval can reach the work queue's timer.
      KZPLAT::log(kRetransTag, KZPLAT::kLogWarning, "%s, interval:%" PRId64 " for type:%d is invalid! Keep:%d", fn,
                  interval, static_cast<int>(type), cfg.interval);
    } else if (interval < kRetransMinInterval) {
      KZPLAT::log(kRetransTag, KZPLAT::kLogWarning, "%s, interval:%u for type:%d is too small! Use min timer:%d", fn,
                  static_cast<unsigned>(interval), static_cast<int>(type), kRetransMinInterval);
      cfg.interval = kRetransMinInterval;
    } else {
      cfg.interval = static_cast<int32_t>(interval);
    }
  }
  if (entry.getType("count") == KZPLAT::GenericMap::kTypeInteger) {
    const int64_t count = entry.getInteger("count");
    // A negative count would never run out; a huge one keeps a dead call
    // retransmitting for days.
    cfg.retryCnt = count < 0 ? 0 : count > kRetransMaxRetries ? kRetransMaxRetries : static_cast<int32_t>(count);
    if (count != cfg.retryCnt) {
      KZPLAT::log(kRetransTag, KZPLAT::kLogWarning, "%s, count:%" PRId64 " for type:%d is out of range! Use:%d", fn,
                  count, static_cast<int>(type), cfg.retryCnt);
    }
  }
  // Read again at the next startTimer; a timer already running keeps its interval and the retries
  // it has left.
  retransTable()[static_cast<int32_t>(type)] = cfg;
  KZPLAT::log(kRetransTag, KZPLAT::kLogDebug, "%s, get ganRetransmitTimer: type:%d, interval:%d, count:%d", fn,
              static_cast<int>(type), cfg.interval, cfg.retryCnt);
}

void GanRetransmitMgr::networkChanged(const std::string& oldAddress, const std::string& newAddress,
                                      UserInfo* userInfo) {
  if (_controller == nullptr) return;
  if (newAddress.empty()) {
    _controller->callManagerNetworkDisProcess();
    // From here on ticks count down without sending. sendMsg does not consult the flag, so new
    // messages are still passed to the controller.
    _channelUp = false;
    return;
  }
  if (oldAddress.empty()) {
    _controller->callManagerStartSignalStack(userInfo);
  } else {
    _controller->callManagerUpdateGanStack(userInfo);
  }
  _controller->callManagerRecoveryAllCalls(newAddress);
  // Set last, after the stack has its new address and the calls are recovered; the next tick
  // resends again with whatever retries are left.
  _channelUp = true;
}

}  // namespace Gandar
