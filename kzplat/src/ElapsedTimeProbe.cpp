/*
 * Turns successive clock readings into named durations: step measures from the reading the
 * previous step left behind, and report prints the stored steps in time order.
 */
#include "kzplat/src/ElapsedTimeProbe.h"

#include "kzplat/src/Clock.h"

namespace KZPLAT {

ElapsedTimeProbe::ElapsedTimeProbe(const std::string& name) : _name(name) {
  _startUs = currentTimeUs();
  _lastStepUs = _startUs;
}

void ElapsedTimeProbe::step(const std::string& stepName) {
  const uint64_t now = currentTimeUs();
  _steps[now] = std::make_pair(stepName, now - _lastStepUs);
  _lastStepUs = now;
}

uint64_t ElapsedTimeProbe::elapsedMs() const { return (currentTimeUs() - _startUs) / 1000; }

std::string ElapsedTimeProbe::report() const {
  std::string out = "[" + _name + "]\t";
  for (const auto& entry : _steps) {
    // The division truncates, so a step of 1999 us prints as 1ms.
    out += "\"" + entry.second.first + "\"-->" + std::to_string(entry.second.second / 1000) + "ms\t";
  }
  return out;
}

}  // namespace KZPLAT
