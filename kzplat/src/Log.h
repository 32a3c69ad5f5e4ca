#pragma once

#include <cstdint>

namespace KZPLAT {

// Levels: 0 error, 1 warning, 2 info, 3 debug.
enum LogLevel { kLogError = 0, kLogWarning = 1, kLogInfo = 2, kLogDebug = 3 };

// The one logging call. A line passes when level <= the maximum level
// (initially 3); it is formatted on the caller's thread and written by the
// log server's thread. Callable from any thread; tag and fmt must not be null.
void log(const char* tag, int level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

void setLogLevel(int level);
int getLogLevel();

// Per-thread log-id prefix "[id]" in front of every message, off by default.
void setLogIdEnabled(bool enabled);
bool isLogIdEnabled();
// The calling thread's log id (0 unless a pool worker set one).
int32_t getLogId();
void setLogId(int32_t id);

}  // namespace KZPLAT
