#pragma once

// The MTCNN face detector: a proposal network over an image pyramid, then a
// refinement and an output network on batches of crops. Not thread-safe:
// one caller at a time, settings changed only between calls.

#include <string>
#include <vector>

#include "kzfd/src/FaceDetector.h"
#include "kzfd/src/MtcnnNets.h"

namespace KZFD {

class CMtcnnDetecor : public CFaceDector {
 public:
  // Throws std::runtime_error for a malformed archive (createFaceDetector
  // catches it).
  CMtcnnDetecor(const ModelSource& pnet, const ModelSource& rnet, const ModelSource& onet);
  ~CMtcnnDetecor() override;
  CMtcnnDetecor(const CMtcnnDetecor&) = delete;
  CMtcnnDetecor& operator=(const CMtcnnDetecor&) = delete;

  void detect(const unsigned char* gray, int width, int height, std::vector<CFaceInfo>& faces) override;
  // Sizes below 12 are raised to 12: smaller ones would upscale the plane.
  void setMinFaceSize(int size) override;
  void setStride(int stride) override;
  // Only factors in (0, 1) shrink the pyramid; others are refused (logged).
  void setScaleFactor(float factor) override;
  // Fewer than three values are refused (logged).
  void setThresholds(const std::vector<float>& thresholds) override;
  void setPreciseMode(bool precise) override;
  bool isLoaded() const override { return _pnet.isLoaded() && _rnet.isLoaded() && _onet.isLoaded(); }

  int minFaceSize() const { return _minFaceSize; }
  float scaleFactor() const { return _scaleFactor; }
  const std::vector<float>& thresholds() const { return _thresholds; }

 protected:
  // Called with each pyramid level's size before P-Net runs on it.
  virtual void onPyramidLevel(int cols, int rows);

 private:
  Tensor2 runPNet(const unsigned char* gray, int width, int height);
  void runRNet(const unsigned char* gray, int width, int height, const Tensor2& proposals, Tensor2& boxes,
               Tensor2& landmarks);
  void runONet(const unsigned char* gray, int width, int height, const Tensor2& boxes, Tensor2& out,
               Tensor2& landmarks);
  // Squares around `boxes`, and their crops scaled to side×side in `batch`.
  Tensor2 prepareCrops(const unsigned char* gray, int width, int height, const Tensor2& boxes, int side,
                       Tensor4& batch);
  unsigned char* reserveScratch(long bytes);
  void resizeImage(const unsigned char* gray, int width, int height, int cols, int rows, Tensor4& input);
  void resizeCrop(const unsigned char* crop, int cropCols, int cropRows, int cols, int rows, float* out);

  int _minFaceSize = 24;
  int _stride = 2;
  float _scaleFactor = 0.79f;
  unsigned char* _resizeBuffer = nullptr;
  int _resizeBufferSize = 0;
  std::vector<float> _thresholds{0.9f, 0.6f, 0.7f};
  CPNet _pnet;
  CRNet _rnet;
  CONet _onet;
  bool _preciseMode = true;
  std::vector<unsigned char> _cropPlane;  // scratch for one zero-padded crop
};

}  // namespace KZFD
