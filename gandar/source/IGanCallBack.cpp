/*
 * Packs printf-style arguments into a va_list and forwards them to one installed sink; the two
 * variadic entries differ only in the isSdp flag, 0 or 1.
 */
#include "gandar/source/IGanCallBack.h"

namespace Gandar {

namespace {

IGanCallBack* gStackLogSink = nullptr;

// Returns 0 for delivered and dropped lines alike. The sink must use `args` before it returns,
// because the caller ends the list right afterwards.
int stackLogTo(int level, int isSdp, const char* format, va_list args) {
  IGanCallBack* sink = gStackLogSink;
  if (sink == nullptr || format == nullptr) return 0;
  sink->onGanStkLog(level, isSdp, format, args);
  return 0;
}

}  // namespace

void setStackCallback(IGanCallBack* callback) { gStackLogSink = callback; }

IGanCallBack* getStackCallback() { return gStackLogSink; }

int stackLog(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int result = stackLogTo(level, 0, format, args);
  va_end(args);
  return result;
}

int stackSdpLog(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int result = stackLogTo(level, 1, format, args);
  va_end(args);
  return result;
}

}  // namespace Gandar
