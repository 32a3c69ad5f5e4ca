#include <gtest/gtest.h>

#include "audio_enhancement/tests/AeInternals.h"

namespace {

// The analog AGC reads a mean once more than half the ring is filled; after
// wrapping, the sum covers exactly the last n values.
TEST(LevelWindowTest, FillAndSumOfTheLastValues) {
  LevelWindow* w = nullptr;
  ASSERT_EQ(LevelWindow_Create(&w, 200), S_OK);
  for (int i = 1; i <= 100; ++i) LevelWindow_Push(w, float(i));
  EXPECT_FALSE(LevelWindow_GetFill(w) > LevelWindow_GetLength(w) / 2);
  LevelWindow_Push(w, 101.0f);
  EXPECT_TRUE(LevelWindow_GetFill(w) > LevelWindow_GetLength(w) / 2);
  EXPECT_DOUBLE_EQ(LevelWindow_GetSum(w) / LevelWindow_GetFill(w), 51.0);
  for (int i = 102; i <= 450; ++i) LevelWindow_Push(w, float(i));
  EXPECT_EQ(LevelWindow_GetFill(w), 200);
  // 251 ... 450
  EXPECT_DOUBLE_EQ(LevelWindow_GetSum(w), (251.0 + 450.0) * 200.0 / 2.0);
  LevelWindow_Destroy(w);
  LevelWindow_Destroy(nullptr);
}

TEST(LevelWindowTest, RefusesBadArguments) {
  LevelWindow* w = reinterpret_cast<LevelWindow*>(1);
  EXPECT_EQ(LevelWindow_Create(&w, 0), E_INVALIDARG);
  EXPECT_EQ(w, nullptr);
  EXPECT_EQ(LevelWindow_Create(nullptr, 10), E_POINTER);
}

}  // namespace
