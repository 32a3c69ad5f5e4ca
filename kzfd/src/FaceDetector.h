#pragma once

// The face-detector interface, its per-face record and its factory.

#include <cstdint>
#include <string>
#include <vector>

#include "kzfd/src/ModelReader.h"

namespace KZFD {

// One face in pixels of the image given to `detect`: corners with inclusive
// ends and five landmarks (x, y interleaved). Not clamped to the image.
struct CFaceInfo {
  int32_t x1 = 0;
  int32_t y1 = 0;
  int32_t x2 = 0;
  int32_t y2 = 0;
  int32_t landmarks[10] = {};
};

class CFaceDector {
 public:
  virtual ~CFaceDector() = default;
  // Appends the faces found in the width×height gray plane (row stride =
  // width) to `faces`, highest score first; never clears `faces`.
  virtual void detect(const unsigned char* gray, int width, int height, std::vector<CFaceInfo>& faces) = 0;
  virtual void setMinFaceSize(int size) = 0;
  virtual void setStride(int stride) = 0;
  virtual void setScaleFactor(float factor) = 0;
  // Stage 1, 2 and 3 face-probability thresholds.
  virtual void setThresholds(const std::vector<float>& thresholds) = 0;
  // false: stop after the refinement stage.
  virtual void setPreciseMode(bool precise) = 0;
  // True when every stage has its model: a detector without them finds
  // nothing.
  virtual bool isLoaded() const { return true; }
};

// A detector over the three model archives (files, or bytes in memory),
// owned by the caller; null when an archive is malformed (logged at level
// 3). A missing archive still yields a detector, one that finds nothing
// (isLoaded false).
CFaceDector* createFaceDetector(const ModelSource& pnet, const ModelSource& rnet, const ModelSource& onet);

}  // namespace KZFD
