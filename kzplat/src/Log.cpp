#include "kzplat/src/Log.h"

#include <atomic>
#include <cstdarg>

#include "kzplat/src/Logger.h"
#include "kzplat/src/Thread.h"

namespace KZPLAT {

namespace {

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
  va_list args;
  va_start(args, fmt);
  Logger::getInstance().writeFormatted(tag, level, Thread::currentThreadId(), fmt, args);
  va_end(args);
}

void setLogLevel(int level) { g_logMaxLevel.store(level, std::memory_order_relaxed); }
int getLogLevel() { return g_logMaxLevel.load(std::memory_order_relaxed); }

void setLogIdEnabled(bool enabled) { g_logIdEnabled.store(enabled, std::memory_order_relaxed); }
bool isLogIdEnabled() { return g_logIdEnabled.load(std::memory_order_relaxed); }

int32_t getLogId() { return t_logId; }
void setLogId(int32_t id) { t_logId = id; }

}  // namespace KZPLAT
