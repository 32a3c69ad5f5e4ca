#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "kzplat/src/Mutex.h"
#include "kzwm/include/IVideoWatermark.h"
#include "kzwm/src/Wavelet53.h"
#include "kzwm/src/WatermarkProcessor.h"
#include "kzwm/src/WatermarkState.h"

// How the inverse step hands back a finished frame: on the "InverseTrans"
// thread, an 8-bit matrix valid during the call only.
class inverseTransProcCb {
 public:
  virtual ~inverseTransProcCb() = default;
  virtual void onTransformed(const cv::Mat& m, int stride, int width, int height) = 0;
};

namespace KZWM {

// The 32-bit float frames that travel from the forward to the inverse step.
// The inverse step gives each back when done, so a steady stream of one frame
// size allocates none; a few are kept, the rest released. Any thread.
class TransitBuffers {
 public:
  // A CV_32FC1 matrix of the size, one given back when there is one.
  cv::Mat take(int rows, int cols);
  void give(const cv::Mat& m);

 private:
  static constexpr size_t kKept = 4;
  KZPLAT::Mutex _lock;
  std::vector<cv::Mat> _free;
};

// The first half of the asynchronous DWT-DCT mark, on the "ForwardTrans"
// thread: one level of the 5/3 wavelet of the frame and the pattern written
// into the DCT of its low band, in the band's bottom-right corner. It hands on
// a 32-bit float matrix of the frame's rows and stride: the wavelet bands,
// with the low band's DCT coefficients (not transformed back) in the top-left
// quadrant. A frame that cannot be marked (smaller than the synchronous
// watermarker's minimum, no pattern, a pattern that does not fit the band)
// is handed on as it came, as the 8-bit matrix over the caller's plane.
// Holds the watermark state, which the owner sets from its own thread while
// no frame is in flight.
class forwardTransProcessor : public ThreadedProcessor {
 public:
  // buffers: where its output frames come from (not owned); null: allocated.
  explicit forwardTransProcessor(ProcessorParameter* parameter, TransitBuffers* buffers = nullptr);
  ~forwardTransProcessor() override;

  WatermarkState& state() { return _state; }

 protected:
  void onProcessData(const cv::Mat& m, int stride, int width, int height, const std::string& fromName) override;

 private:
  TransitBuffers* const _buffers;
  WatermarkState _state;
  WaveletContext _context;
  cv::Mat _plane;  // 32-bit integers, width4 x height4, rows packed
  cv::Mat _band;   // 32-bit float copy of LL
  cv::Mat _dct;
};

// The second half, on the "InverseTrans" thread: the inverse DCT of the low
// band, the inverse wavelet, back to 8 bits, and the frame reported to the
// callback. An 8-bit frame (one the forward step left unmarked) is reported
// as it came.
class inverseTransProcessor : public ThreadedProcessor {
 public:
  // buffers: where finished float frames go back to (not owned; may be null).
  inverseTransProcessor(ProcessorParameter* parameter, inverseTransProcCb* callback,
                        TransitBuffers* buffers = nullptr);
  ~inverseTransProcessor() override;

 protected:
  void onProcessData(const cv::Mat& m, int stride, int width, int height, const std::string& fromName) override;

 private:
  inverseTransProcCb* const _callback;
  TransitBuffers* const _buffers;
  WaveletContext _context;
  cv::Mat _coefficients;  // contiguous copy of the low band's DCT
  cv::Mat _band;
  cv::Mat _plane;  // 32-bit integers, width4 x height4, rows packed
  cv::Mat _out;    // the 8-bit frame handed to the callback
};

}  // namespace KZWM

// The DWT-DCT mark split over two queue threads: process() only posts the
// frame (wrapped, not copied) and returns; the marked plane comes back
// through the callback on the "InverseTrans" thread, in a buffer of the
// pipeline. The caller keeps each plane valid and unchanged until its
// callback has run, and changes no setting while frames are in flight.
// Frames still queued at destruction get no callback.
class asyncDwtDCTWatermarker : public IVideoWatermark, public inverseTransProcCb {
 public:
  asyncDwtDCTWatermarker();
  ~asyncDwtDCTWatermarker() override;
  asyncDwtDCTWatermarker(const asyncDwtDCTWatermarker&) = delete;
  asyncDwtDCTWatermarker& operator=(const asyncDwtDCTWatermarker&) = delete;

  void setCallback(IVideoWatermarkCallback* callback) override;
  void setKey(unsigned key) override;
  void setWatermark(std::string text) override;
  void setMode(unsigned mode) override;
  void setStrength(int level) override;
  // Always empty.
  std::string getWatermark() override;
  void process(uint8_t* luma, int stride, int width, int height) override;
  void processEx(uint8_t* luma, int stride, int width, int height) override;

  void onTransformed(const cv::Mat& m, int stride, int width, int height) override;

  uint32_t frameCounter() const { return _forward->state().frameCounter(); }

 private:
  KZWM::inverseTransProcessor* _inverse = nullptr;
  KZWM::forwardTransProcessor* _forward = nullptr;
  std::atomic<IVideoWatermarkCallback*> _callback{nullptr};
  // Outlives both steps: they are deleted in the destructor's body.
  KZWM::TransitBuffers _buffers;
};
