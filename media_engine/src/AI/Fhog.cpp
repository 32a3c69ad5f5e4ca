/*
 * Computes gradient histogram features in four steps, run in this order: hogDerivatives,
 * hogCellHistograms, hogNormalizeAndTruncate, hogProjectFeatures. The histogram step allocates the
 * map that the last two rewrite in place, and its owner releases it with freeCellMap. The channel
 * count (27, 108, 31) records the stage reached, so a step called out of turn or twice returns
 * false and changes nothing. The final map is two cells smaller in each direction than the
 * histogram map.
 */
#include "media_engine/src/AI/Fhog.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace KZAI {

namespace {

constexpr int kHogSectors = 9;
constexpr int kHogHistogramChannels = 3 * kHogSectors;  // 9 insensitive + 18 sensitive
// One copy of the 27 bins for each of the four block norms.
constexpr int kHogNormalizedChannels = 4 * kHogHistogramChannels;
constexpr int kHogProjectedChannels = 31;

}  // namespace

HogCellMap* makeCellMap(int32_t cellsX, int32_t cellsY, int32_t channels) {
  // This also catches a patch smaller than one cell, for which hogCellHistograms asks for zero
  // cells.
  if (cellsX <= 0 || cellsY <= 0 || channels <= 0) return nullptr;
  auto* map = new HogCellMap;
  map->cellsX = cellsX;
  map->cellsY = cellsY;
  map->channels = channels;
  map->values.assign(static_cast<size_t>(cellsX) * cellsY * channels, 0.0f);
  return map;
}

int freeCellMap(HogCellMap* map) {
  if (map == nullptr) return 2;
  delete map;
  return 0;
}

void hogDerivatives(const uint8_t* pixels, int32_t stride, int32_t width, int32_t height,
                    int32_t channels, float* dx, float* dy) {
  const size_t rowValues = static_cast<size_t>(width) * channels;
  for (int32_t y = 0; y < height; ++y) {
    // The outputs are packed without padding, while the pixel rows are stride bytes apart.
    float* dxRow = dx + y * rowValues;
    float* dyRow = dy + y * rowValues;
    for (size_t v = 0; v < rowValues; ++v) {
      dxRow[v] = 0.0f;
      dyRow[v] = 0.0f;
    }
    // The first and last rows lack a neighbour above or below, so reading on would leave the
    // patch.
    if (y == 0 || y == height - 1) continue;
    const uint8_t* row = pixels + static_cast<size_t>(y) * stride;
    const uint8_t* above = row - stride;
    const uint8_t* below = row + stride;
    for (int32_t x = 1; x < width - 1; ++x) {
      for (int32_t c = 0; c < channels; ++c) {
        const size_t at = static_cast<size_t>(x) * channels + c;
        dxRow[at] = static_cast<float>(row[at + channels]) - static_cast<float>(row[at - channels]);
        dyRow[at] = static_cast<float>(below[at]) - static_cast<float>(above[at]);
      }
    }
  }
}

HogCellMap* hogCellHistograms(const float* dx, const float* dy, int32_t width, int32_t height,
                              int32_t channels, int32_t k) {
  if (dx == nullptr || dy == nullptr || width <= 0 || height <= 0 || channels <= 0 || k <= 0) {
    return nullptr;
  }
  // Pixels beyond the last whole cell cast no vote: a width of 50 with k = 4 gives 12 cells, and
  // columns 48 and 49 are left out.
  const int32_t cellsX = width / k;
  const int32_t cellsY = height / k;
  HogCellMap* map = makeCellMap(cellsX, cellsY, kHogHistogramChannels);
  if (map == nullptr) return nullptr;

  float cosines[kHogSectors];
  float sines[kHogSectors];
  for (int i = 0; i < kHogSectors; ++i) {
    // Nine directions 20 degrees apart, from 0 to 160; their opposites serve as bins 9 to 17.
    const float angle = static_cast<float>(i) * static_cast<float>(M_PI / kHogSectors);
    cosines[i] = static_cast<float>(std::cos(static_cast<double>(angle)));
    sines[i] = static_cast<float>(std::sin(static_cast<double>(angle)));
  }

  // Magnitude and bin of every inner pixel, from the strongest channel.
  const size_t pixelCount = static_cast<size_t>(width) * height;
  std::vector<float> magnitude(pixelCount, 0.0f);
  std::vector<int> bins(pixelCount, 0);
  for (int32_t y = 1; y < height - 1; ++y) {
    for (int32_t x = 1; x < width - 1; ++x) {
      const size_t base = (static_cast<size_t>(y) * width + x) * channels;
      float bestDx = dx[base];
      float bestDy = dy[base];
      float r = std::sqrt(bestDx * bestDx + bestDy * bestDy);
      for (int32_t c = 1; c < channels; ++c) {
        const float cx = dx[base + c];
        const float cy = dy[base + c];
        const float m = std::sqrt(cx * cx + cy * cy);
        // The derivatives are taken together from one channel, not mixed; on a tie the lower
        // channel stays.
        if (m > r) {
          r = m;
          bestDx = cx;
          bestDy = cy;
        }
      }
      // Finds the bin without an arctangent: the gradient is projected on each direction and its
      // opposite, and the largest projection wins. For (-10, 0) best starts at -10, then -dot = 10
      // wins at i = 0 and gives bin 9. A zero gradient stays in bin 0, where its magnitude of 0
      // adds nothing.
      float best = cosines[0] * bestDx + sines[0] * bestDy;
      int bin = 0;
      for (int i = 0; i < kHogSectors; ++i) {
        const float dot = cosines[i] * bestDx + sines[i] * bestDy;
        if (dot > best) {
          best = dot;
          bin = i;
        } else if (-dot > best) {
          best = -dot;
          bin = i + kHogSectors;
        }
      }
      magnitude[static_cast<size_t>(y) * width + x] = r;
      bins[static_cast<size_t>(y) * width + x] = bin;
    }
  }

  // Own-cell and neighbour-cell weights by offset inside a cell.
  std::vector<float> ownWeight(k), neighbourWeight(k);
  std::vector<int> neighbourStep(k);
  const int h = k / 2;
  for (int o = 0; o < k; ++o) {
    // a is the pixel's distance to its own cell's centre and b the distance to the nearer
    // neighbour's centre. The weights reduce to b / (a + b) and a / (a + b), so they sum to 1 and
    // the closer centre gets more. With k = 4, offset 0 has a = 1.5 and b = 2.5, giving 0.625 to
    // its own cell and 0.375 to the one before. a is at least 0.5, so the division is sound.
    float a, b;
    if (o < h) {
      a = static_cast<float>(h - o) - 0.5f;
      b = static_cast<float>(h + o) + 0.5f;
      neighbourStep[o] = -1;
    } else {
      a = static_cast<float>(o - h) + 0.5f;
      b = static_cast<float>(h - o) - 0.5f + static_cast<float>(k);
      neighbourStep[o] = 1;
    }
    const float harmonic = a * b / (a + b);
    ownWeight[o] = (1.0f / a) * harmonic;
    neighbourWeight[o] = (1.0f / b) * harmonic;
  }

  const int32_t stride = kHogHistogramChannels;
  // Each vote counts twice, so insensitive bin b holds the sum of sensitive bins b and b + 9, up
  // to rounding.
  auto add = [&](int32_t ci, int32_t cj, int insensitive, int sensitive, float value) {
    float* cell = map->values.data() + (static_cast<size_t>(ci) * cellsX + cj) * stride;
    cell[insensitive] += value;
    cell[kHogSectors + sensitive] += value;
  };
  for (int32_t i = 0; i < cellsY; ++i) {
    for (int32_t j = 0; j < cellsX; ++j) {
      for (int oi = 0; oi < k; ++oi) {
        const int32_t y = i * k + oi;
        if (y <= 0 || y >= height - 1) continue;
        const int32_t ni = i + neighbourStep[oi];
        // A share meant for a cell outside the map is dropped, not given to the others, so border
        // cells come out weaker. hogNormalizeAndTruncate later removes that ring.
        const bool rowNeighbour = ni >= 0 && ni <= cellsY - 1;
        for (int oj = 0; oj < k; ++oj) {
          const int32_t x = j * k + oj;
          if (x <= 0 || x >= width - 1) continue;
          const size_t p = static_cast<size_t>(y) * width + x;
          const float r = magnitude[p];
          const int sensitive = bins[p];
          const int insensitive = sensitive % kHogSectors;
          const int32_t nj = j + neighbourStep[oj];
          const bool columnNeighbour = nj >= 0 && nj <= cellsX - 1;
          // The four shares of a pixel add up to its magnitude; at a cell corner with k = 4 they
          // are 0.391, 0.234, 0.234 and 0.141 of it.
          add(i, j, insensitive, sensitive, r * ownWeight[oi] * ownWeight[oj]);
          if (rowNeighbour) add(ni, j, insensitive, sensitive, r * neighbourWeight[oi] * ownWeight[oj]);
          if (columnNeighbour) add(i, nj, insensitive, sensitive, r * ownWeight[oi] * neighbourWeight[oj]);
          if (rowNeighbour && columnNeighbour) {
            add(ni, nj, insensitive, sensitive, r * neighbourWeight[oi] * neighbourWeight[oj]);
          }
        }
      }
    }
  }
  return map;
}

bool hogNormalizeAndTruncate(HogCellMap* map, float alpha) {
  // Every cell that is kept needs a neighbour on all sides, hence at least 3 x 3 cells.
  if (map == nullptr || map->channels != kHogHistogramChannels || map->cellsX < 3 ||
      map->cellsY < 3) {
    return false;
  }
  const int32_t cellsX = map->cellsX;
  const int32_t cellsY = map->cellsY;
  std::vector<float> energy(static_cast<size_t>(cellsX) * cellsY, 0.0f);
  for (size_t c = 0; c < energy.size(); ++c) {
    const float* cell = map->values.data() + c * kHogHistogramChannels;
    float sum = 0.0f;
    // Energy comes from the insensitive bins alone, and both bin groups are divided by the same
    // norms.
    for (int b = 0; b < kHogSectors; ++b) sum += cell[b] * cell[b];
    energy[c] = sum;
  }
  auto e = [&](int32_t i, int32_t j) { return energy[static_cast<size_t>(i) * cellsX + j]; };

  const int32_t outX = cellsX - 2;
  const int32_t outY = cellsY - 2;
  std::vector<float> out(static_cast<size_t>(outX) * outY * kHogNormalizedChannels);
  for (int32_t i = 1; i <= cellsY - 2; ++i) {
    for (int32_t j = 1; j <= cellsX - 2; ++j) {
      // The four 2 x 2 blocks that contain the cell. The epsilon keeps the norm above zero in a
      // flat area, where the division would otherwise be 0 / 0.
      const float norms[4] = {
          std::sqrt(e(i, j) + e(i, j + 1) + e(i + 1, j) + e(i + 1, j + 1) + FLT_EPSILON),
          std::sqrt(e(i, j) + e(i, j + 1) + e(i - 1, j) + e(i - 1, j + 1) + FLT_EPSILON),
          std::sqrt(e(i, j) + e(i, j - 1) + e(i + 1, j) + e(i + 1, j - 1) + FLT_EPSILON),
          std::sqrt(e(i, j) + e(i, j - 1) + e(i - 1, j) + e(i - 1, j - 1) + FLT_EPSILON),
      };
      const float* in = map->values.data() + (static_cast<size_t>(i) * cellsX + j) * kHogHistogramChannels;
      // Cell (i, j) moves to (i - 1, j - 1) because the outer ring is gone.
      float* dst = out.data() + (static_cast<size_t>(i - 1) * outX + (j - 1)) * kHogNormalizedChannels;
      for (int m = 0; m < 4; ++m) {
        for (int b = 0; b < kHogSectors; ++b) {
          dst[m * kHogSectors + b] = std::min(in[b] / norms[m], alpha);
        }
        for (int b = 0; b < 2 * kHogSectors; ++b) {
          // The insensitive bins fill 0..35 and the sensitive ones 36..107, each grouped by norm;
          // hogProjectFeatures relies on these offsets.
          dst[4 * kHogSectors + m * 2 * kHogSectors + b] =
              std::min(in[kHogSectors + b] / norms[m], alpha);
        }
      }
    }
  }
  map->cellsX = outX;
  map->cellsY = outY;
  map->channels = kHogNormalizedChannels;
  map->values.swap(out);
  return true;
}

bool hogProjectFeatures(HogCellMap* map) {
  if (map == nullptr || map->channels != kHogNormalizedChannels) return false;
  const size_t cells = static_cast<size_t>(map->cellsX) * map->cellsY;
  std::vector<float> out(cells * kHogProjectedChannels);
  const float inverseRoot18 = 1.0f / std::sqrt(18.0f);
  for (size_t c = 0; c < cells; ++c) {
    const float* u = map->values.data() + c * kHogNormalizedChannels;
    float* dst = out.data() + c * kHogProjectedChannels;
    for (int b = 0; b < 2 * kHogSectors; ++b) {
      // Sums one orientation over the four norms. The output order is sensitive 0..17, insensitive
      // 18..26, then one total per norm in 27..30.
      dst[b] = 0.5f * (u[36 + b] + u[54 + b] + u[72 + b] + u[90 + b]);
    }
    for (int b = 0; b < kHogSectors; ++b) {
      dst[18 + b] = 0.5f * (u[b] + u[9 + b] + u[18 + b] + u[27 + b]);
    }
    for (int m = 0; m < 4; ++m) {
      float sum = 0.0f;
      for (int b = 0; b < 2 * kHogSectors; ++b) sum += u[36 + 18 * m + b];
      // Sums all 18 sensitive bins under one norm. With values capped at 0.2 this stays below
      // about 0.85, and the orientation channels reach at most 0.4.
      dst[27 + m] = inverseRoot18 * sum;
    }
  }
  map->channels = kHogProjectedChannels;
  map->values.swap(out);
  return true;
}

}  // namespace KZAI
