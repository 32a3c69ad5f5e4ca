#pragma once

#include <string>

#include "kzplat/src/NoCopy.h"

namespace Gandar {

// The local capability sets of the signalling library. The controller owns
// the one instance. Used on the signalling host queue only.
class CapabilityManager : public KZPLAT::NoCopy {
 public:
  // The controller's configuration text (may be null) is kept, not read.
  explicit CapabilityManager(const char* configText);

 private:
  std::string _configText;
};

}  // namespace Gandar
