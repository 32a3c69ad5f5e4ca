#pragma once

// Kernelized correlation filter tracker: follows one rectangle through a
// sequence of 8-bit one-channel images (Gaussian-kernel ridge regression in
// the Fourier domain, cosine window, sub-pixel peak, linear model update).
// Runs on its caller's thread; one tracker must not be used by two threads at
// once. OpenCV stays in this header: holders forward-declare the class.

#include <opencv2/core.hpp>

namespace KZAI {

class Tracker {
 public:
  virtual ~Tracker() = default;
  // Starts tracking roi (x, y, width, height in pixels) on image.
  virtual void init(const cv::Rect& roi, cv::Mat image) = 0;
  // The target's rectangle on the next image; all zero when it is lost.
  virtual cv::Rect update(cv::Mat image) = 0;

 protected:
  cv::Rect_<float> _roi;
};

class KCFTracker : public Tracker {
 public:
  // Lab without HOG prints a line and stays off; Lab with HOG is not offered
  // (its colour table is not part of this system): it logs once and runs the
  // HOG parameters.
  KCFTracker(bool hog = true, bool fixedWindow = true, bool multiScale = true, bool lab = true,
             float minPeak = 0.0f);

  // Refuses, leaving the tracker unready, a target under one pixel, one with
  // no pixel inside the image, one whose feature grid would be thinner than 2
  // on a side, or an empty or non-8-bit-grey image.
  void init(const cv::Rect& roi, cv::Mat image) override;
  // (0, 0, 0, 0) when lost or not ready; then nothing is learned.
  cv::Rect update(cv::Mat image) override;

  bool ready() const { return _ready; }
  // Loss rules on the response (update answers all zero and learns
  // nothing): its peak-to-sidelobe ratio falls below `minPeakToSidelobe`,
  // or its peak below `minPeakFraction` of the running average of the peaks
  // of the updates that kept the target. 0, the default, turns a rule off.
  // A target that is covered or leaves still has a highest response
  // somewhere, and over a textured background that response stays sharp
  // where the background around the target matches: the drop of the peak
  // against its own history tells the target from what surrounded it.
  void setLossRules(float minPeakToSidelobe, float minPeakFraction);
  float minPeakToSidelobe() const { return _minPeakToSidelobe; }
  float minPeakFraction() const { return _minPeakFraction; }
  // The last update's chosen response: its peak-to-sidelobe ratio (0 while
  // no rule is on) and its peak; 0 before the first update.
  float lastPeakToSidelobe() const { return _lastPeakToSidelobe; }
  float lastPeak() const { return _lastPeak; }

  // Read-only views for tests and diagnostics.
  float interpFactor() const { return _interpFactor; }
  float kernelSigma() const { return _kernelSigma; }
  float lambda() const { return _lambda; }
  int cellSize() const { return _cellSize; }
  int cellArea() const { return _cellArea; }
  float padding() const { return _padding; }
  float outputSigmaFactor() const { return _outputSigmaFactor; }
  int templateSize() const { return _templateSize; }
  float scaleStep() const { return _scaleStep; }
  float scaleWeight() const { return _scaleWeight; }
  bool useHog() const { return _useHog; }
  bool useLab() const { return _useLab; }
  float minPeak() const { return _minPeak; }
  float scale() const { return _scale; }
  cv::Size templateExtent() const { return _templateExtent; }
  cv::Rect lastSampledArea() const { return _lastArea; }
  const int* featureSize() const { return _featureSize; }
  const cv::Mat& templateFeatures() const { return _template; }

 private:
  // Features of the area around _roi; false when the area cannot be sampled.
  bool getFeatures(const cv::Mat& image, bool newWindow, float adjustment, cv::Mat& features);
  void createCosineWindow();
  cv::Mat createTargetSpectrum(int rows, int columns) const;
  cv::Mat gaussianCorrelation(const cv::Mat& x1, const cv::Mat& x2) const;
  // The target's shift in cells; `peak` and `sidelobe` receive the peak's
  // value and peak-to-sidelobe ratio.
  cv::Point2f detect(const cv::Mat& z, const cv::Mat& x, float& peak, float& sidelobe) const;
  void train(const cv::Mat& x, float rate);

  float _interpFactor = 0.0f;
  float _kernelSigma = 0.0f;
  float _lambda = 0.0001f;
  int _cellSize = 1;
  int _cellArea = 0;
  float _padding = 2.5f;
  float _outputSigmaFactor = 0.125f;
  int _templateSize = 1;
  float _scaleStep = 1.0f;
  float _scaleWeight = 0.0f;
  cv::Mat _alphaSpectrum;
  cv::Mat _targetSpectrum;
  cv::Mat _template;
  int _featureSize[3] = {0, 0, 0};
  cv::Mat _window;
  cv::Size _templateExtent{0, 0};
  float _scale = 0.0f;
  bool _useHog = false;
  bool _useLab = false;
  float _minPeak = 0.0f;
  float _minPeakToSidelobe = 0.0f;
  float _minPeakFraction = 0.0f;
  float _lastPeakToSidelobe = 0.0f;
  float _lastPeak = 0.0f;
  // Running average of the peaks of kept updates; 0 until the first.
  float _peakAverage = 0.0f;
  bool _ready = false;
  cv::Rect _lastArea;
};

// Copies area out of an 8-bit image; the part outside the image is filled by
// replicating the edge pixels. False when the area is empty or holds no
// pixel of the image.
bool extractReplicatedPatch(const cv::Mat& image, const cv::Rect& area, cv::Mat& patch);

// Position of the largest value of a response (first in row order) with
// sub-pixel refinement away from the first and last column and row, as a
// displacement from the centre (integer halves). peak receives the value.
cv::Point2f locateResponsePeak(const cv::Mat& response, float& peak);

// Peak-to-sidelobe ratio of a response whose largest value is at `at`:
// (peak - mean) / standard deviation of the values outside the square of
// half side `halfWindow` around it (0 when they are all equal or none are
// left).
float responsePeakToSidelobe(const cv::Mat& response, cv::Point at, int halfWindow);

}  // namespace KZAI
