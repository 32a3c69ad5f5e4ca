#pragma once

#include "kzplat/src/EvtArgument.h"

namespace KZPLAT {

// A named event with its argument bag. The name text is not copied: it must
// outlive every copy of the event (event names are process-lifetime
// constants). Copying clones every argument value.
class Event {
 public:
  explicit Event(const char* name);
  Event(const Event& other) = default;
  Event& operator=(const Event& other) = default;
  virtual ~Event();

  const char* getName() const { return _name; }

  // Filled by the publisher before posting, read by handlers.
  EvtArgument args;

 private:
  const char* _name;
};

}  // namespace KZPLAT
