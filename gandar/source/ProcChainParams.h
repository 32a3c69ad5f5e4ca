#pragma once

#include <string>

namespace Gandar {

// The polymorphic root of the parameter records of one processing chain,
// which the call objects build and hand to the host. Only its text form is
// used so far (the controller logs it); the fields and the audio and video
// records come with the chain builders.
class ProcChainParams {
 public:
  virtual ~ProcChainParams() = default;
  // The record's text form for the log.
  virtual std::string toString() const { return std::string(); }
};

}  // namespace Gandar
