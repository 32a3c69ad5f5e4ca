/*
 * Both windows keep samples in a ring whose oldest entry sits at _head, and add() on a full ring
 * drops that entry before storing the new one.
 */
#include "dba/src/SlidingWindow.h"

namespace DBA {

namespace {
uint32_t ringLength(uint32_t intervalMs, uint32_t windowMs) {
  const uint32_t length = intervalMs == 0 ? 0 : windowMs / intervalMs;
  // At least one slot, since add() takes indexes modulo the length: 300 ms over 500 ms intervals
  // gives 1, not 0.
  return length == 0 ? 1 : length;
}
}  // namespace

SlidingAverage::SlidingAverage(uint32_t intervalMs, uint32_t windowMs)
    : _ring(ringLength(intervalMs, windowMs)) {}

int64_t SlidingAverage::add(int64_t sample) {
  const uint32_t capacity = static_cast<uint32_t>(_ring.size());
  if (_count == capacity) {
    _sum -= _ring[_head];
    if (_sum < 0) _sum = 0;
    _head = (_head + 1) % capacity;
    --_count;
  }
  _ring[(_head + _count) % capacity] = sample;
  ++_count;
  _sum += sample;
  // Integer division drops the fraction: 10 and 11 average 10.
  _lastAverage = _sum / static_cast<int64_t>(_count);
  return _lastAverage;
}

void SlidingAverage::clear() {
  _head = 0;
  _count = 0;
  _sum = 0;
  _lastAverage = 0;
}

SlidingMaximum::SlidingMaximum(uint32_t intervalMs, uint32_t windowMs)
    : _ring(ringLength(intervalMs, windowMs)) {}

int64_t SlidingMaximum::add(int64_t sample) {
  const uint32_t capacity = static_cast<uint32_t>(_ring.size());
  if (_count == capacity) {
    // Only losing the maximum needs a rescan of the rest; a duplicate is found again, so 5, 3, 5
    // still yields 5.
    if (_ring[_head] == _max) {
      _max = kEmpty;
      for (uint32_t i = 1; i < _count; ++i) {
        const int64_t kept = _ring[(_head + i) % capacity];
        if (kept > _max) _max = kept;
      }
    }
    _head = (_head + 1) % capacity;
    --_count;
  }
  if (sample > _max) _max = sample;
  _ring[(_head + _count) % capacity] = sample;
  ++_count;
  return _max;
}

void SlidingMaximum::clear() {
  _head = 0;
  _count = 0;
  _max = kEmpty;
}

}  // namespace DBA
