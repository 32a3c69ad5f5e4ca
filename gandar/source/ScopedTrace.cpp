/*
 * Copies the name at construction, null becoming empty, so the destructor can log it when the
 * scope ends.
 */
#include "gandar/source/ScopedTrace.h"

#include "kzplat/src/Log.h"

namespace Gandar {

ScopedTrace::ScopedTrace(const char* name, int32_t level) : _name(name ? name : ""), _level(level) {}

ScopedTrace::~ScopedTrace() {
  KZPLAT::log("GD", _level == 2 ? KZPLAT::kLogInfo : KZPLAT::kLogDebug, "Exit, %s", _name.c_str());
}

}  // namespace Gandar
