#include "kzplat/src/Clock.h"
#include "kzplat/src/Semaphore.h"

namespace KZPLAT {

struct Semaphore::Cell {
  std::mutex m;
  std::condition_variable cv;
  uint32_t count = 0;
};

Semaphore::Semaphore() : _cell(new Cell) {}
Semaphore::~Semaphore() = default;

int Semaphore::wait() {
  std::unique_lock<std::mutex> lock(_cell->m);
  _cell->cv.wait(lock, [this] { return _cell->count > 0; });
  --_cell->count;
  return 0;
}

int Semaphore::timedWait(uint32_t msec) {
  const uint64_t deadline = currentTimeMs() + msec;
  std::unique_lock<std::mutex> lock(_cell->m);
  if (!waitUntilClock(lock, _cell->cv, deadline, [this] { return _cell->count > 0; })) return 1;
  --_cell->count;
  return 0;
}

int Semaphore::post() {
  // Notify under the lock: a waiting poster destroys its semaphore as soon as
  // it has taken the count.
  std::lock_guard<std::mutex> lock(_cell->m);
  if (_cell->count >= kMaxCount) return 0;
  ++_cell->count;
  _cell->cv.notify_one();
  return 1;
}

}  // namespace KZPLAT
