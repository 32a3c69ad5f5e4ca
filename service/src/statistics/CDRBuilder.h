#pragma once

#include <cstdint>

namespace KZSERVICE {

// The call-detail record of one call. Only the started mark so far; the
// call-record work completes the record and its numbered field setters.
class CDRBuilder {
 public:
  CDRBuilder() = default;
  ~CDRBuilder() = default;

  // Media started at startTime (platform clock, ms).
  void setCallStarted(uint64_t startTime) {
    _started = true;
    _startTime = startTime;
  }
  bool isCallStarted() const { return _started; }
  uint64_t getCallStartTime() const { return _startTime; }

 private:
  bool _started = false;
  uint64_t _startTime = 0;
};

}  // namespace KZSERVICE
