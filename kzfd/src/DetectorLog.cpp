/*
 * Formats printf-style messages and hands them to one installed callback; callback and minimum
 * level are separate atomics, so either can change while other threads log.
 */
#include "kzfd/src/DetectorLog.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace KZFD {

namespace {
std::atomic<LogCallback> detectorLogCallback{nullptr};
std::atomic<int> detectorLogLevel{1};
constexpr int kDetectorLogBufferSize = 12400;
}  // namespace

void log(int level, const char* format, ...) {
  // Loaded once, so a concurrent setLogCallback(nullptr) cannot null it between test and call.
  const LogCallback callback = detectorLogCallback.load();
  if (callback == nullptr || level < detectorLogLevel.load()) return;
  char text[kDetectorLogBufferSize] = {};
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  text[sizeof text - 1] = 0;
  callback(static_cast<unsigned>(level), text);
}

void setLogCallback(LogCallback callback) { detectorLogCallback.store(callback); }

void setLogLevel(int level) { detectorLogLevel.store(level); }

}  // namespace KZFD
