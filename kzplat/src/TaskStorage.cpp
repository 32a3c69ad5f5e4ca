#include "kzplat/src/TaskStorage.h"

#include <sanitizer/asan_interface.h>

#include <atomic>
#include <new>

namespace KZPLAT {

namespace {

constexpr size_t kTsGranule = 64;
constexpr size_t kTsClasses = 4;  // 64, 128, 192 and 256 bytes

struct TsBlock {
  TsBlock* next;
};

// Blocks released by any thread. Only pushed one at a time and taken all at
// once, so a block is never popped from under another thread (no ABA).
std::atomic<TsBlock*> g_tsReleased[kTsClasses];

// Blocks this thread took from the released ones, handed out without any
// shared access. Trivially destructible: it stays usable however late in a
// thread's end a task is made; what it still holds then goes back to the
// released blocks (TsCacheReturn).
struct TsCache {
  TsBlock* heads[kTsClasses];
  bool gone;
};
thread_local TsCache t_tsCache;

void tsPush(size_t cls, TsBlock* first, TsBlock* last) {
  last->next = g_tsReleased[cls].load(std::memory_order_relaxed);
  while (!g_tsReleased[cls].compare_exchange_weak(last->next, first, std::memory_order_release,
                                                  std::memory_order_relaxed)) {
  }
}

struct TsCacheReturn {
  ~TsCacheReturn() {
    t_tsCache.gone = true;
    for (size_t cls = 0; cls < kTsClasses; ++cls) {
      TsBlock* first = t_tsCache.heads[cls];
      if (!first) continue;
      t_tsCache.heads[cls] = nullptr;
      TsBlock* last = first;
      while (last->next) last = last->next;
      tsPush(cls, first, last);
    }
  }
};
thread_local TsCacheReturn t_tsCacheReturn;

// A released block keeps its link word readable; the rest stays poisoned
// under AddressSanitizer until the block is handed out again, so that a
// use of a destroyed task is still reported.
void tsPoison(TsBlock* block, size_t blockSize) {
  ASAN_POISON_MEMORY_REGION(reinterpret_cast<char*>(block) + sizeof(TsBlock), blockSize - sizeof(TsBlock));
}
void tsUnpoison(TsBlock* block, size_t blockSize) { ASAN_UNPOISON_MEMORY_REGION(block, blockSize); }

}  // namespace

void* taskStorageAllocate(size_t size) {
  if (size == 0 || size > kTsGranule * kTsClasses) return ::operator new(size);
  const size_t cls = (size - 1) / kTsGranule;
  const size_t blockSize = (cls + 1) * kTsGranule;
  TsCache& cache = t_tsCache;
  if (!cache.gone) {
    (void)&t_tsCacheReturn;  // registers the return of this cache at the thread's end
    TsBlock*& head = cache.heads[cls];
    if (!head) head = g_tsReleased[cls].exchange(nullptr, std::memory_order_acquire);
    if (TsBlock* block = head) {
      head = block->next;
      tsUnpoison(block, blockSize);
      return block;
    }
  }
  return ::operator new(blockSize);
}

void taskStorageRelease(void* block, size_t size) noexcept {
  if (!block) return;
  if (size == 0 || size > kTsGranule * kTsClasses) {
    ::operator delete(block);
    return;
  }
  const size_t cls = (size - 1) / kTsGranule;
  TsBlock* released = static_cast<TsBlock*>(block);
  tsPoison(released, (cls + 1) * kTsGranule);
  tsPush(cls, released, released);
}

}  // namespace KZPLAT
