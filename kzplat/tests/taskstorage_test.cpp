#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "kzplat/src/KZTaskRunnerPool.h"
#include "kzplat/src/TaskStorage.h"
#include "kzplat/src/WorkQueue.h"
#include "kzplat/tests/AllocationCounter.h"
#include "kzplat/tests/TestSupport.h"

extern "C" size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace {

// Bytes the allocator has handed out and not yet got back: the sanitizer
// allocator's own counter when one runs, glibc's otherwise.
size_t tstHeapInUse() {
  if (__sanitizer_get_current_allocated_bytes) return __sanitizer_get_current_allocated_bytes();
  return mallinfo2().uordblks;
}

class TstCounter {
 public:
  void count(int) { done.fetch_add(1, std::memory_order_release); }
  std::atomic<int64_t> done{0};
};

struct TstSide {
  const char* name;
  bool pooled;
};

void PrintTo(const TstSide& side, std::ostream* os) { *os << side.name; }

class TaskStorageChurnTest : public ::testing::TestWithParam<TstSide> {
 protected:
  TaskStorageChurnTest() { KZPLAT::setNewThreadPoolEnabled(GetParam().pooled); }
  ~TaskStorageChurnTest() override {
    KZPLAT::KZTaskRunnerPool::destroyAllPoolsForTest();
    KZPLAT::setNewThreadPoolEnabled(false);
  }
};

INSTANTIATE_TEST_SUITE_P(Sides, TaskStorageChurnTest,
                         ::testing::Values(TstSide{"Single", false}, TstSide{"Pooled", true}),
                         [](const ::testing::TestParamInfo<TstSide>& info) { return std::string(info.param.name); });

// Producer threads that come and go leave what they held to the next ones:
// with four fresh threads per round of posts, the heap in use stays where
// the first rounds put it, although every round's threads are new.
TEST_P(TaskStorageChurnTest, FreshProducerThreadsEveryRoundKeepTheHeapFlat) {
  constexpr int kProducers = 4;
  constexpr int kPostsPerRound = 10000;
  constexpr int kWarmRounds = 10;
  constexpr int kRounds = 50;
  KZPLAT::WorkQueue q("tst_churn");
  q.setBusyThresholds(1u << 30, 1u << 30);
  q.setStopLogEnabled(false);
  q.start(KZPLAT::kPriorityNormal);
  TstCounter counter;
  int64_t expected = 0;
  size_t warmBytes = 0;
  for (int round = 0; round < kRounds; ++round) {
    const auto begin = std::chrono::steady_clock::now();
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&] {
        for (int i = 0; i < kPostsPerRound / kProducers; ++i) KZPLAT_POST(q, false, &counter, &TstCounter::count, i);
      });
    }
    for (std::thread& t : producers) t.join();
    expected += kPostsPerRound;
    const auto deadline = begin + std::chrono::seconds(30);
    while (counter.done.load(std::memory_order_acquire) < expected) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "round " << round << " never finished";
      std::this_thread::yield();
    }
    if (round == kWarmRounds - 1) warmBytes = tstHeapInUse();
  }
  const size_t endBytes = tstHeapInUse();
  q.stop();

  // One round's tasks are 10 000 blocks of 64 bytes, 0.6 MB: a leak of a
  // fraction of each round crosses the line well before the last round.
  const double grownMb = (static_cast<double>(endBytes) - static_cast<double>(warmBytes)) / (1024.0 * 1024.0);
  EXPECT_LT(grownMb, 4.0) << "heap grew over " << kRounds - kWarmRounds << " rounds";
}

// Blocks of every size class, and the larger sizes that go to the heap,
// come back usable and apart from each other, whichever thread releases them.
TEST(TaskStorageTest, BlocksOfEverySizeAreDistinctAndReleasableOnAnotherThread) {
  const size_t sizes[] = {1, 8, 63, 64, 65, 128, 129, 192, 200, 256, 257, 1000};
  std::vector<std::pair<unsigned char*, size_t>> blocks;
  for (int copy = 0; copy < 50; ++copy) {
    for (size_t size : sizes) {
      auto* block = static_cast<unsigned char*>(KZPLAT::taskStorageAllocate(size));
      ASSERT_NE(block, nullptr);
      std::fill(block, block + size, static_cast<unsigned char>(blocks.size()));
      blocks.emplace_back(block, size);
    }
  }
  for (size_t i = 0; i < blocks.size(); ++i) {
    const auto& [block, size] = blocks[i];
    EXPECT_EQ(std::count(block, block + size, static_cast<unsigned char>(i)), static_cast<ptrdiff_t>(size))
        << "block " << i << " was overwritten";
  }
  std::thread other([&] {
    for (auto& [block, size] : blocks) KZPLAT::taskStorageRelease(block, size);
  });
  other.join();
  // What the other thread released serves this one again.
  for (size_t size : sizes) KZPLAT::taskStorageRelease(KZPLAT::taskStorageAllocate(size), size);
}

// Blocks that a thread released and still holds serve the other threads
// once it flushes them, or once it ends, without the heap: measured with the
// shared pool drained first, so that nothing else can serve them.
TEST(TaskStorageTest, ReleasedBlocksServeOtherThreadsOnceFlushedOrOnceTheThreadEnds) {
  if (!KZPLAT::test::canCountAllocations()) GTEST_SKIP() << "no sanitizer runtime to count allocations";
  constexpr size_t kSize = 256;
  constexpr size_t kReleased = 10;  // well under what a thread gathers before it hands blocks on
  KZPLAT::taskStorageAttachThread();  // its one allocation, before anything is counted
  std::vector<void*> held;
  held.reserve(200000);
  // Everything this thread and the shared pool have for the size, up to the
  // first block that has to come from the heap.
  while (held.size() < held.capacity() &&
         KZPLAT::test::allocationsOnThisThreadDuring([&] { held.push_back(KZPLAT::taskStorageAllocate(kSize)); }) ==
             0) {
  }
  ASSERT_LT(held.size(), held.capacity());
  while (held.size() < kReleased) held.push_back(KZPLAT::taskStorageAllocate(kSize));  // from the heap
  for (bool flush : {true, false}) {
    SCOPED_TRACE(flush ? "flushed" : "thread ended");
    KZPLAT::test::Gate gate;
    std::thread releaser([&] {
      for (size_t i = 0; i < kReleased; ++i) {
        KZPLAT::taskStorageRelease(held.back(), kSize);
        held.pop_back();
      }
      if (flush) {
        KZPLAT::taskStorageFlushReleased();
        gate.pass();  // still alive while the blocks are taken
      }
    });
    if (flush) {
      ASSERT_TRUE(gate.waitEntered());
    } else {
      releaser.join();
    }
    std::vector<void*> again;
    again.reserve(kReleased);
    EXPECT_EQ(KZPLAT::test::allocationsOnThisThreadDuring([&] {
                for (size_t i = 0; i < kReleased; ++i) again.push_back(KZPLAT::taskStorageAllocate(kSize));
              }),
              0u);
    gate.open();
    if (releaser.joinable()) releaser.join();
    held.insert(held.end(), again.begin(), again.end());
  }
  for (void* block : held) KZPLAT::taskStorageRelease(block, kSize);
}

}  // namespace
