/*
 * Tracks a call's reconnect offer and its answer with a small table-driven state machine. Messages
 * enter through handleMsg and stack events through handleEvent; both reduce their input to a
 * method and a status and pass them to stateMachine. When a step by an answer or an event
 * succeeds, the call is told the outcome and the handler goes back to idle, ready for another
 * attempt. An offer that steps in handleMsg reports nothing and leaves the exchange open.
 */
#include "gandar/source/ReConnectHandler.h"

#include <string>

#include "gandar/source/GanBasicCall.h"
#include "gandar/source/GanCall.h"
#include "gandar/source/GanMsg.h"
#include "gandar/source/Transformer.h"
#include "kzplat/src/Log.h"

namespace Gandar {

namespace {

const char* const reconnectLogTag = "GD";

// {method, status, from, to, 0, 0}; status 0 success, 1 refused, 3 the
// offer's transaction timed out.
const StateMachine::Row reconnectTable[] = {
    {OFFER, 0, 0, 2, 0, 0},
    {ANSWER, 0, 2, 4, 0, 0},
    {ANSWER, 1, 2, 0, 0, 0},
    {OFFER, 3, 2, 0, 0, 0},
};

const int32_t stackTransactionTimeout = 17;

}  // namespace

ReConnectHandler::ReConnectHandler(GanBasicCall* call) : _call(call) { _fsm.load(reconnectTable); }

bool ReConnectHandler::stateMachine(int32_t method, int32_t status) {
  const char* const fn = "Gandar::ReConnectHandler::stateMachine";
  KZPLAT::log(reconnectLogTag, KZPLAT::kLogDebug, "Enter, %s, ", fn);
  const int32_t previous = _fsm.getState();
  // The current state decides whether a row fits: ANSWER with status 1 goes from 2 to 0, but in
  // state 0 no row takes it and the step returns false.
  const bool ok = _fsm.step({method, status});
  KZPLAT::log(reconnectLogTag, KZPLAT::kLogInfo, "%s, ReConnectHandler,preState:%d->curState:%d,bRet:%d.", fn,
              previous, _fsm.getState(), ok ? 1 : 0);
  KZPLAT::log(reconnectLogTag, KZPLAT::kLogInfo, "%s, ReConnectHandler %d state: %s", fn,
              _call ? _call->getCallIndex() : -1,
              Transformer::getStr(static_cast<CallState>(_fsm.getState())).c_str());
  return ok;
}

bool ReConnectHandler::handleMsg(GanMsg* msg) {
  const char* const fn = "Gandar::ReConnectHandler::handleMsg";
  KZPLAT::log(reconnectLogTag, KZPLAT::kLogInfo, "Enter, %s, ", fn);
  if (!msg) return false;
  const int32_t method = msg->getMethod();
  std::string statusText = "STATE:200";
  switch (method) {
    case OFFER:
      break;
    case ANSWER:
      statusText = msg->getStatusStr();
      // Runs before the step, so it happens for a refused answer or one that no row takes as well.
      if (auto* conferenceCall = dynamic_cast<GanCall*>(_call)) conferenceCall->reMonitor();
      break;
    case NOTIFY:
      // The server forces a renegotiation; no row takes a NOTIFY, so the
      // step below fails.
      _call->serverForceReNegotiation();
      break;
    default:
      KZPLAT::log(reconnectLogTag, KZPLAT::kLogWarning, "%s, other msgMethod:%d", fn, method);
      return false;
  }
  // Any answer text other than "STATE:200" counts as a refusal. OFFER and NOTIFY keep the preset
  // text and so get status 0.
  const int32_t status = statusText == "STATE:200" ? 0 : 1;
  KZPLAT::log(reconnectLogTag, KZPLAT::kLogInfo, "%s, msgMethod:%d, status:%d.", fn, method, status);
  const bool ok = stateMachine(method, status);
  if (ok && method == ANSWER) {
    // The report has to come before reset(), which clears `_recovering` and takes the state from 4
    // back to 0.
    _call->reportReconnState(status == 0, _recovering, msg->getSdp());
    reset();
  }
  KZPLAT::log(reconnectLogTag, KZPLAT::kLogInfo, "%s, bRet:%d", fn, ok ? 1 : 0);
  return ok;
}

bool ReConnectHandler::handleEvent(int32_t event, GanMsg* msg) {
  const char* const fn = "Gandar::ReConnectHandler::handleEvent";
  KZPLAT::log(reconnectLogTag, KZPLAT::kLogInfo, "Enter, %s, ", fn);
  if (!msg) return false;
  const int32_t method = msg->getMethod();
  // A time-out of the offer in state 2 gives {OFFER, 3} and matches the last row; in idle the same
  // pair matches nothing, so no failure is reported.
  const int32_t status = event == stackTransactionTimeout ? 3 : 0;
  KZPLAT::log(reconnectLogTag, KZPLAT::kLogInfo, "%s, msgMethod:%d, status:%d.", fn, method, status);
  const bool ok = stateMachine(method, status);
  if (ok) {
    // Every event that moves the machine ends the attempt as a failure, even
    // one that moved it from idle to offering.
    _call->reportReconnState(false, false, nullptr);
    // Needed even after the time-out row has already led to state 0, because `_recovering` must be
    // cleared too.
    reset();
  }
  KZPLAT::log(reconnectLogTag, KZPLAT::kLogInfo, "%s, bRet:%d", fn, ok ? 1 : 0);
  return ok;
}

}  // namespace Gandar
