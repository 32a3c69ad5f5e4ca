#include <gtest/gtest.h>
#include <math.h>

#include <thread>
#include <vector>

#include "audio_enhancement/tests/AeInternals.h"

namespace {

constexpr float kFloorReset = 9.3132257e-05f, kFloorClamp = 9.3132257e-08f;

LevelFloorTracker instanceTracker() {
  LevelFloorTracker t;
  FloorTracker_Init(&t, kFloorReset, kFloorClamp, 100, 0.25f);
  return t;
}

// A constant level settles the floor at that level; levels below the entry
// bound count as the clamp value, and the reset value caps the floor.
TEST(LevelFloorTrackerTest, SettlesAtAConstantLevel) {
  struct Case {
    float level, floor;
  } cases[] = {
      {1e-6f, 1e-6f}, {3e-5f, 3e-5f}, {9e-5f, 9e-5f}, {1e-9f, kFloorClamp}, {0.0f, kFloorClamp}, {1e-2f, kFloorReset},
  };
  for (const Case& c : cases) {
    LevelFloorTracker t = instanceTracker();
    for (int i = 0; i < 400; ++i) FloorTracker_Update(&t, c.level);
    EXPECT_NEAR(c.floor, FloorTracker_Floor(&t), c.floor * 1e-4f) << c.level;
  }
}

// A lower level is followed at once; a higher one after the minimum has aged
// out (at most one and a half windows of each stage), not before.
TEST(LevelFloorTrackerTest, FollowsStepsDownAtOnceAndUpLater) {
  LevelFloorTracker t = instanceTracker();
  for (int i = 0; i < 400; ++i) FloorTracker_Update(&t, 1e-5f);
  for (int i = 0; i < 40; ++i) FloorTracker_Update(&t, 1e-6f);
  EXPECT_NEAR(1e-6f, FloorTracker_Floor(&t), 1e-9f);
  int frames = 0;
  while (FloorTracker_Floor(&t) < 0.99f * 4e-6f && frames < 1000) {
    FloorTracker_Update(&t, 4e-6f);
    ++frames;
  }
  EXPECT_GT(frames, 100);
  EXPECT_LT(frames, 150 + 75 + 30);
}

TEST(ComfortNoiseTest, DeterministicBoundedAndPerState) {
  ComfortNoise_Init();
  ComfortNoise_Init();  // a second fill changes nothing
  ComfortNoiseState a, b;
  ComfortNoise_StateInit(&a);
  ComfortNoise_StateInit(&b);
  double sum = 0.0, squares = 0.0;
  float lo = 0.0f, hi = 0.0f;
  const int count = 100000;
  std::vector<float> first;
  for (int i = 0; i < count; ++i) {
    const float x = ComfortNoise_Sample(&a);
    ASSERT_EQ(x, ComfortNoise_Sample(&b)) << i;
    ASSERT_GE(x, -1.0f);
    ASSERT_LE(x, 1.0f);
    sum += x;
    squares += double(x) * x;
    lo = std::min(lo, x);
    hi = std::max(hi, x);
    if (i < 1000) first.push_back(x);
  }
  // Uniform over [-1, 1]: mean 0, mean square 1/3, both ends reached. (A
  // generator wider than the table's 15 bits would scale it up by 10^5.)
  EXPECT_NEAR(0.0, sum / count, 0.02);
  EXPECT_NEAR(1.0 / 3.0, squares / count, 0.02);
  EXPECT_LT(lo, -0.99f);
  EXPECT_GT(hi, 0.99f);
  // A fresh state starts the same sequence again.
  ComfortNoiseState c;
  ComfortNoise_StateInit(&c);
  for (float x : first) ASSERT_EQ(x, ComfortNoise_Sample(&c));
}

// Two suppressors on two threads, filled with comfort noise: each runs its
// own sequence, the same as a suppressor alone would, and they share no
// unsynchronised state.
TEST(ComfortNoiseConcurrency, SuppressorsOnTwoThreads) {
  constexpr int32_t kLow = 2, kHigh = 400, kBand = kHigh - kLow;
  const std::vector<float> noise(kBand, 1.0f);
  const std::vector<float> spectrum(2 * kBand, 1e-3f);
  auto run = [&](std::vector<float>* result) {
    EchoSuppressor* es = nullptr;
    if (ES_Create(&es, 48000, 10, kLow, kHigh, 50.0f, 0) != S_OK) return;
    std::vector<float> out;
    for (int frame = 0; frame < 200; ++frame) {
      out = spectrum;
      ES_Process(es, spectrum.data(), spectrum.data(), out.data(), noise.data(), 0.0f, 0, 0, 0, 3);
      result->insert(result->end(), out.begin(), out.end());
    }
    ES_Destroy(es);
  };
  // The threads start first, so that they also race to fill the table.
  std::vector<float> alone, first, second;
  std::thread t1(run, &first), t2(run, &second);
  t1.join();
  t2.join();
  run(&alone);
  ASSERT_FALSE(alone.empty());
  EXPECT_EQ(alone, first);
  EXPECT_EQ(alone, second);
}

}  // namespace
