/*
 * Decides from a state and an event alone whether a stack call moves, and turns states and events
 * into log text. ganStkCallTransition keeps nothing between calls: it only describes the move, and
 * acting on it (cancelling timers, entering the state, reporting) is left to its user. An event
 * that a state has no row for is refused, so adding an event means adding it to each state that
 * should accept it. No row leads out of STK_DISCONNECTED, which makes it final.
 */
#include "gandar/source/GanStackCallFsm.h"

namespace Gandar {

namespace {

// The ringing guard of an incoming call.
constexpr int32_t kFsmRingTimer = 4;

GanStkTransition fsmApply(int32_t newState, bool reportEvent, int32_t cancelMask = 0) {
  GanStkTransition t;
  t.kind = GanStkTransition::kApply;
  t.newState = newState;
  t.reportEvent = reportEvent;
  t.cancelMask = cancelMask;
  return t;
}

// The other fields keep their defaults, so newState reads STK_IDLE here. Check kind before using
// it.
GanStkTransition fsmRefuse(GanStkTransition::Kind kind) {
  GanStkTransition t;
  t.kind = kind;
  return t;
}

// Events that end a call that is offering, proceeding or has early media.
bool fsmEndsPendingCall(int32_t event) {
  switch (event) {
    case RECV_NON200_ANSWER:
    case SEND_BYE:
    case SEND_BYE_CANCEL:
    case RECV_BYE:
    case CALL_TIMEOUT:
      return true;
    default:
      return false;
  }
}

}  // namespace

GanStkTransition ganStkCallTransition(int32_t state, int32_t event) {
  switch (state) {
    case STK_IDLE:
      if (event == SEND_OFFER) return fsmApply(STK_OFFERING, false);
      if (event == RECV_OFFER) return fsmApply(STK_PROCEEDING, false);
      if (event == RECV_NEW_CALL) return fsmApply(STK_INCOMING, false);
      return fsmRefuse(GanStkTransition::kIgnored);
    case STK_INCOMING:
      // Sending an offer is how an incoming call is taken up. The ringing timer has to end here,
      // or its expiry would drop the call being set up.
      if (event == SEND_OFFER) return fsmApply(STK_OFFERING, false, kFsmRingTimer);
      if (event == RECV_NEW_CALL_CANCEL || event == SEND_NEW_CALL_REJECT || event == JOIN_CONFERENCE ||
          event == TRANSACTION_TIMEOUT) {
        return fsmApply(STK_DISCONNECTED, true, kFsmRingTimer);
      }
      return fsmRefuse(GanStkTransition::kIgnored);
    case STK_OFFERING:
      if (event == RECV_TRYING) return fsmApply(STK_PROCEEDING, true);
      if (event == RECV_200_ANSWER) return fsmApply(STK_CONNECTED, false);
      // The cancel is accepted here too, because an incoming call that was taken up is also in
      // STK_OFFERING.
      if (event == RECV_NEW_CALL_CANCEL || fsmEndsPendingCall(event)) return fsmApply(STK_DISCONNECTED, true);
      return fsmRefuse(GanStkTransition::kIgnored);
    case STK_PROCEEDING:
    case STK_EARLY_MEDIA:
      if (event == RECV_EARLY_MEDIA) {
        // A repeated early-media event is refused quietly, so the state is not entered twice.
        return state == STK_PROCEEDING ? fsmApply(STK_EARLY_MEDIA, false) : fsmRefuse(GanStkTransition::kSilent);
      }
      if (event == RECV_200_ANSWER) return fsmApply(STK_CONNECTED, false);
      if (fsmEndsPendingCall(event)) return fsmApply(STK_DISCONNECTED, true);
      return fsmRefuse(GanStkTransition::kIgnored);
    case STK_CONNECTED:
      if (event == RECV_TRYING) return fsmRefuse(GanStkTransition::kSilent);
      // A further 200 answer enters STK_CONNECTED again instead of being refused.
      if (event == RECV_200_ANSWER) return fsmApply(STK_CONNECTED, false);
      // Only a BYE ends a connected call; a CALL_TIMEOUT that arrives now is ignored.
      if (event == SEND_BYE || event == RECV_BYE) return fsmApply(STK_DISCONNECTED, false);
      return fsmRefuse(GanStkTransition::kIgnored);
    case STK_DISCONNECTED:
      // Covers crossing hang-ups: SEND_BYE disconnects a connected call, and the RECV_BYE that
      // follows lands here without a log line.
      return fsmRefuse(GanStkTransition::kSilent);
    default:
      // Reached by the unused values 5 and 6, for example.
      return fsmRefuse(GanStkTransition::kStateError);
  }
}

std::string ganStkCallStateText(int32_t state) {
  switch (state) {
    case STK_IDLE:
      return "IDLE";
    case STK_INCOMING:
      return "INCOMING";
    case STK_OFFERING:
      return "OFFERING";
    case STK_PROCEEDING:
      return "PROCEEDING";
    case STK_CONNECTED:
      return "CONNECTED";
    case STK_DISCONNECTED:
      return "DISCONNECTED";
    case STK_EARLY_MEDIA:
      return "EARLY_MEDIA";
    default:
      return "";
  }
}

std::string ganStkCallEventText(int32_t event) {
  switch (event) {
    case SEND_OFFER:
      return "SEND_OFFER";
    case RECV_OFFER:
      return "RECV_OFFER";
    case RECV_NEW_CALL:
      return "RECV_NEW_CALL";
    case RECV_NEW_CALL_CANCEL:
      return "RECV_NEW_CALL_CANCEL";
    case SEND_NEW_CALL_REJECT:
      return "SEND_NEW_CALL_REJECT";
    case JOIN_CONFERENCE:
      return "JOIN_CONFERENCE";
    case SEND_200_ANSWER:
      return "SEND_200_ANSWER";
    case SEND_NON200_ANSWER:
      return "SEND_NON200_ANSWER";
    case RECV_200_ANSWER:
      return "RECV_200_ANSWER";
    case RECV_NON200_ANSWER:
      return "RECV_NON200_ANSWER";
    case SEND_BYE:
      return "SEND_BYE";
    case SEND_BYE_CANCEL:
      return "SEND_BYE_CANCEL";
    case RECV_BYE:
      return "RECV_BYE";
    case CALL_TIMEOUT:
      return "CALL_TIMEOUT";
    case TRANSACTION_TIMEOUT:
      return "TRANSACTION_TIMEOUT";
    case CONTENTLIVE_START_TIMEOUT:
      return "CONTENTLIVE_START_TIMEOUT";
    // RECV_TRYING, RECV_EARLY_MEDIA, NO_EVENT and the whiteboard, annotation and live timeouts end
    // up here.
    default:
      return "";
  }
}

}  // namespace Gandar
