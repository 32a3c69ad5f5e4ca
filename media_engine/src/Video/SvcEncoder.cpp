/*
 * Encodes raw pictures to H.264 with temporal layers through a table of encoder entry points.
 * encode checks the input, asks _optimizer whether a key frame is due or the frame can be skipped,
 * converts to I420, calls the encoder and has _builder wrap the bytes in a sample. _param records
 * what the encoder was told; reconfig compares a new record with it and either sends control calls
 * or closes and opens again. An empty _ops.handle means that no encoder runs. Only the
 * process-wide encoder count is locked here, so encode, requestIDR and reconfig on one instance
 * must not overlap.
 */
#include "media_engine/src/Video/SvcEncoder.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "kzplat/src/Clock.h"
#include "kzplat/src/Log.h"
#include "kzplat/src/Mutex.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/src/Video/BitstreamUtil.h"
#include "media_engine/src/Video/VideoFormatConverter.h"

namespace KZVF {

namespace {

// Separate bits, because one new record can differ in several ways at once: diffParameter collects
// them and reconfig picks the lightest step that covers them.
constexpr int kSvcFlagBitRate = 1;
constexpr int kSvcFlagFrameRate = 2;
constexpr int kSvcFlagLayers = 4;
constexpr int kSvcFlagOther = 8;

// The payload of pfControl carries no type, so each code fixes what must be passed: nothing for
// the IDR request, an array of kLayers int32_t for the bit rates, and one of kLayers doubles for
// the frame rates.
constexpr int32_t kLumoRequestIdr = 0;
constexpr int32_t kLumoBitRate = 2;
constexpr int32_t kLumoFrameRate = 3;

KZPLAT::Mutex& svcEncoderCountMutex() {
  static KZPLAT::Mutex mutex;
  return mutex;
}
int gSvcOpenEncoders = 0;

int changeSvcEncoderCount(int delta) {
  KZPLAT::AutoLock lock(&svcEncoderCountMutex());
  gSvcOpenEncoders += delta;
  return gSvcOpenEncoders;
}

void svcEncoderLogHook(int32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void svcEncoderLogHook(int32_t level, const char* format, ...) {
  if (level <= 0 || format == nullptr) return;
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  KZPLAT::log("ME", KZPLAT::kLogWarning, "lumo encoder internal msg: %s\n", text);
}

// Beyond the record's own validity: a layer-0 rate of 51 or less would
// reach the encoder as a fixed QP without rate control.
bool svcParamUsable(const VideoEncoderParameter& param) { return param.isValid() && param.bitRate[0] >= 52; }

void logSvcInvalidParam(const VideoEncoderParameter& param) {
  KZPLAT::log("ME", KZPLAT::kLogError, "SvcEncoder: open encoder with invalid param: frame rate %f, bit rate %d",
              double(param.frameRate), param.bitRate[0]);
}

// The first match wins, so constant bit rate beats everything else. A content stream with
// contentScene 2 falls through to the last two choices: 2 with high-quality VBR, otherwise 3.
int32_t svcQualityMode(const VideoEncoderParameter& param) {
  if (param.enableCbr) return 0;
  if (param.isContentStream && param.contentScene != 2) return 4;
  if (param.enableHighQualityVbr) return 2;
  return 3;
}

int32_t svcAspectMode(const VideoEncoderParameter& param) {
  if (param.sarWidth == param.sarHeight || param.sarHeight == 0 || param.height == 0) return 0;
  // This is the shape as displayed, not as stored: 1440x1080 with 4:3 pixels gives 5760 / 3240 =
  // 1.7778 and mode 2, 720x576 with 16:15 pixels gives 11520 / 8640 = 1.3333 and mode 1. Other
  // shapes give 0, as square pixels do.
  const float ratio = (float(param.sarWidth) * float(param.width)) / (float(param.sarHeight) * float(param.height));
  if (std::fabs(ratio - 16.0f / 9.0f) < 0.00001f) return 2;
  if (std::fabs(ratio - 4.0f / 3.0f) < 0.00001f) return 1;
  return 0;
}

// How a raw input format lies in its sample: the row stride handed to the
// converter and the bytes the sample must hold. False for a format with no
// conversion to I420, whose frame would otherwise be coded from memory
// that nothing filled.
bool svcSourceLayout(int32_t format, uint32_t width, uint32_t height, int32_t* stride, uint64_t* bytes) {
  const uint64_t w = width, h = height;
  // Half sizes round up because chroma covers the odd last column and row too: 5x3 needs 15 luma
  // bytes and two planes of 3x2, 27 in all.
  const uint64_t halfW = (w + 1) / 2, halfH = (h + 1) / 2;
  switch (format) {
    case KZME::kPixelFormatI420:
      *stride = int32_t(width);
      *bytes = w * h + 2 * halfW * halfH;
      return true;
    case KZME::kPixelFormatNV12:
    case kPixelFormatNV21:
      *stride = int32_t(width);
      *bytes = w * h + 2 * halfW * halfH;
      return true;
    case KZME::kPixelFormatRGB32:
    case kPixelFormatXRGB32:
    case kPixelFormatRGBX32:
      *stride = int32_t(width * 4);
      *bytes = w * h * 4;
      return true;
    // Two pixels share four bytes, so a row of width 5 takes three groups, 12 bytes.
    case KZME::kPixelFormatYUY2:
    case kPixelFormatUYVY:
      *stride = int32_t(halfW * 4);
      *bytes = halfW * 4 * h;
      return true;
    case KZME::kPixelFormatRGB24:
      *stride = int32_t(width * 3);
      *bytes = w * h * 3;
      return true;
    default:
      return false;
  }
}

}  // namespace

SvcEncoder::SvcEncoder(const std::string& encoderLibraryPath, const VideoEncoderParameter& param)
    : SvcEncoder(encoderLibraryPath, param, *lumo_encoder_ops()) {}

// A constructor cannot return the result of openEncoder: after a failure _initialised stays false,
// encode refuses its input, and a later reconfig tries to open again.
SvcEncoder::SvcEncoder(const std::string& encoderLibraryPath, const VideoEncoderParameter& param,
                       const LumoEncoderOps& ops)
    : _library(encoderLibraryPath), _param(param), _builder(new H264StreamBufferBuilder()) {
  _ops.entry = ops;
  openEncoder();
}

SvcEncoder::~SvcEncoder() { closeEncoder(); }

int SvcEncoder::openEncoderCount() { return changeSvcEncoderCount(0); }

// A recording without a period of its own gets a key frame every three seconds, cut to whole
// frames: 15 fps gives 45, 29.97 gives 89.
int32_t SvcEncoder::intraPeriod() const {
  if (_param.recordingStream && _param.intraPeriod == 0) return int32_t(3.0 * double(_param.frameRate));
  return _param.intraPeriod;
}

void SvcEncoder::resetOptimizer() {
  _optimizer.Reset(uint32_t(std::min<int64_t>(_param.totalBitRate(), UINT32_MAX)), _param.frameRate, false,
                   _param.isContentStream);
}

// Must be called with no handle open, since a successful create overwrites _ops.handle; reconfig
// closes the old encoder first. It opens from _param, so a new record has to be stored there
// before the call.
bool SvcEncoder::openEncoder() {
  if (!svcParamUsable(_param)) {
    logSvcInvalidParam(_param);
    return false;
  }
  _framesSinceIdr = 0;
  const int layers = _param.layerCount();
  LumoEncoderParams params;
  std::memset(&params, 0, sizeof(params));
  params.uiLayerCount = uint8_t(layers);
  params.iSliceMode = _param.videoPackMode == 0 ? 1 : 0;
  params.iSliceSize = _param.videoPackMode == 0 ? kSingleNalSliceBytes : -1;
  params.uiThreadCount = 1;
  params.iUsageMode = svcQualityMode(_param);
  params.uiHeight = _param.height;
  params.uiWidth = _param.width;
  for (int i = 0; i < layers; ++i) {
    params.iBitrates[i] = _param.bitRate[i];
    // Each lower layer runs at half the rate of the one above: 30 fps in 3 layers gives 7.5, 15
    // and 30.
    params.dFrameRates[i] = double(_param.frameRate) / double(1 << (layers - 1 - i));
  }
  params.uiCabac = _param.highProfile ? 1 : 0;
  params.iAspectMode = svcAspectMode(_param);
  params.iIntraPeriod = intraPeriod();
  params.iIntraQpAdjust = 0;
  KZPLAT::log("ME", KZPLAT::kLogInfo, "SvcEncoder::openEncoder rs=%d", _param.recordingStream ? 1 : 0);
  KZPLAT::log("ME", KZPLAT::kLogInfo, "SvcEncoder : aspectRatioMode : %d", params.iAspectMode);

  // Counted before the create call, so a failed create has to take one back: closeEncoder does it
  // when a handle exists, the last branch when not.
  KZPLAT::log("ME", KZPLAT::kLogInfo, "SvcEncoder: open encoder total encoder count %d", changeSvcEncoderCount(1));
  resetOptimizer();
  KZPLAT::log("ME", KZPLAT::kLogInfo,
              "SvcEncoder with param: width %d, height %d, highProfile %d aspectratio %d, qualityMode %d, bitrate %d "
              "%d %d, layer %d, slice mode %d, slice size %d, intraperiod %d",
              params.uiWidth, params.uiHeight, params.uiCabac, params.iAspectMode, params.iUsageMode,
              params.iBitrates[0], params.iBitrates[1], params.iBitrates[2], params.uiLayerCount, params.iSliceMode,
              params.iSliceSize, params.iIntraPeriod);

  // The encoder drops a frame that does not fit (and forces an IDR), so
  // the buffer must hold the largest key frame of this size.
  const uint64_t capacity =
      std::max<uint64_t>(uint64_t(_param.width) * _param.height * 3 / 2, uint64_t(kMinOutputCapacity));
  // The buffers only grow, so a reopen for a smaller picture keeps the larger one; encode offers
  // its full size as the capacity. For 1280x720 the picture part is 1382400 bytes.
  if (_outBuffer.size() < capacity) _outBuffer.resize(size_t(capacity));
  // encode relies on this size when it widens the luma plane, so the buffer is made here for an
  // odd width: 641 pixels need rows of 642 bytes.
  if ((_param.width & 1) != 0) {
    const size_t evenLuma = size_t(_param.width + 1) * _param.height;
    if (_evenLuma.size() < evenLuma) _evenLuma.resize(evenLuma);
  }

  void* handle = nullptr;
  const int32_t result = _ops.entry.pfCreate(&handle, &params, &svcEncoderLogHook);
  if (result == 0 && handle != nullptr) {
    _ops.handle = handle;
    _initialised = true;
    _statics.clearPoint();
    return true;
  }
  KZPLAT::log("ME", KZPLAT::kLogError, "SvcEncoder: open encoder failed");
  if (handle != nullptr) {
    _ops.handle = handle;
    closeEncoder();
  } else {
    // The encoder leaves no handle behind a failed create: nothing will
    // close it, so the count is taken back here.
    changeSvcEncoderCount(-1);
  }
  return false;
}

// Returning early without a handle keeps the count right when this runs twice or after a failed
// open. _initialised is left as it is, so code that needs a running encoder tests the handle.
void SvcEncoder::closeEncoder() {
  if (_ops.handle == nullptr) return;
  KZPLAT::log("ME", KZPLAT::kLogInfo, "SvcEncoder: close encoder total encoder count %d", changeSvcEncoderCount(-1));
  _ops.entry.pfClose(&_ops.handle);
  _ops.handle = nullptr;
}

// Counts the request in the statistics even when the encoder cannot take it. _framesSinceIdr goes
// back to 0 only once the encoder has accepted.
bool SvcEncoder::requestIDR() {
  _statics.addRequiredKeyFrame();
  if (_ops.handle == nullptr) {
    KZPLAT::log("ME", KZPLAT::kLogWarning, "SvcEncoder: is not init");
    return false;
  }
  if (_ops.entry.pfControl(_ops.handle, kLumoRequestIdr, nullptr) == 0) {
    _framesSinceIdr = 0;
    KZPLAT::log("ME", KZPLAT::kLogInfo, "SvcEncoder: request IDR");
    return true;
  }
  KZPLAT::log("ME", KZPLAT::kLogWarning, "SvcEncoder: request IDR failed");
  return false;
}

// Encodes on the calling thread and reports before it returns, with one callback for each input
// whether or not there is output. Without a callback the output is dropped.
void SvcEncoder::encodeAsync(bool forceKeyFrame, std::shared_ptr<KZPLAT::Sample> input) {
  std::shared_ptr<KZPLAT::Sample> output = encode(forceKeyFrame, input);
  if (_callback == nullptr) return;
  if (output) {
    _callback->onEncodedFrame(std::move(output));
  } else {
    _callback->onNoEncodedFrame();
  }
}

// Null means no output for this frame, be it refused, skipped or failed. The size and format
// checks have to come first, because the planes are later read by the dimensions in _param and not
// by those of the sample.
std::shared_ptr<KZPLAT::Sample> SvcEncoder::encode(bool forceKeyFrame, const std::shared_ptr<KZPLAT::Sample>& input) {
  if (!_initialised) {
    KZPLAT::log("ME", KZPLAT::kLogError, "SvcEncoder: encoder is not initialized");
    return nullptr;
  }
  _statics.InputPoint();
  const auto* inputParam = input ? dynamic_cast<const KZME::VideoSampleParam*>(input->getParam()) : nullptr;
  if (inputParam == nullptr || input->getData() == nullptr || inputParam->fmt == KZME::kPixelFormatH264 ||
      inputParam->w == 0 || inputParam->h == 0) {
    KZPLAT::log("ME", KZPLAT::kLogError, "SvcEncoder: invalid input buffer, size = %d",
                input ? int(input->getUsedSize()) : 0);
    return nullptr;
  }
  if (inputParam->w != _param.width || inputParam->h != _param.height) {
    KZPLAT::log("ME", KZPLAT::kLogError, "SvcEncoder: invalid input buffer, res = %dx%d, encoder param %dx%d",
                inputParam->w, inputParam->h, _param.width, _param.height);
    return nullptr;
  }
  const uint32_t width = _param.width;
  const uint32_t height = _param.height;
  int32_t sourceStride = 0;
  uint64_t sourceBytes = 0;
  if (!svcSourceLayout(inputParam->fmt, width, height, &sourceStride, &sourceBytes)) {
    KZPLAT::log("ME", KZPLAT::kLogError, "SvcEncoder: input format %d has no conversion to I420, frame refused",
                inputParam->fmt);
    return nullptr;
  }
  if (input->getUsedSize() < sourceBytes) {
    KZPLAT::log("ME", KZPLAT::kLogError, "SvcEncoder: invalid input buffer, size = %d", int(input->getUsedSize()));
    return nullptr;
  }

  // The IDR decision precedes the static-image check, which takes it as an argument. requestIDR
  // also sets _framesSinceIdr to 0 on success, and the check is told whether that count is
  // nonzero.
  const bool idrNow = _optimizer.needIFrame(forceKeyFrame);
  if (idrNow) requestIDR();
  const int staticResult =
      _optimizer.checkStaticImage(inputParam->staticImageId, idrNow, _lastHadOutput, _framesSinceIdr != 0);
  // Cleared once the check has used the previous frame's value, so every exit before the encoder
  // delivers bytes leaves it false.
  _lastHadOutput = false;
  if (staticResult == 1) {
    _statics.addStaticImageSkip();
    return nullptr;
  }

  // The builder takes the picture's description as the I420 frame that was
  // coded.
  KZME::VideoSampleParam source = *inputParam;
  uint8_t* planes = input->getData();
  if (inputParam->fmt != KZME::kPixelFormatI420) {
    const uint32_t convertedBytes = packedI420Size(width, height);
    if (_converted.size() < convertedBytes) _converted.resize(convertedBytes);
    VideoFormatConverter converter;
    if (!converter.find(inputParam->fmt, KZME::kPixelFormatI420, 1) ||
        !converter.convert(planes, sourceStride, nullptr, 0, nullptr, 0, int32_t(width), int32_t(height),
                           _converted.data())) {
      KZPLAT::log("ME", KZPLAT::kLogError, "SvcEncoder: conversion of format %d to I420 failed", inputParam->fmt);
      return nullptr;
    }
    planes = _converted.data();
    source.fmt = KZME::kPixelFormatI420;
    source.stride = width;
  }

  // The encoder reads chroma rows at exactly half the luma stride, while
  // packed I420 rounds an odd width's chroma up: such a luma plane is laid
  // out again one byte wider, and the chroma planes are used in place.
  const uint32_t chromaWidth = (width + 1) / 2;
  const uint32_t chromaHeight = (height + 1) / 2;
  LumoPicture picture{};
  picture.iWidth = int32_t(width);
  picture.iHeight = int32_t(height);
  picture.iLumaStride = int32_t(width);
  picture.pY = planes;
  // The chroma planes follow the packed luma at its true width, before any widening: for 641x360,
  // pU lies at 230760 and pV 321 * 180 = 57780 bytes further.
  picture.pU = planes + size_t(width) * height;
  picture.pV = picture.pU + size_t(chromaWidth) * chromaHeight;
  if ((width & 1) != 0) {
    const uint32_t evenStride = width + 1;
    for (uint32_t row = 0; row < height; ++row) {
      uint8_t* line = _evenLuma.data() + size_t(evenStride) * row;
      std::memcpy(line, planes + size_t(width) * row, width);
      // Repeats the last pixel in the added column so that it holds picture content and not
      // leftovers from an earlier frame. iWidth stays odd; only the stride grows, and for a width
      // of 641 half of 642 matches the chroma width of 321.
      line[width] = line[width - 1];
    }
    picture.pY = _evenLuma.data();
    picture.iLumaStride = int32_t(evenStride);
  }

  LumoFrameInfo info;
  std::memset(&info, 0, sizeof(info));
  const int32_t unsetWord = -1;
  // Sets the seventh 32-bit word of the record, bytes 24 to 27, to -1 by position. A change in the
  // layout of LumoFrameInfo would move the value onto another field.
  std::memcpy(reinterpret_cast<uint8_t*>(&info) + 6 * sizeof(int32_t), &unsetWord, sizeof(unsetWord));
  const uint32_t capacity = uint32_t(_outBuffer.size());
  int32_t length = 0;
  const uint64_t startMs = KZPLAT::currentTimeMs();
  if (_ops.handle != nullptr) {
    if (_ops.entry.pfEncode(_ops.handle, &picture, _outBuffer.data(), &length, &info, int32_t(capacity)) != 0) {
      KZPLAT::log("ME", KZPLAT::kLogWarning, "SvcEncoder: encode frame failed");
      return nullptr;
    }
  } else {
    KZPLAT::log("ME", KZPLAT::kLogWarning, "SvcEncoder: is not init");
  }
  const uint32_t encodeMs = uint32_t(std::min<uint64_t>(KZPLAT::currentTimeMs() - startMs, UINT32_MAX));
  if (length < 0 || uint32_t(length) > capacity) {
    // Bytes past the buffer are not ours to read; the lost frame breaks
    // the references of the frames after it.
    KZPLAT::log("ME", KZPLAT::kLogError, "SvcEncoder: output of %d bytes exceeds the buffer of %u bytes, dropped",
                length, capacity);
    // Zero sends the frame through the no-output branch below, so it is counted as a skip and
    // _lastHadOutput stays false.
    length = 0;
    requestIDR();
  }
  const uint32_t settingBitrate = uint32_t(std::min<int64_t>(_param.totalBitRate(), UINT32_MAX));
  if (length == 0) {
    _statics.addBitrateSkip();
    _statics.OutputPoint(false, 0, encodeMs, nullptr, settingBitrate, _param.frameRate);
    return nullptr;
  }

  _lastHadOutput = true;
  const uint8_t* output = _outBuffer.data();
  const int nalType = getFirstH264NalType(output, uint32_t(length));
  if (nalType == 7 || nalType == 8) {
    KZPLAT::log("ME", KZPLAT::kLogDebug, "SvcEncoder: output key frame with SPS/PPS");
  } else if (nalType != 5 && nalType != 1 && nalType != 14) {
    KZPLAT::log("ME", KZPLAT::kLogError, "SvcEncoder::encode output abnormal NAL type %x", unsigned(nalType));
  }

  std::shared_ptr<KZPLAT::Sample> result = _builder->build(output, uint32_t(length), source);
  auto* resultParam = result ? dynamic_cast<KZME::VideoSampleParam*>(result->getParam()) : nullptr;
  if (resultParam == nullptr) {
    KZPLAT::log("ME", KZPLAT::kLogError, "SvcEncoder: no sample for %d encoded bytes", length);
    return nullptr;
  }
  // The first NAL unit alone decides here, and this replaces the flag the builder derived from the
  // whole frame. The layer likewise comes from the encoder's own report instead of the SVC prefix
  // unit.
  const bool key = nalType == 7 || nalType == 8;
  resultParam->isKeyFrame = key ? 1 : 0;
  resultParam->frameType = key ? 0 : info.uiTemporalId;
  resultParam->type = _param.algorithmType;
  resultParam->sarW = _param.sarWidth;
  resultParam->sarH = _param.sarHeight;

  _statics.OutputPoint(key, uint32_t(length), encodeMs, resultParam, settingBitrate, _param.frameRate);
  if (!key) ++_framesSinceIdr;
  // The optimizer gets the size after the builder has dropped units and rewritten start codes,
  // while the statistics above get the encoder's own byte count.
  _optimizer.PostProcess(result->getUsedSize(), key);
  return result;
}

// Each difference with a flag of its own is copied over after being noted, so whatever still
// differs at the end is something else and sets kSvcFlagOther. pixelFormat is copied without a
// flag: a record that differs in it alone gives 0, and reconfig changes nothing.
uint32_t SvcEncoder::diffParameter(const VideoEncoderParameter& next) const {
  uint32_t flags = 0;
  VideoEncoderParameter copy = _param;
  if (copy.frameRate != next.frameRate) {
    flags |= kSvcFlagFrameRate;
    copy.frameRate = next.frameRate;
  }
  for (int i = 0; i < VideoEncoderParameter::kLayers; ++i) {
    if (copy.bitRate[i] != next.bitRate[i]) {
      flags |= kSvcFlagBitRate;
      copy.bitRate[i] = next.bitRate[i];
    }
  }
  if (_param.layerCount() != next.layerCount()) flags |= kSvcFlagLayers;
  copy.pixelFormat = next.pixelFormat;
  if (!copy.isSame(next)) {
    flags |= kSvcFlagOther;
    KZPLAT::log("ME", KZPLAT::kLogInfo, "SvcEncoder: param other patrts changed");
    _param.toString();
    next.toString();
  }
  return flags;
}

// Picks the lightest way to apply a record: nothing, control calls, or a close and reopen. A
// record refused as unusable leaves _param and the running encoder as they were.
bool SvcEncoder::reconfig(const VideoEncoderParameter& next) {
  if (!svcParamUsable(next)) {
    logSvcInvalidParam(next);
    return false;
  }
  next.toString();
  // After a failed open nothing is running: the same record is then a
  // reason to try again, not a change already in place.
  if (next.isSame(_param) && _ops.handle != nullptr) {
    KZPLAT::log("ME", KZPLAT::kLogInfo, "SvcEncoder: reconfig with same parameter");
    return true;
  }
  if (!_initialised || _ops.handle == nullptr) {
    KZPLAT::log("ME", KZPLAT::kLogInfo, "SvcEncoder: reconfig encoder - open");
    _param = next;
    return openEncoder();
  }
  const uint32_t flags = diffParameter(next);
  if (flags == 0) {
    KZPLAT::log("ME", KZPLAT::kLogInfo, "SvcEncoder: reconfig encoder - no changed");
    return true;
  }
  if ((flags & (kSvcFlagOther | kSvcFlagLayers)) != 0) {
    KZPLAT::log("ME", KZPLAT::kLogInfo,
                (flags & kSvcFlagOther) != 0 ? "SvcEncoder: reconfig encoder - reopen for other parts changed"
                                             : "SvcEncoder: reconfig encoder - reopen for layer changed");
    closeEncoder();
    _param = next;
    return openEncoder();
  }
  bool ok = true;
  if ((flags & kSvcFlagFrameRate) != 0) {
    if (isSmallFrameRateStep(double(_param.frameRate), double(next.frameRate))) {
      KZPLAT::log("ME", KZPLAT::kLogInfo, "SvcEncoder: reconfig encoder - framerate %f kept for a step to %f",
                  double(_param.frameRate), double(next.frameRate));
    } else {
      ok = changeFrameRate(next);
    }
  }
  // A failed frame rate change stops this one. After a successful one _param already holds all of
  // next, bit rates included, yet the encoder itself learns the bit rates only from this call.
  if ((flags & kSvcFlagBitRate) != 0 && ok) ok = changeBitRate(next);
  return ok;
}

bool SvcEncoder::changeFrameRate(const VideoEncoderParameter& next) {
  KZPLAT::log("ME", KZPLAT::kLogInfo, "SvcEncoder: reconfig encoder - framerate changed");
  if (!updateFrameRate(double(next.frameRate))) return false;
  _param = next;
  resetOptimizer();
  return true;
}

bool SvcEncoder::changeBitRate(const VideoEncoderParameter& next) {
  KZPLAT::log("ME", KZPLAT::kLogInfo, "SvcEncoder: reconfig encoder - bitrate changed");
  int32_t rates[VideoEncoderParameter::kLayers] = {0, 0, 0};
  const int layers = next.layerCount();
  for (int i = 0; i < layers; ++i) {
    rates[i] = next.bitRate[i];
    KZPLAT::log("ME", KZPLAT::kLogInfo, "SvcEncoder: update bitrate to %u for layer %d", unsigned(rates[i]), i);
  }
  if (_ops.handle == nullptr) {
    KZPLAT::log("ME", KZPLAT::kLogWarning, "SvcEncoder: is not init, update bitrate rate failed");
    return false;
  }
  if (_ops.entry.pfControl(_ops.handle, kLumoBitRate, rates) != 0) {
    KZPLAT::log("ME", KZPLAT::kLogWarning, "SvcEncoder: change bitrate failed");
    return false;
  }
  // The record keeps describing the encoder: a frame rate it was not given
  // (a small step) is not taken over with the bit rates.
  const float frameRate = _param.frameRate;
  _param = next;
  _param.frameRate = frameRate;
  resetOptimizer();
  KZPLAT::log("ME", KZPLAT::kLogInfo, "SvcEncoder: change bitrate succeed");
  return true;
}

// The range test is written as a negation so that NaN, for which both comparisons are false, is
// refused as well. A false result also covers a step too small to send, which reconfig filters out
// beforehand.
bool SvcEncoder::updateFrameRate(double framesPerSecond) {
  // The encoder keeps a refused rate in the record it rebuilds from after a
  // buffer error, after which no frame would code: never send one.
  if (!(framesPerSecond >= 2.0 && framesPerSecond <= 60.0)) {
    KZPLAT::log("ME", KZPLAT::kLogWarning, "SvcEncoder: updateFrameRate to %f refused, outside 2..60",
                framesPerSecond);
    return false;
  }
  if (isSmallFrameRateStep(double(_param.frameRate), framesPerSecond)) return false;
  _param.frameRate = float(framesPerSecond);
  double rates[VideoEncoderParameter::kLayers] = {0, 0, 0};
  const int layers = std::max(1, _param.layerCount());
  for (int i = 0; i < layers; ++i) {
    // Same split as at opening: 24 fps in 2 layers gives 12 and 24.
    rates[i] = framesPerSecond / double(1 << (layers - 1 - i));
    KZPLAT::log("ME", KZPLAT::kLogInfo, "SvcEncoder: updateFrameRate to %f for layer %d", rates[i], i);
  }
  KZPLAT::log("ME", KZPLAT::kLogInfo, "SvcEncoder: updateFrameRate to %f", framesPerSecond);
  if (_ops.handle == nullptr) {
    KZPLAT::log("ME", KZPLAT::kLogWarning, "SvcEncoder: is not init, update frame rate failed");
    return false;
  }
  if (_ops.entry.pfControl(_ops.handle, kLumoFrameRate, rates) != 0) {
    KZPLAT::log("ME", KZPLAT::kLogWarning, "SvcEncoder: updateFrameRate failed");
    return false;
  }
  KZPLAT::log("ME", KZPLAT::kLogInfo, "SvcEncoder: updateFrameRate to %f OK", framesPerSecond);
  return true;
}

}  // namespace KZVF
