#pragma once

#include <cstdint>
#include <memory>

#include "kzplat/src/NoCopy.h"

namespace KZPLAT {

// Counting semaphore, initial count 0, maximum count 65535. Time-outs are
// measured on the process-wide clock (Clock.h), so a test's manual clock
// drives them. Post and wait from any thread.
class Semaphore : public NoCopy {
 public:
  static constexpr uint32_t kMaxCount = 0xFFFF;

  Semaphore();
  virtual ~Semaphore();

  // 0 when a count was taken, -1 on any other outcome.
  int wait();
  // 0 when a count was taken, 1 on time-out, -1 on any other outcome.
  int timedWait(uint32_t msec);
  // Non-zero on success; a post that would pass the maximum fails (0) and
  // changes nothing.
  int post();

 private:
  struct Cell;
  std::unique_ptr<Cell> _cell;
};

}  // namespace KZPLAT
