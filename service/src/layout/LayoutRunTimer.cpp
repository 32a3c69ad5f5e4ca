/*
 * Ends a running timer, either by cancelling it or from its own task; a null id means not running.
 */
#include "service/src/layout/LayoutRunTimer.h"

#include <cinttypes>

#include "kzplat/src/Log.h"

namespace KZSERVICE {

void LayoutRunTimer::stop() {
  if (_id == nullptr) return;
  logId(_texts.stop);
  _queue->cancelTimer(_id);
  _id = nullptr;
}

void LayoutRunTimer::fired() {
  if (_id == nullptr) return;
  logId(_texts.handle);
  // Clears the id, so the task may start the timer again.
  stop();
}

void LayoutRunTimer::logText(const char* text) const {
  if (text != nullptr) KZPLAT::log("KZSRV", 2, "%s", text);
}

void LayoutRunTimer::logId(const char* format) const {
  KZPLAT::log("KZSRV", 2, format, static_cast<long>(reinterpret_cast<intptr_t>(_id)));
}

}  // namespace KZSERVICE
