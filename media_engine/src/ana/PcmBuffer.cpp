/*
 * Keeps 16-bit samples in a circular array between a read and a write position, beside a queue of
 * segments that labels the waiting samples. A write first makes room, which can drop the oldest
 * samples or move the rest into a larger array, then copies, advances the write position and adds
 * its label. Reading moves labels from the live queue to the history ring, while taking samples
 * back from the tail discards them. Equal positions mean empty, so the array must stay at least
 * one sample larger than what waits.
 */
#include "media_engine/src/ana/PcmBuffer.h"

#include <algorithm>
#include <cstring>

namespace ANA {
namespace {
constexpr int32_t kInitialLiveSegments = 50;
// growLive raises this request to kInitialLiveSegments, so a full queue of 50 slots becomes 100.
constexpr int32_t kLiveGrowthRequest = 10;
}  // namespace

// Does not check for a full ring: pushLive grows the slots first and pushHistory evicts the oldest
// label first.
void PcmBuffer::SegmentRing::push(Segment s) {
  slots[tail] = s;
  tail = (tail + 1) % size();
  ++count;
}

void PcmBuffer::SegmentRing::popOldest() {
  head = (head + 1) % size();
  --count;
}

void PcmBuffer::SegmentRing::popNewest() {
  // Adding the size before subtracting keeps the index from going negative: with 50 slots, tail 0
  // becomes 49.
  tail = (tail + size() - 1) % size();
  --count;
}

PcmBuffer::PcmBuffer(uint32_t liveCapacity, uint32_t historyReserve, Overflow overflow)
    : _capacity(int32_t(std::min<uint64_t>(uint64_t(liveCapacity) + historyReserve + 1, kInitialSamples))),
      _reserve(int32_t(historyReserve + 1)),
      _liveCapacity(liveCapacity),
      _overflow(overflow) {
  _samples.assign(size_t(_capacity), 0);
  _live.slots.resize(kInitialLiveSegments);
  // The extra slot keeps the ring from being empty for a reserve below 960, since push takes a
  // remainder by its size.
  _history.slots.resize(historyReserve / 960 + 1);
}

int16_t& PcmBuffer::at(int64_t offset) {
  int64_t index = (int64_t(_read) + offset) % _capacity;
  // The remainder of a negative number is negative in C++: read 2, offset -5 and capacity 10 give
  // -3, which becomes index 7.
  if (index < 0) index += _capacity;
  return _samples[size_t(index)];
}

void PcmBuffer::copyOut(int32_t start, uint32_t len, int16_t* dst) const {
  const uint32_t first = std::min<uint32_t>(len, uint32_t(_capacity - start));
  std::memcpy(dst, &_samples[size_t(start)], first * sizeof(int16_t));
  if (len > first) std::memcpy(dst + first, _samples.data(), (len - first) * sizeof(int16_t));
}

void PcmBuffer::copyLast(int16_t* dst, uint32_t len) const {
  len = std::min<uint32_t>(len, uint32_t(_capacity - 1));
  // With write 5, len 8 and capacity 10 the start is 7, so copyOut takes indices 7 to 9 and then 0
  // to 4.
  copyOut(int32_t((int64_t(_write) - len + _capacity) % _capacity), len, dst);
}

void PcmBuffer::segments(uint32_t count, std::vector<Segment>& out) const {
  out.clear();
  int64_t left = std::min(count, available());
  for (int32_t i = 0; i < _live.count && left > 0; ++i) {
    const Segment& s = _live.slots[(_live.head + i) % _live.size()];
    const int32_t length = int32_t(std::min<int64_t>(s.length, left));
    left -= length;
    if (length == 0) continue;
    // Decoded segments of 480 and 480 followed by 200 stretched, asked for 1000 samples, give 960
    // decoded and 40 stretched.
    if (!out.empty() && out.back().type == s.type) {
      out.back().length += length;
    } else {
      out.push_back(Segment{length, s.type});
    }
  }
}

std::vector<Segment> PcmBuffer::segments(uint32_t count) const {
  std::vector<Segment> out;
  segments(count, out);
  return out;
}

uint32_t PcmBuffer::tailRun(int32_t typeA, int32_t typeB) const {
  uint64_t run = 0;
  for (int32_t i = 0; i < _live.count; ++i) {
    const Segment& s = _live.fromNewest(i);
    // A mismatch in the live queue ends the run at once; the history counts only when every
    // waiting segment matched.
    if (s.type != typeA && s.type != typeB) return uint32_t(run);
    run += uint32_t(s.length);
  }
  for (int32_t i = 0; i < _history.count; ++i) {
    const Segment& s = _history.fromNewest(i);
    if (s.type != typeA && s.type != typeB) break;
    run += uint32_t(s.length);
  }
  return uint32_t(std::min<uint64_t>(run, UINT32_MAX));
}

Segment PcmBuffer::newestLive() const { return _live.count ? _live.fromNewest(0) : Segment(); }

Segment PcmBuffer::newestHistory() const { return _history.count ? _history.fromNewest(0) : Segment(); }

// Relies on the caller having made room, as nothing here stops the write position from passing the
// read position.
void PcmBuffer::copyIn(const int16_t* src, uint32_t n) {
  const uint32_t first = std::min<uint32_t>(n, uint32_t(_capacity - _write));
  std::memcpy(&_samples[size_t(_write)], src, first * sizeof(int16_t));
  if (n > first) std::memcpy(_samples.data(), src + first, (n - first) * sizeof(int16_t));
  _write = int32_t((int64_t(_write) + n) % _capacity);
}

void PcmBuffer::append(const int16_t* src, uint32_t n) {
  if (n == 0) return;
  // This can replace the sample array, so src must not point into this buffer.
  makeRoom(n);
  copyIn(src, n);
}

void PcmBuffer::appendTyped(const int16_t* src, uint32_t n, int32_t type) {
  if (n == 0) return;
  append(src, n);
  pushLive(Segment{int32_t(n), type});
}

void PcmBuffer::appendBuffer(const PcmBuffer& other) {
  const uint32_t n = other.available();
  if (n > 0) {
    makeRoom(n);
    const uint32_t first = std::min<uint32_t>(n, uint32_t(other._capacity - other._read));
    copyIn(&other._samples[size_t(other._read)], first);
    if (n > first) copyIn(other._samples.data(), n - first);
  }
  // Growing once for all of the incoming labels avoids several reallocations inside the loop.
  if (_live.count + other._live.count > _live.size()) growLive(other._live.count);
  for (int32_t i = 0; i < other._live.count; ++i) {
    pushLive(other._live.slots[(other._live.head + i) % other._live.size()]);
  }
}

int16_t* PcmBuffer::reserveTyped(uint32_t n, int32_t type) {
  makeRoom(n);
  if (int64_t(_write) + n > _capacity) {
    // Rotate the whole ring rather than only the waiting samples: the played
    // samples just behind the read position are what Expand and Merge
    // analyse through copyLast, and must stay where they were relative to it.
    std::rotate(_samples.begin(), _samples.begin() + _read, _samples.end());
    // available() depends on the old read position, so this must come before _read is set to 0.
    _write = int32_t(available());
    _read = 0;
  }
  int16_t* out = &_samples[size_t(_write)];
  _write = int32_t((int64_t(_write) + n) % _capacity);
  if (n > 0) pushLive(Segment{int32_t(n), type});
  return out;
}

uint32_t PcmBuffer::readHead(int16_t* dst, uint32_t len) {
  const uint32_t avail = available();
  len = std::min(len, avail);
  if (len == 0) return 0;
  if (dst) copyOut(_read, len, dst);
  if (len < avail) {
    trimHead(int32_t(len));
    _read = int32_t((int64_t(_read) + len) % _capacity);
  } else {
    // What was played is history even when it was all there was: without
    // it, audio after played comfort noise was faded in from silence again
    // at the next frame.
    for (int32_t i = 0; i < _live.count; ++i) pushHistory(_live.slots[size_t((_live.head + i) % _live.size())]);
    _read = _write;
    _live.clear();
  }
  return len;
}

uint32_t PcmBuffer::popTail(int16_t* dst, uint32_t len) {
  const uint32_t avail = available();
  len = std::min(len, avail);
  if (len == 0) return 0;
  const int32_t start = int32_t((int64_t(_write) - len + _capacity) % _capacity);
  if (dst) copyOut(start, len, dst);
  if (len < avail) {
    trimTail(int32_t(len));
    _write = start;
  } else {
    // Everything waiting was taken back: nothing of it counts as played.
    _write = _read;
    _live.clear();
  }
  return len;
}

uint32_t PcmBuffer::removeTailType(int32_t type) {
  uint32_t removed = 0;
  while (_live.count > 0 && _live.newest().type == type) {
    const int32_t length = _live.newest().length;
    // dropTail(0) returns 0 and would leave an empty segment in place, ending the loop early, so
    // it is popped directly.
    if (length <= 0) {
      _live.popNewest();
      continue;
    }
    const uint32_t dropped = dropTail(uint32_t(length));
    removed += dropped;
    // Labels remain but no samples wait; without this exit the loop would never end.
    if (dropped == 0) break;
  }
  return removed;
}

// The discarded samples end up just behind the read position, where copyLast and negative offsets
// of at still reach them, but no label for them enters the history.
void PcmBuffer::clear() {
  _read = _write;
  _live.clear();
}

void PcmBuffer::reset() {
  _read = _write = 0;
  _live.clear();
}

void PcmBuffer::linearize() {
  if (int64_t(_read) + available() <= _capacity) return;
  const uint32_t avail = available();
  std::rotate(_samples.begin(), _samples.begin() + _read, _samples.end());
  _read = 0;
  _write = int32_t(avail);
}

void PcmBuffer::makeRoom(uint32_t n) {
  const uint64_t waiting = uint64_t(available()) + n;
  if (_overflow == Overflow::kDropOldest && waiting > _liveCapacity && n <= _liveCapacity) {
    const uint32_t excess = uint32_t(waiting - _liveCapacity);
    // With a live capacity of 1000, 900 waiting and 300 arriving, 200 are dropped. They go through
    // readHead, so their labels enter the history as if played.
    _overflowDropped += dropHead(excess);
  }
  ensureCapacity(available() + n);
}

void PcmBuffer::ensureCapacity(uint32_t n) {
  // _reserve is at least 1, so the capacity always exceeds the n samples asked for and a full ring
  // never looks empty.
  const int64_t history = std::min<int64_t>(_reserve, kGrowthHistory);
  if (int64_t(_capacity) >= int64_t(n) + history) return;
  // Doubling keeps the copying linear in what was ever written; within the
  // live capacity it stops where the live capacity and the whole reserve fit.
  int64_t target = std::max<int64_t>(int64_t(n) + history, int64_t(_capacity) * 2);
  // A capacity of 32768 would double to 65536, but with a live capacity of 48000 and a _reserve of
  // 961 it stops at 48961.
  if (n <= _liveCapacity) target = std::min<int64_t>(target, int64_t(_liveCapacity) + _reserve);
  const int32_t newCapacity = int32_t(std::min<int64_t>(target, INT32_MAX));
  const uint32_t avail = available();
  std::vector<int16_t> grown(size_t(newCapacity), 0);
  copyOut(_read, avail, grown.data());
  // The old free region, oldest first from the old write position, lands at
  // the end so the samples just behind the read position stay just behind it.
  const int32_t freeLength = _capacity - int32_t(avail);
  // With capacity 10, read 2 and write 5 growing to 20, the three waiting samples go to 0 to 2 and
  // the seven free ones to 13 to 19. Old index 1 lands at 19, which is again just before the read
  // position.
  const int32_t freeStart = newCapacity - freeLength;
  copyOut(_write, uint32_t(freeLength), grown.data() + freeStart);
  _samples.swap(grown);
  _capacity = newCapacity;
  _read = 0;
  _write = int32_t(avail);
}

// Copies the labels oldest first from slot 0, which unwraps the queue so that the new slots all
// follow the newest label.
void PcmBuffer::growLive(int32_t extra) {
  std::vector<Segment> slots(size_t(_live.count + std::max(kInitialLiveSegments, extra)));
  for (int32_t i = 0; i < _live.count; ++i) slots[size_t(i)] = _live.slots[(_live.head + i) % _live.size()];
  _live.slots.swap(slots);
  _live.head = 0;
  _live.tail = _live.count % _live.size();
}

void PcmBuffer::pushLive(Segment s) {
  if (_live.count == _live.size()) growLive(kLiveGrowthRequest);
  _live.push(s);
}

void PcmBuffer::pushHistory(Segment s) {
  if (_history.count == _history.size()) _history.popOldest();
  _history.push(s);
}

// Reading 600 samples from segments of 480 and 480 moves the first to the history whole, then
// splits the second: 120 go to the history and 360 stay live.
void PcmBuffer::trimHead(int32_t n) {
  while (_live.count > 0 && _live.oldest().length < n) {
    n -= _live.oldest().length;
    pushHistory(_live.oldest());
    _live.popOldest();
  }
  // append adds samples without labels, so the labels can run out before n does.
  if (_live.count == 0 || n <= 0) return;
  Segment& oldest = _live.oldest();
  if (oldest.length == n) {
    pushHistory(oldest);
    _live.popOldest();
  } else {
    pushHistory(Segment{n, oldest.type});
    oldest.length -= n;
  }
}

// Mirrors trimHead from the newest end, but nothing goes to the history because these samples were
// never played.
void PcmBuffer::trimTail(int32_t n) {
  while (_live.count > 0 && _live.newest().length < n) {
    n -= _live.newest().length;
    _live.popNewest();
  }
  if (_live.count == 0 || n <= 0) return;
  Segment& newest = _live.newest();
  if (newest.length == n) {
    _live.popNewest();
  } else {
    newest.length -= n;
  }
}

}  // namespace ANA
