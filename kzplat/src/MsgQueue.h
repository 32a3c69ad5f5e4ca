#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>

#include "kzplat/src/Clock.h"

namespace KZPLAT {

// Blocking first-in first-out queue that owns its items. Any number of
// producers; pop is meant for one consumer but is safe with several.
//
// Waiting is a condition variable over the item list rather than a counting
// semaphore: a semaphore's count is capped (65535), and a backlog beyond the
// cap would leave items that no pop ever wakes up for. Timed pops are
// measured on the process-wide clock, so a test's manual clock drives them.
//
// A closed queue drops its items, refuses new ones and wakes every waiting
// pop at once; the object itself stays valid, so producers that race a close
// never touch freed memory.
template <class T>
class MsgQueue {
 public:
  MsgQueue() = default;
  virtual ~MsgQueue() = default;
  MsgQueue(const MsgQueue&) = delete;
  MsgQueue& operator=(const MsgQueue&) = delete;

  // Appends the item; false (item dropped) when the queue is closed.
  // Any thread.
  bool push(T item) {
    std::lock_guard<std::mutex> lock(_mutex);
    if (_closed) return false;
    _items.push_back(std::move(item));
    _cv.notify_one();
    return true;
  }

  // Waits at most timeoutMs for an item and moves the oldest one out.
  // False on time-out, or when the queue is (or becomes) closed. Any thread.
  bool pop(uint32_t timeoutMs, T& out) {
    std::unique_lock<std::mutex> lock(_mutex);
    const uint64_t deadline = currentTimeMs() + timeoutMs;
    waitUntilClock(lock, _cv, deadline, [this] { return _closed || !_items.empty(); });
    if (_closed || _items.empty()) return false;
    out = std::move(_items.front());
    _items.pop_front();
    return true;
  }

  // Drops every queued item, refuses later pushes and wakes waiting pops.
  // Any thread.
  void close() {
    std::deque<T> dropped;
    {
      std::lock_guard<std::mutex> lock(_mutex);
      _closed = true;
      dropped.swap(_items);
      _cv.notify_all();
    }
  }

  // Accepts items again after a close. Any thread.
  void reopen() {
    std::lock_guard<std::mutex> lock(_mutex);
    _closed = false;
  }

  bool isClosed() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _closed;
  }

  size_t size() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _items.size();
  }

 private:
  std::deque<T> _items;
  mutable std::mutex _mutex;
  std::condition_variable _cv;
  bool _closed = false;
};

}  // namespace KZPLAT
