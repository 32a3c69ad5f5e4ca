/*
 * Follows a target by learning a filter in the Fourier domain whose response peaks where the
 * target has moved to. init fixes the template extent, cosine window and desired response, then
 * trains the first model. update samples features at one or more scales, passes each set to detect
 * and moves _roi by the winning shift; it trains only after the loss and border tests have passed.
 * getFeatures records its grid in _featureSize, which the window and correlation code read, so it
 * must run before them. Feature matrices hold one row per channel with HOG and the plain image
 * grid without it.
 */
#include "media_engine/src/AI/KCFTracker.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

#include <opencv2/imgproc.hpp>

#include "kzplat/src/Log.h"
#include "media_engine/src/AI/Fhog.h"

namespace KZAI {

namespace {

constexpr const char* kKcfLogTag = "ME";
constexpr float kKcfHogTruncation = 0.2f;
// A sampled area is cut out and padded at full size before it is scaled down:
// bound it so a huge or runaway rectangle cannot make the tracker allocate
// without limit.
constexpr double kKcfMaxAreaPerImageSide = 16.0;
// Weight of the newest kept peak in the running average the loss rule
// compares with: a few frames' memory, so that a face turning slowly moves
// the average along while a face that vanishes drops below it at once.
constexpr float kKcfPeakAverageWeight = 0.2f;

// Produces a full two-channel complex spectrum rather than OpenCV's packed real format, so that
// spectra can be divided bin by bin and _lambda can be added to the real channel alone.
cv::Mat kcfForwardTransform(const cv::Mat& real) {
  cv::Mat planes[] = {real, cv::Mat::zeros(real.size(), CV_32F)};
  cv::Mat complex;
  cv::merge(planes, 2, complex);
  cv::dft(complex, complex);
  return complex;
}

// DFT_SCALE divides by the number of elements, so a forward transform followed by this one gives
// back the original values. The spectra used here stem from real inputs, so the dropped imaginary
// channel holds only rounding noise.
cv::Mat kcfInverseRealPart(const cv::Mat& spectrum) {
  cv::Mat complex;
  cv::dft(spectrum, complex, cv::DFT_INVERSE | cv::DFT_SCALE);
  cv::Mat real;
  cv::extractChannel(complex, real, 0);
  return real;
}

cv::Mat kcfComplexMultiply(const cv::Mat& a, const cv::Mat& b) {
  cv::Mat result;
  cv::mulSpectrums(a, b, result, 0, false);
  return result;
}

// Multiplies by the conjugate of b and divides by its squared magnitude: (1+2i)/(3+4i) gives 11/25
// = 0.44 and 2/25 = 0.08. A zero bin in b is not caught here; train adds _lambda to the divisor's
// real part before calling.
cv::Mat kcfComplexDivide(const cv::Mat& a, const cv::Mat& b) {
  cv::Mat result(a.size(), CV_32FC2);
  for (int y = 0; y < a.rows; ++y) {
    const cv::Vec2f* pa = a.ptr<cv::Vec2f>(y);
    const cv::Vec2f* pb = b.ptr<cv::Vec2f>(y);
    cv::Vec2f* out = result.ptr<cv::Vec2f>(y);
    for (int x = 0; x < a.cols; ++x) {
      const float denominator = pb[x][0] * pb[x][0] + pb[x][1] * pb[x][1];
      out[x][0] = (pa[x][0] * pb[x][0] + pa[x][1] * pb[x][1]) / denominator;
      out[x][1] = (pa[x][1] * pb[x][0] - pa[x][0] * pb[x][1]) / denominator;
    }
  }
  return result;
}

// Exchanges the top-left and bottom-right quadrants and the top-right and
// bottom-left ones; with odd sizes the last row and column stay in place.
void kcfSwapQuadrants(cv::Mat& m) {
  const int cx = m.cols / 2;
  const int cy = m.rows / 2;
  if (cx == 0 || cy == 0) return;
  // The four quadrants are views into m, so the copies change m in place and tmp must hold one
  // quadrant while its partner overwrites it. Element (0, 0), the zero shift of a correlation,
  // ends up at (rows / 2, cols / 2).
  cv::Mat q0(m, cv::Rect(0, 0, cx, cy));
  cv::Mat q1(m, cv::Rect(cx, 0, cx, cy));
  cv::Mat q2(m, cv::Rect(0, cy, cx, cy));
  cv::Mat q3(m, cv::Rect(cx, cy, cx, cy));
  cv::Mat tmp;
  q0.copyTo(tmp);
  q3.copyTo(q0);
  tmp.copyTo(q3);
  q1.copyTo(tmp);
  q2.copyTo(q1);
  tmp.copyTo(q2);
}

// Vertex of the parabola through three neighbouring samples, as an offset from the middle one. For
// 0.6, 1.0, 0.8 it is 0.5 * 0.2 / 0.6, about 0.17 towards the right. Samples on a straight line
// have no vertex and give 0.
float kcfSubPixelOffset(float left, float center, float right) {
  const float divisor = 2 * center - right - left;
  if (divisor == 0) return 0;
  return 0.5f * (right - left) / divisor;
}

// The feature code reads the patch as bytes with one channel, so any other pixel type has to be
// turned away before sampling.
bool kcfImageUsable(const cv::Mat& image) {
  return !image.empty() && image.type() == CV_8UC1 && image.dims == 2;
}

}  // namespace

// The four border widths are what clipping removed on each side, so the patch has exactly the size
// of area. For a 100x80 image and the area (-10, 70, 40, 20), the clipped part is (0, 70, 30, 10),
// with 10 columns added on the left and 10 rows at the bottom.
bool extractReplicatedPatch(const cv::Mat& image, const cv::Rect& area, cv::Mat& patch) {
  if (image.empty() || area.width <= 0 || area.height <= 0) return false;
  const cv::Rect clipped = area & cv::Rect(0, 0, image.cols, image.rows);
  if (clipped.width <= 0 || clipped.height <= 0) return false;
  const int top = clipped.y - area.y;
  const int left = clipped.x - area.x;
  const int bottom = (area.y + area.height) - (clipped.y + clipped.height);
  const int right = (area.x + area.width) - (clipped.x + clipped.width);
  cv::copyMakeBorder(image(clipped), patch, top, bottom, left, right, cv::BORDER_REPLICATE);
  return true;
}

cv::Point2f locateResponsePeak(const cv::Mat& response, float& peak) {
  double peakValue = 0;
  cv::Point at;
  cv::minMaxLoc(response, nullptr, &peakValue, nullptr, &at);
  peak = static_cast<float>(peakValue);
  cv::Point2f p(static_cast<float>(at.x), static_cast<float>(at.y));
  // Refinement needs a neighbour on both sides; a peak on the border keeps its whole-cell position
  // on that axis.
  if (at.x > 0 && at.x < response.cols - 1) {
    p.x += kcfSubPixelOffset(response.at<float>(at.y, at.x - 1), peak,
                             response.at<float>(at.y, at.x + 1));
  }
  if (at.y > 0 && at.y < response.rows - 1) {
    p.y += kcfSubPixelOffset(response.at<float>(at.y - 1, at.x), peak,
                             response.at<float>(at.y + 1, at.x));
  }
  // The desired response has its maximum at the integer half, so subtracting the same half makes
  // an unmoved target read 0. With 24 columns, a peak at column 14 is a shift of +2 cells.
  p.x -= static_cast<float>(response.cols / 2);
  p.y -= static_cast<float>(response.rows / 2);
  return p;
}

float responsePeakToSidelobe(const cv::Mat& response, cv::Point at, int halfWindow) {
  double sum = 0;
  double squares = 0;
  long count = 0;
  for (int y = 0; y < response.rows; ++y) {
    const float* row = response.ptr<float>(y);
    const bool nearRow = std::abs(y - at.y) <= halfWindow;
    for (int x = 0; x < response.cols; ++x) {
      if (nearRow && std::abs(x - at.x) <= halfWindow) continue;
      sum += row[x];
      squares += double(row[x]) * row[x];
      ++count;
    }
  }
  if (count == 0) return 0.0f;
  const double mean = sum / count;
  // Mean of the squares minus the square of the mean, summed in double because the two terms can
  // be nearly equal. The negated test below also turns away NaN and slightly negative rounding
  // results before the square root.
  const double variance = squares / count - mean * mean;
  if (!(variance > 1e-12)) return 0.0f;
  return static_cast<float>((response.at<float>(at.y, at.x) - mean) / std::sqrt(variance));
}

// Raw pixels use a cell of one pixel and a faster learning rate than HOG. multiScale takes
// precedence over fixedWindow: it sets the 96-pixel template whatever fixedWindow says. A
// _templateSize of 1 means sampling at the image's own resolution, and a _scaleStep of 1 makes
// update skip the scale search.
KCFTracker::KCFTracker(bool hog, bool fixedWindow, bool multiScale, bool lab, float minPeak)
    : _minPeak(minPeak) {
  _lambda = 0.0001f;
  _padding = 2.5f;
  _outputSigmaFactor = 0.125f;
  if (hog) {
    _interpFactor = 0.012f;
    _kernelSigma = 0.6f;
    _cellSize = 4;
    _useHog = true;
    if (lab) {
      // The colour-centroid features need a Lab patch and a colour table that
      // nothing here provides; the tracker keeps to plain HOG.
      KZPLAT::log(kKcfLogTag, KZPLAT::kLogWarning,
                  "KCFTracker: Lab features are not available, using HOG features only");
    }
  } else {
    _interpFactor = 0.075f;
    _kernelSigma = 0.2f;
    _cellSize = 1;
    if (lab) {
      std::printf("Lab features are only used with HOG features.\n");
      std::fflush(stdout);
    }
  }
  _scaleWeight = 0.95f;
  if (multiScale) {
    _templateSize = 96;
    _scaleStep = 1.05f;
  } else {
    _templateSize = fixedWindow ? 96 : 1;
    _scaleStep = 1.0f;
  }
}

// Samples a padded area around the centre of _roi, brings it to the template extent and turns it
// into windowed features. With newWindow it first derives _templateExtent, _scale and the cosine
// window from _roi; other calls reuse them, so their features can be compared with the learned
// template. adjustment scales the sampled area only for this call and leaves _scale alone.
bool KCFTracker::getFeatures(const cv::Mat& image, bool newWindow, float adjustment,
                             cv::Mat& features) {
  const float cx = _roi.x + _roi.width * 0.5f;
  const float cy = _roi.y + _roi.height * 0.5f;
  const double sideLimit = kKcfMaxAreaPerImageSide * std::max(image.cols, image.rows);

  if (newWindow) {
    const double paddedWidth = std::floor(static_cast<double>(_roi.width) * _padding);
    const double paddedHeight = std::floor(static_cast<double>(_roi.height) * _padding);
    // The sizes stay in double until they are bounded, because converting an out-of-range value to
    // int is undefined. The negated comparison also rejects NaN. For a 640x480 image the limit is
    // 16 * 640 = 10240 pixels a side.
    if (!(paddedWidth >= 1 && paddedHeight >= 1) || paddedWidth > sideLimit ||
        paddedHeight > sideLimit) {
      return false;
    }
    const int pw = static_cast<int>(paddedWidth);
    const int ph = static_cast<int>(paddedHeight);
    cv::Size extent;
    if (_templateSize > 1) {
      // The longer padded side maps to _templateSize and the other keeps the aspect ratio: a
      // 200x125 area gives a scale of about 2.083 and a height of about 60. _scale is image pixels
      // per template pixel.
      _scale = static_cast<float>(std::max(pw, ph)) / static_cast<float>(_templateSize);
      extent.width = static_cast<int>(static_cast<float>(pw) / _scale);
      extent.height = static_cast<int>(static_cast<float>(ph) / _scale);
    } else {
      extent = cv::Size(pw, ph);
      _scale = 1;
    }
    if (_useHog) {
      // Rounds to a multiple of two cells and always adds one step, so with 4-pixel cells 60
      // becomes 64 and 64 becomes 72.
      const int step = 2 * _cellSize;
      extent.width = (extent.width / step + 1) * step;
      extent.height = (extent.height / step + 1) * step;
    } else {
      // Rounds down to an even size; a side of 1 becomes 0 and is refused by the extent check
      // below.
      extent.width = extent.width / 2 * 2;
      extent.height = extent.height / 2 * 2;
    }
    _templateExtent = extent;
  }
  if (_templateExtent.width <= 0 || _templateExtent.height <= 0) return false;

  // A larger adjustment covers more of the image with the same number of template pixels: an
  // extent of 104 at scale 2.083 spans 216 pixels, and 227 with an adjustment of 1.05.
  const double areaWidth = std::floor(_templateExtent.width * static_cast<double>(_scale * adjustment));
  const double areaHeight = std::floor(_templateExtent.height * static_cast<double>(_scale * adjustment));
  if (!(areaWidth >= 1 && areaHeight >= 1) || areaWidth > sideLimit || areaHeight > sideLimit) {
    return false;
  }
  cv::Rect area;
  area.width = static_cast<int>(areaWidth);
  area.height = static_cast<int>(areaHeight);
  const double areaX = std::floor(cx - static_cast<float>(area.width / 2));
  const double areaY = std::floor(cy - static_cast<float>(area.height / 2));
  if (std::fabs(areaX) > sideLimit || std::fabs(areaY) > sideLimit) return false;
  area.x = static_cast<int>(areaX);
  area.y = static_cast<int>(areaY);
  _lastArea = area;

  cv::Mat patch;
  if (!extractReplicatedPatch(image, area, patch)) return false;
  // Resizing to the fixed extent is what lets features from different scales share one grid with
  // the template and the window.
  if (patch.size() != _templateExtent) {
    cv::resize(patch, patch, _templateExtent, 0, 0, cv::INTER_LINEAR);
  }

  int featureSize[3];
  if (_useHog) {
    const size_t count = static_cast<size_t>(patch.cols) * patch.rows;
    std::vector<float> dx(count), dy(count);
    hogDerivatives(patch.ptr<uint8_t>(0), static_cast<int32_t>(patch.step[0]), patch.cols,
                   patch.rows, 1, dx.data(), dy.data());
    // The deleter frees the cell map on each way out, including the failure returns below.
    std::unique_ptr<HogCellMap, int (*)(HogCellMap*)> map(
        hogCellHistograms(dx.data(), dy.data(), patch.cols, patch.rows, 1, _cellSize), freeCellMap);
    if (!map || !hogNormalizeAndTruncate(map.get(), kKcfHogTruncation) ||
        !hogProjectFeatures(map.get())) {
      return false;
    }
    featureSize[0] = map->cellsY;
    featureSize[1] = map->cellsX;
    featureSize[2] = map->channels;
    // This header only borrows the map's values. The transpose writes them into a matrix of its
    // own, which outlives the map and has one row per channel and one column per cell.
    cv::Mat cellsByChannel(map->cellsX * map->cellsY, map->channels, CV_32F, map->values.data());
    features = cellsByChannel.t();
  } else {
    // Maps pixel values from 0..255 to -0.5..0.5, so mid-grey contributes almost nothing.
    patch.convertTo(features, CV_32F, static_cast<double>(1.0f / 255.0f));
    features -= 0.5f;
    featureSize[0] = patch.rows;
    featureSize[1] = patch.cols;
    featureSize[2] = 1;
  }
  // A cosine window over fewer than two cells divides by zero.
  if (featureSize[0] < 2 || featureSize[1] < 2) return false;
  std::copy(featureSize, featureSize + 3, _featureSize);

  if (newWindow) createCosineWindow();
  if (_window.size() != features.size()) return false;
  features = features.mul(_window);
  return true;
}

// Builds the outer product of two Hann curves, which fades features to 0 at the borders and
// softens the seam where the DFT treats the patch as periodic. Five columns get the weights 0,
// 0.5, 1, 0.5, 0. With HOG the grid is flattened to one row and repeated per channel to match the
// feature layout.
void KCFTracker::createCosineWindow() {
  const int rows = _featureSize[0];
  const int columns = _featureSize[1];
  cv::Mat hannColumns(1, columns, CV_32F);
  cv::Mat hannRows(rows, 1, CV_32F);
  for (int i = 0; i < columns; ++i) {
    hannColumns.at<float>(0, i) =
        static_cast<float>(0.5 * (1 - std::cos(2 * CV_PI * i / (columns - 1))));
  }
  for (int i = 0; i < rows; ++i) {
    hannRows.at<float>(i, 0) = static_cast<float>(0.5 * (1 - std::cos(2 * CV_PI * i / (rows - 1))));
  }
  cv::Mat window = hannRows * hannColumns;
  if (_useHog) {
    const cv::Mat flat = window.reshape(1, 1);
    _window = cv::Mat(_featureSize[2], rows * columns, CV_32F);
    for (int c = 0; c < _featureSize[2]; ++c) flat.copyTo(_window.row(c));
  } else {
    _window = window;
  }
}

// Spectrum of the response the filter is trained to give: a Gaussian of height 1 at the integer
// centre. Its width follows the target's share of the padded window; a 24x24 grid gives sigma = 24
// / 2.5 * 0.125 = 1.2 cells, and one cell off centre the value is about 0.71.
cv::Mat KCFTracker::createTargetSpectrum(int rows, int columns) const {
  cv::Mat response(rows, columns, CV_32F);
  const float sigma =
      std::sqrt(static_cast<float>(columns * rows)) / _padding * _outputSigmaFactor;
  const float mult = -0.5f / (sigma * sigma);
  const int halfRows = rows / 2;
  const int halfColumns = columns / 2;
  for (int i = 0; i < rows; ++i) {
    for (int j = 0; j < columns; ++j) {
      const int ih = i - halfRows;
      const int jh = j - halfColumns;
      response.at<float>(i, j) = std::exp(mult * static_cast<float>(ih * ih + jh * jh));
    }
  }
  return kcfForwardTransform(response);
}

// Evaluates the Gaussian kernel between x1 and every cyclic shift of x2 at once, by multiplying
// one spectrum with the conjugate of the other. Channels add up before the kernel is applied. Both
// inputs must have the grid in _featureSize. Swapping the quadrants puts the zero shift at the
// centre, where identical inputs give 1.
cv::Mat KCFTracker::gaussianCorrelation(const cv::Mat& x1, const cv::Mat& x2) const {
  const int rows = _featureSize[0];
  const int columns = _featureSize[1];
  const int channels = _featureSize[2];
  cv::Mat c = cv::Mat::zeros(rows, columns, CV_32F);
  if (_useHog) {
    for (int ch = 0; ch < channels; ++ch) {
      const cv::Mat a = x1.row(ch).reshape(1, rows);
      const cv::Mat b = x2.row(ch).reshape(1, rows);
      cv::Mat product;
      cv::mulSpectrums(kcfForwardTransform(a), kcfForwardTransform(b), product, 0, true);
      cv::Mat real = kcfInverseRealPart(product);
      kcfSwapQuadrants(real);
      c += real;
    }
  } else {
    cv::Mat product;
    cv::mulSpectrums(kcfForwardTransform(x1), kcfForwardTransform(x2), product, 0, true);
    c = kcfInverseRealPart(product);
    kcfSwapQuadrants(c);
  }
  const float x1Energy = static_cast<float>(cv::sum(x1.mul(x1))[0]);
  const float x2Energy = static_cast<float>(cv::sum(x2.mul(x2))[0]);
  cv::Mat d;
  // The squared distance can come out slightly below 0 through rounding; clamping it keeps the
  // kernel value from exceeding 1.
  cv::max((x1Energy + x2Energy - 2 * c) / static_cast<float>(rows * columns * channels), 0, d);
  cv::Mat k;
  cv::exp(-d / (_kernelSigma * _kernelSigma), k);
  return k;
}

// z is the learned template and x the new features. They go to gaussianCorrelation in reverse
// order, so that a target that moved right or down gives a positive shift; exchanging them would
// flip the sign.
cv::Point2f KCFTracker::detect(const cv::Mat& z, const cv::Mat& x, float& peak, float& sidelobe) const {
  const cv::Mat k = gaussianCorrelation(x, z);
  const cv::Mat response = kcfInverseRealPart(kcfComplexMultiply(_alphaSpectrum, kcfForwardTransform(k)));
  const cv::Point2f shift = locateResponsePeak(response, peak);
  sidelobe = 0.0f;
  if (_minPeakToSidelobe > 0 || _minPeakFraction > 0) {
    // Outside three widths of the learned peak lies what is not the target.
    const float sigma = std::sqrt(static_cast<float>(response.cols * response.rows)) / _padding * _outputSigmaFactor;
    cv::Point at;
    // The shift is refined and relative to the centre, so the whole-cell index of the peak is
    // looked up again. On a 24x24 grid sigma is 1.2 and the excluded square reaches ceil(3.6) = 4
    // cells each way.
    cv::minMaxLoc(response, nullptr, nullptr, nullptr, &at);
    sidelobe = responsePeakToSidelobe(response, at, static_cast<int>(std::ceil(3 * sigma)));
  }
  return shift;
}

void KCFTracker::train(const cv::Mat& x, float rate) {
  const cv::Mat k = gaussianCorrelation(x, x);
  cv::Mat kSpectrum = kcfForwardTransform(k);
  kSpectrum += cv::Scalar(_lambda, 0);
  const cv::Mat alpha = kcfComplexDivide(_targetSpectrum, kSpectrum);
  _template = (1 - rate) * _template + rate * x;
  _alphaSpectrum = (1 - rate) * _alphaSpectrum + rate * alpha;
}

// The rules take effect at the next update and stay in force across init, which clears only the
// running average they compare with.
void KCFTracker::setLossRules(float minPeakToSidelobe, float minPeakFraction) {
  _minPeakToSidelobe = minPeakToSidelobe;
  _minPeakFraction = minPeakFraction;
}

void KCFTracker::init(const cv::Rect& roi, cv::Mat image) {
  // Cleared first and set last, so that a refusal or an OpenCV exception leaves the tracker
  // unready even if it was tracking before.
  _ready = false;
  _peakAverage = 0.0f;
  if (!kcfImageUsable(image) || roi.width < 1 || roi.height < 1) return;
  if ((roi & cv::Rect(0, 0, image.cols, image.rows)).area() <= 0) return;
  try {
    _roi = cv::Rect_<float>(static_cast<float>(roi.x), static_cast<float>(roi.y),
                            static_cast<float>(roi.width), static_cast<float>(roi.height));
    cv::Mat features;
    if (!getFeatures(image, true, 1.0f, features)) return;
    _template = features;
    _targetSpectrum = createTargetSpectrum(_featureSize[0], _featureSize[1]);
    // The zero matrix gives train a coefficient spectrum of the right size to blend with.
    _alphaSpectrum = cv::Mat::zeros(_featureSize[0], _featureSize[1], CV_32FC2);
    train(_template, 1.0f);
    _ready = true;
  } catch (const cv::Exception& e) {
    KZPLAT::log(kKcfLogTag, KZPLAT::kLogError, "KCFTracker init failed: %s", e.what());
  }
}

cv::Rect KCFTracker::update(cv::Mat image) {
  if (!_ready || !kcfImageUsable(image)) return cv::Rect();
  try {
    const float columns = static_cast<float>(image.cols);
    const float rows = static_cast<float>(image.rows);
    // Pulls a rectangle that has left the image back to overlap it, since sampling needs at least
    // some image pixels. With 640 columns, an x of 700 becomes 638.
    if (_roi.x + _roi.width <= 0) _roi.x = -_roi.width + 1;
    if (_roi.y + _roi.height <= 0) _roi.y = -_roi.height + 1;
    if (_roi.x >= columns - 1) _roi.x = columns - 2;
    if (_roi.y >= rows - 1) _roi.y = rows - 2;

    // The centre is taken before the scale search changes the width and height, so the final
    // position can be rebuilt around it.
    const float cx = _roi.x + _roi.width * 0.5f;
    const float cy = _roi.y + _roi.height * 0.5f;

    cv::Mat features;
    if (!getFeatures(image, false, 1.0f, features)) return cv::Rect();
    float bestPeak = 0;
    float bestSidelobe = 0;
    cv::Point2f shift = detect(_template, features, bestPeak, bestSidelobe);

    if (_scaleStep != 1) {
      float smallerPeak = 0;
      float smallerSidelobe = 0;
      cv::Point2f smallerShift;
      const bool smallerOk = getFeatures(image, false, 1.0f / _scaleStep, features);
      if (smallerOk) smallerShift = detect(_template, features, smallerPeak, smallerSidelobe);
      // Another scale must win despite a 5 percent penalty, which damps size jitter. Against a
      // current peak of 0.60, a probe of 0.62 counts as 0.589 and loses, while 0.64 counts as
      // 0.608 and wins. The weighted value becomes bestPeak and is what the loss rules see.
      const float weightedSmaller = _scaleWeight * smallerPeak;
      if (smallerOk && weightedSmaller > bestPeak) {
        shift = smallerShift;
        bestPeak = weightedSmaller;
        bestSidelobe = smallerSidelobe;
        _scale /= _scaleStep;
        _roi.width /= _scaleStep;
        _roi.height /= _scaleStep;
      }

      float largerPeak = 0;
      float largerSidelobe = 0;
      cv::Point2f largerShift;
      // If the smaller scale was accepted, _scale has already shrunk, so this probe is back at
      // about the scale the update began with.
      const bool largerOk = getFeatures(image, false, _scaleStep, features);
      if (largerOk) largerShift = detect(_template, features, largerPeak, largerSidelobe);
      const float weightedLarger = _scaleWeight * largerPeak;
      if (largerOk && weightedLarger > bestPeak) {
        shift = largerShift;
        bestPeak = weightedLarger;
        bestSidelobe = largerSidelobe;
        _scale *= _scaleStep;
        _roi.width *= _scaleStep;
        _roi.height *= _scaleStep;
      }

      // Tries two bolder steps in the direction that scored better: 1.10 and 1.15, or their
      // inverses, about 0.91 and 0.87. Accepted steps multiply, so one update can enlarge the
      // target by up to 1.05 * 1.10 * 1.15, about 1.33.
      double further[2] = {static_cast<double>(_scaleStep) + 0.05, static_cast<double>(_scaleStep) + 0.1};
      if (weightedSmaller > weightedLarger) {
        further[0] = 1.0 / further[0];
        further[1] = 1.0 / further[1];
      }
      for (double adjustment : further) {
        const float a = static_cast<float>(adjustment);
        if (!getFeatures(image, false, a, features)) continue;
        float tryPeak = 0;
        float trySidelobe = 0;
        const cv::Point2f tryShift = detect(_template, features, tryPeak, trySidelobe);
        if (_scaleWeight * tryPeak > bestPeak) {
          shift = tryShift;
          bestPeak = _scaleWeight * tryPeak;
          bestSidelobe = trySidelobe;
          _scale *= a;
          _roi.width *= a;
          _roi.height *= a;
        }
      }
    }

    KZPLAT::log(kKcfLogTag, KZPLAT::kLogDebug, "peak_value %f\n", bestPeak);
    // Recorded before the loss tests, so that the accessors also describe an update that answered
    // lost.
    _lastPeakToSidelobe = bestSidelobe;
    _lastPeak = bestPeak;
    // These returns come before the shift is applied and before anything is learned. _ready stays
    // set, so the next update searches again near the old position.
    if (_minPeak > bestPeak) return cv::Rect();
    if (_minPeakToSidelobe > 0 && bestSidelobe < _minPeakToSidelobe) return cv::Rect();
    if (_minPeakFraction > 0 && _peakAverage > 0 && bestPeak < _minPeakFraction * _peakAverage) return cv::Rect();

    // Converts cells to image pixels: a shift of 1.5 cells with 4-pixel cells at scale 2 moves the
    // target by 12 pixels.
    const float step = static_cast<float>(_cellSize) * _scale;
    _roi.x = cx - _roi.width * 0.5f + shift.x * step;
    _roi.y = cy - _roi.height * 0.5f + shift.y * step;
    if (_roi.x >= columns - 1) _roi.x = columns - 1;
    if (_roi.y >= rows - 1) _roi.y = rows - 1;
    if (_roi.x + _roi.width <= 0) _roi.x = -_roi.width + 2;
    if (_roi.y + _roi.height <= 0) _roi.y = -_roi.height + 2;

    // Counts the target as lost once more than a tenth of it lies beyond the left or top edge,
    // with a similar limit at the right and bottom. For a width of 100 in 640 columns, x must be
    // at least -10 and below 549.
    if (10 * _roi.x + _roi.width < 0 || 10 * _roi.y + _roi.height < 0 ||
        _roi.x + _roi.width * 9 / 10 >= columns - 1 || _roi.y + _roi.height * 9 / 10 >= rows - 1) {
      return cv::Rect();
    }

    // The features at hand belong to the last probe; learning needs those at the new position and
    // accepted scale.
    if (!getFeatures(image, false, 1.0f, features)) return cv::Rect();
    // The first kept peak starts the average; after that an average of 0.5 and a peak of 0.4 give
    // 0.48.
    _peakAverage = _peakAverage > 0 ? (1 - kKcfPeakAverageWeight) * _peakAverage + kKcfPeakAverageWeight * bestPeak
                                    : bestPeak;
    train(features, _interpFactor);
    // Only the returned rectangle is rounded; _roi keeps its fractions, so rounding errors do not
    // build up from one update to the next.
    return cv::Rect(static_cast<int>(std::nearbyint(_roi.x)), static_cast<int>(std::nearbyint(_roi.y)),
                    static_cast<int>(std::nearbyint(_roi.width)),
                    static_cast<int>(std::nearbyint(_roi.height)));
  } catch (const cv::Exception& e) {
    KZPLAT::log(kKcfLogTag, KZPLAT::kLogError, "KCFTracker update failed: %s", e.what());
    return cv::Rect();
  }
}

}  // namespace KZAI
