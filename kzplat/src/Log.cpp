#include "kzplat/src/Log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "kzplat/src/LogCapture.h"
#include "kzplat/src/Logger.h"
#include "kzplat/src/Thread.h"

namespace KZPLAT {

namespace {

// Message buffer, terminator included.
constexpr size_t kLogMessageBufferSize = 10240;

// Written once by the service and read on every call; relaxed atomics cost a
// plain load and keep concurrent readers well defined.
std::atomic<int> g_logMaxLevel{kLogDebug};
std::atomic<bool> g_logIdEnabled{false};
thread_local int32_t t_logId = 0;

}  // namespace

void log(const char* tag, int level, const char* fmt, ...) {
  if (level > g_logMaxLevel.load(std::memory_order_relaxed)) return;
  // A line without a tag or a format is refused.
  if (!tag || !fmt) return;

  char buffer[kLogMessageBufferSize];
  size_t prefix = 0;
  if (g_logIdEnabled.load(std::memory_order_relaxed)) {
    const int n = snprintf(buffer, sizeof buffer, "[%d]", static_cast<int>(t_logId));
    prefix = n > 0 ? static_cast<size_t>(n) : 0;
  } else {
    buffer[0] = '\0';
  }
  va_list args;
  va_start(args, fmt);
  vsnprintf(buffer + prefix, sizeof buffer - prefix, fmt, args);
  va_end(args);
  buffer[sizeof buffer - 1] = '\0';

  LogCapture::deliver(tag, level, buffer);
  Logger::getInstance().write(tag, level, buffer, Thread::currentThreadId(), nullptr);
}

void setLogLevel(int level) { g_logMaxLevel.store(level, std::memory_order_relaxed); }
int getLogLevel() { return g_logMaxLevel.load(std::memory_order_relaxed); }

void setLogIdEnabled(bool enabled) { g_logIdEnabled.store(enabled, std::memory_order_relaxed); }
bool isLogIdEnabled() { return g_logIdEnabled.load(std::memory_order_relaxed); }

int32_t getLogId() { return t_logId; }
void setLogId(int32_t id) { t_logId = id; }

}  // namespace KZPLAT
