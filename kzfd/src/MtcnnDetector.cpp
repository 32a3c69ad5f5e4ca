/*
 * Finds faces in a gray image in up to three stages: the first network scans a pyramid of shrunken
 * images for candidate boxes, the second scores a 24x24 crop of each, and the third, in precise
 * mode, scores the survivors at 48x48 and supplies the final landmarks. Boxes travel as tensor
 * rows with corners in columns 0 to 3 and the score in column 4; landmarks travel in a parallel
 * tensor whose rows must match. The stages share member buffers for resizing and cropping, so one
 * detector must not run detect on two threads at once.
 */
#include "kzfd/src/MtcnnDetector.h"

#include <libyuv/scale.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "kzfd/src/DetectorLog.h"
#include "kzfd/src/MtcnnSteps.h"

namespace KZFD {

namespace {

constexpr int kSmallestLevel = 12;  // the proposal network's cell

// Maps 0..255 to a range symmetric about zero: 0 gives -127.5 / 128 = -0.996 and 255 gives 0.996.
inline float normalise(unsigned char p) { return (p - 127.5f) / 128.0f; }

// Keeps rows `rows` of `from` (all columns), in that order.
Tensor2 takeRows(const Tensor2& from, const std::vector<int>& rows) {
  const long cols = from.dimension(1);
  Tensor2 out(static_cast<long>(rows.size()), cols);
  for (size_t k = 0; k < rows.size(); ++k)
    for (long c = 0; c < cols; ++c) out(static_cast<long>(k), c) = from(rows[k], c);
  return out;
}

// Landmark offsets of the crop squares → image coordinates.
void mapLandmarks(const Tensor2& squares, Tensor2& landmarks) {
  for (long i = 0; i < landmarks.dimension(0); ++i) {
    // Corners are inclusive, hence the + 1: a square from 10 to 33 is 24 wide, and an x offset of
    // 0.5 becomes 24 * 0.5 + 10 - 1 = 21.
    const float w = squares(i, 2) - squares(i, 0) + 1, h = squares(i, 3) - squares(i, 1) + 1;
    for (long k = 0; k < 10; k += 2) {
      landmarks(i, k) = w * landmarks(i, k) + squares(i, 0) - 1;
      landmarks(i, k + 1) = h * landmarks(i, k + 1) + squares(i, 1) - 1;
    }
  }
}

}  // namespace

CFaceDector* createFaceDetector(const ModelSource& pnet, const ModelSource& rnet, const ModelSource& onet) {
  try {
    return new CMtcnnDetecor(pnet, rnet, onet);
  } catch (const std::exception& error) {
    log(3, "face detector not created: %s", error.what());
    return nullptr;
  }
}

CMtcnnDetecor::CMtcnnDetecor(const ModelSource& pnet, const ModelSource& rnet, const ModelSource& onet)
    : _pnet(pnet), _rnet(rnet), _onet(onet) {
  _preciseMode = true;
}

CMtcnnDetecor::~CMtcnnDetecor() { delete[] _resizeBuffer; }

void CMtcnnDetecor::setMinFaceSize(int size) {
  if (size < kSmallestLevel) log(2, "minimum face size %d raised to %d", size, kSmallestLevel);
  // The lower bound keeps the first pyramid scale, 12 / _minFaceSize, at or below 1, so the image
  // is not enlarged.
  _minFaceSize = std::max(size, kSmallestLevel);
}

void CMtcnnDetecor::setStride(int stride) { _stride = stride; }

void CMtcnnDetecor::setScaleFactor(float factor) {
  // The negated range test also refuses NaN. A factor of 1 or more could keep the levels from
  // shrinking, and the loop in runPNet from ending.
  if (!(factor > 0.0f && factor < 1.0f)) {
    log(3, "scale factor %f refused, keeping %f", static_cast<double>(factor), static_cast<double>(_scaleFactor));
    return;
  }
  _scaleFactor = factor;
}

void CMtcnnDetecor::setThresholds(const std::vector<float>& thresholds) {
  // The stages read entries 0, 1 and 2 without checking the size themselves.
  if (thresholds.size() < 3) {
    log(3, "%zu thresholds refused, three are needed", thresholds.size());
    return;
  }
  _thresholds = thresholds;
}

void CMtcnnDetecor::setPreciseMode(bool precise) { _preciseMode = precise; }

// Does nothing here; runPNet calls it with a level's width and height before resizing to that
// level.
void CMtcnnDetecor::onPyramidLevel(int, int) {}

void CMtcnnDetecor::detect(const unsigned char* gray, int width, int height, std::vector<CFaceInfo>& faces) {
  if (gray == nullptr || width <= 0 || height <= 0) return;
  const Tensor2 proposals = runPNet(gray, width, height);
  if (proposals.dimension(0) == 0) return;
  Tensor2 boxes, landmarks;
  runRNet(gray, width, height, proposals, boxes, landmarks);
  if (boxes.dimension(0) > 0 && _preciseMode) {
    // A separate output, since boxes is the input of runONet. If the third stage keeps nothing,
    // out stays empty and no second-stage box is emitted in its place.
    Tensor2 out;
    runONet(gray, width, height, boxes, out, landmarks);
    boxes = out;
  }
  if (boxes.dimension(0) > 0) emitFaces(boxes, landmarks, faces);
}

Tensor2 CMtcnnDetecor::runPNet(const unsigned char* gray, int width, int height) {
  // The scale at which a face of the minimum size fills the 12-pixel cell. A minimum of 60 gives
  // 0.2, so a 1280x720 frame starts at 256x144.
  float scale = 12.0f / static_cast<float>(_minFaceSize);
  int hs = static_cast<int>(height * scale), ws = static_cast<int>(width * scale);
  std::vector<Tensor2> levels;
  long total = 0;
  Tensor4 input;
  Tensor3 probability, regression;
  while (std::min(hs, ws) > kSmallestLevel) {
    onPyramidLevel(ws, hs);
    resizeImage(gray, width, height, ws, hs, input);
    // An unloaded network, or a level too small for its kernels, leaves
    // the maps untouched: clear them so no earlier level is read again.
    probability.resize(0, 0, 2);
    regression.resize(0, 0, 4);
    _pnet.forward(input, probability, regression);
    Tensor2 boxes;
    if (probability.size() > 0 && probability.dimension(2) >= 2 && regression.dimension(0) == probability.dimension(0) &&
        regression.dimension(1) == probability.dimension(1) && regression.dimension(2) >= 4)
      boxes = generateBoundingBox(probability, regression, scale, _thresholds[0]);
    // The step comes after generateBoundingBox, which needs the scale of the current level. Small
    // scales use 0.75 whatever the setting: for 720 rows, minimum face 60 and factor 0.5, the
    // level heights are 144, 72, 36, 27, 20 and 15, and the next, 11, ends the loop.
    const float factor = scale <= 0.08f ? 0.75f : _scaleFactor;
    scale *= factor;
    hs = static_cast<int>(height * scale);
    ws = static_cast<int>(width * scale);
    if (boxes.dimension(0) > 0) {
      // Suppressing within the level first leaves fewer rows for the joint pass over all levels
      // below.
      boxes = nms(boxes, 0.5f, NmsMode::Union);
      if (boxes.dimension(0) > 0) {
        total += boxes.dimension(0);
        levels.push_back(std::move(boxes));
      }
    }
  }
  if (total == 0) return Tensor2();
  Tensor2 all(total, 9);
  long row = 0;
  for (const Tensor2& level : levels) {
    for (long i = 0; i < level.dimension(0); ++i, ++row)
      for (long c = 0; c < 9; ++c) all(row, c) = level(i, c);
  }
  all = nms(all, 0.7f, NmsMode::Union);
  // The nine columns hold corners, score and, from column 5, four regression values. They are
  // split only after nms, so both tensors have the same surviving rows in the same order.
  Tensor2 regressionColumns(all.dimension(0), 4);
  for (long i = 0; i < all.dimension(0); ++i)
    for (long c = 0; c < 4; ++c) regressionColumns(i, c) = all(i, 5 + c);
  Tensor2 boxes(all.dimension(0), 5);
  for (long i = 0; i < all.dimension(0); ++i)
    for (long c = 0; c < 5; ++c) boxes(i, c) = all(i, c);
  return calibrateBox(boxes, regressionColumns);
}

// Grows the shared buffer when needed and does not shrink it. Old contents are not carried over,
// and a larger request invalidates pointers returned earlier.
unsigned char* CMtcnnDetecor::reserveScratch(long bytes) {
  if (bytes > _resizeBufferSize) {
    delete[] _resizeBuffer;
    _resizeBuffer = new unsigned char[static_cast<size_t>(bytes)];
    _resizeBufferSize = static_cast<int>(bytes);
  }
  return _resizeBuffer;
}

void CMtcnnDetecor::resizeImage(const unsigned char* gray, int width, int height, int cols, int rows,
                                Tensor4& input) {
  unsigned char* plane = reserveScratch(static_cast<long>(cols) * rows);
  libyuv::ScalePlane(gray, width, width, height, plane, cols, cols, rows, libyuv::kFilterBilinear);
  input.resize(1, rows, cols, 1);
  float* out = input.data();
  const long count = static_cast<long>(cols) * rows;
  for (long i = 0; i < count; ++i) out[i] = normalise(plane[i]);
}

// The scaled plane lives in the scratch buffer that the next resize overwrites, so the pixels are
// converted into out before returning.
void CMtcnnDetecor::resizeCrop(const unsigned char* crop, int cropCols, int cropRows, int cols, int rows, float* out) {
  unsigned char* plane = reserveScratch(static_cast<long>(cols) * rows);
  libyuv::ScalePlane(crop, cropCols, cropCols, cropRows, plane, cols, cols, rows, libyuv::kFilterBilinear);
  const long count = static_cast<long>(cols) * rows;
  for (long i = 0; i < count; ++i) out[i] = normalise(plane[i]);
}

// Returns the squares rather than the boxes passed in, because the crops are cut from the squares
// and the network's offsets are applied to them.
Tensor2 CMtcnnDetecor::prepareCrops(const unsigned char* gray, int width, int height, const Tensor2& boxes, int side,
                                    Tensor4& batch) {
  const Tensor2 squares = convertToSquare(boxes);
  const PadGeometry g = pad(squares, width, height);
  const long n = squares.dimension(0);
  batch.resize(n, side, side, 1);
  const long cropSize = static_cast<long>(side) * side;
  // A square far larger than the frame would need a huge zero plane for
  // an image part that shrinks to a few crop pixels: it is treated like a
  // square that misses the image.
  const long largestSide = 4L * std::max(width, height);
  for (long i = 0; i < n; ++i) {
    float* out = batch.data() + i * cropSize;
    const int tmpw = g.tmpw[i], tmph = g.tmph[i];
    // The memcpy below relies on these conditions: the source rectangle is not inverted, has the
    // same size as its destination, and the destination lies inside the tmpw x tmph plane.
    const bool usable = tmpw >= 1 && tmph >= 1 && tmpw <= largestSide && tmph <= largestSide && g.ex[i] >= g.x[i] &&
                        g.ey[i] >= g.y[i] && g.edx[i] - g.dx[i] == g.ex[i] - g.x[i] &&
                        g.edy[i] - g.dy[i] == g.ey[i] - g.y[i] && g.dx[i] >= 0 && g.dy[i] >= 0 && g.edx[i] < tmpw &&
                        g.edy[i] < tmph;
    if (!usable) {
      // No pixel of the image inside, or an inverted square: the crop of an
      // all-black plane, so that the batch rows stay aligned with the boxes.
      std::fill(out, out + cropSize, normalise(0));
      continue;
    }
    // Zeroed for each crop, so parts outside the image are black and nothing of the previous crop
    // remains. With x 0..13 and dx 10..23 in a 24-wide plane, each copied row has 10 black pixels
    // followed by 14 image pixels.
    _cropPlane.assign(static_cast<size_t>(tmpw) * static_cast<size_t>(tmph), 0);
    const int copyCols = g.ex[i] - g.x[i] + 1;
    for (int r = 0; r <= g.ey[i] - g.y[i]; ++r)
      memcpy(&_cropPlane[static_cast<size_t>(g.dy[i] + r) * tmpw + g.dx[i]],
             gray + static_cast<size_t>(g.y[i] + r) * width + g.x[i], static_cast<size_t>(copyCols));
    resizeCrop(_cropPlane.data(), tmpw, tmph, side, side, out);
  }
  return squares;
}

void CMtcnnDetecor::runRNet(const unsigned char* gray, int width, int height, const Tensor2& proposals, Tensor2& boxes,
                            Tensor2& landmarks) {
  Tensor4 batch;
  const Tensor2 squares = prepareCrops(gray, width, height, proposals, 24, batch);
  Tensor2 probability, regression, marks;
  _rnet.forward(batch, probability, regression, marks);
  const long n = squares.dimension(0);
  // Rows are matched by index below, so each output needs one row per crop. Otherwise boxes stays
  // as the caller passed it, which is empty in detect.
  if (n == 0 || probability.dimension(0) != n || regression.dimension(0) != n || marks.dimension(0) != n) return;
  std::vector<int> passed;
  for (long k = 0; k < n; ++k)
    if (probability(k, 1) > _thresholds[1]) passed.push_back(static_cast<int>(k));
  if (passed.empty()) return;
  Tensor2 kept = takeRows(squares, passed);
  // Column 4 must carry this stage's score before the rows go on to nms.
  for (size_t k = 0; k < passed.size(); ++k) kept(static_cast<long>(k), 4) = probability(passed[k], 1);
  Tensor2 keptRegression = takeRows(regression, passed);
  landmarks = takeRows(marks, passed);
  std::vector<int> order;
  // In precise mode the landmarks stay unmapped and unsorted: runONet either replaces them or
  // leaves no boxes to go with them.
  if (_preciseMode) {
    kept = nms(kept, 0.6f, NmsMode::Union, &order);
    boxes = calibrateBox(kept, takeRows(keptRegression, order));
    return;
  }
  // Mapped before calibration moves the corners, because the offsets are relative to the crop
  // squares. Landmarks must then be reordered with the rows nms keeps.
  mapLandmarks(kept, landmarks);
  boxes = nms(calibrateBox(kept, keptRegression), 0.6f, NmsMode::Min, &order);
  landmarks = takeRows(landmarks, order);
}

void CMtcnnDetecor::runONet(const unsigned char* gray, int width, int height, const Tensor2& boxes, Tensor2& out,
                            Tensor2& landmarks) {
  Tensor4 batch;
  const Tensor2 squares = prepareCrops(gray, width, height, boxes, 48, batch);
  Tensor2 probability, regression, marks;
  _onet.forward(batch, probability, regression, marks);
  const long n = squares.dimension(0);
  if (n == 0 || probability.dimension(0) != n || regression.dimension(0) != n || marks.dimension(0) != n) return;
  std::vector<int> passed;
  for (long k = 0; k < n; ++k)
    if (probability(k, 1) > _thresholds[2]) passed.push_back(static_cast<int>(k));
  if (passed.empty()) return;
  Tensor2 kept = takeRows(squares, passed);
  for (size_t k = 0; k < passed.size(); ++k) kept(static_cast<long>(k), 4) = probability(passed[k], 1);
  Tensor2 keptMarks = takeRows(marks, passed);
  mapLandmarks(kept, keptMarks);
  std::vector<int> order;
  // Calibration comes first, so overlap is measured on the corrected corners. Through order, each
  // surviving box finds its landmark row again.
  out = nms(calibrateBox(kept, takeRows(regression, passed)), 0.6f, NmsMode::Min, &order);
  landmarks = takeRows(keptMarks, order);
}

}  // namespace KZFD
