#include "kzplat/src/SharedPool.h"

#include <malloc.h>

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <new>

#include "kzplat/src/Clock.h"
#include "kzplat/src/Log.h"
#include "kzplat/src/Runnable.h"
#include "kzplat/src/Thread.h"

namespace KZPLAT {

// A pooled sample also carries the storage of its shared_ptr control block,
// so that handing it out allocates nothing once the pool is warm.
class PooledSample : public Sample {
 public:
  static constexpr size_t kBlockSlotSize = 96;

  PooledSample(uint32_t size, uint32_t paramSize, uint32_t offsetSize, SharedBufferList* list)
      : Sample(size, paramSize, offsetSize), _list(list) {}

  SharedBufferList* _list;
  PooledSample* _nextFree = nullptr;
  size_t _index = 0;  // position in the list's vector
  // Set while the sample is out: keeps the list alive past SharedPool::clear.
  std::shared_ptr<SharedBufferList> _listRef;
  bool _blockSlotBusy = false;
  alignas(std::max_align_t) unsigned char _blockSlot[kBlockSlotSize];
};

// Allocator of the control block of a handed-out sample: uses the sample's
// own slot. The block is deallocated only after the shared_ptr machinery is
// done with it, so that is the moment the sample may be handed out again.
template <class T>
class PooledBlockAllocator {
 public:
  using value_type = T;

  explicit PooledBlockAllocator(PooledSample* sample) : _sample(sample) {}
  template <class U>
  PooledBlockAllocator(const PooledBlockAllocator<U>& other) : _sample(other._sample) {}

  T* allocate(size_t n) {
    if constexpr (sizeof(T) <= PooledSample::kBlockSlotSize && alignof(T) <= alignof(std::max_align_t)) {
      if (n == 1 && !_sample->_blockSlotBusy) {
        _sample->_blockSlotBusy = true;
        return reinterpret_cast<T*>(_sample->_blockSlot);
      }
    }
    SharedPool::noteBlockAllocation();
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }

  void deallocate(T* p, size_t) {
    PooledSample* sample = _sample;
    if (static_cast<void*>(p) == static_cast<void*>(sample->_blockSlot)) {
      sample->_blockSlotBusy = false;
    } else {
      ::operator delete(p);
    }
    sample->_list->release(sample);
  }

  template <class U>
  bool operator==(const PooledBlockAllocator<U>& other) const {
    return _sample == other._sample;
  }
  template <class U>
  bool operator!=(const PooledBlockAllocator<U>& other) const {
    return _sample != other._sample;
  }

 private:
  template <class U>
  friend class PooledBlockAllocator;
  PooledSample* _sample;
};

void SharedBufferList::Deleter::operator()(Sample* sample) const { _list->recycleReturned(sample); }

void SharedBufferList::recycleReturned(Sample* sample) {
  // The sample is no one else's now: no lock needed until it is queued.
  // An overrun behind the used bytes of a pooled sample would otherwise go
  // unnoticed until trim or clear; the sample is still reused, its check
  // word rewritten.
  KZPLAT_ASSERT(sample->isCheckWordIntact());
  sample->recycle();
}

SharedBufferList::SharedBufferList(uint32_t bufferSize) : _bufferSize(bufferSize), _windowStartMs(currentTimeMs()) {}

SharedBufferList::~SharedBufferList() {
  // Only free samples remain: one that is out holds a reference to the list.
  for (PooledSample* sample : _samples) delete sample;
  _samples.clear();
}

std::shared_ptr<Sample> SharedBufferList::get(uint32_t paramSize, uint32_t offsetSize) {
  if (uint64_t(paramSize) + offsetSize > _bufferSize) return nullptr;
  PooledSample* sample = nullptr;
  bool swept = false;
  bool windowEnded = false;
  {
    AutoLock lock(&_lock);
    // Lists of small samples free no whole pages worth the heap's walk.
    swept = uint64_t(trimIdleLocked(&windowEnded)) * _bufferSize >= kReturnMemoryBytes;
    if (_freeHead) {
      sample = _freeHead;
      _freeHead = sample->_nextFree;
      if (!_freeHead) _freeTail = nullptr;
      sample->_nextFree = nullptr;
      --_freeCount;
      // Cannot fail: every sample of this list has room for bufferSize bytes.
      sample->reset(paramSize, offsetSize);
      ++_reused;
      if (_freeCount < _lowFree) _lowFree = _freeCount;
    } else if (_samples.size() < _maxListSize) {
      sample = new (std::nothrow) PooledSample(_bufferSize - paramSize - offsetSize, paramSize, offsetSize, this);
      if (sample && !sample->getData()) {
        delete sample;  // its buffer could not be allocated (already reported)
        sample = nullptr;
      }
      if (sample) {
        sample->_index = _samples.size();
        _samples.push_back(sample);
        ++_made;
        _lowFree = 0;
      }
    }
    if (sample) sample->_listRef = shared_from_this();
  }
  if (swept) {
    SharedPool::returnFreedMemory();
  } else if (windowEnded) {
    SharedPool::returnFreedMemoryOncePerWindow();
  }
  if (!sample) return nullptr;
  return std::shared_ptr<Sample>(sample, Deleter(this), PooledBlockAllocator<Sample>(sample));
}

void SharedBufferList::release(PooledSample* sample) {
  // Declared before the lock so that, when this was the last reference to a
  // closed list, the list goes only after its lock has been released.
  std::shared_ptr<SharedBufferList> keepAlive = std::move(sample->_listRef);
  AutoLock lock(&_lock);
  if (_closed) {
    deleteSampleLocked(sample);
    return;
  }
  pushFreeLocked(sample);
}

void SharedBufferList::pushFreeLocked(PooledSample* sample) {
  sample->_nextFree = nullptr;
  if (_freeTail) {
    _freeTail->_nextFree = sample;
  } else {
    _freeHead = sample;
  }
  _freeTail = sample;
  ++_freeCount;
}

void SharedBufferList::deleteOldestFreeLocked() {
  PooledSample* sample = _freeHead;
  _freeHead = sample->_nextFree;
  if (!_freeHead) _freeTail = nullptr;
  --_freeCount;
  deleteSampleLocked(sample);
}

void SharedBufferList::deleteSampleLocked(PooledSample* sample) {
  // Swap-remove from the vector; indexes keep it O(1).
  PooledSample* last = _samples.back();
  _samples[sample->_index] = last;
  last->_index = sample->_index;
  _samples.pop_back();
  delete sample;
}

uint32_t SharedBufferList::trimIdleLocked(bool* windowEnded) {
  const uint64_t now = currentTimeMs();
  if (now - _windowStartMs < kIdleWindowMs) return 0;
  *windowEnded = true;
  uint32_t deleted = 0;
  // The oldest free samples go; the ones returned last stay warm. Reserved
  // samples stay whether a window needed them or not.
  for (uint32_t i = 0; i < _lowFree && _freeHead && _samples.size() > _reserved; ++i) {
    deleteOldestFreeLocked();
    ++_idleDeleted;
    ++deleted;
  }
  _lowFree = _freeCount;
  _windowStartMs = now;
  return deleted;
}

uint64_t SharedBufferList::sweepIdle() {
  AutoLock lock(&_lock);
  bool windowEnded = false;
  return uint64_t(trimIdleLocked(&windowEnded)) * _bufferSize;
}

void SharedBufferList::reserve(uint32_t count) {
  AutoLock lock(&_lock);
  if (_closed) return;
  _reserved += count;
  while (_samples.size() < _reserved && _samples.size() < _maxListSize) {
    PooledSample* sample = new (std::nothrow) PooledSample(_bufferSize, 0, 0, this);
    if (sample && !sample->getData()) {
      delete sample;  // its buffer could not be allocated (already reported)
      sample = nullptr;
    }
    if (!sample) return;
    sample->_index = _samples.size();
    _samples.push_back(sample);
    ++_made;
    pushFreeLocked(sample);
  }
}

void SharedBufferList::unreserve(uint32_t count) {
  AutoLock lock(&_lock);
  _reserved = count < _reserved ? _reserved - count : 0;
  // A list nothing takes from any more would never sweep: the free samples
  // that were there for the reservation go now.
  for (uint32_t i = 0; i < count && _freeHead && _samples.size() > _reserved; ++i) deleteOldestFreeLocked();
  if (_lowFree > _freeCount) _lowFree = _freeCount;
}

void SharedBufferList::trim() {
  AutoLock lock(&_lock);
  PooledSample* sample = _freeHead;
  while (sample) {
    PooledSample* next = sample->_nextFree;
    deleteSampleLocked(sample);
    sample = next;
  }
  _freeHead = _freeTail = nullptr;
  _freeCount = 0;
}

void SharedBufferList::close() {
  trim();
  AutoLock lock(&_lock);
  _closed = true;
}

SharedBufferList::Info SharedBufferList::getInfo() {
  AutoLock lock(&_lock);
  Info info;
  info.maxListSize = _maxListSize;
  info.currentSize = uint32_t(_samples.size());
  info.freeCount = _freeCount;
  info.bufferSize = _bufferSize;
  info.made = _made;
  info.reused = _reused;
  info.idleDeleted = _idleDeleted;
  return info;
}

namespace {

void trimTheHeap() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

std::atomic<void (*)()> memoryReturnForTest{nullptr};

// The thread that gives the heap's free pages back, at idle priority, off
// the media threads that ask for it. It lives as long as the process, as the
// pool does: receive threads may still return samples, and sweeps ask for a
// return, while static objects are torn down at exit. Idle, it waits on its
// condition and costs nothing.
class MemoryReturner {
 public:
  static MemoryReturner& getInstance() {
    static MemoryReturner* returner = new MemoryReturner;
    return *returner;
  }

  void request() {
    std::lock_guard<std::mutex> lock(_lock);
    _pending = true;
    if (!_started) {
      // The thread takes the lock only once it runs, after the start's wait.
      _started = _thread.start(makeRunnable("thd", this, &MemoryReturner::run), "MEM_RETURN", kPriorityIdle);
      if (!_started) {
        log("KZPLAT", kLogWarning, "SharedPool: no memory returner thread, free pages stay with the heap");
        return;
      }
    }
    _wake.notify_one();
  }

  uint64_t done() {
    std::lock_guard<std::mutex> lock(_lock);
    return _done;
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(_lock);
    for (;;) {
      _wake.wait(lock, [this] { return _pending; });
      _pending = false;
      lock.unlock();
      void (*returnMemory)() = memoryReturnForTest.load();
      (returnMemory ? returnMemory : trimTheHeap)();
      lock.lock();
      ++_done;
    }
  }

  std::mutex _lock;
  std::condition_variable _wake;
  bool _pending = false;
  bool _started = false;
  uint64_t _done = 0;
  Thread _thread;
};

}  // namespace

std::atomic<uint64_t> SharedPool::_blockAllocations{0};

std::atomic<uint64_t> SharedPool::_lastReturnMs{0};

void SharedPool::returnFreedMemory() {
  _lastReturnMs.store(currentTimeMs(), std::memory_order_relaxed);
  MemoryReturner::getInstance().request();
}

void SharedPool::returnFreedMemoryOncePerWindow() {
  const uint64_t now = currentTimeMs();
  uint64_t last = _lastReturnMs.load(std::memory_order_relaxed);
  // A clock behind the last return is a test's manual clock: it counts as due.
  if (now >= last && now - last < SharedBufferList::kIdleWindowMs) return;
  if (!_lastReturnMs.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
  MemoryReturner::getInstance().request();
}

uint64_t SharedPool::memoryReturnsDone() { return MemoryReturner::getInstance().done(); }

void SharedPool::setMemoryReturnForTest(void (*returnMemory)()) { memoryReturnForTest.store(returnMemory); }

SharedPool& SharedPool::getInstance() {
  // Never destroyed: receive threads and other singletons may still take and
  // return samples while static objects are torn down at exit.
  static SharedPool* pool = new SharedPool;
  return *pool;
}

SharedPool::~SharedPool() { clear(); }

uint64_t SharedPool::roundSize(uint64_t size) {
  uint64_t granule;
  if (size < 2048) {
    granule = 256;
  } else if (size < 8192) {
    granule = 512;
  } else if (size < 16384) {
    granule = 1024;
  } else if (size < 32768) {
    granule = 2048;
  } else {
    granule = 4096;
  }
  return (size + granule - 1) / granule * granule;
}

std::shared_ptr<SharedBufferList> SharedPool::listFor(uint32_t size, uint32_t paramSize, uint32_t offsetSize,
                                                      bool make) {
  // Sums in 64 bits: 32-bit sums of large requests would wrap to small ones.
  if (uint64_t(size) + offsetSize >= kMaxSampleSize) return nullptr;
  const uint64_t bufferSize = roundSize(uint64_t(size) + paramSize + offsetSize);
  // The parameter size can still push the buffer past what a Sample may own;
  // refuse here rather than fail inside the Sample.
  if (bufferSize + sizeof(Sample::_checkByte) > Sample::kMaxCapacity) return nullptr;
  AutoLock lock(&_lock);
  auto it = _lists.find(uint32_t(bufferSize));
  if (it != _lists.end()) return it->second;
  if (!make) return nullptr;
  // The caller's reference is its own: clear may drop the pool's meanwhile.
  std::shared_ptr<SharedBufferList>& slot = _lists[uint32_t(bufferSize)];
  slot = std::make_shared<SharedBufferList>(uint32_t(bufferSize));
  return slot;
}

std::shared_ptr<Sample> SharedPool::get(uint32_t size, uint32_t paramSize, uint32_t offsetSize) {
  std::shared_ptr<SharedBufferList> list = listFor(size, paramSize, offsetSize, true);
  std::shared_ptr<Sample> sample = list ? list->get(paramSize, offsetSize) : nullptr;
  sweepIdleListsOncePerWindow();
  return sample;
}

void SharedPool::sweepIdleListsOncePerWindow() {
  const uint64_t now = currentTimeMs();
  uint64_t last = _lastSweepMs.load(std::memory_order_relaxed);
  // A clock behind the last sweep is a test's manual clock: it counts as due.
  if (now >= last && now - last < SharedBufferList::kIdleWindowMs) return;
  if (!_lastSweepMs.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
  uint64_t deleted = 0;
  {
    // Pool, then list: the documented lock order.
    AutoLock lock(&_lock);
    for (auto& entry : _lists) deleted += entry.second->sweepIdle();
  }
  if (deleted >= SharedBufferList::kReturnMemoryBytes) returnFreedMemory();
}

void SharedPool::reserve(uint32_t size, uint32_t paramSize, uint32_t offsetSize, uint32_t count) {
  if (std::shared_ptr<SharedBufferList> list = listFor(size, paramSize, offsetSize, true)) list->reserve(count);
}

void SharedPool::unreserve(uint32_t size, uint32_t paramSize, uint32_t offsetSize, uint32_t count) {
  if (std::shared_ptr<SharedBufferList> list = listFor(size, paramSize, offsetSize, false)) list->unreserve(count);
}

bool SharedPool::isPooled(const Sample& sample) { return dynamic_cast<const PooledSample*>(&sample) != nullptr; }

void SharedPool::trim() {
  AutoLock lock(&_lock);
  for (auto& entry : _lists) entry.second->trim();
}

void SharedPool::clear() {
  AutoLock lock(&_lock);
  for (auto& entry : _lists) entry.second->close();
  _lists.clear();
}

void SharedPool::dump() {
  AutoLock lock(&_lock);
  log("KZPLAT", 2, "SharedPool total lists %d:", int(_lists.size()));
  for (auto& entry : _lists) {
    const SharedBufferList::Info info = entry.second->getInfo();
    log("KZPLAT", 2, "SharedPool::SharedBufferList  max list size %d, current size %d, free %d, buffer size %d",
        int(info.maxListSize), int(info.currentSize), int(info.freeCount), int(info.bufferSize));
  }
}

SharedPool::Counters SharedPool::getCounters() {
  Counters counters;
  {
    AutoLock lock(&_lock);
    counters.lists = uint32_t(_lists.size());
    for (auto& entry : _lists) {
      const SharedBufferList::Info info = entry.second->getInfo();
      counters.made += info.made;
      counters.reused += info.reused;
    }
  }
  counters.blockAllocations = _blockAllocations.load(std::memory_order_relaxed);
  return counters;
}

bool SharedPool::getListInfo(uint32_t bufferSize, SharedBufferList::Info* info) {
  AutoLock lock(&_lock);
  auto it = _lists.find(bufferSize);
  if (it == _lists.end()) return false;
  *info = it->second->getInfo();
  return true;
}

}  // namespace KZPLAT
