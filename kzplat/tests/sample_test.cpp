#include <gtest/gtest.h>
#include <malloc.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kzplat/src/Clock.h"
#include "kzplat/src/LogCapture.h"
#include "kzplat/src/MediaSource.h"
#include "kzplat/src/Nullable.h"
#include "kzplat/src/Sample.h"
#include "kzplat/src/SampleAllocator.h"
#include "kzplat/src/SharedPool.h"
#include "kzplat/src/Thread.h"
#include "kzplat/tests/AllocationCounter.h"
#include "kzplat/tests/TestSupport.h"

using KZPLAT::Nullable;
using KZPLAT::Sample;
using KZPLAT::SampleAllocator;
using KZPLAT::SharedBufferList;
using KZPLAT::SharedPool;
using SamplePtr = std::shared_ptr<Sample>;

// A failed platform assertion ends the process where assertions are compiled
// in; elsewhere it is reported in the log and the call returns safely.
#ifdef NDEBUG
#define SAMPLE_EXPECT_ASSERT(stmt)                         \
  do {                                                     \
    KZPLAT::LogCapture sampleCapture;                      \
    stmt;                                                  \
    EXPECT_TRUE(sampleCapture.contains("assert at file")); \
  } while (0)
#else
#define SAMPLE_EXPECT_ASSERT(stmt) EXPECT_DEATH(stmt, "")
#endif

namespace {

struct SampleTestParam : KZPLAT::BaseSampleParam {
  explicit SampleTestParam(int* destroyed, int v = 0) : destroyed(destroyed), value(v) {}
  ~SampleTestParam() override { ++*destroyed; }
  int* destroyed;
  int value;
};

// The process's resident size in MB, -1 when /proc cannot tell.
double residentMb() {
  long pages = 0, resident = 0;
  FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return -1.0;
  const int read = std::fscanf(statm, "%ld %ld", &pages, &resident);
  std::fclose(statm);
  return read == 2 ? double(resident) * double(sysconf(_SC_PAGESIZE)) / 1e6 : -1.0;
}

// Freeing a mapped block raises glibc's mmap threshold past it, as a busy
// call leaves the allocator: blocks of a megabyte or more then come from the
// heap, and their pages stay there when freed between live blocks.
void raiseMmapThreshold() {
  void* volatile large = malloc(8 << 20);
  free(large);
}

// Every test owns the process-wide pool and switch for its duration.
class SamplePoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    SharedPool::getInstance().clear();
    KZPLAT::setSamplePoolEnabled(true);
  }
  void TearDown() override {
    KZPLAT::setSamplePoolEnabled(false);
    SharedPool::getInstance().clear();
  }
  static SharedBufferList::Info info(uint32_t bufferSize) {
    SharedBufferList::Info i;
    EXPECT_TRUE(SharedPool::getInstance().getListInfo(bufferSize, &i)) << bufferSize;
    return i;
  }
};

TEST(Sample, LayoutWritesAndCheckWord) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  Sample s(100, 16, 32);
  EXPECT_EQ(s.getCapacity(), 152u);
  EXPECT_EQ(s.getSize(), 100u);
  EXPECT_EQ(s.getUsedSize(), 0u);
  EXPECT_EQ(s.getState(), Sample::kStateReady);
  EXPECT_TRUE(s.isCheckWordIntact());

  const uint8_t src[5] = {1, 2, 3, 4, 5};
  EXPECT_TRUE(s.writeData(10, src, 5));
  EXPECT_EQ(s.getUsedSize(), 15u);
  EXPECT_TRUE(s.writeData(0, src, 5));
  EXPECT_EQ(s.getUsedSize(), 15u);
  EXPECT_TRUE(s.writeData(src, 1));  // append, single byte
  EXPECT_EQ(s.getUsedSize(), 16u);
  EXPECT_EQ(s.getData()[15], 1);
  EXPECT_EQ(0, memcmp(s.getData() + 10, src, 5));

  // A full payload puts the check word in the last 4 bytes of the buffer,
  // in the machine's byte order.
  ASSERT_TRUE(s.setUsedSize(s.getSize()));
  const uint8_t checkWord[4] = {0xDB, 0xBA, 0xAD, 0x0B};
  EXPECT_EQ(0, memcmp(s.getData() + s.getSize(), checkWord, 4));

  // Out of bounds: refused and reported, nothing changes.
  struct Case {
    uint32_t offset, length;
  } cases[] = {{0, 0}, {0, 101}, {100, 1}, {98, 3}, {1, 0xFFFFFFFFu}, {0xFFFFFFF0u, 0x20}};
  for (const Case& c : cases) {
    std::vector<uint8_t> big(c.length > 200 ? 1 : c.length + 1);
    bool ok = true;
    auto act = [&] { ok = s.writeData(c.offset, big.data(), c.length); };
    SAMPLE_EXPECT_ASSERT(act());
#ifdef NDEBUG
    EXPECT_FALSE(ok) << c.offset << "+" << c.length;
    EXPECT_EQ(s.getUsedSize(), 100u);
#endif
  }
  bool ok = true;
  auto grow = [&] { ok = s.setUsedSize(101); };
  SAMPLE_EXPECT_ASSERT(grow());
#ifdef NDEBUG
  EXPECT_FALSE(ok);
  EXPECT_TRUE(s.isCheckWordIntact());
#endif
}

TEST(Sample, OversizeSampleHasNoBufferAndRefusesWrites) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  auto make = [] {
    Sample s(SharedPool::kMaxSampleSize, 1, 0);  // one byte over the largest buffer
    EXPECT_EQ(s.getSize(), 0u);
    EXPECT_EQ(s.getData(), nullptr);
    uint8_t b = 0;
    EXPECT_FALSE(s.writeData(&b, 1));
    EXPECT_FALSE(s.prependData(nullptr, 0));
  };
  SAMPLE_EXPECT_ASSERT(make());
}

TEST(Sample, CheckWordOverrunIsReported) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  auto overrun = [] {
    auto* s = new Sample(64, 0, 8);
    s->setUsedSize(10);
    s->getData()[10] ^= 0xFF;  // one byte past the used ones
    EXPECT_FALSE(s->isCheckWordIntact());
    delete s;
  };
  SAMPLE_EXPECT_ASSERT(overrun());
}

TEST(Sample, HeadroomTakesPrependedHeaders) {
  Sample s(100, 8, 20);
  const char payload[] = "payload";
  ASSERT_TRUE(s.writeData(payload, 7));
  uint8_t* const payloadStart = s.getData();

  ASSERT_TRUE(s.prependData("HDR", 3));
  EXPECT_EQ(s.getData(), payloadStart - 3);
  EXPECT_EQ(s.getOffsetSize(), 17u);
  EXPECT_EQ(s.getUsedSize(), 10u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(s.getData()), 10), "HDRpayload");
  EXPECT_TRUE(s.isCheckWordIntact());

  // In-place header: bytes exposed, written by the caller.
  ASSERT_TRUE(s.prependData(nullptr, 2));
  s.getData()[0] = 'x';
  s.getData()[1] = 'y';
  EXPECT_EQ(std::string(reinterpret_cast<char*>(s.getData()), 12), "xyHDRpayload");

  // The headroom ends where the parameter area starts.
  EXPECT_FALSE(s.prependData("0123456789abcdefg", 16));
  EXPECT_EQ(s.getOffsetSize(), 15u);
  ASSERT_TRUE(s.prependData(nullptr, 15));
  EXPECT_FALSE(s.prependData("z", 1));

  ASSERT_TRUE(s.trimFront(20));
  EXPECT_EQ(s.getData(), payloadStart);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(s.getData()), s.getUsedSize()), "payload");
  EXPECT_FALSE(s.trimFront(8));
  EXPECT_TRUE(s.isCheckWordIntact());
}

TEST(Sample, ParameterAreaHoldsOneObject) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  int destroyed = 0;
  {
    Sample s(64, sizeof(SampleTestParam), 0);
    EXPECT_EQ(s.getParam(), nullptr);
    ASSERT_NE(s.emplaceParam<SampleTestParam>(&destroyed, 7), nullptr);
    EXPECT_EQ(static_cast<void*>(s.getParam()), static_cast<void*>(s.getData() - sizeof(SampleTestParam)));
    ASSERT_NE(s.emplaceParam<SampleTestParam>(&destroyed, 8), nullptr);  // replaces the first
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(s.getParam<SampleTestParam>()->value, 8);
    ASSERT_TRUE(s.reset(sizeof(SampleTestParam), 4));  // reset destroys it
    EXPECT_EQ(destroyed, 2);
    EXPECT_EQ(s.getParam(), nullptr);
    EXPECT_EQ(s.getSize(), 60u);
    s.emplaceParam<SampleTestParam>(&destroyed, 9);
  }
  EXPECT_EQ(destroyed, 3);  // the destructor destroys the last one

  // An object larger than the area is refused.
  auto tooBig = [&] {
    Sample small(64, sizeof(SampleTestParam) - 1, 0);
    EXPECT_EQ(small.emplaceParam<SampleTestParam>(&destroyed), nullptr);
  };
  SAMPLE_EXPECT_ASSERT(tooBig());
  // Areas that leave no room for the check word are refused by reset.
  auto badReset = [] {
    Sample s(8, 4, 4);
    EXPECT_FALSE(s.reset(10, 7));
    EXPECT_EQ(s.getSize(), 8u);
  };
  SAMPLE_EXPECT_ASSERT(badReset());
}

TEST(SharedPoolRound, RoundsToTheSizeGranule) {
  const std::pair<uint64_t, uint64_t> cases[] = {
      {0, 0},          {1, 256},        {1000, 1024},    {1148, 1280},    {2047, 2048},   {2048, 2048},
      {2049, 2560},    {8191, 8192},    {8193, 9216},    {16385, 18432},  {20000, 20480}, {32768, 32768},
      {32769, 36864},  {98400, 102400},
  };
  for (const auto& c : cases) EXPECT_EQ(SharedPool::roundSize(c.first), c.second) << c.first;
}

TEST_F(SamplePoolTest, ReleasedSampleIsReusedWithoutAllocating) {
  SamplePtr a = SampleAllocator::allocate(1000, 48, 100);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->getSize(), 1132u);
  EXPECT_EQ(a->getCapacity(), 1280u + 4);
  EXPECT_EQ(info(1280).currentSize, 1u);
  Sample* const first = a.get();
  a->writeData("abc", 3);
  const auto before = SharedPool::getInstance().getCounters();
  a.reset();
  EXPECT_EQ(first->getState(), Sample::kStateRecycled);
  EXPECT_EQ(info(1280).freeCount, 1u);

  // Another request of the same rounded size, other areas: same buffer.
  SamplePtr b = SampleAllocator::allocate(1200, 0, 0);
  ASSERT_EQ(b.get(), first);
  EXPECT_EQ(b->getSize(), 1280u);
  EXPECT_EQ(b->getUsedSize(), 0u);
  EXPECT_EQ(b->getState(), Sample::kStateReady);
  EXPECT_TRUE(b->isCheckWordIntact());
  const auto after = SharedPool::getInstance().getCounters();
  EXPECT_EQ(after.made, before.made);
  EXPECT_EQ(after.reused, before.reused + 1);
  EXPECT_EQ(after.blockAllocations, before.blockAllocations);  // no control block from the heap

  // First in, first out; other sizes get lists of their own.
  SamplePtr c = SampleAllocator::allocate(1100, 0, 0);
  Sample* const second = c.get();
  ASSERT_NE(second, first);
  b.reset();
  c.reset();
  SamplePtr e = SampleAllocator::allocate(1100, 0, 0);
  SamplePtr f = SampleAllocator::allocate(1100, 0, 0);
  EXPECT_EQ(e.get(), first);
  EXPECT_EQ(f.get(), second);
  SamplePtr d = SampleAllocator::allocate(100 * 1024, 0, 0);
  EXPECT_EQ(d->getCapacity(), 102400u + 4);
  EXPECT_EQ(SharedPool::getInstance().getCounters().lists, 2u);
  EXPECT_EQ(info(1280).currentSize, 2u);
}

TEST_F(SamplePoolTest, PooledParameterObjectLivesUntilReuse) {
  int destroyed = 0;
  SamplePtr s = SampleAllocator::allocate(200, sizeof(SampleTestParam), 16);
  ASSERT_NE(s->emplaceParam<SampleTestParam>(&destroyed, 1), nullptr);
  s.reset();
  EXPECT_EQ(destroyed, 0);
  s = SampleAllocator::allocate(200, sizeof(SampleTestParam), 16);
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(s->getParam(), nullptr);
}

TEST_F(SamplePoolTest, SwitchChoosesPoolOrPlainSamples) {
  KZPLAT::setSamplePoolEnabled(false);
  EXPECT_FALSE(KZPLAT::isSamplePoolEnabled());
  SamplePtr plain = SampleAllocator::allocate(1000, 48, 100);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->getSize(), 1000u);
  EXPECT_EQ(SharedPool::getInstance().getCounters().lists, 0u);

  KZPLAT::setSamplePoolEnabled(true);
  SamplePtr pooled = SampleAllocator::allocate(1000, 48, 100);
  EXPECT_EQ(pooled->getSize(), 1132u);
  EXPECT_EQ(SharedPool::getInstance().getCounters().lists, 1u);
}

TEST_F(SamplePoolTest, RequestsBeyondTheLimitsAreRefused) {
  SharedPool& pool = SharedPool::getInstance();
  const uint32_t limit = SharedPool::kMaxSampleSize;
  for (bool pooled : {true, false}) {
    KZPLAT::setSamplePoolEnabled(pooled);
    EXPECT_FALSE(SampleAllocator::allocate(limit, 0, 0)) << pooled;
    EXPECT_FALSE(SampleAllocator::allocate(limit - 100, 5, 100)) << pooled;
    EXPECT_FALSE(SampleAllocator::allocate(0, 0xFFFFFFFFu, limit)) << pooled;
    // Sums that wrap in 32 bits.
    EXPECT_FALSE(SampleAllocator::allocate(0xFFFFFFF0u, 0, 0x20)) << pooled;
    // Below the size limit, but the parameter area pushes the buffer over.
    EXPECT_FALSE(SampleAllocator::allocate(limit - 1, 0x10000, 0)) << pooled;
  }
  EXPECT_EQ(pool.getCounters().lists, 0u);
}

TEST_F(SamplePoolTest, FullListRefusesAndTrimFreesOnlyIdleSamples) {
  std::vector<SamplePtr> held;
  held.reserve(SharedBufferList::kMaxListSize);
  for (uint32_t i = 0; i < SharedBufferList::kMaxListSize; ++i) {
    held.push_back(SampleAllocator::allocate(0, 0, 0));
    ASSERT_TRUE(held.back()) << i;
  }
  EXPECT_FALSE(SampleAllocator::allocate(0, 0, 0));
  held.pop_back();
  EXPECT_TRUE(SampleAllocator::allocate(0, 0, 0));  // one free again
  held.resize(10);
  EXPECT_EQ(info(0).freeCount, SharedBufferList::kMaxListSize - 10);
  SharedPool::getInstance().trim();
  const auto i = info(0);
  EXPECT_EQ(i.currentSize, 10u);
  EXPECT_EQ(i.freeCount, 0u);
  for (const auto& s : held) EXPECT_EQ(s->getState(), Sample::kStateReady);
  held.clear();
  EXPECT_EQ(info(0).freeCount, 10u);
}

// A burst's samples do not stay for ever: what no hand-out needed over a
// whole window goes at the first hand-out after it, while a steady stream
// keeps reusing what it needs without making more.
TEST_F(SamplePoolTest, SamplesNoHandOutNeededForAWindowAreDeleted) {
  KZPLAT::ManualClock clock;  // the list, made below, starts its window on it
  constexpr uint32_t kBytes = 1382400;  // a 1280x720 I420 picture
  const uint32_t list = uint32_t(SharedPool::roundSize(kBytes));
  std::vector<SamplePtr> burst;
  for (int i = 0; i < 10; ++i) burst.push_back(SampleAllocator::allocate(kBytes, 0, 0));
  burst.clear();
  ASSERT_EQ(info(list).freeCount, 10u);

  // Two at a time for longer than a window: eight are never needed.
  auto steady = [&](uint64_t forMs) {
    for (uint64_t t = 0; t < forMs; t += 1000) {
      SamplePtr a = SampleAllocator::allocate(kBytes, 0, 0);
      SamplePtr b = SampleAllocator::allocate(kBytes, 0, 0);
      ASSERT_TRUE(a && b);
      clock.advanceMs(1000);
    }
  };
  steady(SharedBufferList::kIdleWindowMs);
  EXPECT_EQ(info(list).currentSize, 10u) << "the burst's own window needed them";
  steady(SharedBufferList::kIdleWindowMs + 1000);
  SharedBufferList::Info after = info(list);
  EXPECT_EQ(after.currentSize, 2u);
  EXPECT_EQ(after.idleDeleted, 8u);
  EXPECT_EQ(after.made, 10u);

  // The stream goes on with its two: nothing made, nothing more deleted.
  steady(3 * SharedBufferList::kIdleWindowMs);
  after = info(list);
  EXPECT_EQ(after.currentSize, 2u);
  EXPECT_EQ(after.made, 10u);
  EXPECT_EQ(after.idleDeleted, 8u);
}

// A stream that moves to another picture size leaves its old size's list
// with no hand-out to sweep it: the other lists' hand-outs do, so the old
// pictures go within two windows instead of staying to the process's end.
TEST_F(SamplePoolTest, ListNoOneTakesFromIsSweptByTheOthers) {
  KZPLAT::ManualClock clock;
  constexpr uint32_t kLarge = 1382400;  // 1280x720 I420
  constexpr uint32_t kSmall = 345600;   // 640x360
  const uint32_t large = uint32_t(SharedPool::roundSize(kLarge));
  {
    std::vector<SamplePtr> pictures;
    for (int i = 0; i < 6; ++i) pictures.push_back(SampleAllocator::allocate(kLarge, 0, 0));
  }
  ASSERT_EQ(info(large).freeCount, 6u);
  for (int s = 0; s < 3 * int(SharedBufferList::kIdleWindowMs / 1000); ++s) {
    ASSERT_TRUE(SampleAllocator::allocate(kSmall, 0, 0));
    clock.advanceMs(1000);
  }
  const SharedBufferList::Info left = info(large);
  EXPECT_EQ(left.currentSize, 0u);
  EXPECT_EQ(left.idleDeleted, 6u);
}

// A stream that reserves its buffers gets them at once and keeps them: the
// moment it first needs all of them makes nothing, and the idle sweeps leave
// them alone until the stream gives them back.
TEST_F(SamplePoolTest, ReservedSamplesAreMadeAtOnceAndOutliveTheSweeps) {
  KZPLAT::ManualClock clock;
  constexpr uint32_t kBytes = 1382400;
  const uint32_t list = uint32_t(SharedPool::roundSize(kBytes + 24));
  SharedPool::getInstance().reserve(kBytes, 24, 0, 3);
  SharedBufferList::Info got = info(list);
  EXPECT_EQ(got.currentSize, 3u);
  EXPECT_EQ(got.freeCount, 3u);

  // One picture at a time for minutes; then a busy moment needs all three.
  for (int i = 0; i < 5; ++i) {
    SamplePtr one = SampleAllocator::allocate(kBytes, 24, 0);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->getSize(), list - 24);
    clock.advanceMs(SharedBufferList::kIdleWindowMs);
  }
  {
    std::vector<SamplePtr> busy;
    for (int i = 0; i < 3; ++i) busy.push_back(SampleAllocator::allocate(kBytes, 24, 0));
  }
  got = info(list);
  EXPECT_EQ(got.made, 3u) << "the busy moment made a picture of its own";
  EXPECT_EQ(got.currentSize, 3u);
  EXPECT_EQ(got.idleDeleted, 0u);

  // Given back while one is out: the free two go at once, the one out comes
  // back to the free queue and the sweeps take it when nothing needs it.
  SamplePtr out = SampleAllocator::allocate(kBytes, 24, 0);
  SharedPool::getInstance().unreserve(kBytes, 24, 0, 3);
  EXPECT_EQ(info(list).currentSize, 1u);
  out.reset();
  for (int i = 0; i < 2; ++i) {
    clock.advanceMs(SharedBufferList::kIdleWindowMs);
    SamplePtr one = SampleAllocator::allocate(kBytes, 24, 0);
  }
  EXPECT_EQ(info(list).currentSize, 1u);
}

// Deleting a burst's pictures must give their pages back to the system, not
// only to the allocator. Once glibc has freed one block larger than a picture
// its mmap threshold stands above picture sizes, pictures come from the heap,
// and the pages of deleted ones between live blocks would stay resident.
TEST_F(SamplePoolTest, DeletedSamplesLeaveTheResidentMemory) {
  if (__sanitizer_install_malloc_and_free_hooks != nullptr) {
    GTEST_SKIP() << "a sanitizer's allocator keeps freed memory in quarantine";
  }
  raiseMmapThreshold();

  KZPLAT::ManualClock clock;
  constexpr uint32_t kBytes = 1382400;
  std::vector<SamplePtr> burst;
  for (int i = 0; i < 24; ++i) {
    burst.push_back(SampleAllocator::allocate(kBytes, 0, 0));
    ASSERT_TRUE(burst.back());
    // Every page touched, as a picture is written; the used size moves the
    // check word behind it (a build with assertions checks it on return).
    std::memset(burst.back()->getData(), 1, kBytes);
    ASSERT_TRUE(burst.back()->setUsedSize(kBytes));
  }
  // Live blocks behind the burst keep its pages off the top of the heap.
  std::vector<void*> pins;
  for (int i = 0; i < 64; ++i) pins.push_back(malloc(4096));
  burst.resize(1);
  // The burst's own window needed every picture; the next one needs none.
  clock.advanceMs(SharedBufferList::kIdleWindowMs);
  SamplePtr first = SampleAllocator::allocate(kBytes, 0, 0);
  ASSERT_TRUE(first);
  const double before = residentMb();
  ASSERT_GT(before, 0);

  clock.advanceMs(SharedBufferList::kIdleWindowMs);
  const uint64_t returns = SharedPool::memoryReturnsDone();
  SamplePtr second = SampleAllocator::allocate(kBytes, 0, 0);  // the sweep
  ASSERT_TRUE(second);
  const uint32_t list = uint32_t(SharedPool::roundSize(kBytes));
  EXPECT_EQ(info(list).idleDeleted, 22u);
  EXPECT_TRUE(KZPLAT::test::waitUntil([&] { return SharedPool::memoryReturnsDone() > returns; }));
  const double after = residentMb();
  for (void* pin : pins) free(pin);
  // 22 pictures are 30 MB; allow for what the allocator keeps at arena edges.
  EXPECT_LT(after, before - 20.0) << "resident " << before << " MB before the sweep, " << after << " after";
}

// Memory freed outside the pool in bulk (a burst's queues, frames and tasks)
// is followed by no sweep that deletes anything: its pages between live
// blocks must still go back to the system within a window, at the first
// sweep of any list.
TEST_F(SamplePoolTest, FreePagesLeaveWithinAWindowThoughNoSweepDeletes) {
  if (__sanitizer_install_malloc_and_free_hooks != nullptr) {
    GTEST_SKIP() << "a sanitizer's allocator keeps freed memory in quarantine";
  }
  raiseMmapThreshold();
  KZPLAT::ManualClock clock;
  SamplePtr packet = SampleAllocator::allocate(1500, 0, 0);  // starts its list's window
  ASSERT_TRUE(packet);
  packet.reset();

  // 24 MB freed between live blocks, none of it the pool's.
  std::vector<void*> burst, pins;
  for (int i = 0; i < 24; ++i) {
    burst.push_back(malloc(1 << 20));
    std::memset(burst.back(), 1, 1 << 20);
    pins.push_back(malloc(4096));
  }
  for (void* block : burst) free(block);
  const double before = residentMb();
  ASSERT_GT(before, 0);

  clock.advanceMs(SharedBufferList::kIdleWindowMs);
  const uint64_t returns = SharedPool::memoryReturnsDone();
  packet = SampleAllocator::allocate(1500, 0, 0);  // the list's sweep: nothing to delete
  ASSERT_TRUE(packet);
  EXPECT_EQ(info(uint32_t(SharedPool::roundSize(1500))).idleDeleted, 0u);
  EXPECT_TRUE(KZPLAT::test::waitUntil([&] { return SharedPool::memoryReturnsDone() > returns; }));
  const double after = residentMb();
  for (void* pin : pins) free(pin);
  EXPECT_LT(after, before - 16.0) << "resident " << before << " MB before the sweep, " << after << " after";
}

// A return held inside the allocator's trim, as a large heap holds it for
// milliseconds: where it runs, at what priority, and what the callers wait.
// Installed while it lives; it goes once the returner has left it.
struct HeldMemoryReturn {
  static HeldMemoryReturn* current;
  std::mutex lock;
  std::condition_variable changed;
  bool entered = false;
  bool inside = false;
  bool released = false;
  uint32_t threadId = 0;
  int policy = -1;

  HeldMemoryReturn() {
    current = this;
    SharedPool::setMemoryReturnForTest(&HeldMemoryReturn::run);
  }
  ~HeldMemoryReturn() {
    release();
    SharedPool::setMemoryReturnForTest(nullptr);
    std::unique_lock<std::mutex> held(lock);
    changed.wait_for(held, std::chrono::seconds(30), [this] { return !inside; });
    current = nullptr;
  }

  static void run() {
    HeldMemoryReturn* self = current;
    if (self == nullptr) return;  // a return asked for as the test ended
    std::unique_lock<std::mutex> held(self->lock);
    self->entered = self->inside = true;
    self->threadId = KZPLAT::Thread::currentThreadId();
    self->policy = sched_getscheduler(0);
    self->changed.notify_all();
    self->changed.wait_for(held, std::chrono::seconds(30), [self] { return self->released; });
    self->inside = false;
    self->changed.notify_all();
  }
  bool waitEntered() {
    std::unique_lock<std::mutex> held(lock);
    return changed.wait_for(held, std::chrono::seconds(10), [this] { return entered; });
  }
  void release() {
    std::lock_guard<std::mutex> held(lock);
    released = true;
    changed.notify_all();
  }
};
HeldMemoryReturn* HeldMemoryReturn::current = nullptr;

// The trim walks every arena of the heap: a media thread that hands out
// samples must not wait for it. It runs on a thread of idle priority, and
// the requests made while one is pending make one more return.
TEST_F(SamplePoolTest, MemoryIsReturnedOffTheCallersThreadAtIdlePriority) {
  HeldMemoryReturn held;
  const uint64_t before = SharedPool::memoryReturnsDone();

  SharedPool::returnFreedMemory();  // comes back while the return is held
  ASSERT_TRUE(held.waitEntered());
  EXPECT_NE(held.threadId, KZPLAT::Thread::currentThreadId());
  EXPECT_EQ(held.policy, SCHED_IDLE);
  for (int i = 0; i < 3; ++i) SharedPool::returnFreedMemory();
  EXPECT_EQ(SharedPool::memoryReturnsDone(), before);

  held.release();
  EXPECT_TRUE(KZPLAT::test::waitUntil([&] { return SharedPool::memoryReturnsDone() == before + 2; }))
      << SharedPool::memoryReturnsDone() - before << " returns";
}

// A busy call raises glibc's mapping threshold past codec-buffer sizes; its
// encoder and decoders then free and make their buffers at every picture
// size switch, and from the heap the freed pages between live blocks stay
// resident. With large blocks kept mapped they leave at once, with no trim.
bool freedCodecBuffersLeaveResidentMemory() {
  raiseMmapThreshold();
  KZPLAT::keepLargeBlocksMapped();
  std::vector<void*> buffers, pins;
  for (int i = 0; i < 24; ++i) {
    buffers.push_back(malloc(1 << 20));
    // Written through volatile: stores into a block only freed later may
    // otherwise be left out by the optimiser, and its pages never taken.
    volatile char* bytes = static_cast<char*>(buffers.back());
    for (size_t k = 0; k < (1 << 20); k += 4096) bytes[k] = 1;
    pins.push_back(malloc(4096));
  }
  const double before = residentMb();
  for (void* buffer : buffers) free(buffer);
  const double after = residentMb();
  for (void* pin : pins) free(pin);
  std::fprintf(stderr, "resident %.1f MB with the buffers, %.1f after\n", before, after);
  return before > 0 && after < before - 20.0;
}

// In a process of its own: free heap blocks an earlier test left would serve
// the buffers from the heap whatever the threshold.
TEST(LargeBlocks, FreedCodecBuffersLeaveResidentMemoryAtOnce) {
  if (__sanitizer_install_malloc_and_free_hooks != nullptr) {
    GTEST_SKIP() << "a sanitizer's allocator takes no mapping threshold";
  }
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_EXIT(std::exit(freedCodecBuffersLeaveResidentMemory() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST_F(SamplePoolTest, ClearLeavesReferencedSamplesAlive) {
  int destroyed = 0;
  SamplePtr held = SampleAllocator::allocate(1500, sizeof(SampleTestParam), 100);
  held->emplaceParam<SampleTestParam>(&destroyed, 5);
  SampleAllocator::allocate(1500, 0, 100).reset();  // a free one
  SamplePtr copy = held;

  SharedPool::getInstance().clear();
  EXPECT_EQ(SharedPool::getInstance().getCounters().lists, 0u);
  // Still usable after clear (ASan watches these accesses).
  ASSERT_TRUE(held->writeData("after clear", 11));
  EXPECT_EQ(held->getParam<SampleTestParam>()->value, 5);
  held.reset();
  EXPECT_EQ(destroyed, 0);
  copy.reset();
  EXPECT_EQ(destroyed, 1);  // its detached list deleted it at the last release

  // The size starts over with a fresh list.
  SamplePtr fresh = SampleAllocator::allocate(1500, 0, 100);
  const uint32_t bufferSize = uint32_t(SharedPool::roundSize(1600));
  EXPECT_EQ(info(bufferSize).made, 1u);
  EXPECT_EQ(info(bufferSize).reused, 0u);
}

TEST_F(SamplePoolTest, PooledOverrunIsReportedAndTheSampleReused) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  auto overrun = [] {
    SamplePtr s = SampleAllocator::allocate(300, 0, 0);
    Sample* const raw = s.get();
    s->setUsedSize(4);
    s->getData()[5] = 0;  // inside the check word behind the 4 used bytes
    s.reset();
    SamplePtr again = SampleAllocator::allocate(300, 0, 0);
    EXPECT_EQ(again.get(), raw);
    EXPECT_TRUE(again->isCheckWordIntact());
  };
  SAMPLE_EXPECT_ASSERT(overrun());
}

TEST_F(SamplePoolTest, DumpLogsEveryList) {
  {
    KZPLAT::LogCapture capture;
    SharedPool::getInstance().dump();
    EXPECT_EQ(capture.count("SharedPool total lists 0:"), 1u);
    EXPECT_EQ(capture.count("SharedBufferList"), 0u);
  }
  SamplePtr held = SampleAllocator::allocate(1000, 48, 100);
  SampleAllocator::allocate(1000, 48, 100).reset();
  KZPLAT::LogCapture capture;
  SharedPool::getInstance().dump();
  EXPECT_TRUE(capture.contains("SharedPool total lists 1:"));
  EXPECT_TRUE(capture.contains(
      "SharedPool::SharedBufferList  max list size 100000, current size 2, free 1, buffer size 1280"));
  for (const auto& line : capture.lines()) {
    EXPECT_EQ(line.tag, "KZPLAT");
    EXPECT_EQ(line.level, 2);
  }
}

// Producers allocate and write; half of their samples are released by a
// consumer thread; a janitor trims and clears meanwhile. Run under TSan.
TEST_F(SamplePoolTest, ConcurrentAllocateReleaseTrimAndClear) {
  constexpr int kProducers = 4;
  constexpr int kRounds = 4000;
  const uint32_t sizes[] = {200, 1500, 1500, 100 * 1024};

  std::mutex handoffLock;
  std::condition_variable handoffCv;
  std::deque<SamplePtr> handoff;
  int producersLeft = kProducers;

  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int r = 0; r < kRounds; ++r) {
        const uint32_t size = sizes[(p + r) % 4];
        SamplePtr s = SampleAllocator::allocate(size, 16, 64);
        if (!s || s->getSize() < size) {
          ADD_FAILURE() << "no sample of " << size;
          continue;
        }
        const uint8_t tag = uint8_t(p * 31 + r);
        memset(s->getData(), tag, 64);
        s->setUsedSize(64);
        EXPECT_TRUE(s->prependData(&tag, 1));
        if (r % 2 == 0) {
          std::lock_guard<std::mutex> lock(handoffLock);
          handoff.push_back(std::move(s));
          handoffCv.notify_one();
        }
      }
      std::lock_guard<std::mutex> lock(handoffLock);
      --producersLeft;
      handoffCv.notify_one();
    });
  }
  std::thread consumer([&] {
    std::unique_lock<std::mutex> lock(handoffLock);
    for (;;) {
      handoffCv.wait_for(lock, std::chrono::seconds(30),
                         [&] { return !handoff.empty() || producersLeft == 0; });
      if (handoff.empty()) {
        if (producersLeft == 0) return;
        continue;
      }
      SamplePtr s = std::move(handoff.front());
      handoff.pop_front();
      lock.unlock();
      EXPECT_EQ(s->getUsedSize(), 65u);
      EXPECT_EQ(s->getData()[0], s->getData()[64]);
      EXPECT_TRUE(s->isCheckWordIntact());
      s.reset();  // released on this thread
      lock.lock();
    }
  });
  std::atomic<bool> stop{false};
  std::thread janitor([&] {
    for (int i = 0; !stop.load(); ++i) {
      if (i % 16 == 15) {
        SharedPool::getInstance().clear();
      } else {
        SharedPool::getInstance().trim();
      }
      SharedPool::getInstance().getCounters();
      std::this_thread::yield();
    }
  });
  for (auto& t : producers) t.join();
  consumer.join();
  stop.store(true);
  janitor.join();

  // Everything came back: every remaining sample is free.
  for (uint32_t size : sizes) {
    const uint32_t bufferSize = uint32_t(SharedPool::roundSize(size + 16 + 64));
    SharedBufferList::Info i;
    if (SharedPool::getInstance().getListInfo(bufferSize, &i)) {
      EXPECT_EQ(i.currentSize, i.freeCount) << size;
    }
  }
}

TEST(Nullable, EmptyValueEqualityAndReset) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  Nullable<uint16_t> empty;
  Nullable<uint16_t> seven(7);
  EXPECT_TRUE(empty.isEmpty());
  EXPECT_FALSE(seven.isEmpty());
  EXPECT_EQ(seven.value(), 7);
  EXPECT_TRUE(empty == Nullable<uint16_t>());
  EXPECT_FALSE(empty == seven);
  EXPECT_FALSE(seven == empty);
  EXPECT_TRUE(seven == Nullable<uint16_t>(7));
  EXPECT_TRUE(seven != Nullable<uint16_t>(8));
  Nullable<uint16_t> zero(0);
  EXPECT_FALSE(zero == empty);  // an empty one is not a held zero

  // Reading an empty one: reported, and a value-initialised result, never a
  // stale value.
  seven.reset();
  EXPECT_TRUE(seven.isEmpty());
  uint16_t read = 99;
  auto readEmpty = [&] { read = seven.value(); };
  EXPECT_DEBUG_DEATH(readEmpty(), "");
#ifdef NDEBUG
  EXPECT_EQ(read, 0);
#endif
  Nullable<int64_t> wide;
  wide = int64_t(1) << 40;
  EXPECT_EQ(wide.value(), int64_t(1) << 40);

  // A reset Nullable lets go of the sample it held.
  auto sample = std::make_shared<Sample>(16, 0, 0);
  Nullable<SamplePtr> holder(sample);
  EXPECT_EQ(sample.use_count(), 2);
  EXPECT_TRUE(holder == Nullable<SamplePtr>(sample));
  holder.reset();
  EXPECT_EQ(sample.use_count(), 1);
  SamplePtr got = sample;
  auto readHolder = [&] { got = holder.value(); };
  EXPECT_DEBUG_DEATH(readHolder(), "");
#ifdef NDEBUG
  EXPECT_EQ(got, nullptr);
#endif
}

struct SampleTestSource : KZPLAT::MediaSource<SamplePtr> {};

struct SampleTestReceiver : KZPLAT::DataReceiver<SamplePtr> {
  SampleTestReceiver(std::vector<std::string>* calls, std::string name, bool accept)
      : calls(calls), name(std::move(name)), accept(accept) {}
  bool onDataReady(const SamplePtr& data, const std::string& fromIp, uint16_t fromPort,
                   const Nullable<uint16_t>& multiplexId) override {
    calls->push_back(name + " " + fromIp + ":" + std::to_string(fromPort) + " id=" +
                     (multiplexId.isEmpty() ? "-" : std::to_string(multiplexId.value())) + " used=" +
                     std::to_string(data->getUsedSize()));
    if (source && removeSelf) source->removeReceiver(this);
    return accept;
  }
  std::vector<std::string>* calls;
  std::string name;
  bool accept;
  bool removeSelf = false;
  SampleTestSource* source = nullptr;
};

TEST(MediaSource, DeliversToEveryReceiverInOrder) {
  std::vector<std::string> calls;
  SampleTestSource source;
  SampleTestReceiver a(&calls, "a", false), b(&calls, "b", true), c(&calls, "c", true);
  source.addReceiver(&a);
  source.addReceiver(&b);
  source.addReceiver(&a);  // already there
  source.addReceiver(&c);
  EXPECT_EQ(source.getReceiverCount(), 3u);

  auto sample = std::make_shared<Sample>(16, 0, 0);
  sample->setUsedSize(6);
  EXPECT_EQ(source.deliver(sample, "10.0.0.1", 5004, Nullable<uint16_t>(7)), 2);
  EXPECT_EQ(calls, (std::vector<std::string>{"a 10.0.0.1:5004 id=7 used=6", "b 10.0.0.1:5004 id=7 used=6",
                                             "c 10.0.0.1:5004 id=7 used=6"}));
  EXPECT_EQ(sample.use_count(), 1);

  calls.clear();
  source.removeReceiver(&b);
  EXPECT_EQ(source.deliver(sample, "::1", 1, Nullable<uint16_t>()), 1);
  EXPECT_EQ(calls, (std::vector<std::string>{"a ::1:1 id=- used=6", "c ::1:1 id=- used=6"}));

  // A receiver that removes itself from inside the call (against the rule)
  // must not break the walk, nor make the next receiver miss the data.
  calls.clear();
  a.source = &source;
  a.removeSelf = true;
  source.deliver(sample, "h", 2, Nullable<uint16_t>());
  EXPECT_EQ(calls, (std::vector<std::string>{"a h:2 id=- used=6", "c h:2 id=- used=6"}));
  calls.clear();
  EXPECT_EQ(source.deliver(sample, "h", 2, Nullable<uint16_t>()), 1);
  EXPECT_EQ(calls, (std::vector<std::string>{"c h:2 id=- used=6"}));
}


// A socket shared by many streams fans each packet out to more receivers
// than the inline list holds: after the first packet none may allocate.
TEST(MediaSource, DeliveryToManyReceiversAllocatesNothing) {
  if (!KZPLAT::test::canCountAllocations()) GTEST_SKIP() << "no allocation hook in this build";
  struct Quiet : KZPLAT::DataReceiver<SamplePtr> {
    int got = 0;
    bool onDataReady(const SamplePtr&, const std::string&, uint16_t, const Nullable<uint16_t>&) override {
      ++got;
      return true;
    }
  };
  SampleTestSource source;
  std::vector<Quiet> receivers(20);
  for (Quiet& r : receivers) source.addReceiver(&r);
  auto sample = std::make_shared<Sample>(16, 0, 0);
  const std::string ip = "10.0.0.1";
  const Nullable<uint16_t> id;
  EXPECT_EQ(source.deliver(sample, ip, 5004, id), 20);
  const uint64_t allocations = KZPLAT::test::allocationsOnThisThreadDuring([&] {
    for (int i = 0; i < 100; ++i) source.deliver(sample, ip, 5004, id);
  });
  EXPECT_EQ(allocations, 0u);
  for (const Quiet& r : receivers) EXPECT_EQ(r.got, 101);
}

}  // namespace
