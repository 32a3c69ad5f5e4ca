#pragma once

// The steps of the MTCNN cascade that work on candidate matrices. A
// candidate matrix has one row per box: x1, y1, x2, y2 (inclusive ends, in
// pixels of the input image), score, then optionally dx1, dy1, dx2, dy2.
// A landmark matrix has ten columns, x and y interleaved.

#include <vector>

#include "kzfd/src/FaceDetector.h"
#include "kzfd/src/MtcnnNets.h"

namespace KZFD {

enum class NmsMode { Union, Min };

// Nearest integer, halves away from zero.
float roundHalfAway(float v);

// Truncation toward zero, saturating at ±2^30 (NaN gives 0), so that boxes
// blown up by odd weights stay defined.
int truncToInt(float v);

// Cells of channel 1 of `probability` strictly above `threshold`, row-major,
// as 9-column rows of 12-pixel cells at stride 2 mapped back by `scale`.
Tensor2 generateBoundingBox(const Tensor3& probability, const Tensor3& regression, float scale, float threshold);

// Greedy suppression by descending score; returns the kept rows in keep
// order and, in `kept`, their row indices.
Tensor2 nms(const Tensor2& boxes, float threshold, NmsMode mode, std::vector<int>* kept = nullptr);

// Squares of the larger side around each box's centre, rounded.
Tensor2 convertToSquare(const Tensor2& boxes);

// Where each square lies in the image and in its crop (all ends inclusive).
struct PadGeometry {
  std::vector<int> dy, edy, dx, edx, y, ey, x, ex, tmpw, tmph;
};
PadGeometry pad(const Tensor2& squares, int width, int height);

// Applies the regression (one row of dx1, dy1, dx2, dy2 per box).
Tensor2 calibrateBox(const Tensor2& boxes, const Tensor2& regression);

void emitFaces(const Tensor2& boxes, const Tensor2& landmarks, std::vector<CFaceInfo>& faces);

}  // namespace KZFD
