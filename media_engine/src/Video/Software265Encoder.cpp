/*
 * Turns I420 frames into H.265 access units through the Xin265 library and keeps one library
 * encoder in step with the record `_param`. A frame passes through input checks, the optimizer's
 * skip decisions, the library call, a copy into `_outBuffer` and a scan of its NAL units before
 * the builder makes the returned sample. A new record is compared with `_param` and is applied
 * either by control calls on the running encoder or by closing and reopening it. The optimizer
 * takes its rates from `_param`, so it is reset after the record changes. Instances share the
 * count of open encoders, which has its own mutex; the other state has no lock.
 */
#include "media_engine/src/Video/Software265Encoder.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "kzplat/src/Clock.h"
#include "kzplat/src/Log.h"
#include "kzplat/src/Mutex.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/Video/VideoFormatConverter.h"

namespace KZVF {

namespace {

// The mutex is created on first use, so the count can be locked even by code that runs during
// static initialisation.
KZPLAT::Mutex& software265EncoderCountMutex() {
  static KZPLAT::Mutex mutex;
  return mutex;
}
int software265EncoderCount = 0;  // guarded by software265EncoderCountMutex

// Whatever level the library gives, its messages are warnings here.
void software265EncoderLibraryLog(int level, const char* format, ...) {
  (void)level;
  // Longer messages are cut to 1023 characters plus the terminator. The finished text is then
  // logged through "%s", so a percent sign in it is not read as a format again.
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  KZPLAT::log("ME", KZPLAT::kLogWarning, "Software265Encoder internal msg: %s\n", text);
}

void logSoftware265InvalidParam(const VideoEncoderParameter& param) {
  KZPLAT::log("ME", KZPLAT::kLogError, "Software265Encoder: open encoder with invalid param: framerate %f, bitrate %d",
              double(param.frameRate), param.bitRate[0]);
}

// The format string and the argument list run in parallel: a field added to one needs its partner
// at the same position in the other, or the values after it are printed under the wrong names.
void logSoftware265Param(const Xin265Param& p) {
  KZPLAT::log(
      "ME", KZPLAT::kLogInfo,
      "Software265Encoder with param: width %d, height %d, contentMode %d, bitrate %d, layer %d, framerate %f, "
      "minQp=%d, maxQp=%d, rcMode=%d, frameSkip=%d, encoderMode=%d, encoderType=%d, frameToBeEncoded=%d, "
      "bFrameNum=%d, refFrameNum=%d, intraPeriod=%d, bitDepth=%d, minCbSize=%d, maxCbSize=%d, minTbSize=%d, "
      "maxTbSize=%d, interTbDepth=%d, intraTbDepth=%d, qp=%d, calcPsnr=%d, enableSao=%d, "
      "enableStrongIntraSmoothing=%d, enableTMvp=%d, enableSignDataHiding=%d, enableIntraNxN=%d, "
      "enableInterNxN=%d, constrainedIntraPredFlag=%d, transformSkipFlag=%d, enableCuQpDelta=%d, "
      "diffCuQpDeltaDepth=%d, motionSearchMode=%d, searchRange=%d, enableSmp=%d, enableAmp=%d, enableWpp=%d, "
      "enableMultiThread=%d, threadNum=%d, numTileCols=%d, numTileRows=%d, disableDeblockFilter=%d, "
      "pfXinLogEntry=%p",
      p.width, p.height, p.contentMode, p.bitrate, p.layer, double(p.framerate), p.minQp, p.maxQp, p.rcMode,
      p.frameSkip, p.encoderMode, p.encoderType, p.frameToBeEncoded, p.bFrameNum, p.refFrameNum, p.intraPeriod,
      p.bitDepth, p.minCbSize, p.maxCbSize, p.minTbSize, p.maxTbSize, p.interTbDepth, p.intraTbDepth, p.qp,
      p.calcPsnr, p.enableSao, p.enableStrongIntraSmoothing, p.enableTMvp, p.enableSignDataHiding, p.enableIntraNxN,
      p.enableInterNxN, p.constrainedIntraPredFlag, p.transformSkipFlag, p.enableCuQpDelta, p.diffCuQpDeltaDepth,
      p.motionSearchMode, p.searchRange, p.enableSmp, p.enableAmp, p.enableWpp, p.enableMultiThread, p.threadNum,
      p.numTileCols, p.numTileRows, p.disableDeblockFilter, reinterpret_cast<void*>(p.pfXinLogEntry));
}

// In H.265, 19 and 20 are the two IDR slice types and 32 to 34 are VPS, SPS and PPS, so an access
// unit 32, 33, 34, 19 counts as key from its first unit on. Type 1, an ordinary trailing picture,
// gives false, and so does 21 (CRA).
bool isSoftware265KeyNal(int type) { return type == 19 || type == 20 || (type >= 32 && type <= 34); }

}  // namespace

int Software265Encoder::openEncoders() {
  KZPLAT::AutoLock lock(&software265EncoderCountMutex());
  return software265EncoderCount;
}

Software265Encoder::Software265Encoder(const VideoEncoderParameter& param) : _param(param) {
  _outBuffer = KZME::createSample(kOutBufferBytes);
  _builder = std::make_unique<H265StreamBufferBuilder>();
  if (_outBuffer && _outBuffer->getData()) openEncoder();
}

Software265Encoder::~Software265Encoder() { closeEncoder(); }

// Builds the library's record from `_param`, counts the encoder, then creates it. The count goes
// up before the create call and is taken back if that fails, so a later closeEncoder must not
// lower it again.
bool Software265Encoder::openEncoder() {
  if (!_param.isValid()) {
    logSoftware265InvalidParam(_param);
    return false;
  }
  _framesSinceIdr = 0;
  Xin265Param record;
  // The defaults have to be written first; called later, this would overwrite the fields set
  // below.
  Xin265SetDefaultParam(&record);
  record.width = _param.width;
  record.height = _param.height;
  record.framerate = _param.frameRate;
  // The total is limited while still 64 bits wide: 3,000,000,000 becomes 2,147,483,647 instead of
  // turning negative in the cast.
  record.bitrate = static_cast<int32_t>(std::min<int64_t>(_param.totalBitRate(), INT32_MAX));
  record.rcMode = 3;
  record.frameSkip = 0;
  record.bFrameNum = 0;
  record.layer = _param.layerCount();
  // Mode 1 needs both a content stream and a scene other than 2; a content stream with scene 2
  // gets 0, like a stream without content. The member keeps the value because resetOptimizer reads
  // it later.
  _contentMode = _param.isContentStream && _param.contentScene != 2 ? 1 : 0;
  record.contentMode = _contentMode;
  // Threading depends on the exact width, not on the picture's area: 1920 gets 3 threads, 1280
  // gets 2, and other widths, such as 1600 or a portrait 720 x 1280, run on one thread without
  // WPP.
  const bool wide = _param.width == 1920 || _param.width == 1280;
  record.enableMultiThread = wide ? 1 : 0;
  record.threadNum = _param.width == 1920 ? 3 : _param.width == 1280 ? 2 : 1;
  record.enableWpp = wide ? 1 : 0;
  record.reserved176 = 0;
  record.numTileCols = 1;
  record.numTileRows = 1;
  record.pfXinLogEntry = software265EncoderLibraryLog;
  {
    // The block ends the lock before the library is called, and logging inside it prints the count
    // that belongs to this very increment.
    KZPLAT::AutoLock lock(&software265EncoderCountMutex());
    ++software265EncoderCount;
    KZPLAT::log("ME", KZPLAT::kLogInfo, "Software265Encoder: open encoder total encoder count %d",
                software265EncoderCount);
  }
  _frameRcOn = true;
  // A recording stream without an intra period gets one of three seconds: 15 frames per second
  // give 45 frames, and 7.5 give 22 after truncation. The value goes into `_param`, so param()
  // reports it too, and this must happen before the period is copied into the library's record.
  if (_param.recordingStream) {
    _frameRcOn = false;
    if (_param.intraPeriod == 0) _param.intraPeriod = static_cast<int32_t>(3.0 * double(_param.frameRate));
    KZPLAT::log("ME", KZPLAT::kLogInfo, "Software265Encoder::openEncoder rs=1");
  }
  record.intraPeriod = _param.intraPeriod;
  // Has to follow the assignments of `_frameRcOn` and `_contentMode`, since both are passed on to
  // the optimizer.
  resetOptimizer();
  logSoftware265Param(record);
  if (Xin265EncoderCreate(&_handle, &record) != 0 || !_handle) {
    // A failed create may still have written the handle. Left non-null, it would make isOpen()
    // true and let closeEncoder lower the count a second time.
    _handle = nullptr;
    // The count follows the library's encoders: a failed create has none.
    {
      KZPLAT::AutoLock lock(&software265EncoderCountMutex());
      --software265EncoderCount;
    }
    KZPLAT::log("ME", KZPLAT::kLogError, "Software265Encoder: fail to create encoder");
    return false;
  }
  KZPLAT::log("ME", KZPLAT::kLogInfo, "Software265Encoder: create success with handle %p",
              static_cast<void*>(_handle));
  _initialised = true;
  _statics.clearPoint();
  return true;
}

// The null check makes repeated calls harmless and ties the decrement to a create that succeeded;
// the destructor relies on this after a failed open.
void Software265Encoder::closeEncoder() {
  if (!_handle) return;
  {
    KZPLAT::AutoLock lock(&software265EncoderCountMutex());
    --software265EncoderCount;
    KZPLAT::log("ME", KZPLAT::kLogInfo, "Software265Encoder: close encoder total encoder count %d",
                software265EncoderCount);
  }
  Xin265EncoderDelete(_handle);
  KZPLAT::log("ME", KZPLAT::kLogInfo, "Software265Encoder: close encoder done");
  _handle = nullptr;
}

// Reads the rates from `_param`, so callers store the new record first and call this afterwards.
// The total bit rate is limited to the 32-bit range before the cast.
void Software265Encoder::resetOptimizer() {
  _optimizer.Reset(static_cast<uint32_t>(std::min<int64_t>(_param.totalBitRate(), UINT32_MAX)), _param.frameRate,
                   _frameRcOn, _contentMode != 0);
}

// The work is done synchronously, and with a callback set exactly one of its two methods is called
// per input. A refused frame, a skipped one and one without output all arrive as onNoEncodedFrame.
void Software265Encoder::encodeAsync(bool forceKeyFrame, std::shared_ptr<KZPLAT::Sample> input) {
  std::shared_ptr<KZPLAT::Sample> output = encode(forceKeyFrame, input);
  if (!_callback) return;
  if (output) {
    _callback->onEncodedFrame(output);
  } else {
    _callback->onNoEncodedFrame();
  }
}

// Makes `_outBuffer` hold at least `length` bytes, replacing it if needed. A length of 2,000,000
// asks for 2,500,000, so slightly larger pictures later on fit without another allocation.
bool Software265Encoder::reserveOutput(uint32_t length) {
  if (_outBuffer && _outBuffer->getData() && _outBuffer->getSize() >= length) return true;
  // A key frame of a large or noisy picture can exceed the first size; the
  // buffer grows (with some room) and keeps its new size, so this happens
  // rarely and never per frame in steady state.
  const uint64_t wanted = uint64_t(length) + length / 4;
  // The sum is 64 bits wide, so a huge length cannot wrap round to a small request. The limit
  // applies to the size including the extra quarter.
  if (wanted + 4 > KZPLAT::Sample::kMaxCapacity) return false;
  std::shared_ptr<KZPLAT::Sample> bigger = KZME::createSample(static_cast<uint32_t>(wanted));
  if (!bigger || !bigger->getData() || bigger->getSize() < length) return false;
  KZPLAT::log("ME", KZPLAT::kLogInfo, "Software265Encoder: output buffer grows from %u to %u bytes",
              unsigned(outBufferCapacity()), unsigned(bigger->getSize()));
  // The old bytes are not carried over, as the caller fills the buffer afterwards. The swap comes
  // after the checks, so a failed allocation leaves the old buffer in use.
  _outBuffer = std::move(bigger);
  return true;
}

// Validates, decides on skipping, encodes, then labels the result. Refused inputs return before
// the optimizer is asked, so they leave its state and `_lastHadOutput` as they were.
std::shared_ptr<KZPLAT::Sample> Software265Encoder::encode(bool forceKeyFrame,
                                                           const std::shared_ptr<KZPLAT::Sample>& input) {
  if (!_initialised) {
    KZPLAT::log("ME", KZPLAT::kLogError, "Software265Encoder: encoder is not initialized");
    return nullptr;
  }
  const uint32_t n = _statics.InputPoint();
  // The cast gives null when the sample carries another kind of parameter or none, and the format
  // check below then refuses the input.
  const auto* in = input ? dynamic_cast<const KZME::VideoSampleParam*>(input->getParam()) : nullptr;
  if (n <= 2 && in) {
    KZPLAT::log("ME", KZPLAT::kLogInfo,
                "Software265Encoder: encode the 1st frame, with res %dx%d, sample format %d,  buf %p", in->w, in->h,
                in->fmt, static_cast<const void*>(input->getData()));
  }
  const uint32_t inputSize = input ? input->getUsedSize() : 0;
  // The planes are read as packed I420 of the record's size: a shorter
  // buffer would have the library read past its end.
  if (!in || in->fmt != KZME::kPixelFormatI420 || in->w == 0 || in->h == 0 || !input->getData() ||
      inputSize < packedI420Size(in->w, in->h)) {
    KZPLAT::log("ME", KZPLAT::kLogError,
                "Software265Encoder: invalid input buffer, size = %d res = %dx%d sample format %d", int(inputSize),
                in ? in->w : 0, in ? in->h : 0, in ? in->fmt : 0);
    return nullptr;
  }
  // Nothing is scaled here: the library encoder was created for the record's size, so a frame of
  // another size is refused.
  if (in->w != _param.width || in->h != _param.height) {
    KZPLAT::log("ME", KZPLAT::kLogError, "Software265Encoder: invalid input buffer, res = %dx%d, encoder param %dx%d",
                in->w, in->h, _param.width, _param.height);
    return nullptr;
  }

  // The request must precede both the static-image check and the encode call: it clears
  // `_framesSinceIdr`, whose non-zero state is passed to that check, and it makes the library
  // produce the key frame from this picture.
  const bool idrNow = _optimizer.needIFrame(forceKeyFrame);
  if (idrNow) requestIDR();
  const int decision = _optimizer.checkStaticImage(in->staticImageId, idrNow, _lastHadOutput, _framesSinceIdr != 0);
  _lastHadOutput = false;
  // Decision 2 encodes without asking the rate control, 1 skips the frame, and other values leave
  // it to shouldSkipFrame. The rate control is asked even for decision 1, so one frame can raise
  // both skip counters.
  if (decision != 2) {
    const bool rateSkip = _optimizer.shouldSkipFrame();
    if (rateSkip) _statics.addBitrateSkip();
    if (decision == 1) _statics.addStaticImageSkip();
    if (rateSkip || decision == 1) return nullptr;
  }

  // Set once the frame has passed the skip decisions, before the library runs; checkStaticImage
  // receives it with the next frame.
  _lastHadOutput = true;
  const uint64_t startMs = KZPLAT::currentTimeMs();
  uint32_t length = 0;
  int32_t temporalLayer = 0;
  if (_handle) {
    // The planes lie one behind the other. For 1280 x 720, luma takes 921,600 bytes and each
    // chroma plane 640 x 360 = 230,400, so the second chroma plane starts at 1,152,000. Odd sizes
    // round up: 5 x 3 has chroma planes of 3 x 2.
    const uint32_t lumaSize = uint32_t(in->w) * in->h;
    const uint32_t chromaStride = (uint32_t(in->w) + 1) / 2;
    const uint32_t chromaSize = chromaStride * ((uint32_t(in->h) + 1) / 2);
    const uint8_t* planes = input->getData();
    const Xin265Picture picture{planes,         planes + lumaSize,  planes + lumaSize + chromaSize,
                                int32_t(in->w), int32_t(in->h),     int32_t(in->w),
                                int32_t(chromaStride)};
    Xin265Output output{};
    // An error, a null pointer and a length of zero or less all leave `length` at 0, as does
    // output that finds no room, and the frame then ends as one without output. The test for a
    // positive length must come before the unsigned casts.
    if (Xin265EncodeFrame(_handle, &picture, &output) == 0 && output.data && output.length > 0) {
      if (reserveOutput(uint32_t(output.length))) {
        std::memcpy(_outBuffer->getData(), output.data, size_t(output.length));
        length = uint32_t(output.length);
        temporalLayer = output.temporalLayer;
      } else {
        KZPLAT::log("ME", KZPLAT::kLogError, "Software265Encoder: no room for %d output bytes", output.length);
      }
    }
    _outBuffer->setUsedSize(length);
  } else {
    KZPLAT::log("ME", KZPLAT::kLogWarning, "Software265Encoder: is not init");
  }
  const uint32_t encodeMs = static_cast<uint32_t>(KZPLAT::currentTimeMs() - startMs);

  if (length == 0) {
    _statics.addBitrateSkip();
    _statics.OutputPoint(false, 0, encodeMs, nullptr, uint32_t(_param.totalBitRate()), _param.frameRate);
    return nullptr;
  }

  const uint8_t* data = _outBuffer->getData();
  _units.clear();
  splitH265NalUnits(data, length, _units);
  bool key = false;
  // The loop does not stop at the first key unit, so unexpected types behind it are still logged.
  // Those units stay in the output: the scan changes nothing but `key`.
  for (const NalUnit& unit : _units) {
    if (isSoftware265KeyNal(unit.type)) {
      key = true;
      KZPLAT::log("ME", KZPLAT::kLogDebug, "Software265Encoder: output key frame with VPS/SPS/PPS/IDR nalType=%d size=%d",
                  unit.type, unit.size);
    } else if (unit.type != 1) {
      KZPLAT::log("ME", KZPLAT::kLogError, "Software265Encoder::encode output abnormal NAL type = 0x%x, size = %d",
                  unit.type, unit.size);
    }
  }

  std::shared_ptr<KZPLAT::Sample> result = _builder->build(data, length, *in);
  if (!result) {
    KZPLAT::log("ME", KZPLAT::kLogError, "Software265Encoder: no sample for %u output bytes", unsigned(length));
    return nullptr;
  }
  // These fields are set after the build so that they describe the output rather than the input
  // frame whose parameters the builder was given.
  auto* out = static_cast<KZME::VideoSampleParam*>(result->getParam());
  out->isKeyFrame = key ? 1 : 0;
  // A non-key picture of temporal layer 0 also gets 0 here, so `isKeyFrame` is what tells the two
  // apart.
  out->frameType = key ? 0 : static_cast<uint32_t>(temporalLayer);
  out->type = _param.algorithmType;
  out->sarW = _param.sarWidth;
  out->sarH = _param.sarHeight;

  _statics.OutputPoint(key, length, encodeMs, out, uint32_t(_param.totalBitRate()), _param.frameRate);
  // Counts the non-key pictures delivered since the last open or IDR request; a key frame the
  // library inserts by itself does not clear it.
  if (!key) ++_framesSinceIdr;
  // The optimizer is told the size of the built sample, not the library's raw length.
  if (_optimizer.PostProcess(result->getUsedSize(), key)) {
    KZPLAT::log("ME", KZPLAT::kLogInfo,
                "Software265Encoder: FrameLevelCodingOptimizer changed skip level when cur bitrate %d",
                int(_statics.currentBitrate()));
  }
  return result;
}

// Produces no picture itself: it asks the library to make the next encoded one a key frame. The
// request is counted in the statistics even when the encoder is closed.
bool Software265Encoder::requestIDR() {
  _statics.addRequiredKeyFrame();
  if (!_handle) {
    KZPLAT::log("ME", KZPLAT::kLogWarning, "Software265Encoder: is not init");
    return false;
  }
  const Xin265Control control{kXin265RequestKeyFrame, 0.0f, 0, 0};
  Xin265ControlOption(_handle, &control);
  _framesSinceIdr = 0;
  KZPLAT::log("ME", KZPLAT::kLogInfo, "Software265Encoder: request IDR");
  return true;
}

// Copies the differences a control call can apply into `copy`; whatever still differs afterwards
// needs a reopen. A frame rate change alone gives 2, and together with another change outside the
// handled fields it gives 2 | 8 = 10.
uint32_t Software265Encoder::diffParameter(const VideoEncoderParameter& next) const {
  VideoEncoderParameter copy = _param;
  uint32_t flags = 0;
  if (copy.frameRate != next.frameRate) {
    flags |= kFrameRateChanged;
    copy.frameRate = next.frameRate;
  }
  for (int i = 0; i < VideoEncoderParameter::kLayers; ++i) {
    if (copy.bitRate[i] != next.bitRate[i]) {
      flags |= kBitRateChanged;
      copy.bitRate[i] = next.bitRate[i];
    }
  }
  // Compared against the untouched `_param`, because `copy` already holds the new bit rates at
  // this point.
  if (_param.layerCount() != next.layerCount()) flags |= kLayersChanged;
  // The pixel format is not taken over: a change of it reopens.
  if (!copy.isSame(next)) flags |= kOtherChanged;
  return flags;
}

bool Software265Encoder::reconfig(const VideoEncoderParameter& next) {
  if (!next.isValid()) {
    logSoftware265InvalidParam(next);
    return false;
  }
  if (next.isSame(_param)) {
    KZPLAT::log("ME", KZPLAT::kLogInfo, "Software265Encoder: reconfig with same parameter");
    return true;
  }
  if (!_initialised) {
    KZPLAT::log("ME", KZPLAT::kLogInfo, "Software265Encoder: reconfig encoder - open");
    _param = next;
    return openEncoder();
  }
  // The flags are worked out once, before anything is applied. changeLayers stores the new bit
  // rates in `_param`, so a comparison made after it would miss that the library has not been
  // given them yet.
  const uint32_t flags = diffParameter(next);
  if (flags == 0) {
    KZPLAT::log("ME", KZPLAT::kLogInfo, "Software265Encoder: reconfig encoder - no changed");
    return true;
  }
  // Tested before the other flags, since a reopen builds the encoder from the whole new record and
  // makes single control calls unnecessary.
  if (flags & kOtherChanged) {
    KZPLAT::log("ME", KZPLAT::kLogInfo, "Software265Encoder: reconfig encoder - reopen");
    closeEncoder();
    _param = next;
    return openEncoder();
  }
  bool ok = true;
  if (flags & kLayersChanged) ok = changeLayers(next);
  if (ok && (flags & kFrameRateChanged)) {
    KZPLAT::log("ME", KZPLAT::kLogInfo, "Software265Encoder: reconfig encoder - framerate changed");
    // updateFrameRate returns false for a small step, which would end the reconfiguration as a
    // failure and hold back the bit rate change. Testing here keeps `ok` true.
    if (isSmallFrameRateStep(_param.frameRate, next.frameRate)) {
      KZPLAT::log("ME", KZPLAT::kLogInfo, "Software265Encoder: framerate %f kept for a step to %f",
                  double(_param.frameRate), double(next.frameRate));
    } else {
      ok = updateFrameRate(next.frameRate);
    }
  }
  // The chain stops at the first failure, and changes applied before it stay in effect.
  if (ok && (flags & kBitRateChanged)) ok = changeBitRate(next);
  return ok;
}

bool Software265Encoder::changeLayers(const VideoEncoderParameter& next) {
  KZPLAT::log("ME", KZPLAT::kLogInfo, "Software265Encoder: reconfig encoder - layer changed");
  if (!_handle) {
    KZPLAT::log("ME", KZPLAT::kLogWarning, "Software265Encoder: is not init, update layers failed");
    return false;
  }
  const Xin265Control control{kXin265SetLayerCount, 0.0f, 0, next.layerCount()};
  Xin265ControlOption(_handle, &control);
  // The frame rate stays until its own change below has reached the
  // library: taken here, that change would see no difference and be lost.
  const float frameRate = _param.frameRate;
  _param = next;
  _param.frameRate = frameRate;
  KZPLAT::log("ME", KZPLAT::kLogInfo, "Software265Encoder: change temporal layer succeed");
  // This reset still uses the old frame rate; if the rate changes as well, updateFrameRate resets
  // the optimizer again with the new one.
  resetOptimizer();
  return true;
}

bool Software265Encoder::updateFrameRate(double framesPerSecond) {
  if (isSmallFrameRateStep(_param.frameRate, framesPerSecond)) return false;
  KZPLAT::log("ME", KZPLAT::kLogInfo, "Software265Encoder: updateFrameRate to %f", framesPerSecond);
  if (!_handle) {
    KZPLAT::log("ME", KZPLAT::kLogWarning, "Software265Encoder: is not init, update frame rate failed");
    return false;
  }
  const Xin265Control control{kXin265SetFrameRate, static_cast<float>(framesPerSecond), 0, 0};
  // A rate the library refuses leaves its encoder (and so the record) at the
  // old rate: the record must keep describing what the encoder does.
  if (Xin265ControlOption(_handle, &control) != 0) {
    KZPLAT::log("ME", KZPLAT::kLogWarning, "Software265Encoder: updateFrameRate to %f failed", framesPerSecond);
    return false;
  }
  _param.frameRate = static_cast<float>(framesPerSecond);
  KZPLAT::log("ME", KZPLAT::kLogInfo, "Software265Encoder: updateFrameRate to %f OK", framesPerSecond);
  resetOptimizer();
  return true;
}

bool Software265Encoder::changeBitRate(const VideoEncoderParameter& next) {
  KZPLAT::log("ME", KZPLAT::kLogInfo, "Software265Encoder: reconfig encoder - bitrate changed");
  if (!_handle) {
    KZPLAT::log("ME", KZPLAT::kLogWarning, "Software265Encoder: is not init, update bitrate rate failed");
    return false;
  }
  // The library receives the sum over the layers, limited as in openEncoder; the split between
  // layers is kept in `_param`.
  const Xin265Control control{kXin265SetBitRate, 0.0f,
                              static_cast<int32_t>(std::min<int64_t>(next.totalBitRate(), INT32_MAX)), 0};
  Xin265ControlOption(_handle, &control);
  // The record keeps describing the encoder: a frame rate it was not given
  // (a small step) is not taken over with the bit rate.
  const float frameRate = _param.frameRate;
  _param = next;
  // Later steps are measured from the rate the encoder really runs at. After a kept step from 30
  // to 28, a request for 20 is compared with 30, so small steps cannot add up unnoticed.
  _param.frameRate = frameRate;
  KZPLAT::log("ME", KZPLAT::kLogInfo, "Software265Encoder: change bitrate succeed");
  resetOptimizer();
  return true;
}

}  // namespace KZVF
