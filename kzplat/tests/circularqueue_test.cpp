#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "kzplat/src/CircularQueue.h"

namespace KZPLAT {
namespace {

std::vector<int> contents(const CircularQueue<int>& ring) {
  std::vector<int> out;
  for (size_t i = 0; i < ring.size(); ++i) out.push_back(ring.at(i));
  return out;
}

// The way the recorders use the ring: drop the oldest when full, then push.
// After many wraps the ring holds the latest `capacity` values, oldest first.
TEST(CircularQueueTest, KeepsTheLatestValuesAcrossWraps) {
  CircularQueue<int> ring(4);
  EXPECT_TRUE(ring.isEmpty());
  for (int v = 1; v <= 11; ++v) {
    if (ring.isFull()) ring.pop();
    ASSERT_TRUE(ring.push(v));
  }
  EXPECT_TRUE(ring.isFull());
  EXPECT_EQ(ring.capacity(), 4u);
  EXPECT_EQ(contents(ring), (std::vector<int>{8, 9, 10, 11}));
  EXPECT_EQ(ring.head(), 3u);  // 11 pushes, 7 pops on a ring of 4
  EXPECT_EQ(ring.tail(), 3u);

  EXPECT_EQ(ring.pop(), 8);
  EXPECT_EQ(ring.pop(), 9);
  EXPECT_EQ(contents(ring), (std::vector<int>{10, 11}));

  ring.clear();
  EXPECT_TRUE(ring.isEmpty());
  EXPECT_EQ(ring.head(), 0u);
  EXPECT_EQ(ring.tail(), 0u);
  EXPECT_EQ(ring.capacity(), 4u);
  ASSERT_TRUE(ring.push(42));
  EXPECT_EQ(contents(ring), (std::vector<int>{42}));
}

// A popped or cleared element is released at once, not when its slot is
// next overwritten: a ring of samples must not keep buffers alive.
TEST(CircularQueueTest, PopAndClearReleaseElements) {
  CircularQueue<std::shared_ptr<int>> ring(3);
  auto a = std::make_shared<int>(1);
  auto b = std::make_shared<int>(2);
  ring.push(a);
  ring.push(b);
  EXPECT_EQ(a.use_count(), 2);
  { auto popped = ring.pop(); }
  EXPECT_EQ(a.use_count(), 1);
  ring.clear();
  EXPECT_EQ(b.use_count(), 1);
}

// Misuse is asserted in debug builds and refused safely where assertions
// are compiled out.
TEST(CircularQueueTest, MisuseIsRefused) {
  CircularQueue<int> ring(1);
  int popped = -1;
  EXPECT_DEBUG_DEATH(popped = ring.pop(), "");
  ring.push(7);
  bool pushed = true;
  EXPECT_DEBUG_DEATH(pushed = ring.push(8), "");
  int read = -1;
  EXPECT_DEBUG_DEATH(read = ring.at(1), "");
#ifdef NDEBUG
  EXPECT_EQ(popped, 0);
  EXPECT_FALSE(pushed);
  EXPECT_EQ(read, 0);
  EXPECT_EQ(contents(ring), (std::vector<int>{7}));
#else
  (void)popped;
  (void)pushed;
  (void)read;
#endif
}

}  // namespace
}  // namespace KZPLAT
