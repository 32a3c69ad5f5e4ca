#pragma once

// The audio enhancement library's process-wide log route. Every module of the
// library (instances, utilities, diagnosis) reports through one callback that
// the service installs; until it does, lines are dropped.

#include <stdio.h>

#include "kzplat/src/Assert.h"

extern "C" {

// printf-style: level 1 information, 2 warnings and processing errors,
// 3 file errors of the offline diagnosis. The result is ignored. The callback
// may be called from any thread that uses the library; it must be thread-safe.
typedef int (*AudioEnhancementLogCallback)(int level, const char* format, ...);

// Installs the process-wide log callback; null restores the do-nothing
// default. Any thread; safe while other threads log (the pointer is atomic).
void AudioEnhancement_SetLogCallback(AudioEnhancementLogCallback callback);

}  // extern "C"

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
