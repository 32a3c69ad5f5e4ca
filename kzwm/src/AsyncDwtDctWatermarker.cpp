/*
 * Marks luma planes on two queue threads, so the calling thread only posts a header. The forward
 * step computes the wavelet, writes the pattern into the DCT of the low band and delivers a float
 * frame; the inverse step undoes both transforms and reports an 8-bit plane, which onTransformed()
 * passes to the registered callback. The matrix type is the signal between the steps: CV_8UC1
 * means unmarked, CV_32FC1 means transformed. Float frames circulate through one shared, locked
 * TransitBuffers.
 */
#include "kzwm/src/AsyncDwtDctWatermarker.h"

#include <algorithm>
#include <cstddef>

#include "kzplat/src/Clock.h"
#include "kzplat/src/Log.h"
#include "kzwm/src/DwtDctWatermarker.h"

namespace KZWM {

namespace {

// The same minimum as the synchronous watermarker's: both sides must exceed it.
constexpr int kAsyncMinWidthExclusive = 320;
constexpr int kAsyncMinHeightExclusive = 180;
constexpr int kNormalQueuePriority = 1;

WatermarkState::Options asyncStateOptions() {
  return {WatermarkState::TextRules::Whole, WatermarkState::StrengthTable::DwtDct, 1, true};
}

double msSince(uint64_t startUs) { return static_cast<double>(KZPLAT::currentTimeUs() - startUs) / 1000.0; }

// Whether the frame's header describes the plane process() wrapped.
bool framesMatch(const cv::Mat& m, int stride, int width, int height) {
  return width > 0 && height > 0 && stride >= width && m.rows >= height && m.cols >= width;
}

}  // namespace

cv::Mat TransitBuffers::take(int rows, int cols) {
  {
    KZPLAT::AutoLock lock(&_lock);
    for (auto it = _free.begin(); it != _free.end(); ++it) {
      if (it->rows != rows || it->cols != cols) continue;
      // Moved out and erased, because a Mat copy shares its pixels: an entry left behind could be
      // handed to a second frame.
      cv::Mat found = std::move(*it);
      _free.erase(it);
      return found;
    }
  }
  return cv::Mat(rows, cols, CV_32FC1);
}

void TransitBuffers::give(const cv::Mat& m) {
  // take() compares rows and cols only, so the type has to be checked here.
  if (m.type() != CV_32FC1 || !m.isContinuous()) return;
  KZPLAT::AutoLock lock(&_lock);
  if (_free.capacity() < kKept) _free.reserve(kKept);
  // A stream that changed its size leaves buffers of the old size behind:
  // the oldest goes first.
  if (_free.size() == kKept) _free.erase(_free.begin());
  _free.push_back(m);
}

forwardTransProcessor::forwardTransProcessor(ProcessorParameter* parameter, TransitBuffers* buffers)
    : ThreadedProcessor("ForwardTrans", parameter, false, kNormalQueuePriority),
      _buffers(buffers),
      _state(asyncStateOptions()) {}

// Stops the thread before the members go: onProcessData() works on _plane, _band and _dct, which
// no longer exist when the base destructor runs.
forwardTransProcessor::~forwardTransProcessor() { stop(); }

void forwardTransProcessor::onProcessData(const cv::Mat& m, int stride, int width, int height,
                                          const std::string& fromName) {
  (void)fromName;
  const uint64_t start = KZPLAT::currentTimeUs();
  const cv::Mat* pattern = nullptr;
  // Rounded down to multiples of 4: 1366 x 770 gives 1364 x 768 and a low band of 682 x 384. The 2
  // columns and 2 rows left over skip the transform.
  int width4 = width / 4 * 4;
  int height4 = height / 4 * 4;
  // The pattern depends on the size only, so a frame that will not be
  // marked is known before any transform and handed on untouched.
  if (m.type() == CV_8UC1 && framesMatch(m, stride, width, height) && width > kAsyncMinWidthExclusive &&
      height > kAsyncMinHeightExclusive) {
    pattern = _state.getPattern(width4, height4);
  }
  const cv::Size band(width4 / 2, height4 / 2);
  // The margin has to match the one given to embedPattern() below. A pattern 700 wide in a band
  // 682 wide gives x = 682 - 0 - 700 = -18, so the frame goes on unmarked.
  if (pattern != nullptr && embedRectangle(band, pattern->size(), 0.0).x < 0) pattern = nullptr;
  if (pattern != nullptr && embedRectangle(band, pattern->size(), 0.0).y < 0) pattern = nullptr;
  if (pattern == nullptr) {
    deliverData(m, stride, width, height);
    return;
  }

  // The wavelet receives a pointer and two sizes but no stride, so its input needs packed rows.
  m(cv::Rect(0, 0, width4, height4)).convertTo(_plane, CV_32S);
  if (!waveletForward53(_context, _plane.ptr<int32_t>(), width4, height4)) {
    KZPLAT::log("ME", KZPLAT::kLogDebug, "dwt_encode failed");
    deliverData(m, stride, width, height);
    return;
  }
  _plane(cv::Rect(0, 0, band.width, band.height)).convertTo(_band, CV_32F);
  cv::dct(_band, _dct);
  if (!embedPattern(_dct, *pattern, _state.strength(), 0.0)) {
    deliverData(m, stride, width, height);
    return;
  }
  // The caller's plane is only read: the frame goes on in a matrix of its
  // own, which the inverse step gives back when it is done with it.
  cv::Mat out = _buffers != nullptr ? _buffers->take(m.rows, m.cols) : cv::Mat();
  // The order matters: the whole frame first, which keeps the leftover edge and the padding, then
  // the wavelet bands over it, then the DCT over their low quadrant. Size and type of each target
  // region already match, so OpenCV writes into `out` instead of allocating a new matrix.
  m.convertTo(out, CV_32F);
  _plane.convertTo(out(cv::Rect(0, 0, width4, height4)), CV_32F);
  _dct.copyTo(out(cv::Rect(0, 0, band.width, band.height)));
  _state.advanceFrame();
  deliverData(out, stride, width, height);
  KZPLAT::log("ME", KZPLAT::kLogDebug, " forwardTransProcessor cost:%.3fms, ", msSince(start));
}

inverseTransProcessor::inverseTransProcessor(ProcessorParameter* parameter, inverseTransProcCb* callback,
                                             TransitBuffers* buffers)
    : ThreadedProcessor("InverseTrans", parameter, false, kNormalQueuePriority),
      _callback(callback),
      _buffers(buffers) {}

inverseTransProcessor::~inverseTransProcessor() { stop(); }

void inverseTransProcessor::onProcessData(const cv::Mat& m, int stride, int width, int height,
                                          const std::string& fromName) {
  (void)fromName;
  if (!framesMatch(m, stride, width, height)) return;
  if (m.type() == CV_8UC1) {
    if (_callback != nullptr) _callback->onTransformed(m, stride, width, height);
    return;
  }
  // A matrix of any other type is dropped without a callback.
  if (m.type() != CV_32FC1) return;
  const uint64_t start = KZPLAT::currentTimeUs();
  const int width4 = width / 4 * 4;
  const int height4 = height / 4 * 4;
  const cv::Rect low(0, 0, width4 / 2, height4 / 2);
  const cv::Rect marked(0, 0, width4, height4);
  m(low).copyTo(_coefficients);
  cv::dct(_coefficients, _band, cv::DCT_INVERSE);
  // This also copies the DCT coefficients into the low quadrant; the next line must come after it
  // to replace them with the band's samples, which the inverse wavelet expects.
  m(marked).convertTo(_plane, CV_32S);
  _band.convertTo(_plane(low), CV_32S);  // rounds to nearest
  // Half-transformed pixels must never reach the screen: such a frame is
  // dropped (the caller's own plane still holds it unmarked).
  if (!waveletInverse53(_context, _plane.ptr<int32_t>(), width4, height4)) {
    KZPLAT::log("ME", KZPLAT::kLogDebug, "opj_dwt_decode failed");
    return;
  }
  // Converted at full width, padding included, so the rows of _out lie `stride` bytes apart as the
  // callback is told. The transformed area holds no pixels until the next line overwrites it.
  m.convertTo(_out, CV_8U);  // rounds and clamps
  _plane.convertTo(_out(marked), CV_8U);
  KZPLAT::log("ME", KZPLAT::kLogDebug, " inverseTransProcessor cost:%.3fms\n", msSince(start));
  if (_callback != nullptr) _callback->onTransformed(_out, stride, width, height);
  // Comes after the last read of m: once given back, its pixels may be overwritten by the forward
  // thread.
  if (_buffers != nullptr) _buffers->give(m);
}

}  // namespace KZWM

asyncDwtDCTWatermarker::asyncDwtDCTWatermarker() {
  _forward = new KZWM::forwardTransProcessor(new KZWM::ProcessorParameter(), &_buffers);
  _inverse = new KZWM::inverseTransProcessor(new KZWM::ProcessorParameter(), this, &_buffers);
  _forward->addDownstream(_inverse);
  _inverse->start();
  _forward->start();
}

// Both steps are stopped before the link is cut and anything is deleted, the forward one first
// because it feeds the other. Their destructors call stop() a second time.
asyncDwtDCTWatermarker::~asyncDwtDCTWatermarker() {
  _forward->stop();
  _inverse->stop();
  _forward->removeDownstream(_inverse);
  delete _forward;
  delete _inverse;
  _callback.store(nullptr);
}

void asyncDwtDCTWatermarker::setCallback(IVideoWatermarkCallback* callback) { _callback.store(callback); }
void asyncDwtDCTWatermarker::setKey(unsigned key) { _forward->state().setKey(key); }
void asyncDwtDCTWatermarker::setWatermark(std::string text) { _forward->state().setWatermark(text); }
void asyncDwtDCTWatermarker::setMode(unsigned mode) { _forward->state().setMode(mode); }
void asyncDwtDCTWatermarker::setStrength(int level) { _forward->state().setStrength(level); }
std::string asyncDwtDCTWatermarker::getWatermark() { return std::string(); }

void asyncDwtDCTWatermarker::process(uint8_t* luma, int stride, int width, int height) {
  // A header over the caller's plane: the pixels are neither copied nor written.
  if (luma == nullptr || width <= 0 || height <= 0 || stride < width) return;
  // The matrix is `stride` columns wide, so the padding travels with the frame.
  const cv::Mat plane(height, stride, CV_8UC1, luma, static_cast<size_t>(stride));
  _forward->putData(plane, stride, width, height, "oriData");
}

void asyncDwtDCTWatermarker::processEx(uint8_t* luma, int stride, int width, int height) {
  (void)luma;
  (void)stride;
  (void)width;
  (void)height;
}

void asyncDwtDCTWatermarker::onTransformed(const cv::Mat& m, int stride, int width, int height) {
  // Loaded once, so a setCallback(nullptr) from another thread cannot slip in between the test and
  // the call. A call already under way still uses the old object after setCallback() returns.
  IVideoWatermarkCallback* callback = _callback.load();
  if (callback != nullptr) callback->onWatermarkedFrame(m.ptr<uint8_t>(), stride, width, height);
}
