#pragma once

#include <cstdint>
#include <string>

namespace Gandar {

// States of a stack call (GanStkCallState). Values 5 and 6 are not used. The
// enumerators carry a prefix so that the short names ("IDLE", "CONNECTED")
// stay free for the rest of the library; their text forms are the short names.
enum GanStkCallState : int32_t {
  STK_IDLE = 0,
  STK_INCOMING = 1,
  STK_OFFERING = 2,
  STK_PROCEEDING = 3,
  STK_CONNECTED = 4,
  STK_DISCONNECTED = 7,
  STK_EARLY_MEDIA = 8
};

// Call events a stack call moves by (GanStkCallEvent). Values 7 and 18 are
// not used.
enum GanStkCallEvent : int32_t {
  SEND_OFFER = 0,
  RECV_OFFER = 1,
  RECV_NEW_CALL = 2,
  RECV_TRYING = 3,
  RECV_NEW_CALL_CANCEL = 4,
  SEND_NEW_CALL_REJECT = 5,
  JOIN_CONFERENCE = 6,
  RECV_EARLY_MEDIA = 8,
  SEND_200_ANSWER = 9,
  SEND_NON200_ANSWER = 10,
  RECV_200_ANSWER = 11,
  RECV_NON200_ANSWER = 12,
  SEND_BYE = 13,
  SEND_BYE_CANCEL = 14,
  RECV_BYE = 15,
  CALL_TIMEOUT = 16,
  TRANSACTION_TIMEOUT = 17,
  WHITEBOARD_TIMEOUT = 19,
  ANNOTATION_TIMEOUT = 20,
  LIVE_TIMEOUT = 21,
  CONTENTLIVE_START_TIMEOUT = 22,
  NO_EVENT = 23
};

// What the transition table says about one event in one state.
struct GanStkTransition {
  enum Kind {
    kApply,       // the call enters newState
    kIgnored,     // refused with a debug line
    kSilent,      // refused without a line
    kStateError,  // the call is in a state outside the table
  };
  Kind kind = kIgnored;
  int32_t newState = STK_IDLE;
  // The report carries the event (else NO_EVENT).
  bool reportEvent = false;
  // Timers that end with the old state, cancelled before the new state is
  // entered (entering CONNECTED and DISCONNECTED cancel their own).
  int32_t cancelMask = 0;
};

// The transition table of a stack call. Pure; any thread.
GanStkTransition ganStkCallTransition(int32_t state, int32_t event);

// Text forms for the log: a state's name, "" for any other value; an
// event's name, "" for the events the log leaves unnamed.
std::string ganStkCallStateText(int32_t state);
std::string ganStkCallEventText(int32_t event);

}  // namespace Gandar
