#pragma once

// The service's command interface: the SDK layer calls it from its own
// queue. Most commands copy their arguments and post a named task onto
// "KZSRV_PROC"; the declaration order is the SDK layer's contract.

#include <cstdint>

namespace KZSERVICE {

class IKZServiceProvider {
 public:
  virtual void reset() = 0;

  virtual ~IKZServiceProvider() = default;
};

}  // namespace KZSERVICE
