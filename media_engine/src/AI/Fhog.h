#pragma once

// Felzenszwalb-style HOG features of a patch: per-cell orientation histograms
// (18 contrast-sensitive and 9 insensitive bins, bilinear spreading over the
// neighbouring cells), block normalisation over four neighbourhoods with
// truncation, and the analytic projection to 31 values per cell. Plain
// functions over a cell map; no OpenCV, no shared state, callable from any
// thread on maps it owns.

#include <cstdint>
#include <vector>

namespace KZAI {

// Cell (i, j) — i the cell row, j the cell column — starts at value index
// (i * cellsX + j) * channels.
struct HogCellMap {
  int32_t cellsX = 0;
  int32_t cellsY = 0;
  int32_t channels = 0;
  std::vector<float> values;
};

// Allocates a zero-filled map; null when a size is not positive.
HogCellMap* makeCellMap(int32_t cellsX, int32_t cellsY, int32_t channels);
// Releases the map; 2 for a null map, 0 otherwise.
int freeCellMap(HogCellMap* map);

// Central differences (-1, 0, 1) of a patch of width x height pixels with
// `channels` interleaved channels; the outermost rows and columns get 0 (the
// histogram step ignores them). dx and dy receive width*height*channels values.
void hogDerivatives(const uint8_t* pixels, int32_t stride, int32_t width, int32_t height,
                    int32_t channels, float* dx, float* dy);

// Builds the 27-channel cell histograms of the derivative images (laid out as
// hogDerivatives writes them) with cell size k. Returns null when the patch
// holds no whole cell or an argument is invalid; the caller frees the map.
HogCellMap* hogCellHistograms(const float* dx, const float* dy, int32_t width, int32_t height,
                              int32_t channels, int32_t k);

// Replaces a 27-channel map by its normalised 108-channel map without the
// outer ring of cells, every value capped at alpha. Returns false, leaving the
// map as it was, when it has not 27 channels or fewer than 3 cells on a side.
bool hogNormalizeAndTruncate(HogCellMap* map, float alpha);

// Replaces a 108-channel map by its 31-channel projection; false, map
// unchanged, when it has not 108 channels.
bool hogProjectFeatures(HogCellMap* map);

}  // namespace KZAI
