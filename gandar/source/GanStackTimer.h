#pragma once

#include <cstdint>

namespace Gandar {

// The timers of a stack call. Each type is one bit, so that a set of types
// is cancelled with one mask.
enum GanStkTimerType : int32_t {
  // The whole call set-up of an own call: ends the call with "SIG:487".
  STK_TIMER_CALL_SETUP = 1,
  // An incoming call rings: ends it with "SIG:408".
  STK_TIMER_RINGING = 4,
  // The far end's first answer (trying) to an own call offer: "SIG:497".
  STK_TIMER_TRYING = 8,
  // The answers to feature requests: reported to the call layer.
  STK_TIMER_REINVITE = 16,
  STK_TIMER_TRANSACTION = 32,
  STK_TIMER_ADD = 64,
  STK_TIMER_RECORD = 128,
  STK_TIMER_RECORD_CHECK = 256,
  STK_TIMER_WHITEBOARD = 1024,
  STK_TIMER_LIVE = 4096,
  STK_TIMER_ANNOTATION = 8192,
  STK_TIMER_CONTENTLIVE_START = 0x4000
};

// Cancels every timer of a call.
constexpr int32_t kStkTimerAllMask = 0xffff;
// Cancels the trying guard (bit 2 is no timer type).
constexpr int32_t kStkTimerTryingMask = 10;

// The interval of a timer type in ms as the stack starts with it; -1 for a
// value that is no timer type.
int32_t ganStkTimerDefaultInterval(int32_t type);

}  // namespace Gandar
