#include "kzplat/src/TaskStorage.h"

#include <sanitizer/asan_interface.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>

namespace KZPLAT {

namespace {

constexpr size_t kTaskBlockGranule = 64;
constexpr size_t kTaskBlockClasses = 4;  // 64, 128, 192 and 256 bytes
// Blocks a thread takes from the shared pool at a time: the pool's lock is
// taken once per this many posts.
constexpr uint32_t kTaskBatchBlocks = 64;
constexpr size_t kSharedPoolBytesPerClass = 2 * 1024 * 1024;

size_t taskBlockSize(size_t cls) { return (cls + 1) * kTaskBlockGranule; }

// The head of a free block. The batch fields mean something only in the
// first block of a batch in the shared pool.
struct TaskBlock {
  TaskBlock* next;  // within its list or batch
  TaskBlock* nextBatch;
  uint32_t batchBlocks;
};
static_assert(sizeof(TaskBlock) <= kTaskBlockGranule, "a free block holds its own links");
static_assert(sizeof(TaskBlock) % 8 == 0, "the poisoned rest of a block starts on a shadow granule");

struct SharedTaskPool {
  // Blocks as released, one by one and by any thread. Only pushed one at a
  // time and taken all at once, so a block is never popped from under
  // another thread (no ABA), and a release costs one exchange of a word.
  std::atomic<TaskBlock*> released{nullptr};
  std::mutex lock;
  // Complete batches, each a null-terminated list, chained by nextBatch;
  // `blocks` in all, never more than the pool's bound.
  TaskBlock* batches = nullptr;
  size_t blocks = 0;
};
SharedTaskPool g_sharedTaskPools[kTaskBlockClasses];

// A released block keeps its head readable; the rest stays poisoned under
// AddressSanitizer until the block is handed out again, so that a use of a
// destroyed task is still reported.
void poisonTaskBlock(TaskBlock* block, size_t blockSize) {
  ASAN_POISON_MEMORY_REGION(reinterpret_cast<char*>(block) + sizeof(TaskBlock), blockSize - sizeof(TaskBlock));
}
void unpoisonTaskBlock(TaskBlock* block, size_t blockSize) { ASAN_UNPOISON_MEMORY_REGION(block, blockSize); }

void freeTaskBlocks(TaskBlock* first, size_t blockSize) {
  while (first) {
    TaskBlock* next = first->next;
    unpoisonTaskBlock(first, blockSize);
    ::operator delete(first);
    first = next;
  }
}

// Cuts up to `wanted` blocks off the front of the null-terminated list at
// `head` as a null-terminated list of their own; `count` tells how many.
TaskBlock* cutTaskBlocks(TaskBlock*& head, uint32_t wanted, uint32_t& count) {
  TaskBlock* first = head;
  TaskBlock* last = first;
  count = 1;
  while (count < wanted && last->next) {
    last = last->next;
    ++count;
  }
  head = last->next;
  last->next = nullptr;
  return first;
}

// Takes the batches into the pool as far as its bound allows and returns
// the blocks beyond it to the heap.
void giveToSharedPool(size_t cls, TaskBlock* blocks) {
  SharedTaskPool& pool = g_sharedTaskPools[cls];
  const size_t limit = kSharedPoolBytesPerClass / taskBlockSize(cls);
  {
    std::lock_guard<std::mutex> guard(pool.lock);
    while (blocks) {
      uint32_t count = 0;
      TaskBlock* batch = cutTaskBlocks(blocks, kTaskBatchBlocks, count);
      if (pool.blocks + count > limit) {
        batch->nextBatch = nullptr;
        // Back in front of the rest, all of which goes to the heap below.
        TaskBlock* last = batch;
        while (last->next) last = last->next;
        last->next = blocks;
        blocks = batch;
        break;
      }
      batch->batchBlocks = count;
      batch->nextBatch = pool.batches;
      pool.batches = batch;
      pool.blocks += count;
    }
  }
  freeTaskBlocks(blocks, taskBlockSize(cls));
}

// A null-terminated list of free blocks (`count` of them), or null when the
// pool has none.
TaskBlock* takeFromSharedPool(size_t cls, uint32_t& count) {
  SharedTaskPool& pool = g_sharedTaskPools[cls];
  {
    std::lock_guard<std::mutex> guard(pool.lock);
    if (TaskBlock* batch = pool.batches) {
      pool.batches = batch->nextBatch;
      count = batch->batchBlocks;
      pool.blocks -= count;
      return batch;
    }
  }
  TaskBlock* released = pool.released.exchange(nullptr, std::memory_order_acquire);
  if (!released) return nullptr;
  // One batch for the caller; the rest, however much piled up, becomes
  // batches that every thread can take (or goes back to the heap past the
  // bound), so no thread ever keeps more than a batch.
  TaskBlock* mine = cutTaskBlocks(released, kTaskBatchBlocks, count);
  if (released) giveToSharedPool(cls, released);
  return mine;
}

struct ThreadTaskList {
  TaskBlock* head;
  uint32_t count;
};

// The blocks this thread took from the shared pool, handed out without any
// shared access. Trivially destructible: it stays usable however late in a
// thread's end a task is made; once what it held has gone back to the
// shared pool (ThreadTaskCacheReturn), posts take from the pool directly.
struct ThreadTaskCache {
  ThreadTaskList lists[kTaskBlockClasses];
  bool registered;
  bool gone;
};
thread_local ThreadTaskCache t_taskCache;

struct ThreadTaskCacheReturn {
  // Written once per thread, so that the thread's end runs the destructor.
  bool armed = false;
  ~ThreadTaskCacheReturn() {
    t_taskCache.gone = true;
    for (size_t cls = 0; cls < kTaskBlockClasses; ++cls) {
      ThreadTaskList& list = t_taskCache.lists[cls];
      if (list.head) giveToSharedPool(cls, list.head);
      list.head = nullptr;
      list.count = 0;
    }
  }
};
thread_local ThreadTaskCacheReturn t_taskCacheReturn;

}  // namespace

void* taskStorageAllocate(size_t size) {
  if (size == 0 || size > kTaskBlockGranule * kTaskBlockClasses) return ::operator new(size);
  const size_t cls = (size - 1) / kTaskBlockGranule;
  const size_t blockSize = taskBlockSize(cls);
  ThreadTaskCache& cache = t_taskCache;
  if (!cache.gone) {
    if (!cache.registered) {
      cache.registered = true;
      t_taskCacheReturn.armed = true;
    }
    ThreadTaskList& list = cache.lists[cls];
    if (!list.head) list.head = takeFromSharedPool(cls, list.count);
    if (TaskBlock* block = list.head) {
      list.head = block->next;
      --list.count;
      unpoisonTaskBlock(block, blockSize);
      return block;
    }
  } else {
    uint32_t count = 0;
    if (TaskBlock* blocks = takeFromSharedPool(cls, count)) {
      // This thread keeps nothing any more: the rest goes straight back.
      if (blocks->next) giveToSharedPool(cls, blocks->next);
      unpoisonTaskBlock(blocks, blockSize);
      return blocks;
    }
  }
  return ::operator new(blockSize);
}

void taskStorageRelease(void* memory, size_t size) noexcept {
  if (!memory) return;
  if (size == 0 || size > kTaskBlockGranule * kTaskBlockClasses) {
    ::operator delete(memory);
    return;
  }
  const size_t cls = (size - 1) / kTaskBlockGranule;
  TaskBlock* block = static_cast<TaskBlock*>(memory);
  poisonTaskBlock(block, taskBlockSize(cls));
  std::atomic<TaskBlock*>& released = g_sharedTaskPools[cls].released;
  block->next = released.load(std::memory_order_relaxed);
  while (!released.compare_exchange_weak(block->next, block, std::memory_order_release, std::memory_order_relaxed)) {
  }
}

}  // namespace KZPLAT
