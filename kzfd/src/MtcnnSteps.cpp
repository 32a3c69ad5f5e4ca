/*
 * Turns network outputs into boxes and faces: score-map cells become candidate boxes, overlapping
 * ones are dropped, and the rest can be shifted by regression, squared, and mapped to crop and
 * plane ranges. Boxes are rows of x1, y1, x2, y2, score with inclusive corners, hence the + 1 in
 * widths and heights. The functions share no state and pass everything through tensors.
 */
#include "kzfd/src/MtcnnSteps.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace KZFD {

// Rounds 2.5 to 3 and -2.5 to -3; NaN stays NaN.
float roundHalfAway(float v) { return v > 0 ? std::floor(v + 0.5f) : std::ceil(v - 0.5f); }

// Converting a NaN or out-of-range float to int is undefined, so NaN becomes 0 and large values
// stop at ±2^30. Other values lose their fraction: -1.7 becomes -1.
int truncToInt(float v) {
  constexpr float kLimit = 1073741824.0f;  // 2^30
  if (std::isnan(v)) return 0;
  if (v >= kLimit) return 1 << 30;
  if (v <= -kLimit) return -(1 << 30);
  return static_cast<int>(v);
}

// Maps each cell scoring above the threshold back to the unscaled plane. At scale 0.5, row 3,
// column 10 gives x1 = 2 * 10 / 0.5 = 40, y1 = 12, x2 = 64, y2 = 36. Columns 5 to 8 carry the raw
// regression; a NaN score fails the comparison.
Tensor2 generateBoundingBox(const Tensor3& probability, const Tensor3& regression, float scale, float threshold) {
  const long rows = probability.dimension(0), cols = probability.dimension(1);
  std::vector<long> cells;
  for (long r = 0; r < rows; ++r)
    for (long c = 0; c < cols; ++c)
      if (probability(r, c, 1) > threshold) cells.push_back(r * cols + c);
  Tensor2 out(static_cast<long>(cells.size()), 9);
  const float stride = 2.0f, cell = 12.0f;
  for (size_t i = 0; i < cells.size(); ++i) {
    const long r = cells[i] / cols, c = cells[i] % cols;
    const long k = static_cast<long>(i);
    out(k, 0) = roundHalfAway(stride * c / scale);
    out(k, 1) = roundHalfAway(stride * r / scale);
    out(k, 2) = roundHalfAway(stride * c / scale + cell / scale);
    out(k, 3) = roundHalfAway(stride * r / scale + cell / scale);
    out(k, 4) = probability(r, c, 1);
    for (long j = 0; j < 4; ++j) out(k, 5 + j) = regression(r, c, j);
  }
  return out;
}

// Greedy suppression: keeps the best-scoring box, drops those overlapping it too much, and
// repeats. Rows come out by falling score, ties in input order, with all columns. keptOut gives
// their input indices, for selecting matching rows elsewhere.
Tensor2 nms(const Tensor2& boxes, float threshold, NmsMode mode, std::vector<int>* keptOut) {
  const long n = boxes.dimension(0);
  std::vector<int> order(static_cast<size_t>(n));
  std::iota(order.begin(), order.end(), 0);
  // NaN scores (odd weights) sort last so that the order stays a strict
  // weak ordering.
  auto key = [&](int i) {
    const float s = boxes(i, 4);
    return std::isnan(s) ? -INFINITY : s;
  };
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return key(a) > key(b); });
  std::vector<float> area(static_cast<size_t>(n));
  for (long i = 0; i < n; ++i) area[i] = (boxes(i, 2) - boxes(i, 0) + 1) * (boxes(i, 3) - boxes(i, 1) + 1);
  std::vector<int> kept, rest;
  while (!order.empty()) {
    const int i = order.front();
    kept.push_back(i);
    rest.clear();
    for (size_t k = 1; k < order.size(); ++k) {
      const int j = order[k];
      const float xx1 = std::max(boxes(i, 0), boxes(j, 0)), yy1 = std::max(boxes(i, 1), boxes(j, 1));
      const float xx2 = std::min(boxes(i, 2), boxes(j, 2)), yy2 = std::min(boxes(i, 3), boxes(j, 3));
      const float w = std::max(0.0f, xx2 - xx1 + 1), h = std::max(0.0f, yy2 - yy1 + 1);
      const float inter = w * h;
      // For x ranges 0..9 and 5..14 with equal rows 0..9, the intersection is 50: Union gives 50 /
      // 150 = 0.33, the other mode 50 / 100 = 0.5.
      const float overlap =
          mode == NmsMode::Union ? inter / (area[i] + area[j] - inter) : inter / std::min(area[i], area[j]);
      if (overlap <= threshold) rest.push_back(j);
    }
    order.swap(rest);
  }
  const long cols = boxes.dimension(1);
  Tensor2 out(static_cast<long>(kept.size()), cols);
  for (size_t k = 0; k < kept.size(); ++k)
    for (long c = 0; c < cols; ++c) out(static_cast<long>(k), c) = boxes(kept[k], c);
  if (keptOut) *keptOut = std::move(kept);
  return out;
}

// Grows the shorter side around the centre: x 10..19, y 0..39 becomes x -5..34, y 0..39. The
// square may leave the plane, which pad accounts for.
Tensor2 convertToSquare(const Tensor2& boxes) {
  const long n = boxes.dimension(0);
  Tensor2 out(n, 5);
  for (long i = 0; i < n; ++i) {
    const float h = boxes(i, 3) - boxes(i, 1) + 1, w = boxes(i, 2) - boxes(i, 0) + 1;
    const float m = std::max(h, w);
    const float x1 = boxes(i, 0) + 0.5f * w - 0.5f * m, y1 = boxes(i, 1) + 0.5f * h - 0.5f * m;
    out(i, 0) = roundHalfAway(x1);
    out(i, 1) = roundHalfAway(y1);
    out(i, 2) = roundHalfAway(x1 + m - 1);
    out(i, 3) = roundHalfAway(y1 + m - 1);
    out(i, 4) = boxes(i, 4);
  }
  return out;
}

// Splits each square into a plane range (x..ex, y..ey) and the crop range it fills (dx..edx,
// dy..edy). A square wholly outside gives a range whose end precedes its start, so test before
// copying.
PadGeometry pad(const Tensor2& squares, int width, int height) {
  const long n = squares.dimension(0);
  PadGeometry g;
  for (std::vector<int>* list : {&g.dy, &g.edy, &g.dx, &g.edx, &g.y, &g.ey, &g.x, &g.ex, &g.tmpw, &g.tmph})
    list->resize(static_cast<size_t>(n));
  for (long i = 0; i < n; ++i) {
    float x = squares(i, 0), y = squares(i, 1), ex = squares(i, 2), ey = squares(i, 3);
    const float tmpw = ex - x + 1, tmph = ey - y + 1;
    float dx = 0, dy = 0, edx = tmpw - 1, edy = tmph - 1;
    if (ex > width - 1) {
      // Uses ex before it is clamped. For width 100 and x 90..109, edx = 20 + 100 - 2 - 109 = 9,
      // and plane columns 90..99 fill crop columns 0..9.
      edx = tmpw + width - 2 - ex;
      ex = static_cast<float>(width - 1);
    }
    if (ey > height - 1) {
      edy = tmph + height - 2 - ey;
      ey = static_cast<float>(height - 1);
    }
    if (x < 0) {
      dx = -x;
      x = 0;
    }
    if (y < 0) {
      dy = -y;
      y = 0;
    }
    g.dy[i] = truncToInt(dy);
    g.edy[i] = truncToInt(edy);
    g.dx[i] = truncToInt(dx);
    g.edx[i] = truncToInt(edx);
    g.y[i] = truncToInt(y);
    g.ey[i] = truncToInt(ey);
    g.x[i] = truncToInt(x);
    g.ex[i] = truncToInt(ex);
    g.tmpw[i] = truncToInt(tmpw);
    g.tmph[i] = truncToInt(tmph);
  }
  return g;
}

// Offsets are fractions of the box size: x1 = 10, x2 = 29 with 0.1 moves x1 by 20 * 0.1 to 12.
// Results stay unrounded.
Tensor2 calibrateBox(const Tensor2& boxes, const Tensor2& regression) {
  const long n = boxes.dimension(0);
  Tensor2 out(n, 5);
  for (long i = 0; i < n; ++i) {
    const float w = boxes(i, 2) - boxes(i, 0) + 1, h = boxes(i, 3) - boxes(i, 1) + 1;
    out(i, 0) = boxes(i, 0) + w * regression(i, 0);
    out(i, 1) = boxes(i, 1) + h * regression(i, 1);
    out(i, 2) = boxes(i, 2) + w * regression(i, 2);
    out(i, 3) = boxes(i, 3) + h * regression(i, 3);
    out(i, 4) = boxes(i, 4);
  }
  return out;
}

// Appends without clearing `faces`. Landmarks are copied only if there is a row of ten for every
// box.
void emitFaces(const Tensor2& boxes, const Tensor2& landmarks, std::vector<CFaceInfo>& faces) {
  const long n = boxes.dimension(0);
  const bool haveLandmarks = landmarks.dimension(0) >= n && landmarks.dimension(1) >= 10;
  for (long i = 0; i < n; ++i) {
    CFaceInfo face;
    face.x1 = truncToInt(boxes(i, 0));
    face.y1 = truncToInt(boxes(i, 1));
    face.x2 = truncToInt(boxes(i, 2));
    face.y2 = truncToInt(boxes(i, 3));
    if (haveLandmarks)
      for (long k = 0; k < 10; ++k) face.landmarks[k] = truncToInt(landmarks(i, k));
    faces.push_back(face);
  }
}

}  // namespace KZFD
