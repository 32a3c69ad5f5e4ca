#pragma once

#include <cstddef>
#include <memory>
#include <utility>

#include "kzplat/src/Assert.h"
#include "kzplat/src/NoCopy.h"

namespace KZPLAT {

// A fixed-capacity ring whose storage is made once, at construction; pushing
// and popping never allocate. Callers test isFull() before a push and
// isEmpty() before a pop or a read: a push into a full ring and a pop from an
// empty one are programming errors (asserted, and refused safely).
// No lock: one thread uses a ring at a time.
template <class T>
class CircularQueue : public NoCopy {
 public:
  // A capacity of 0 is a programming error: the ring is then always full
  // and empty.
  explicit CircularQueue(size_t capacity)
      : _capacity(capacity), _storage(capacity ? new T[capacity]() : nullptr) {
    KZPLAT_ASSERT(capacity > 0);
  }

  // Below capacity: stores the value at the tail and returns true. When full:
  // asserted, nothing stored, false.
  bool push(T value) {
    KZPLAT_ASSERT(!isFull());
    if (isFull()) return false;
    _storage[_tail] = std::move(value);
    _tail = next(_tail);
    ++_count;
    return true;
  }

  // The oldest element, moved out; its slot is released (reset to a default
  // element) so the ring holds nothing it no longer counts. When empty:
  // asserted, and a default element.
  T pop() {
    KZPLAT_ASSERT(!isEmpty());
    if (isEmpty()) return T();
    T value = std::move(_storage[_head]);
    _storage[_head] = T();
    _head = next(_head);
    --_count;
    return value;
  }

  // The element at (head + i) modulo capacity: i = 0 is the oldest, size() - 1
  // the newest. An index at or beyond size() is a programming error: asserted,
  // and a default element is returned.
  const T& at(size_t i) const {
    KZPLAT_ASSERT(i < _count);
    if (i >= _count) return _none;
    return _storage[(_head + i) % _capacity];
  }
  T& at(size_t i) {
    KZPLAT_ASSERT(i < _count);
    if (i >= _count) {
      _none = T();
      return _none;
    }
    return _storage[(_head + i) % _capacity];
  }

  size_t size() const { return _count; }
  size_t capacity() const { return _capacity; }
  bool isFull() const { return _count == _capacity; }
  bool isEmpty() const { return _count == 0; }
  size_t head() const { return _head; }
  size_t tail() const { return _tail; }

  // Releases every element; the capacity (and the storage) stays.
  void clear() {
    for (size_t i = 0; i < _capacity; ++i) _storage[i] = T();
    _count = 0;
    _head = 0;
    _tail = 0;
  }

 private:
  size_t next(size_t index) const { return index + 1 == _capacity ? 0 : index + 1; }

  size_t _count = 0;
  size_t _head = 0;
  size_t _tail = 0;
  const size_t _capacity;
  std::unique_ptr<T[]> _storage;
  T _none{};
};

}  // namespace KZPLAT
