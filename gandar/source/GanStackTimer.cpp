/*
 * Arms and cancels the timers of the stack's calls and acts on their expiry. Arming finds the call
 * by handle and lets it keep the timer, along with the serialised request it guards. When the
 * timer fires, timeoutCallBack removes the record first and then takes one of two paths: the
 * set-up, ringing and trying timers drop the whole call, while a feature timer parses its request
 * back and reports it with a timeout event, without dropping the call here.
 */
#include "gandar/source/GanStackTimer.h"

#include <memory>
#include <string>

#include "gandar/source/GanStack.h"
#include "gandar/source/IGanCallBack.h"
#include "kzplat/src/Log.h"

namespace Gandar {

namespace {

// What the expiry of a feature timer reports, and as which kind of message
// the guarded request is handed on.
struct GanStkTimerExpiry {
  int32_t event;
  int32_t direction;
};

// Returns false and leaves expiry untouched for a type that is not a feature timer, which is how
// timeoutCallBack recognises an unknown one.
bool ganStkTimerFeatureExpiry(int32_t type, GanStkTimerExpiry& expiry) {
  switch (type) {
    case STK_TIMER_REINVITE:
    case STK_TIMER_TRANSACTION:
    case STK_TIMER_ADD:
    case STK_TIMER_RECORD:
      expiry = {TRANSACTION_TIMEOUT, GanMsg::kDirectionSent};
      return true;
    case STK_TIMER_RECORD_CHECK:
      // The recording check guards a request of the far end.
      expiry = {TRANSACTION_TIMEOUT, GanMsg::kDirectionReceived};
      return true;
    case STK_TIMER_WHITEBOARD:
      expiry = {WHITEBOARD_TIMEOUT, GanMsg::kDirectionSent};
      return true;
    case STK_TIMER_LIVE:
      expiry = {LIVE_TIMEOUT, GanMsg::kDirectionUnassigned};
      return true;
    case STK_TIMER_ANNOTATION:
      expiry = {ANNOTATION_TIMEOUT, GanMsg::kDirectionSent};
      return true;
    case STK_TIMER_CONTENTLIVE_START:
      expiry = {CONTENTLIVE_START_TIMEOUT, GanMsg::kDirectionSent};
      return true;
    default:
      return false;
  }
}

}  // namespace

// Intervals are in milliseconds. The trying guard is much shorter than the set-up guard, so when
// both are armed together and still running, the call is dropped after 10000 ms, not 60000. The -1
// for other types is a value that scheduling refuses.
int32_t ganStkTimerDefaultInterval(int32_t type) {
  switch (type) {
    case STK_TIMER_CALL_SETUP:
      return 60000;
    case STK_TIMER_RINGING:
      return 55000;
    case STK_TIMER_TRYING:
      return 10000;
    case STK_TIMER_REINVITE:
      return 10000;
    case STK_TIMER_TRANSACTION:
      return 40000;
    case STK_TIMER_ADD:
      return 60000;
    case STK_TIMER_RECORD:
    case STK_TIMER_RECORD_CHECK:
      return 30000;
    case STK_TIMER_WHITEBOARD:
    case STK_TIMER_LIVE:
    case STK_TIMER_ANNOTATION:
    case STK_TIMER_CONTENTLIVE_START:
      return 10000;
    default:
      return -1;
  }
}

GanStkCallTimer* GanStack::scheduleTimer(int32_t hCall, int32_t type, const std::string& text,
                                         const GanBuffer& data) {
  // This is -1 while the stack is not initialised, so no timer can be armed then either.
  const int32_t interval = getTimerInterval(type);
  stackLog(KZPLAT::kLogDebug, "Enter,GanStack::scheduleTimer: hcall %d, type %d, interval %d", hCall, type, interval);
  GanstkCall* call = ganGetGanstkCall(hCall);
  if (call == nullptr) {
    stackLog(KZPLAT::kLogWarning, "Exit,GanStack::scheduleTimer: fail because call not found");
    return nullptr;
  }
  // The call refuses a non-positive interval, so an unknown type never reaches the queue.
  return call->scheduleTimer(this, type, interval, text, data, &GanStack::timeoutCallBack);
}

GanStkCallTimer* GanStack::scheduleTimer(int32_t hCall, int32_t type, const GanBuffer& data) {
  return scheduleTimer(hCall, type, std::string(), data);
}

// The timer gets bytes, not the message, because msgSend takes the message over and it may be gone
// long before the expiry needs it.
GanStkCallTimer* GanStack::startTimer(int32_t hCall, int32_t type, const GanMsg& msg) {
  return scheduleTimer(hCall, type, msg.buildProtoMsg());
}

bool GanStack::cancelTimer(int32_t hCall, int32_t mask) {
  // The number logged as type is the whole mask here, while the overload below logs the type of a
  // single timer.
  stackLog(KZPLAT::kLogDebug, "Enter,GanStack::cancelTimer: hcall %d, type %d", hCall, mask);
  GanstkCall* call = ganGetGanstkCall(hCall);
  if (call == nullptr) {
    stackLog(KZPLAT::kLogWarning, "Exit,GanStack::cancelTimer, fail because call not found.");
    return false;
  }
  return call->cancelTimer(mask);
}

bool GanStack::cancelTimer(int32_t hCall, GanStkCallTimer* timer) {
  // A null timer is logged as type -1 and still passed on to the call.
  stackLog(KZPLAT::kLogDebug, "Enter,GanStack::cancelTimer: hcall %d, type %d", hCall, timer ? timer->type : -1);
  GanstkCall* call = ganGetGanstkCall(hCall);
  if (call == nullptr) {
    stackLog(KZPLAT::kLogWarning, "Exit,GanStack::cancelTimer fail because call not found.");
    return false;
  }
  return call->cancelTimer(timer);
}

bool GanStack::removeTimer(int32_t hCall, GanStkCallTimer* timer) {
  GanstkCall* call = ganGetGanstkCall(hCall);
  if (call == nullptr) {
    stackLog(KZPLAT::kLogWarning, "Exit,GanStack::removeTimer, fail because call not found.");
    return false;
  }
  return call->removeTimer(timer);
}

void GanStack::timeoutCallBack(GanStkCallTimer* timer) {
  if (timer == nullptr) return;
  // Everything needed later is copied out first, since the record does not survive removeTimer
  // below. For the same reason data must stay a copy and not become a reference.
  const int32_t type = timer->type;
  const int32_t hCall = timer->callHandle;
  const GanBuffer data = timer->data;
  stackLog(KZPLAT::kLogInfo, "Enter,GanStack::timeoutCallBack: hcall %d, type %d", hCall, type);
  // The record goes before anything acts on the expiry: ending the call
  // cancels and frees every timer record of the call, this one included, and
  // the call layer may delete the call itself from inside its reports.
  removeTimer(hCall, timer);
  // Guards against later use of the removed record; from here on only the copies count.
  timer = nullptr;

  GanStkTimerExpiry expiry{};
  switch (type) {
    case STK_TIMER_CALL_SETUP:
      // Each of the three call guards has its own reason text, so the cause of the drop can be
      // told apart afterwards: 487 for set-up, 408 for ringing, 497 for trying.
      ganCallDrop(hCall, "SIG:487");
      break;
    case STK_TIMER_RINGING:
      ganCallDrop(hCall, "SIG:408");
      break;
    case STK_TIMER_TRYING:
      ganCallDrop(hCall, "SIG:497");
      break;
    default:
      if (ganStkTimerFeatureExpiry(type, expiry)) {
        std::unique_ptr<GanMsg> msg;
        // Bytes that do not parse end the expiry here: the record is already gone and no event is
        // reported.
        if (GanMsg::ganMsgParse(data, msg)) {
          // The direction comes from the expiry table, so a guarded recording check is handed on
          // as a received message and a re-invite as a sent one.
          msg->setDirection(expiry.direction);
          // The message is only lent: it is freed when this block ends, so the handler must not
          // keep the pointer.
          onHandleNotCallEvent(hCall, expiry.event, msg.get());
        }
      } else {
        stackLog(KZPLAT::kLogWarning, "GanStack::timeoutCallBack: wrong timer ID");
      }
      break;
  }
  stackLog(KZPLAT::kLogInfo, "Exit,GanStack::timeoutCallBack");
}

}  // namespace Gandar
