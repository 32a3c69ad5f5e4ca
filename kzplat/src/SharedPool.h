#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "kzplat/src/Mutex.h"
#include "kzplat/src/NoCopy.h"
#include "kzplat/src/Sample.h"

namespace KZPLAT {

class PooledSample;

// Free list of samples of one rounded buffer size. Handed-out samples come
// back through the Deleter of their shared_ptr, on whatever thread drops the
// last reference, and are reused first in, first out. Every sample of a list
// has capacity bufferSize + 4.
//
// The list does not keep what one burst needed for ever: free samples that no
// hand-out needed over a whole window of kIdleWindowMs (the fewest free at
// any hand-out of the window) are deleted by the first hand-out after the
// window, so a list follows its recent need and a steady stream reuses its
// samples without allocating. A list nothing takes from any more (the
// pictures of a size a stream left) is swept by the pool, from another
// list's hand-out, once a window.
//
// A list lives while the pool holds it or any of its samples is out: a
// handed-out sample keeps its list alive, so samples still referenced at
// SharedPool::clear outlive it and are freed when their last reference goes.
class SharedBufferList : public NoCopy, public std::enable_shared_from_this<SharedBufferList> {
 public:
  static constexpr uint32_t kMaxListSize = 100000;
  // On the process-wide clock (currentTimeMs).
  static constexpr uint64_t kIdleWindowMs = 60000;
  // A sweep that deleted this much gives the heap's free pages back.
  static constexpr uint64_t kReturnMemoryBytes = 256 * 1024;

  // Deleter of every shared_ptr the list hands out: checks the sample's check
  // word and recycles it. The sample re-enters the free queue once its
  // shared_ptr control block (which lives inside the pooled sample) is gone.
  class Deleter {
   public:
    explicit Deleter(SharedBufferList* list) : _list(list) {}
    void operator()(Sample* sample) const;

   private:
    SharedBufferList* _list;
  };

  struct Info {
    uint32_t maxListSize = 0;
    uint32_t currentSize = 0;  // samples made and not deleted
    uint32_t freeCount = 0;
    uint32_t bufferSize = 0;
    uint64_t made = 0;    // samples created
    uint64_t reused = 0;  // hand-outs served from the free queue
    uint64_t idleDeleted = 0;  // free samples deleted as unneeded over a window
  };

  explicit SharedBufferList(uint32_t bufferSize);
  ~SharedBufferList();

  // Any thread. Empty when the list already holds kMaxListSize samples and
  // none is free.
  std::shared_ptr<Sample> get(uint32_t paramSize, uint32_t offsetSize);
  // Any thread: makes samples until the list holds `count` more than were
  // reserved before, and keeps that many through the idle sweeps. For a
  // stream whose number of buffers in flight rises with the machine's load:
  // made once at its start, its buffers do not come one by one on the first
  // busy moments of a long call and stay.
  void reserve(uint32_t count);
  // Any thread: takes back `count` of the reserved samples and deletes as
  // many free ones as the list holds beyond what stays reserved.
  void unreserve(uint32_t count);
  // Any thread: deletes the free samples; samples in use are not touched.
  void trim();
  // Any thread: the hand-out's sweep, for a list that may have none: once a
  // window has passed, deletes the free samples no hand-out of it needed.
  // Returns the bytes deleted.
  uint64_t sweepIdle();
  // Any thread: trims and detaches the list from the pool; samples still out
  // are deleted when they come back.
  void close();
  Info getInfo();

 private:
  friend class PooledSample;
  template <class T>
  friend class PooledBlockAllocator;

  // Called by the Deleter when the last reference went.
  void recycleReturned(Sample* sample);
  // Called once the control block of a handed-out sample is gone.
  void release(PooledSample* sample);
  void deleteSampleLocked(PooledSample* sample);
  void pushFreeLocked(PooledSample* sample);
  void deleteOldestFreeLocked();  // with a free sample
  // At a hand-out: once a window has passed, deletes the free samples no
  // hand-out of it needed and starts the next window. Returns how many went;
  // sets *windowEnded when a window had passed.
  uint32_t trimIdleLocked(bool* windowEnded);

  const uint32_t _maxListSize = kMaxListSize;
  const uint32_t _bufferSize;
  Mutex _lock;
  // Free queue, intrusive through PooledSample so that returning and taking
  // never allocates.
  PooledSample* _freeHead = nullptr;
  PooledSample* _freeTail = nullptr;
  uint32_t _freeCount = 0;
  std::vector<PooledSample*> _samples;  // every sample made and not deleted (owned)
  bool _closed = false;
  uint64_t _made = 0;
  uint64_t _reused = 0;
  uint64_t _idleDeleted = 0;
  // The fewest free samples at a hand-out since _windowStartMs.
  uint32_t _lowFree = 0;
  uint32_t _reserved = 0;  // samples the sweeps keep (reserve)
  uint64_t _windowStartMs;
};

// The process-wide pool of sample buffers, keyed by rounded buffer size.
// Lock order: pool, then list; get releases the pool lock before the list's.
// Every operation may be called on any thread.
class SharedPool : public NoCopy {
 public:
  // size + offsetSize from this value on is refused.
  static constexpr uint32_t kMaxSampleSize = 0x7F80000;

  struct Counters {
    uint32_t lists = 0;
    uint64_t made = 0;    // samples created by the lists now in the pool
    uint64_t reused = 0;  // hand-outs of those lists served from a free queue
    uint64_t blockAllocations = 0;  // shared_ptr control blocks that needed the heap (process-wide)
  };

  static SharedPool& getInstance();

  SharedPool() = default;
  ~SharedPool();

  // A sample with at least size payload bytes, paramSize bytes of parameter
  // area and offsetSize bytes of headroom, from the list of the rounded size.
  // Empty when size + offsetSize >= kMaxSampleSize, when the buffer would pass
  // Sample::kMaxCapacity, or when the list is full with none free.
  std::shared_ptr<Sample> get(uint32_t size, uint32_t paramSize, uint32_t offsetSize);
  // Reserves `count` samples of that size in the list get would serve it
  // from (SharedBufferList::reserve); unreserve takes them back. Both do
  // nothing for a size get refuses.
  void reserve(uint32_t size, uint32_t paramSize, uint32_t offsetSize, uint32_t count);
  void unreserve(uint32_t size, uint32_t paramSize, uint32_t offsetSize, uint32_t count);
  // Whether the sample is one of the pool's.
  static bool isPooled(const Sample& sample);
  // Gives every free buffer back to the heap.
  void trim();
  // Drops every list; free samples are deleted now, samples still referenced
  // when their last reference goes.
  void clear();
  // Logs the lists at level 2.
  void dump();

  Counters getCounters();
  // Info of the list of that buffer size; false when there is none.
  bool getListInfo(uint32_t bufferSize, SharedBufferList::Info* info);

  // Rounds up to the size granule: 256 below 2,048, 512 below 8,192, 1,024
  // below 16,384, 2,048 below 32,768, 4,096 from there on.
  static uint64_t roundSize(uint64_t size);

  static void noteBlockAllocation() { _blockAllocations.fetch_add(1, std::memory_order_relaxed); }

  // Has the heap's free pages given back to the system. Called when a list's
  // sweep deleted at least SharedBufferList::kReturnMemoryBytes of samples it
  // no longer needs, so at most once a window per list: their memory goes
  // back to the allocator, which would keep it. glibc raises its mmap
  // threshold to the size of each large block freed, so after the first
  // freed picture later pictures come from the heap, and free pages between
  // live blocks stay resident for good: one busy moment's pictures would stay
  // with the process to its end.
  //
  // Any thread; allocates nothing and never waits for the return itself
  // (only the first call of the process starts the returner's thread). The
  // return walks every arena of the allocator, 2-8 ms on a call host's heap,
  // which the media threads that hand out samples must not spend: it runs on
  // a thread of its own at idle priority, and calls made while one is still
  // pending make one return.
  static void returnFreedMemory();
  // As returnFreedMemory, at most once a window across the process; called
  // by every list's first hand-out after a window. The heap's free pages do
  // not only come from the pool: a burst's queues, frames and tasks freed
  // outside it stay resident with no sweep to follow, and so do free pages
  // that later allocations touched again after the last return.
  static void returnFreedMemoryOncePerWindow();
  // Returns completed since the process started. Any thread.
  static uint64_t memoryReturnsDone();
  // Test seam: what a return runs in place of the allocator's trim; null
  // restores the trim. Any thread.
  static void setMemoryReturnForTest(void (*returnMemory)());

 private:
  // At most once a window across the process, from a hand-out: sweeps every
  // list, so that one no hand-out reaches any more still gives back what it
  // holds.
  void sweepIdleListsOncePerWindow();

  // The list of that size, made when `make`; null for a size get refuses.
  std::shared_ptr<SharedBufferList> listFor(uint32_t size, uint32_t paramSize, uint32_t offsetSize, bool make);

  Mutex _lock;
  std::map<uint32_t, std::shared_ptr<SharedBufferList>> _lists;
  static std::atomic<uint64_t> _blockAllocations;
  static std::atomic<uint64_t> _lastReturnMs;  // on currentTimeMs
  std::atomic<uint64_t> _lastSweepMs{0};         // on currentTimeMs
};

}  // namespace KZPLAT
