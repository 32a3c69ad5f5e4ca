#pragma once

// The multimedia class scheduler: a best-effort real-time request for the
// calling thread through the platform library. It never fails the caller
// (only an injected "AvSetMmThreadCharacteristicsW" fault gives a null
// handle); entries and reverts are counted in the virtual-device registry.

#include "compat/src/WinTypes.h"

typedef enum _AVRT_PRIORITY {
  AVRT_PRIORITY_VERYLOW = -2,
  AVRT_PRIORITY_LOW = -1,
  AVRT_PRIORITY_NORMAL = 0,
  AVRT_PRIORITY_HIGH = 1,
  AVRT_PRIORITY_CRITICAL = 2,
} AVRT_PRIORITY;

// Registers the calling thread under the task name ("Playback", "Capture",
// ...); `taskIndex` receives 1. Revert on the same thread.
HANDLE AvSetMmThreadCharacteristicsW(LPCWSTR taskName, LPDWORD taskIndex);
BOOL AvSetMmThreadPriority(HANDLE handle, AVRT_PRIORITY priority);
BOOL AvRevertMmThreadCharacteristics(HANDLE handle);
