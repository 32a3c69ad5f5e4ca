// Temporary stand-in until the logging module lands.
#include <cstdarg>
#include <cstdio>

#include "kzplat/src/Log.h"
#include "kzplat/src/LogCapture.h"

namespace KZPLAT {
namespace {
int g_level = 3;
bool g_logId = false;
thread_local int32_t t_logId = 0;
}  // namespace
void log(const char* tag, int level, const char* fmt, ...) {
  if (level > g_level) return;
  char buf[10240];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  LogCapture::deliver(tag, level, buf);
}
void setLogLevel(int level) { g_level = level; }
int getLogLevel() { return g_level; }
void setLogIdEnabled(bool e) { g_logId = e; }
bool isLogIdEnabled() { return g_logId; }
int32_t getLogId() { return t_logId; }
void setLogId(int32_t id) { t_logId = id; }
}  // namespace KZPLAT
