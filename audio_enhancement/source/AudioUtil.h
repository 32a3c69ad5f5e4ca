#pragma once

// Small system services of the audio utilities.

#include <stdint.h>

extern "C" {

enum {
  QPC_UNIT_MS = 0,
  QPC_UNIT_US = 1,
  QPC_UNIT_100NS = 2,
};

// The process-wide monotonic clock (the platform's clock, so a test's manual
// clock drives it) in milliseconds (0), microseconds (1) or 100 ns (2); any
// other unit gives the raw counter (100-ns ticks). Any thread.
int64_t QpcTime(uint32_t unit);

// Deletes the directory `path` with everything below it. Symbolic links are
// removed, never followed. 0, or -1 when `path` cannot be listed as a
// directory; failures below it are not reported.
int DeleteDirectoryRecursive(const char* path);

}  // extern "C"
