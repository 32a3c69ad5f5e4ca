#pragma once

#include <cstddef>
#include <memory>
#include <utility>

#include "kzplat/src/NoCopy.h"

namespace KZPLAT {

// First-in first-out list of queued tasks over one ring of slots. The ring
// doubles when it is full and never shrinks, so a queue that has once held
// its usual backlog posts and takes without allocating (a std::deque frees
// and allocates a block every few elements as its contents move along).
// A slot that is given up is reset to a default element, so the ring holds
// nothing it no longer counts. No lock: its owner's lock guards it.
template <class T>
class TaskRing : public NoCopy {
 public:
  TaskRing() = default;

  bool empty() const { return _count == 0; }
  size_t size() const { return _count; }
  size_t capacity() const { return _capacity; }

  // The oldest element; the ring must not be empty.
  T& front() { return _slots[_head]; }
  // The i-th element from the oldest; i must be below size().
  T& operator[](size_t i) { return at(i); }
  const T& operator[](size_t i) const { return _slots[(_head + i) & (_capacity - 1)]; }

  void push_back(T&& value) {
    if (_count == _capacity) grow();
    _slots[(_head + _count) & (_capacity - 1)] = std::move(value);
    ++_count;
  }

  // Moves the oldest element out; the ring must not be empty.
  T take_front() {
    T value = std::move(_slots[_head]);
    _slots[_head] = T();
    _head = (_head + 1) & (_capacity - 1);
    --_count;
    return value;
  }

  // Exchanges contents and storage with `other` (no element moves).
  void swap(TaskRing& other) noexcept {
    std::swap(_slots, other._slots);
    std::swap(_capacity, other._capacity);
    std::swap(_head, other._head);
    std::swap(_count, other._count);
  }

  // Grows the storage to hold at least `capacity` elements.
  void reserve(size_t capacity) {
    if (_capacity >= capacity) return;
    size_t grown = _capacity ? _capacity : kFirstCapacity;
    while (grown < capacity) grown *= 2;
    growTo(grown);
  }

  // Hands every element that matches to `removed` (oldest first, to be
  // moved from) and closes the gaps; the others keep their order.
  template <class Match, class Removed>
  void removeIf(Match match, Removed removed) {
    size_t kept = 0;
    for (size_t i = 0; i < _count; ++i) {
      T& slot = at(i);
      if (match(slot)) {
        removed(slot);
        slot = T();
      } else {
        if (kept != i) {
          at(kept) = std::move(slot);
          slot = T();
        }
        ++kept;
      }
    }
    _count = kept;
  }

  // Hands every element to `removed` (oldest first) and empties the ring;
  // the storage stays.
  template <class Removed>
  void drain(Removed removed) {
    removeIf([](const T&) { return true; }, removed);
    _head = 0;
  }

 private:
  T& at(size_t i) { return _slots[(_head + i) & (_capacity - 1)]; }

  void grow() { growTo(_capacity ? 2 * _capacity : kFirstCapacity); }

  void growTo(size_t capacity) {
    std::unique_ptr<T[]> slots(new T[capacity]());
    for (size_t i = 0; i < _count; ++i) slots[i] = std::move(at(i));
    _slots = std::move(slots);
    _capacity = capacity;
    _head = 0;
  }

  static constexpr size_t kFirstCapacity = 16;  // a power of two, as every capacity

  std::unique_ptr<T[]> _slots;
  size_t _capacity = 0;
  size_t _head = 0;
  size_t _count = 0;
};

}  // namespace KZPLAT
