#pragma once

#include <cstdint>
#include <string>

#include "kzplat/src/NoCopy.h"

namespace Gandar {

// Writes the "Exit, <name>" line of a traced signalling operation when the
// operation ends, on every way out. It writes nothing on entry: the
// operation logs its own "Enter, <name>, ..." line with its arguments.
// Used on the signalling host queue, like everything it traces.
class ScopedTrace : public KZPLAT::NoCopy {
 public:
  // `level` 2 writes the exit line at info level, any other value at debug.
  ScopedTrace(const char* name, int32_t level);
  ~ScopedTrace();

  const char* name() const { return _name.c_str(); }

 private:
  std::string _name;
  int32_t _level;
};

}  // namespace Gandar
