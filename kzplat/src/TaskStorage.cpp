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
// Blocks a released chain gathers before it moves on, and about what a
// posting thread takes at a time: the shared pool's lock is taken about once
// per this many posts.
constexpr size_t kTaskChainBlocks = 16;
constexpr size_t kSharedPoolBytesPerClass = 2 * 1024 * 1024;

size_t taskBlockSize(size_t cls) { return (cls + 1) * kTaskBlockGranule; }

// The head of a free block. A chain is a null-terminated list through
// `next`; while it moves between threads, its first block also carries the
// chain's last block and length and links it to the next chain of a stack.
struct TaskBlock {
  TaskBlock* next;
  TaskBlock* nextChain;
  TaskBlock* last;
  size_t blocks;
};
static_assert(sizeof(TaskBlock) <= kTaskBlockGranule, "a free block holds its own links");
static_assert(sizeof(TaskBlock) % 8 == 0, "the poisoned rest of a block starts on a shadow granule");

// A chain in the hands of one thread.
struct TaskChain {
  TaskBlock* first = nullptr;
  TaskBlock* last = nullptr;
  size_t blocks = 0;
};

TaskBlock* sealTaskChain(const TaskChain& chain) {
  chain.first->last = chain.last;
  chain.first->blocks = chain.blocks;
  return chain.first;
}

TaskChain openTaskChain(TaskBlock* first) { return TaskChain{first, first->last, first->blocks}; }

void appendTaskChain(TaskChain& to, const TaskChain& from) {
  if (!to.first) {
    to = from;
    return;
  }
  to.last->next = from.first;
  to.last = from.last;
  to.blocks += from.blocks;
}

struct SharedTaskPool {
  // Chains as threads hand them on, linked by nextChain. Only pushed whole
  // and taken all at once, so a chain is never popped from under another
  // thread (no ABA), and handing one on costs one exchange of a word.
  std::atomic<TaskBlock*> released{nullptr};
  std::mutex lock;
  // Chains of about a batch each, linked by nextChain; `blocks` in all,
  // never more than the pool's bound.
  TaskBlock* chains = nullptr;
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

void publishTaskChain(size_t cls, TaskChain& chain) {
  TaskBlock* first = sealTaskChain(chain);
  std::atomic<TaskBlock*>& released = g_sharedTaskPools[cls].released;
  first->nextChain = released.load(std::memory_order_relaxed);
  while (!released.compare_exchange_weak(first->nextChain, first, std::memory_order_release,
                                         std::memory_order_relaxed)) {
  }
  chain = TaskChain{};
}

// Takes the sealed chains (a stack through nextChain, `blocks` in all) into
// the pool as far as its bound allows and returns the rest to the heap.
void keepInSharedPool(size_t cls, TaskBlock* stack) {
  SharedTaskPool& pool = g_sharedTaskPools[cls];
  const size_t limit = kSharedPoolBytesPerClass / taskBlockSize(cls);
  {
    std::lock_guard<std::mutex> guard(pool.lock);
    while (stack && pool.blocks + stack->blocks <= limit) {
      TaskBlock* chain = stack;
      stack = chain->nextChain;
      chain->nextChain = pool.chains;
      pool.chains = chain;
      pool.blocks += chain->blocks;
    }
  }
  while (stack) {
    TaskBlock* chain = stack;
    stack = chain->nextChain;
    freeTaskBlocks(chain, taskBlockSize(cls));
  }
}

void giveToSharedPool(size_t cls, TaskChain& chain) {
  if (!chain.first) return;
  TaskBlock* first = sealTaskChain(chain);
  first->nextChain = nullptr;
  chain = TaskChain{};
  keepInSharedPool(cls, first);
}

// A chain of free blocks for the caller, empty when the pool has none. The
// blocks released last come first: they are the likeliest to be in a cache
// still, while a stock that an earlier burst left behind stays untouched.
TaskChain takeFromSharedPool(size_t cls) {
  SharedTaskPool& pool = g_sharedTaskPools[cls];
  TaskBlock* stack = nullptr;
  if (pool.released.load(std::memory_order_relaxed)) stack = pool.released.exchange(nullptr, std::memory_order_acquire);
  if (!stack) {
    std::lock_guard<std::mutex> guard(pool.lock);
    if (TaskBlock* first = pool.chains) {
      pool.chains = first->nextChain;
      pool.blocks -= first->blocks;
      return openTaskChain(first);
    }
    return TaskChain{};
  }
  // Short chains (a queue that flushes as often as it runs dry) are joined
  // into ones of about a batch, so that whoever takes them takes the lock once
  // per batch again; no thread keeps more than about a batch.
  TaskChain mine;
  while (stack && mine.blocks < kTaskChainBlocks) {
    TaskBlock* first = stack;
    stack = first->nextChain;
    appendTaskChain(mine, openTaskChain(first));
  }
  TaskBlock* joined = nullptr;
  TaskChain building;
  while (stack) {
    TaskBlock* first = stack;
    stack = first->nextChain;
    appendTaskChain(building, openTaskChain(first));
    if (building.blocks >= kTaskChainBlocks || !stack) {
      TaskBlock* sealed = sealTaskChain(building);
      sealed->nextChain = joined;
      joined = sealed;
      building = TaskChain{};
    }
  }
  if (joined) keepInSharedPool(cls, joined);
  return mine;
}

// What this thread took to hand out and what it released, per size, owned
// by this thread alone. Trivially destructible: it stays usable however late
// in a thread's end a task is made or released; once what it held has gone
// back to the shared pool (ThreadTaskCacheReturn), the thread takes from and
// hands to the pool directly.
struct ThreadTaskCache {
  TaskChain toHandOut[kTaskBlockClasses];
  TaskChain released[kTaskBlockClasses];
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
      giveToSharedPool(cls, t_taskCache.toHandOut[cls]);
      giveToSharedPool(cls, t_taskCache.released[cls]);
    }
  }
};
thread_local ThreadTaskCacheReturn t_taskCacheReturn;

void registerTaskCache(ThreadTaskCache& cache) {
  if (cache.registered) return;
  cache.registered = true;
  t_taskCacheReturn.armed = true;
}

}  // namespace

void* taskStorageAllocate(size_t size) {
  if (size == 0 || size > kTaskBlockGranule * kTaskBlockClasses) return ::operator new(size);
  const size_t cls = (size - 1) / kTaskBlockGranule;
  const size_t blockSize = taskBlockSize(cls);
  ThreadTaskCache& cache = t_taskCache;
  if (!cache.gone) {
    registerTaskCache(cache);
    TaskChain& list = cache.toHandOut[cls];
    if (!list.first) {
      // What this thread released itself is most likely still in its cache.
      if (cache.released[cls].first) {
        list = cache.released[cls];
        cache.released[cls] = TaskChain{};
      } else {
        list = takeFromSharedPool(cls);
      }
    }
    if (TaskBlock* block = list.first) {
      list.first = block->next;
      --list.blocks;
      if (list.first) {
        // The next post's block was most likely last written on another
        // core: fetched while this task is built and posted.
        __builtin_prefetch(list.first, 1);
      } else {
        list.last = nullptr;
      }
      unpoisonTaskBlock(block, blockSize);
      return block;
    }
  } else {
    TaskChain chain = takeFromSharedPool(cls);
    if (TaskBlock* block = chain.first) {
      // This thread keeps nothing any more: the rest goes straight back.
      chain.first = block->next;
      --chain.blocks;
      giveToSharedPool(cls, chain);
      unpoisonTaskBlock(block, blockSize);
      return block;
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
  ThreadTaskCache& cache = t_taskCache;
  if (cache.gone) {
    block->next = nullptr;
    TaskChain single{block, block, 1};
    publishTaskChain(cls, single);
    return;
  }
  registerTaskCache(cache);
  TaskChain& chain = cache.released[cls];
  block->next = chain.first;
  if (!chain.first) chain.last = block;
  chain.first = block;
  if (++chain.blocks >= kTaskChainBlocks) publishTaskChain(cls, chain);
}

void taskStorageAttachThread() noexcept {
  ThreadTaskCache& cache = t_taskCache;
  if (!cache.gone) registerTaskCache(cache);
}

void taskStorageFlushReleased() noexcept {
  ThreadTaskCache& cache = t_taskCache;
  if (cache.gone) return;
  for (size_t cls = 0; cls < kTaskBlockClasses; ++cls) {
    if (cache.released[cls].first) publishTaskChain(cls, cache.released[cls]);
  }
}

}  // namespace KZPLAT
