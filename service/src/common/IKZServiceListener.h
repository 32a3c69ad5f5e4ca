#pragma once

#include <cstdint>

namespace KZSERVICE {

// The service's events towards the SDK object. Only what media session
// control calls so far; the service facade completes it. Called on
// "KZSRV_PROC".
class IKZServiceListener {
 public:
  virtual ~IKZServiceListener() = default;
  // The video status of an AV session changed (the video monitor's values).
  virtual void onVideoStatusChange(int32_t status) = 0;
};

}  // namespace KZSERVICE
