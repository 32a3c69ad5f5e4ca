#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>

namespace KZPLAT {

// Measures the steps of a procedure on the process-wide microsecond clock.
// Belongs to the thread that uses it (no lock).
class ElapsedTimeProbe {
 public:
  // Starts timing now.
  explicit ElapsedTimeProbe(const std::string& name);

  // Records the time since the previous step (or the start) under `stepName`.
  // A second step in the same microsecond replaces the first.
  void step(const std::string& stepName);
  // Whole milliseconds since construction.
  uint64_t elapsedMs() const;
  // "[name]\t" then "\"step\"-->Nms\t" for every step in time order, N in
  // whole milliseconds.
  std::string report() const;

 private:
  // Step time (us) -> (step name, duration in us).
  std::map<uint64_t, std::pair<std::string, uint64_t>> _steps;
  uint64_t _lastStepUs;
  uint64_t _startUs;
  std::string _name;
};

}  // namespace KZPLAT
