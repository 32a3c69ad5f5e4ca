#pragma once

// What the input stage and the timestamp tracker share: lines that go both
// to the instance's text log and to the process-wide log callback, and
// rounding as the alignment arithmetic does it.

#include "audio_enhancement/source/AELog.h"
#include "audio_enhancement/source/AELogRoute.h"

#include <math.h>
#include <stdint.h>

#define AELOG_TEXT_AND_ROUTE(logger, category, level, routeLevel, ...) \
  do {                                                                 \
    AELOG_TEXT((logger), (category), (level), __VA_ARGS__);            \
    AE_LOG_ROUTE((routeLevel), __VA_ARGS__);                           \
  } while (0)

// Halves away from zero.
inline double preprocessRoundHalfAway(double x) { return x < 0 ? -floor(-x + 0.5) : floor(x + 0.5); }

// Counts and delays kept in int saturate instead of overflowing.
inline int preprocessClampInt(int64_t x) {
  return int(x < -INT32_MAX ? -INT32_MAX : x > INT32_MAX ? INT32_MAX : x);
}
