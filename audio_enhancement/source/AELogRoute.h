#pragma once

// The audio enhancement library's process-wide log route, inside the
// library: every module reports through the one callback that the service
// installs (AELogCallback.h); until it does, lines are dropped.

#include <stdio.h>

#include "audio_enhancement/source/AELogCallback.h"
#include "kzplat/src/Assert.h"

// The installed callback, never null. Any thread.
AudioEnhancementLogCallback AELogRoute_Get();

// Logs one line through the route: AE_LOG_ROUTE(level, format, args...).
// The dead printf lets the compiler check the format against its arguments.
#define AE_LOG_ROUTE(level, ...) \
  ((void)(0 && printf(__VA_ARGS__)), (void)AELogRoute_Get()((level), __VA_ARGS__))

// A precondition of the library: logs the violated expression through the
// route (level 2), then takes the platform assertion. Release builds go on,
// so a check that outside input can reach needs a safe return after it.
#define AE_ASSERT(cond)                                                             \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      AE_LOG_ROUTE(2, "assertion failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
      ::KZPLAT::assertFailed(__FILE__, __LINE__);                                   \
      assert(!#cond);                                                               \
    }                                                                               \
  } while (0)
