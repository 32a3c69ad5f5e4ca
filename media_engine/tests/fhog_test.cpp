#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "media_engine/src/AI/Fhog.h"

namespace {

using KZAI::HogCellMap;

struct HogMapDeleter {
  void operator()(HogCellMap* map) const { KZAI::freeCellMap(map); }
};
using HogMapPtr = std::unique_ptr<HogCellMap, HogMapDeleter>;

const float* hogCell(const HogCellMap& map, int i, int j) {
  return map.values.data() + (static_cast<size_t>(i) * map.cellsX + j) * map.channels;
}

// Derivative images of a one-channel patch that are zero except at one pixel.
struct SinglePixelGradient {
  int width, height;
  std::vector<float> dx, dy;
  SinglePixelGradient(int w, int h, int x, int y, float gx, float gy)
      : width(w), height(h), dx(static_cast<size_t>(w) * h, 0.0f), dy(dx) {
    dx[static_cast<size_t>(y) * w + x] = gx;
    dy[static_cast<size_t>(y) * w + x] = gy;
  }
  HogMapPtr histograms(int k) const {
    return HogMapPtr(KZAI::hogCellHistograms(dx.data(), dy.data(), width, height, 1, k));
  }
};

TEST(FhogTest, CellMapLifecycle) {
  HogCellMap* map = KZAI::makeCellMap(3, 2, 5);
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(map->cellsX, 3);
  EXPECT_EQ(map->cellsY, 2);
  EXPECT_EQ(map->channels, 5);
  ASSERT_EQ(map->values.size(), 30u);
  for (float v : map->values) EXPECT_EQ(v, 0.0f);
  EXPECT_EQ(KZAI::freeCellMap(map), 0);
  EXPECT_EQ(KZAI::freeCellMap(nullptr), 2);
  EXPECT_EQ(KZAI::makeCellMap(0, 2, 5), nullptr);
}

TEST(FhogTest, SizesThroughTheThreeStepsAndTruncation) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> pixel(0, 255);
  std::vector<uint8_t> patch(104 * 104);
  for (auto& p : patch) p = static_cast<uint8_t>(pixel(rng));
  std::vector<float> dx(patch.size()), dy(patch.size());
  KZAI::hogDerivatives(patch.data(), 104, 104, 104, 1, dx.data(), dy.data());

  HogMapPtr map(KZAI::hogCellHistograms(dx.data(), dy.data(), 104, 104, 1, 4));
  ASSERT_TRUE(map);
  EXPECT_EQ(map->cellsX, 26);
  EXPECT_EQ(map->cellsY, 26);
  EXPECT_EQ(map->channels, 27);

  ASSERT_TRUE(KZAI::hogNormalizeAndTruncate(map.get(), 0.2f));
  EXPECT_EQ(map->cellsX, 24);
  EXPECT_EQ(map->cellsY, 24);
  EXPECT_EQ(map->channels, 108);
  ASSERT_EQ(map->values.size(), 24u * 24u * 108u);
  float largest = 0;
  for (float v : map->values) largest = std::max(largest, v);
  EXPECT_LE(largest, 0.2f);
  EXPECT_EQ(largest, 0.2f) << "random texture should reach the cap somewhere";

  ASSERT_TRUE(KZAI::hogProjectFeatures(map.get()));
  EXPECT_EQ(map->channels, 31);
  EXPECT_EQ(map->values.size(), 24u * 24u * 31u);

  // Wrong inputs leave the map alone.
  EXPECT_FALSE(KZAI::hogProjectFeatures(map.get()));
  EXPECT_FALSE(KZAI::hogNormalizeAndTruncate(map.get(), 0.2f));
  HogMapPtr thin(KZAI::makeCellMap(2, 5, 27));
  EXPECT_FALSE(KZAI::hogNormalizeAndTruncate(thin.get(), 0.2f));
  EXPECT_EQ(thin->cellsX, 2);
}

TEST(FhogTest, OutermostPixelsContributeNothing) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> value(-50, 50);
  const int w = 24, h = 20;
  std::vector<float> dx(w * h), dy(w * h);
  for (size_t i = 0; i < dx.size(); ++i) {
    dx[i] = value(rng);
    dy[i] = value(rng);
  }
  std::vector<float> dx2 = dx, dy2 = dy;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      if (x == 0 || y == 0 || x == w - 1 || y == h - 1) {
        dx2[y * w + x] = value(rng) * 7;
        dy2[y * w + x] = value(rng) * 7;
      }
    }
  }
  HogMapPtr a(KZAI::hogCellHistograms(dx.data(), dy.data(), w, h, 1, 4));
  HogMapPtr b(KZAI::hogCellHistograms(dx2.data(), dy2.data(), w, h, 1, 4));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->values, b->values);
}

TEST(FhogTest, SpreadingWeightsAtCellSizeFour) {
  // Offset inside the cell, own-cell weight, neighbour weight, neighbour side.
  struct Case {
    int offset;
    float own, neighbour;
    int side;
  };
  const Case cases[] = {{0, 0.625f, 0.375f, -1}, {1, 0.875f, 0.125f, -1},
                        {2, 0.875f, 0.125f, +1}, {3, 0.625f, 0.375f, +1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    // One horizontal gradient of magnitude 1 in cell (2, 2) of a 6x6-cell map.
    const SinglePixelGradient g(24, 24, 8 + c.offset, 8 + c.offset, 1.0f, 0.0f);
    HogMapPtr map = g.histograms(4);
    ASSERT_TRUE(map);
    const int n = 2 + c.side;
    const std::pair<std::pair<int, int>, float> expected[] = {
        {{2, 2}, c.own * c.own},
        {{n, 2}, c.neighbour * c.own},
        {{2, n}, c.own * c.neighbour},
        {{n, n}, c.neighbour * c.neighbour}};
    float total = 0;
    for (float v : map->values) total += v;
    for (const auto& e : expected) {
      const float* cell = hogCell(*map, e.first.first, e.first.second);
      EXPECT_FLOAT_EQ(cell[0], e.second);  // insensitive bin 0
      EXPECT_FLOAT_EQ(cell[9], e.second);  // sensitive bin 0
    }
    EXPECT_FLOAT_EQ(total, 2.0f) << "weights of a pixel sum to one per histogram";
  }
}

TEST(FhogTest, GradientDirectionPicksItsBin) {
  struct Case {
    double degrees;
    int sensitive;
  };
  const Case cases[] = {{0, 0}, {20, 1}, {90, 4}, {200, 10}, {180, 9}, {300, 15}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.degrees);
    const double rad = c.degrees * M_PI / 180.0;
    const SinglePixelGradient g(12, 12, 6, 6, static_cast<float>(10 * std::cos(rad)),
                                static_cast<float>(10 * std::sin(rad)));
    HogMapPtr map = g.histograms(4);
    ASSERT_TRUE(map);
    const float* cell = hogCell(*map, 1, 1);
    for (int b = 0; b < 18; ++b) {
      EXPECT_EQ(cell[9 + b] > 0, b == c.sensitive) << "sensitive bin " << b;
    }
    for (int b = 0; b < 9; ++b) {
      EXPECT_EQ(cell[b] > 0, b == c.sensitive % 9) << "insensitive bin " << b;
    }
  }
}

TEST(FhogTest, VerticalStepEdgeFillsHorizontalGradientBins) {
  const int size = 40;
  std::vector<uint8_t> patch(size * size);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) patch[y * size + x] = x < 19 ? 20 : 220;
  }
  std::vector<float> dx(patch.size()), dy(patch.size());
  KZAI::hogDerivatives(patch.data(), size, size, size, 1, dx.data(), dy.data());
  HogMapPtr map(KZAI::hogCellHistograms(dx.data(), dy.data(), size, size, 1, 4));
  ASSERT_TRUE(map);
  ASSERT_TRUE(KZAI::hogNormalizeAndTruncate(map.get(), 0.2f));
  ASSERT_TRUE(KZAI::hogProjectFeatures(map.get()));
  float horizontal = 0, other = 0;
  for (int cell = 0; cell < map->cellsX * map->cellsY; ++cell) {
    const float* u = map->values.data() + cell * 31;
    horizontal += u[0] + u[18];  // sensitive and insensitive bin 0
    for (int b = 1; b < 18; ++b) other += u[b];
    for (int b = 19; b < 27; ++b) other += u[b];
  }
  EXPECT_GT(horizontal, 1.0f);
  EXPECT_EQ(other, 0.0f);
}

}  // namespace
