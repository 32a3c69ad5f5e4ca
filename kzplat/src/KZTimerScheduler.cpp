#include "kzplat/src/KZTimerScheduler.h"

#include <cassert>
#include <chrono>
#include <utility>

#include "kzplat/src/Clock.h"
#include "kzplat/src/KZTaskRunner.h"

namespace KZPLAT {

namespace {

// The scheduler wakes at least this often to look at a stop request.
constexpr uint32_t kKztsMaxWaitMs = 100;

// Process-wide, so that timers made before their queue started keep their
// posting order against timers posted after the start.
std::atomic<uint64_t> g_kztsNextOrder{0};

uint64_t kztsTakeOrder() { return g_kztsNextOrder.fetch_add(1, std::memory_order_relaxed); }

bool kztsEarlier(const KZTimerScheduler::Timer& a, const KZTimerScheduler::Timer& b) {
  return a._due < b._due || (a._due == b._due && a._order < b._order);
}

}  // namespace

void KZTimerScheduler::Timer::rearm(uint64_t now) {
  _due = now + _interval;
  _order = kztsTakeOrder();
}

KZTimerScheduler::KZTimerScheduler() {
  // running is set before the thread starts: a scheduler destroyed at once
  // must not have its stop overwritten by a thread that starts late.
  _thread.start("KZTimerSchedulerThread", this, &KZTimerScheduler::run);
}

KZTimerScheduler::~KZTimerScheduler() {
  _running.store(false);
  _thread.requestStop();
  // The wait is measured on the process-wide clock, which a test's manual
  // clock may hold still: the post is what ends it.
  _semaphore.post();
  _thread.join();
  std::vector<std::unique_ptr<Timer>> left;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    left.swap(_heap);
    _index.clear();
  }
}

std::unique_ptr<KZTimerScheduler::Timer> KZTimerScheduler::makeTimer(std::unique_ptr<Runnable> task,
                                                                       uint32_t msecInterval, bool repeat) {
  auto timer = std::make_unique<Timer>();
  timer->_id = task.get();
  timer->_task = std::shared_ptr<Runnable>(std::move(task));
  timer->_interval = msecInterval;
  timer->_repeat = repeat;
  timer->rearm(currentTimeMs());
  return timer;
}

KZTimerScheduler::TimerId KZTimerScheduler::addTimer(bool repeat, uint32_t msecInterval, KZTaskRunner* runner,
                                                     std::unique_ptr<Runnable> task) {
  assert(msecInterval > 0);
  // Release builds refuse it too: a zero-interval repeating timer would keep
  // the scheduler from ever waiting.
  if (msecInterval == 0 || !task || !runner) return nullptr;
  std::unique_ptr<Timer> timer = makeTimer(std::move(task), msecInterval, repeat);
  timer->_runner = runner;
  const TimerId id = timer->_id;
  std::lock_guard<std::mutex> lock(_mutex);
  insertLocked(std::move(timer));
  return id;
}

KZTimerScheduler::TimerId KZTimerScheduler::insertTimer(std::unique_ptr<Timer> pTimer) {
  if (!pTimer) return nullptr;
  assert(pTimer->_interval > 0);
  if (pTimer->_interval == 0 || !pTimer->_task || !pTimer->_runner) return nullptr;
  const TimerId id = pTimer->_id;
  std::lock_guard<std::mutex> lock(_mutex);
  insertLocked(std::move(pTimer));
  return id;
}

void KZTimerScheduler::insertLocked(std::unique_ptr<Timer> timer) {
  // One task is one timer: a second record under the same id would leave
  // the index pointing at only one of them.
  if (_index.count(timer->_id)) return;
  Timer* raw = timer.get();
  raw->_heapIndex = static_cast<int32_t>(_heap.size());
  _heap.push_back(std::move(timer));
  siftUp(static_cast<size_t>(raw->_heapIndex));
  _index.emplace(raw->_id, raw);
  // Only a new earliest timer shortens the wait the thread is in.
  if (raw->_heapIndex == 0) _semaphore.post();
}

void KZTimerScheduler::cancelTimer(TimerId id) {
  std::unique_ptr<Timer> gone;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    if (_heap.empty()) return;
    auto it = _index.find(id);
    if (it != _index.end()) gone = removeTimer(it->second);
  }
  // The task (and the argument copies it holds) goes outside the lock: their
  // destructors may post timers again.
}

void KZTimerScheduler::restartTimer(TimerId id) {
  std::lock_guard<std::mutex> lock(_mutex);
  if (_heap.empty()) return;
  auto it = _index.find(id);
  if (it == _index.end()) return;
  it->second->rearm(currentTimeMs());
  adjustTimer(it->second);
  // A restart only moves a due time later, never shortening the wait.
}

int KZTimerScheduler::getTimerCount() {
  std::lock_guard<std::mutex> lock(_mutex);
  return static_cast<int>(_heap.size());
}

void KZTimerScheduler::cancelTimersOf(const void* object, const KZTaskRunner* runner) {
  std::vector<std::unique_ptr<Timer>> gone;
  std::lock_guard<std::mutex> lock(_mutex);
  if (_heap.empty()) return;
  std::vector<Timer*> found;
  for (const std::unique_ptr<Timer>& t : _heap) {
    if (t->_task->getObject() == object && (!runner || t->_runner == runner)) found.push_back(t.get());
  }
  for (Timer* t : found) gone.push_back(removeTimer(t));
  // `gone` is released after the lock (declared before the guard).
}

void KZTimerScheduler::cancelTimersOfRunner(const KZTaskRunner* runner) {
  std::vector<std::unique_ptr<Timer>> gone;
  std::lock_guard<std::mutex> lock(_mutex);
  if (_heap.empty()) return;
  std::vector<Timer*> found;
  for (const std::unique_ptr<Timer>& t : _heap) {
    if (t->_runner == runner) found.push_back(t.get());
  }
  for (Timer* t : found) gone.push_back(removeTimer(t));
}

bool KZTimerScheduler::waitForPassForTest(uint32_t boundMs) {
  std::unique_lock<std::mutex> lock(_mutex);
  const uint64_t target = currentTimeMs();
  ++_passWaiters;
  // A pass starts for us even when the thread waits on a clock that a test
  // holds still.
  _semaphore.post();
  const bool passed = _passCv.wait_for(lock, std::chrono::milliseconds(boundMs),
                                       [&] { return _passedUpTo >= target; });
  --_passWaiters;
  return passed;
}

uint32_t KZTimerScheduler::nextWait(uint64_t now) {
  if (_heap.empty()) return kKztsMaxWaitMs;
  const uint64_t due = _heap.front()->_due;
  if (due <= now) return 0;
  return due - now < kKztsMaxWaitMs ? static_cast<uint32_t>(due - now) : kKztsMaxWaitMs;
}

void KZTimerScheduler::run() {
  std::vector<std::unique_ptr<Timer>> fired;
  while (_running.load() && !_thread.isStopRequested()) {
    uint32_t waitMs;
    {
      std::lock_guard<std::mutex> lock(_mutex);
      waitMs = nextWait(currentTimeMs());
    }
    if (waitMs > 0) _semaphore.timedWait(waitMs);

    {
      std::lock_guard<std::mutex> lock(_mutex);
      uint64_t now = currentTimeMs();
      while (!_heap.empty() && _running.load()) {
        Timer* timer = _heap.front().get();
        now = currentTimeMs();
        if (now < timer->_due) break;
        if (timer->_runner->isStopped()) {
          fired.push_back(removeTimer(timer));
          continue;
        }
        timer->_runner->postTimerTask(timer->_task);
        if (timer->_repeat) {
          // From now, not from the due time it missed: no catch-up firings.
          timer->rearm(now);
          adjustTimer(timer);
        } else {
          fired.push_back(removeTimer(timer));
        }
      }
      _passedUpTo = now;
      if (_passWaiters > 0) _passCv.notify_all();
    }
    // One-shot tasks whose copies all ran already are destroyed here, outside the lock.
    fired.clear();
  }
}

std::unique_ptr<KZTimerScheduler::Timer> KZTimerScheduler::removeTimer(Timer* timer) {
  const size_t index = static_cast<size_t>(timer->_heapIndex);
  const size_t last = _heap.size() - 1;
  if (index != last) {
    swapSlots(index, last);
    // The moved element sifts within the heap without its last slot.
    if (!siftDown(index, last)) siftUp(index);
  }
  std::unique_ptr<Timer> out = std::move(_heap.back());
  _heap.pop_back();
  _index.erase(out->_id);
  out->_heapIndex = -1;
  return out;
}

void KZTimerScheduler::adjustTimer(Timer* timer) {
  const size_t index = static_cast<size_t>(timer->_heapIndex);
  if (!siftDown(index, _heap.size())) siftUp(index);
}

bool KZTimerScheduler::siftDown(size_t index, size_t size) {
  const size_t start = index;
  for (;;) {
    const size_t left = 2 * index + 1;
    if (left >= size) break;
    const size_t right = left + 1;
    size_t child = left;
    if (right < size && !kztsEarlier(*_heap[left], *_heap[right])) child = right;
    if (!kztsEarlier(*_heap[child], *_heap[index])) break;
    swapSlots(index, child);
    index = child;
  }
  return index != start;
}

void KZTimerScheduler::siftUp(size_t index) {
  while (index > 0) {
    const size_t parent = (index - 1) / 2;
    if (!kztsEarlier(*_heap[index], *_heap[parent])) break;
    swapSlots(index, parent);
    index = parent;
  }
}

void KZTimerScheduler::swapSlots(size_t a, size_t b) {
  std::swap(_heap[a], _heap[b]);
  _heap[a]->_heapIndex = static_cast<int32_t>(a);
  _heap[b]->_heapIndex = static_cast<int32_t>(b);
}

}  // namespace KZPLAT
