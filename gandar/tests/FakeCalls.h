#pragma once

// Call objects for tests of the call table: their ending is recorded, not
// carried out, and their state is set by the test.

#include <cstdint>
#include <string>
#include <vector>

#include "gandar/source/GanCall.h"
#include "gandar/source/GanSurCall.h"

namespace gandartest {

// Sets what the call manager reads of a call.
template <class Call>
class Recording : public Call {
 public:
  using Call::Call;
  void endCall(std::string reason) override { endReasons.push_back(reason); }
  Recording& state(int32_t now, int32_t before = 0) {
    this->previousCallState = before;
    this->callState = now;
    return *this;
  }
  Recording& handle(int32_t handle) {
    this->stackCallHandle = handle;
    return *this;
  }
  Recording& on(Gandar::GanStack* stack) {
    this->stack = stack;
    return *this;
  }
  Recording& mode(int32_t mode) {
    this->callMode = mode;
    return *this;
  }
  std::vector<std::string> endReasons;
};

// A conference call: index, state, stack handle, direction (0 placed here,
// 1 received) and remote uri.
class RecordingCall : public Recording<Gandar::GanCall> {
 public:
  RecordingCall(int32_t index, int32_t state, int32_t handle = -1, int32_t direction = 0,
                const std::string& remoteUri = "")
      : Recording(index, "", nullptr, direction, "", "", remoteUri) {
    this->state(state).handle(handle);
  }
};

class RecordingSurCall : public Recording<Gandar::GanSurCall> {
 public:
  RecordingSurCall(int32_t index, int32_t state, int32_t handle = -1) : Recording(index, nullptr) {
    this->state(state).handle(handle);
  }
};

}  // namespace gandartest
