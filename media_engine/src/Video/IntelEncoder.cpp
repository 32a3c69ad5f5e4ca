/*
 * Encodes pictures to H.264 or H.265 on Intel hardware through the Media SDK and hands each
 * finished one to the callback as a sample. encodeAsync drives one picture through the whole path
 * on the calling thread: encode checks it and opens the encoder if needed, prepareInputFrame
 * copies it into a surface, doEncode submits colour conversion and encoding, and sync collects the
 * oldest output. _state steers this path: 0 is closed, 1 open, and 2 a failed device that must be
 * reset before the next open. Bitstream slots circulate between _freeSlots and _pendingSlots, and
 * _extParams gathers the option buffers for the next init or reset. Only the live encoder count is
 * locked, so calls on one encoder must not overlap.
 */
#include "media_engine/src/Video/IntelEncoder.h"

#include <mfx/mfxplugin.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "kzplat/src/Log.h"
#include "kzplat/src/Mutex.h"
#include "kzplat/src/SysResMonitor.h"
#include "kzplat/src/Thread.h"
#include "media_engine/include/EngineConfig.h"
#include "media_engine/include/VideoRenderInterfaces.h"
#include "media_engine/src/Video/FrameCopy.h"
#include "media_engine/src/Video/TextureSample.h"

namespace KZVF {

namespace {

// The algorithm type that selects H.265; openEncoder takes every other value as H.264.
constexpr int kHevcAlgorithm = 98;
constexpr mfxIMPL kEncoderImpl = MFX_IMPL_HARDWARE_ANY | MFX_IMPL_VIA_D3D9;
// Memory type bits that allocSurfaces adds to the allocation requests: this one for the pool the
// VPP writes and the encoder reads, the next for the pool this class fills itself.
constexpr mfxU16 kFromVppOut = 0x800;
constexpr mfxU16 kApplicationWritten = 0x2000;
constexpr mfxU16 kIdrFrameType = MFX_FRAMETYPE_IDR | MFX_FRAMETYPE_I | MFX_FRAMETYPE_REF;
// getFreeSurface calls sync with a 10 ms wait after each pass over the pool, so ten passes cost at
// most about 100 ms before the pool counts as stuck.
constexpr int kSurfaceAttempts = 10;
constexpr int kSlotAttempts = 10;
// Submissions are retried about 1 ms apart, which gives a busy device roughly 100 ms for each of
// the two steps in doEncode.
constexpr int kBusyAttempts = 100;
// Each round waits up to 1 ms, so a flush gives the queued slots about 200 ms.
constexpr int kFlushSyncRounds = 200;
constexpr int kFlushBusyAttempts = 200;
constexpr int kFlushOutputs = 200;  // a drain never yields more; bounds a device that never says "done"
// Each round waits up to 4 ms, again about 200 ms in all.
constexpr int kCloseSyncRounds = 50;
// 8,355,840 bytes. The drain in flushFrames reuses this one buffer for each output and does not
// grow it, so it has to hold the largest single picture.
constexpr uint32_t kDrainBitstreamBytes = 0x7F8000;
constexpr char kSourceName[] = "IntelEncoder.cpp";

// A function-local static is built on first use, so the mutex is ready even for an encoder created
// during static initialisation elsewhere.
KZPLAT::Mutex& intelEncCountMutex() {
  static KZPLAT::Mutex mutex;
  return mutex;
}
// The caller must hold intelEncCountMutex, since the returned reference is read and changed
// without any lock of its own.
int32_t& intelEncCount() {
  static int32_t count = 0;
  return count;
}


// Rounds up to the next multiple: 1080 with 16 gives (1080 + 15) / 16 * 16 = 1088, while 1920
// stays as it is.
mfxU16 alignUp(uint32_t value, uint32_t to) { return mfxU16((value + to - 1) / to * to); }

// The planes of an input frame must lie inside its bytes.
uint64_t intelEncInputBytes(mfxU32 fourCC, uint64_t stride, uint64_t height) {
  // The 4:2:0 formats add half the luma size for chroma: 1280x720 with a stride of 1280 needs
  // 921600 * 3 / 2 = 1382400 bytes. Packed formats have one plane, whose stride already covers all
  // bytes of a row.
  if (fourCC == MFX_FOURCC_NV12 || fourCC == MFX_FOURCC_YV12) return stride * height * 3 / 2;
  return stride * height;
}

// For the planar formats the answer of 1 describes the luma plane alone; intelEncInputBytes
// accounts for their chroma.
uint32_t intelEncBytesPerPixel(mfxU32 fourCC) {
  if (fourCC == MFX_FOURCC_RGB4) return 4;
  if (fourCC == MFX_FOURCC_YUY2) return 2;
  return 1;
}

}  // namespace

// Only prepares the object; the SDK session is opened by the first usable frame. Without a video
// processor the object still exists, but openEncoder refuses to open and encode drops its input.
IntelEncoder::IntelEncoder(const VideoEncoderParameter& param, std::unique_ptr<IMfxSession> session)
    : _session(std::move(session)), _param(param) {
  _extParams.reserve(8);
  _vppExtParams.reserve(1);
  // Must come before resetSlots, which calls delete[] on each slot's Data pointer and would
  // otherwise free an indeterminate address.
  for (BitstreamSlot& slot : _slots) std::memset(&slot.bs, 0, sizeof(slot.bs));
  resetSlots();
  KZPLAT::log("ME", KZPLAT::kLogInfo, "IntelEncoder::IntelEncoder constructor entered.");
  if (!KZME::EngineConfig::getInstance().requireVAProcessor(_pDXVAProcessor) || !_pDXVAProcessor) {
    _pDXVAProcessor = nullptr;
    KZPLAT::log("ME", KZPLAT::kLogError, "IntelEncoder::IntelEncoder failed to allocate _pDXVAProcessor");
  }
  int32_t count = 0;
  {
    KZPLAT::AutoLock lock(&intelEncCountMutex());
    // Counted even when no processor was obtained, because the destructor decrements without a
    // condition.
    count = ++intelEncCount();
  }
  KZPLAT::log("ME", KZPLAT::kLogInfo, "IntelEncoder: open encoder total encoder count %d", int(count));
  uint64_t ws = 0;
  uint64_t peak = 0;
  KZPLAT::readProcessMemoryKiB(&ws, &peak);
  KZPLAT::log("ME", KZPLAT::kLogInfo, "IntelEncoder::ctor process workingset ws=%dkb(%dmb) pk=%dkb(%dmb)", int(ws),
              int(ws / 1024), int(peak), int(peak / 1024));
}

IntelEncoder::~IntelEncoder() {
  // Has to run while the processor is still held: closing frees the surfaces through the
  // processor's allocator and then calls releaseDevice on it.
  closeEncoder();
  int32_t count = 0;
  {
    KZPLAT::AutoLock lock(&intelEncCountMutex());
    count = --intelEncCount();
  }
  KZPLAT::log("ME", KZPLAT::kLogInfo, "IntelEncoder: close encoder total encoder count %d", int(count));
  if (_pDXVAProcessor) {
    KZPLAT::log("ME", KZPLAT::kLogInfo, "IntelEncoder: release VAprocessor");
    KZME::EngineConfig::getInstance().releaseVAProcessor(_pDXVAProcessor);
    _pDXVAProcessor = nullptr;
    KZPLAT::log("ME", KZPLAT::kLogInfo, "IntelEncoder: release VAprocessor done");
  }
  // closeEncoder takes both pools off this counter, so a value other than 0 here points to
  // surfaces that were allocated but not given back.
  KZPLAT::log("ME", KZPLAT::kLogInfo, "IntelEncoder:%d surface is left", int(_surfaceCount));
}

int32_t IntelEncoder::liveEncoders() {
  KZPLAT::AutoLock lock(&intelEncCountMutex());
  return intelEncCount();
}

// Returns 0 for a format the encoder cannot take, which _checkAndReopen turns into a dropped
// frame. I420 maps to the SDK's YV12 code; the different order of the two chroma planes does no
// harm, because copyIntoSurface addresses U and V through their own pointers.
mfxU32 IntelEncoder::fourCCOf(int32_t pixelFormat) {
  switch (pixelFormat) {
    case KZME::kPixelFormatRGB32:
      return MFX_FOURCC_RGB4;
    case KZME::kPixelFormatYUY2:
      return MFX_FOURCC_YUY2;
    case KZME::kPixelFormatI420:
      return MFX_FOURCC_YV12;
    case KZME::kPixelFormatNV12:
      return MFX_FOURCC_NV12;
    default:
      return 0;
  }
}

void IntelEncoder::frameRateToFraction(double fps, mfxU32* numerator, mfxU32* denominator) {
  const mfxU32 whole = mfxU32(fps + 0.5);
  if (std::fabs(double(whole) - fps) < 0.0001) {
    *numerator = whole;
    *denominator = 1;
    return;
  }
  // For 29.97 the rounded value is 30000, and 29.97 * 1001 = 29999.97 lies within the tolerance of
  // 10. For 12.5 it is 13000 against 12512.5, so the last branch takes over.
  const mfxU32 ntsc = mfxU32(fps * 1.001 + 0.5) * 1000;
  if (std::fabs(double(ntsc) - fps * 1001) < 10) {
    *numerator = ntsc;
    *denominator = 1001;
    return;
  }
  *numerator = mfxU32(fps * 10000 + 0.5);
  *denominator = 10000;
}

void IntelEncoder::logMfxError(mfxStatus sts, int line) const {
  KZPLAT::log("ME", KZPLAT::kLogError, " Intel media sdk Return on error: error code %d,\t%s\t%d\n", int(sts),
              kSourceName, line);
}

// Logs the first ten inputs and then one in 1800, which at 30 frames per second is one a minute;
// this keeps the per-frame messages from flooding the log.
bool IntelEncoder::frameLogs() const { return _inputCount <= 10 || _inputCount % 1800 == 0; }

// Stores the pointer, not a copy, so the buffer has to be a member that outlives the next init,
// reset or frame submission. Attaching the same buffer twice is harmless: the second call finds it
// and returns, and the SDK sees each buffer once.
void IntelEncoder::attachExt(mfxExtBuffer* buffer) {
  for (mfxExtBuffer* attached : _extParams) {
    if (attached == buffer) return;
  }
  _extParams.push_back(buffer);
}

// Frees the bitstream memory and puts each slot back in the free queue. The SDK writes into that
// memory, so no submitted frame may still be running when this is called.
void IntelEncoder::resetSlots() {
  _freeSlots.clear();
  _pendingSlots.clear();
  for (BitstreamSlot& slot : _slots) {
    delete[] slot.bs.Data;
    std::memset(&slot.bs, 0, sizeof(slot.bs));
    slot.sync = nullptr;
    _freeSlots.push(&slot);
  }
}

// ---------------------------------------------------------------------------
// Opening

mfxStatus IntelEncoder::openEncoder() {
  // Builds the whole configuration from _param and the last input format, then brings up session,
  // encoder, VPP and surfaces. An early return leaves what was already set up in place; encode
  // calls closeEncoder after a failure to release it.
  KZPLAT::log("ME", KZPLAT::kLogInfo, "IntelEncoder: openEncoder enter.");
  _framesSinceIdr = 0;
  _extParams.clear();
  std::memset(&_extCodingOption, 0, sizeof(_extCodingOption));
  std::memset(&_extCodingOption2, 0, sizeof(_extCodingOption2));
  std::memset(&_extCodingOption3, 0, sizeof(_extCodingOption3));
  std::memset(&_extHevcParam, 0, sizeof(_extHevcParam));
  std::memset(&_extTemporalLayers, 0, sizeof(_extTemporalLayers));
  std::memset(&_encodeCtrl, 0, sizeof(_encodeCtrl));
  _pendingCtrl = nullptr;
  // Has to precede the frame rate arithmetic below, which divides by the rate.
  if (!_param.isValid()) {
    KZPLAT::log("ME", KZPLAT::kLogError, "IntelEncoder: open encoder with invalid param: frame rate %f bit rate %d",
                double(_param.frameRate), int(_param.bitRate[0]));
    return MFX_ERR_INVALID_VIDEO_PARAM;
  }
  // A content stream whose scene is 2 is encoded like camera video. reconfig applies the same rule
  // to decide on a mode switch, so the two must stay in agreement.
  _encMode = (_param.isContentStream && _param.contentScene != 2) ? kEncodeModeSharpness : kEncodeModeMotion;
  std::memset(&_encParams, 0, sizeof(_encParams));
  if (_encoder) {
    KZPLAT::log("ME", KZPLAT::kLogWarning, "IntelEncoder before open encoder, _encoder != null, close it.");
    closeEncoder();
  }
  if (!_pDXVAProcessor || !_session) {
    KZPLAT::log("ME", KZPLAT::kLogError, "IntelEncoder::IntelEncoder failed to allocate _pDXVAProcessor");
    return MFX_ERR_NOT_INITIALIZED;
  }
  int memoryKind = 0;
  _allocator = _pDXVAProcessor->getFrameAllocator(&memoryKind);
  // Kind 1 means system memory. The choice decides the IO patterns of encoder and VPP, whether the
  // session gets the device, and whether allocPool keeps surfaces locked.
  if (memoryKind == 1) {
    KZPLAT::log("ME", KZPLAT::kLogInfo, "IntelEncoder: use sys memory as input buffers.");
    _useVideoMemory = false;
  } else {
    _useVideoMemory = true;
  }
  if (!_allocator) {
    logMfxError(MFX_ERR_NULL_PTR, __LINE__);
    return MFX_ERR_NULL_PTR;
  }

  KZPLAT::log("ME", KZPLAT::kLogInfo, "IntelEncoder: init hardware codec");
  mfxVersion version{};
  version.Major = 1;
  version.Minor = 0;
  // Version 1.0 is the lowest API version asked for. Only negative codes are failures here;
  // positive ones are warnings and the open goes on.
  mfxStatus sts = _session->init(kEncoderImpl, version);
  if (sts < MFX_ERR_NONE) {
    logMfxError(sts, __LINE__);
    return sts;
  }
  // In video memory the SDK has to work on the processor's Direct3D device and fetch surfaces
  // through its allocator. In system memory it only sees plain pointers, so neither is passed.
  if (_useVideoMemory) {
    IDirect3DDeviceManager9* handle = _pDXVAProcessor->getDeviceManager();
    KZPLAT::log("ME", KZPLAT::kLogInfo, "IntelEncoder: setup HW device handle hdl=%p", static_cast<void*>(handle));
    sts = _session->setHandle(MFX_HANDLE_D3D9_DEVICE_MANAGER, handle);
    if (sts < MFX_ERR_NONE) {
      logMfxError(sts, __LINE__);
      return sts;
    }
    sts = _session->setFrameAllocator(_allocator);
    if (sts < MFX_ERR_NONE) {
      logMfxError(sts, __LINE__);
      return sts;
    }
  }

  // Set before setResolution runs, which picks its alignment by codec. The builder chosen here
  // turns raw bitstream into samples in buildOutput and lives until closeEncoder.
  _hevc = _param.algorithmType == kHevcAlgorithm;
  if (_hevc) {
    _encParams.mfx.CodecId = MFX_CODEC_HEVC;
    KZPLAT::log("ME", KZPLAT::kLogInfo, "IntelEncoder: open h265 codec");
    _builder.reset(new H265StreamBufferBuilder());
  } else {
    _encParams.mfx.CodecId = MFX_CODEC_AVC;
    KZPLAT::log("ME", KZPLAT::kLogInfo, "IntelEncoder: open h264 codec");
    _builder.reset(new H264StreamBufferBuilder());
  }

  const double frameRate = _param.frameRate;
  // Below 30 frames per second one frame is in flight and sync may wait nearly a frame time: at 15
  // that is 66 - 10 = 56 ms. From 30 on two frames may be in flight and the wait is half a frame
  // time: 33 / 2 = 16 ms at 30, and 8 ms at 60.
  if (frameRate < 30) {
    _asyncDepth = 1;
    const int wait = int(1000.0 / frameRate) - 10;
    _syncWaitMs = uint32_t(wait < 10 ? 10 : wait);
  } else {
    _asyncDepth = 2;
    _syncWaitMs = uint32_t(int(1000.0 / frameRate) / 2);
  }
  KZPLAT::log("ME", KZPLAT::kLogInfo, "IntelEncoder: frame rate %f, async depth %d", frameRate, int(_asyncDepth));

  initEncOptions(frameRate);
  // A recording needs regular key frames for seeking: without a set period it gets one every three
  // seconds, or 90 pictures at 30 frames per second. This must follow initEncOptions, which writes
  // the long default.
  if (_param.recordingStream) {
    _encParams.mfx.GopPicSize = mfxU16(_param.intraPeriod ? _param.intraPeriod : int(3 * frameRate));
  }
  const int layers = _param.layerCount();
  // The layer buffer has to be attached before initMFXComponents, which passes the list to the
  // SDK.
  if (layers > 1) setLayers(layers);
  initBrc(uint32_t(_param.totalBitRate() / 1000), _param.width);
  KZPLAT::log("ME", KZPLAT::kLogInfo,
              "IntelEncoder: EncoderStatics open encoder with codec id %d width %d height %d bitrate %d bps layer %d "
              "framerate %f",
              int(_param.algorithmType), int(_param.width), int(_param.height), int(_param.totalBitRate()), layers,
              frameRate);

  if (_hevc) {
    // The H.265 encoder is a plugin and must be loaded into the session before any encoder query
    // or init. The flag is raised only on success, so closeEncoder unloads just what was loaded.
    sts = _session->loadPlugin(kMfxHevcEncoderPlugin, 1);
    if (sts < MFX_ERR_NONE) {
      logMfxError(sts, __LINE__);
      return sts;
    }
    _pluginLoaded = true;
  }

  KZPLAT::log("ME", KZPLAT::kLogInfo, "IntelEncoder: create encoder");
  // Both flags go up before the init, so that closeEncoder also closes the two components when
  // initMFXComponents fails halfway.
  _encoder = true;
  KZPLAT::log("ME", KZPLAT::kLogInfo, "IntelEncoder: create vpp");
  _vpp = true;
  KZPLAT::log("ME", KZPLAT::kLogInfo, "IntelEncoder: init MFXComponents");
  sts = initMFXComponents();
  if (sts != MFX_ERR_NONE) {
    logMfxError(sts, __LINE__);
    return sts;
  }
  KZPLAT::log("ME", KZPLAT::kLogInfo, "IntelEncoder: init clear ext buffer");
  // Buffers left in the list would be attached by doEncode to the control of the first frame,
  // although the init has already applied them.
  _extParams.clear();
  _state = 1;
  KZPLAT::log("ME", KZPLAT::kLogInfo, "IntelEncoder: initIntelEncoder done");
  return MFX_ERR_NONE;
}

// Fills the settings shared by both codecs. _asyncDepth and _useVideoMemory must be decided
// before, since both are copied into _encParams here.
void IntelEncoder::initEncOptions(double frameRate) {
  mfxInfoMFX& mfx = _encParams.mfx;
  // 65535 pictures last about 36 minutes at 30 frames per second, so key frames come in practice
  // from requestIDR. A reference distance of 1 means no B pictures, hence no reordering delay.
  mfx.GopPicSize = 0xFFFF;
  mfx.GopRefDist = 1;
  _encParams.AsyncDepth = _asyncDepth;
  _extCodingOption.Header.BufferId = MFX_EXTBUFF_CODING_OPTION;
  _extCodingOption.Header.BufferSz = sizeof(_extCodingOption);
  _extCodingOption.MaxDecFrameBuffering = 1;
  _extCodingOption.RefPicMarkRep = MFX_CODINGOPTION_OFF;
  _extCodingOption.PicTimingSEI = MFX_CODINGOPTION_OFF;
  _extCodingOption2.Header.BufferId = MFX_EXTBUFF_CODING_OPTION2;
  _extCodingOption2.Header.BufferSz = sizeof(_extCodingOption2);
  _extCodingOption2.RepeatPPS = MFX_CODINGOPTION_OFF;
  _extCodingOption2.SkipFrame = 0;
  initQP();
  attachExt(&_extCodingOption.Header);
  attachExt(&_extCodingOption2.Header);
  mfx.NumRefFrame = 1;
  frameRateToFraction(frameRate, &mfx.FrameInfo.FrameRateExtN, &mfx.FrameInfo.FrameRateExtD);
  _encParams.IOPattern = _useVideoMemory ? MFX_IOPATTERN_IN_VIDEO_MEMORY : MFX_IOPATTERN_IN_SYSTEM_MEMORY;
  KZPLAT::log("ME", KZPLAT::kLogInfo, "IntelEncoder: framerate %d %d", int(mfx.FrameInfo.FrameRateExtN),
              int(mfx.FrameInfo.FrameRateExtD));
}

void IntelEncoder::initBrc(uint32_t kbps, uint32_t width) {
  (void)width;
  // The SDK counts in thousands of bits per second: openEncoder turns 2500000 bps into 2500 before
  // the call.
  _encParams.mfx.TargetKbps = mfxU16(kbps);
  _encParams.mfx.TargetUsage = MFX_TARGETUSAGE_BALANCED;
  _encParams.mfx.RateControlMethod = MFX_RATECONTROL_VBR;
  KZPLAT::log("ME", KZPLAT::kLogInfo, "IntelEncoder: initBrc %d", int(kbps));
}

void IntelEncoder::setLayers(int layers) {
  if (layers <= 1) return;
  _extTemporalLayers.Header.BufferId = MFX_EXTBUFF_AVC_TEMPORAL_LAYERS;
  _extTemporalLayers.Header.BufferSz = sizeof(_extTemporalLayers);
  _extTemporalLayers.BaseLayerPID = 0;
  // Each layer doubles the rate of the one below it. With three layers the scales are 1, 2 and 4,
  // so a 30 frames per second stream has layers at 7.5, 15 and 30. The buffer is given at most
  // three entries.
  for (int i = 0; i < layers && i < 3; ++i) _extTemporalLayers.Layer[i].Scale = mfxU16(1 << i);
  attachExt(&_extTemporalLayers.Header);
  KZPLAT::log("ME", KZPLAT::kLogInfo, "IntelEncoder: layer %d", layers);
}

// Reads bit rate and frame rate from _param, so callers must store new parameters before calling
// it. It writes only the QP fields and leaves attaching the buffer to the caller. It also resets
// the optimizer, which starts with frame rate control off for recordings.
void IntelEncoder::initQP() {
  const QpLimits qp = getOptimalQP(_encMode);
  _extCodingOption2.MinQPI = mfxU8(qp.minQPI);
  _extCodingOption2.MaxQPI = mfxU8(qp.maxQPI);
  _extCodingOption2.MinQPP = mfxU8(qp.minQPP);
  _extCodingOption2.MaxQPP = mfxU8(qp.maxQPP);
  KZPLAT::log("ME", KZPLAT::kLogInfo,
              "IntelEncoder: minQPI %d maxQPI %d minQPP %d maxQPP %d bitrate %d frame rate %f", qp.minQPI, qp.maxQPI,
              qp.minQPP, qp.maxQPP, int(_param.totalBitRate()), double(_param.frameRate));
  _frameRcOn = !_param.recordingStream;
  _optimizer.Reset(uint32_t(_param.totalBitRate()), _param.frameRate, _frameRcOn, _param.isContentStream);
}

IntelEncoder::QpLimits IntelEncoder::getOptimalQP(int mode) {
  // Each row holds the maximum first and the minimum second. Rows run from few bits per pixel to
  // many, so the allowed QP falls as the budget grows.
  static const int kMotion[5][2] = {{40, 32}, {38, 32}, {35, 28}, {34, 26}, {33, 24}};
  static const int kSharpness[5][2] = {{32, 28}, {30, 28}, {30, 27}, {30, 25}, {30, 23}};
  static const double kThresholds[4] = {0.03, 0.04, 0.08, 1.0};
  const double frameRate = _param.frameRate;
  double bitsPerPixel = 0.04;
  if (frameRate > 0.01 && _param.width != 0 && _param.height != 0) {
    bitsPerPixel = double(_param.totalBitRate()) / (double(_param.width) * frameRate * double(_param.height));
  }
  // The last row has no threshold of its own; it serves everything above 1.0 bit per pixel.
  int pos = 4;
  for (int i = 0; i < 4; ++i) {
    if (kThresholds[i] >= bitsPerPixel) {
      pos = i;
      break;
    }
  }
  // Slow streams move one row towards the coarser ranges. At 10 frames per second the example
  // above has 0.163 bits per pixel and lands in row 3, and this step brings it back to row 2.
  if (frameRate < 15 && pos > 0) --pos;
  const int(*table)[2] = mode == kEncodeModeSharpness ? kSharpness : kMotion;
  QpLimits qp;
  qp.maxQPI = table[pos][0];
  qp.minQPI = table[pos][1];
  if (_param.recordingStream) {
    qp.maxQPI += 4;
    qp.minQPI += 4;
    qp.minQPP = qp.minQPI - 6;
    qp.maxQPP = qp.maxQPI + 1;
  } else {
    qp.minQPP = qp.minQPI - 2;
    qp.maxQPP = qp.maxQPI + 5;
  }
  // The lowest value the tables allow here is 13, from 23 - 2 - 8, or 27 - 6 - 8 for a recording,
  // so the casts to mfxU8 cannot wrap.
  if (_param.enableHighQualityVbr) qp.minQPP -= 8;
  if (mode == kEncodeModeSharpness) qp.maxQPP = qp.maxQPI;
  KZPLAT::log("ME", KZPLAT::kLogInfo,
              "IntelEncoder: getOptimalQP framerate %f res %dx%d bitrate %d minQPI %d maxQPI %d minQPP %d maxQPP %d",
              frameRate, int(_param.width), int(_param.height), int(_param.totalBitRate()), qp.minQPI, qp.maxQPI,
              qp.minQPP, qp.maxQPP);
  return qp;
}

// The surface size is rounded up while the crop keeps the real picture: 1280x720 in H.265 gets
// 1280x736 surfaces with a 1280x720 crop. May attach a buffer, so it must run before the list is
// handed to the encoder.
void IntelEncoder::setResolution(uint32_t w, uint32_t h) {
  mfxFrameInfo& info = _encParams.mfx.FrameInfo;
  const uint32_t align = _hevc ? 32 : 16;
  info.FourCC = MFX_FOURCC_NV12;
  info.ChromaFormat = MFX_CHROMAFORMAT_YUV420;
  info.PicStruct = MFX_PICSTRUCT_PROGRESSIVE;
  info.Width = alignUp(w, align);
  info.Height = alignUp(h, align);
  info.CropX = 0;
  info.CropY = 0;
  info.CropW = mfxU16(w);
  info.CropH = mfxU16(h);
  // Sizes that leave a remainder of 8, such as a height of 1080, get their exact picture size
  // passed to the H.265 encoder, which would otherwise have only the rounded surface size to go
  // by.
  if (_hevc && (w % 16 == 8 || h % 16 == 8)) {
    _extHevcParam.Header.BufferId = MFX_EXTBUFF_HEVC_PARAM;
    _extHevcParam.Header.BufferSz = sizeof(_extHevcParam);
    _extHevcParam.PicWidthInLumaSamples = mfxU16(w);
    _extHevcParam.PicHeightInLumaSamples = mfxU16(h);
    attachExt(&_extHevcParam.Header);
  }
  KZPLAT::log("ME", KZPLAT::kLogInfo, "IntelEncoder: res %dx%d", int(w), int(h));
}

// Only fills _vppParams; the VPP itself is started later by initMFXComponents. The input crop is
// the region computed there and the output crop is the encoded size, so a difference between the
// two makes the VPP scale.
mfxStatus IntelEncoder::initVpp(mfxU32 fourCC, uint32_t inW, uint32_t inH, uint32_t outW, uint32_t outH) {
  KZPLAT::log("ME", KZPLAT::kLogInfo, "IntelEncoder init vpp in %dx%d out %dx%d", int(inW), int(inH), int(outW),
              int(outH));
  std::memset(&_vppParams, 0, sizeof(_vppParams));
  _vppParams.AsyncDepth = _asyncDepth;
  mfxFrameInfo& in = _vppParams.vpp.In;
  in.FourCC = fourCC;
  if (fourCC == MFX_FOURCC_NV12 || fourCC == MFX_FOURCC_YV12) {
    in.ChromaFormat = MFX_CHROMAFORMAT_YUV420;
  } else if (fourCC == MFX_FOURCC_YUY2) {
    in.ChromaFormat = MFX_CHROMAFORMAT_YUV422;
  } else {
    in.ChromaFormat = MFX_CHROMAFORMAT_YUV444;
  }
  in.CropW = mfxU16(inW);
  in.CropH = mfxU16(inH);
  in.Width = alignUp(inW, 16);
  in.Height = alignUp(inH, 16);
  in.PicStruct = MFX_PICSTRUCT_PROGRESSIVE;
  // Input and output carry the same nominal rate, whatever the stream's real one, so the VPP
  // converts no frame rate and gives one picture for each it gets.
  in.FrameRateExtN = 30;
  in.FrameRateExtD = 1;
  mfxFrameInfo& out = _vppParams.vpp.Out;
  out.FourCC = MFX_FOURCC_NV12;
  out.ChromaFormat = MFX_CHROMAFORMAT_YUV420;
  out.CropW = mfxU16(outW);
  out.CropH = mfxU16(outH);
  out.Width = alignUp(outW, 16);
  out.Height = alignUp(outH, 16);
  out.PicStruct = MFX_PICSTRUCT_PROGRESSIVE;
  out.FrameRateExtN = 30;
  out.FrameRateExtD = 1;
  _vppParams.IOPattern = _useVideoMemory ? mfxU16(MFX_IOPATTERN_IN_VIDEO_MEMORY | MFX_IOPATTERN_OUT_VIDEO_MEMORY)
                                         : mfxU16(MFX_IOPATTERN_IN_SYSTEM_MEMORY | MFX_IOPATTERN_OUT_SYSTEM_MEMORY);
  // Switches off four picture filters that the SDK could otherwise apply on its own. The SDK
  // receives pointers to the list and the header, which is why both are members and not locals.
  std::memset(&_vppDoNotUse, 0, sizeof(_vppDoNotUse));
  _vppDoNotUse.Header.BufferId = MFX_EXTBUFF_VPP_DONOTUSE;
  _vppDoNotUse.Header.BufferSz = sizeof(_vppDoNotUse);
  _vppDoNotUseList[0] = MFX_EXTBUFF_VPP_DENOISE;
  _vppDoNotUseList[1] = MFX_EXTBUFF_VPP_SCENE_ANALYSIS;
  _vppDoNotUseList[2] = MFX_EXTBUFF_VPP_DETAIL;
  _vppDoNotUseList[3] = MFX_EXTBUFF_VPP_PROCAMP;
  _vppDoNotUse.NumAlg = 4;
  _vppDoNotUse.AlgList = _vppDoNotUseList;
  _vppExtParams.assign(1, &_vppDoNotUse.Header);
  _vppParams.ExtParam = _vppExtParams.data();
  _vppParams.NumExtParam = 1;
  return MFX_ERR_NONE;
}

// Works out the output size and the input region, then runs in a fixed order: parameters, surface
// pools, encoder, VPP. The pools come first because their sizes are asked from the filled
// parameters of both components.
mfxStatus IntelEncoder::initMFXComponents() {
  uint32_t w = _param.width;
  uint32_t h = _param.height;
  uint32_t a = _inputWidth;
  uint32_t b = _inputHeight;
  // With free resolution the output size is fitted to the input within the configured pixel count,
  // and the region stays the whole input. Otherwise the output keeps its configured size and the
  // region is brought to 16:9.
  if (_param.arbitraryResolution) {
    fitResolution(_inputWidth, _inputHeight, uint32_t(_param.width) * _param.height, &w, &h);
  } else if (_inputHeight != 0) {
    const float r = 16.0f / 9.0f;
    const double x = double(_inputWidth) / double(_inputHeight);
    const bool narrower = x < double(r);
    // Ratios within 0.1 of 16:9 are left alone and only scaled: 1920x1040 is 1.85 and passes
    // unchanged.
    if (std::fabs(double(r) - x) > 0.1) {
      // A 1280x1024 screen is narrower than 16:9 and gets a region 1024 * 16 / 9 = 1820 wide, so
      // nothing is lost. A 2560x1080 camera picture is wider and is cut to 1920x1080, so no bars
      // appear.
      if (_param.isContentStream) {
        // Widened around the picture: black bars.
        if (narrower) {
          b = _inputHeight;
          a = uint32_t(float(b) * r);
        } else {
          a = _inputWidth;
          b = uint32_t(double(a) / double(r));
        }
      } else {
        // Cut from inside the picture.
        if (narrower) {
          a = _inputWidth;
          b = uint32_t(double(a) / double(r));
        } else {
          b = _inputHeight;
          a = uint32_t(float(b) * r);
        }
      }
    }
  }
  // copyIntoSurface centres each picture in this region, so it has to match the crop given to the
  // VPP below.
  _vppRegionWidth = a;
  _vppRegionHeight = b;
  setResolution(w, h);
  // Taken after setResolution, which may add a buffer and so change the count.
  _encParams.ExtParam = _extParams.empty() ? nullptr : _extParams.data();
  _encParams.NumExtParam = mfxU16(_extParams.size());

  mfxStatus sts = initVpp(_inputFourCC, a, b, w, h);
  // Partial acceleration is only a warning that some of the work runs in software; the component
  // is usable, so it is accepted here and in the checks below.
  if (sts != MFX_ERR_NONE && sts != MFX_WRN_PARTIAL_ACCELERATION) return sts;
  sts = allocSurfaces();
  if (sts != MFX_ERR_NONE) return sts;

  logEncParams();
  sts = _session->encodeInit(&_encParams);
  if (sts != MFX_ERR_NONE && sts != MFX_WRN_PARTIAL_ACCELERATION) return sts;
  // The SDK copied the buffers; later resets attach their own.
  _encParams.ExtParam = nullptr;
  _encParams.NumExtParam = 0;

  const mfxFrameInfo& in = _vppParams.vpp.In;
  const mfxFrameInfo& out = _vppParams.vpp.Out;
  KZPLAT::log("ME", KZPLAT::kLogInfo,
              "IntelEncoder config vpp in frame info: fourcc 0x%x chroma %d %dx%d crop (%d,%d,%d,%d) frame rate %d/%d",
              unsigned(in.FourCC), int(in.ChromaFormat), int(in.Width), int(in.Height), int(in.CropX),
              int(in.CropY), int(in.CropW), int(in.CropH), int(in.FrameRateExtN), int(in.FrameRateExtD));
  KZPLAT::log("ME", KZPLAT::kLogInfo,
              "IntelEncoder config vpp out frame info: fourcc 0x%x chroma %d %dx%d crop (%d,%d,%d,%d) frame rate "
              "%d/%d io pattern 0x%x",
              unsigned(out.FourCC), int(out.ChromaFormat), int(out.Width), int(out.Height), int(out.CropX),
              int(out.CropY), int(out.CropW), int(out.CropH), int(out.FrameRateExtN), int(out.FrameRateExtD),
              unsigned(_vppParams.IOPattern));
  sts = _session->vppInit(&_vppParams);
  if (sts != MFX_ERR_NONE && sts != MFX_WRN_PARTIAL_ACCELERATION) return sts;

  // 0 means the size is not known yet, which turns off the size check in buildOutput. doEncode
  // fills it when the SDK first asks for a larger buffer. The slots likewise start without memory
  // and grow on demand.
  _encParams.mfx.BufferSizeInKB = 0;
  resetSlots();
  return MFX_ERR_NONE;
}

// Called before the encoder init, while the extension buffers are still counted in _encParams.
void IntelEncoder::logEncParams() const {
  const mfxInfoMFX& mfx = _encParams.mfx;
  const mfxFrameInfo& info = mfx.FrameInfo;
  KZPLAT::log("ME", KZPLAT::kLogInfo, "IntelEncoder config encoder enc params: async depth %d io pattern 0x%x ext %d",
              int(_encParams.AsyncDepth), unsigned(_encParams.IOPattern), int(_encParams.NumExtParam));
  KZPLAT::log("ME", KZPLAT::kLogInfo,
              "IntelEncoder config encoder codec info: codec 0x%x usage %d gop %d ref dist %d refs %d rc %d target "
              "%d kbps",
              unsigned(mfx.CodecId), int(mfx.TargetUsage), int(mfx.GopPicSize), int(mfx.GopRefDist),
              int(mfx.NumRefFrame), int(mfx.RateControlMethod), int(mfx.TargetKbps));
  KZPLAT::log("ME", KZPLAT::kLogInfo,
              "IntelEncoder config encoder codec frame info: fourcc 0x%x chroma %d %dx%d crop (%d,%d,%d,%d) frame "
              "rate %d/%d",
              unsigned(info.FourCC), int(info.ChromaFormat), int(info.Width), int(info.Height), int(info.CropX),
              int(info.CropY), int(info.CropW), int(info.CropH), int(info.FrameRateExtN), int(info.FrameRateExtD));
  KZPLAT::log("ME", KZPLAT::kLogInfo,
              "IntelEncoder config encoder enc option: max dec buffering %d qp I %d-%d P %d-%d skip %d",
              int(_extCodingOption.MaxDecFrameBuffering), int(_extCodingOption2.MinQPI),
              int(_extCodingOption2.MaxQPI), int(_extCodingOption2.MinQPP), int(_extCodingOption2.MaxQPP),
              int(_extCodingOption2.SkipFrame));
}

// Creates one pool for VPP input and one shared pool that the VPP writes and the encoder reads. If
// the second allocation fails, the first stays until closeEncoder frees both.
mfxStatus IntelEncoder::allocSurfaces() {
  mfxFrameAllocRequest encRequest{};
  mfxStatus sts = _session->encodeQueryIOSurf(&_encParams, &encRequest);
  if (sts < MFX_ERR_NONE) {
    logMfxError(sts, __LINE__);
    return sts;
  }
  mfxFrameAllocRequest vppRequest[2] = {};
  sts = _session->vppQueryIOSurf(&_vppParams, vppRequest);
  if (sts < MFX_ERR_NONE) {
    logMfxError(sts, __LINE__);
    return sts;
  }
  encRequest.Type |= kFromVppOut;
  // The shared pool must satisfy both sides at once: if the encoder suggests 4 surfaces and the
  // VPP output 2, it gets 6. With too few, getFreeSurface would have to wait for the encoder.
  encRequest.NumFrameSuggested = mfxU16(encRequest.NumFrameSuggested + vppRequest[1].NumFrameSuggested);
  vppRequest[0].Type |= kApplicationWritten;

  const mfxFrameInfo& in = _vppParams.vpp.In;
  KZPLAT::log("ME", KZPLAT::kLogInfo, "IntelEncoder: require %d surfaces for vppin, crop res %dx%d res %dx%d",
              int(vppRequest[0].NumFrameSuggested), int(in.CropW), int(in.CropH), int(in.Width), int(in.Height));
  sts = allocPool(_VppSurfaces, vppRequest[0], in, "vppin");
  if (sts != MFX_ERR_NONE) return sts;
  const mfxFrameInfo& enc = _encParams.mfx.FrameInfo;
  KZPLAT::log("ME", KZPLAT::kLogInfo, "IntelEncoder: require %d surfaces for encoder crop res %dx%d res %dx%d",
              int(encRequest.NumFrameSuggested), int(enc.CropW), int(enc.CropH), int(enc.Width), int(enc.Height));
  return allocPool(_EncSurfaces, encRequest, enc, "encoder");
}

// Allocates the memory and builds one surface record for each returned handle. On failure the pool
// keeps its allocated flag if the memory was obtained, so freePool can still return it.
mfxStatus IntelEncoder::allocPool(SurfacePool& pool, mfxFrameAllocRequest& request, const mfxFrameInfo& info,
                                  const char* what) {
  mfxStatus sts = _allocator->Alloc(_allocator->pthis, &request, &pool.response);
  if (sts == MFX_ERR_NONE) {
    pool.allocated = true;
    const uint32_t count = pool.response.NumFrameActual;
    _surfaceCount += count;
    KZPLAT::log("ME", KZPLAT::kLogInfo, "IntelEncoder: allocate %d surfaces for %s", int(count), what);
    // The SDK keeps pointers to these records and counts its use in them, so the vector must not
    // be resized until freePool.
    pool.surfaces.assign(count, mfxFrameSurface1());
    for (uint32_t i = 0; i < count && sts == MFX_ERR_NONE; ++i) {
      mfxFrameSurface1& surface = pool.surfaces[i];
      std::memset(&surface, 0, sizeof(surface));
      surface.Info = info;
      surface.Data.MemId = pool.response.mids ? pool.response.mids[i] : nullptr;
      // System-memory surfaces are locked once and keep their plane pointers for their whole life,
      // because the SDK was given no allocator to lock them itself. One failed lock ends the loop
      // and fails the pool.
      if (!_useVideoMemory) sts = _allocator->Lock(_allocator->pthis, surface.Data.MemId, &surface.Data);
    }
    if (sts == MFX_ERR_NONE) return sts;
  }
  // The process cannot go on without surfaces, but this encoder can: the
  // open fails and the next frame tries again.
  uint64_t ws = 0;
  uint64_t peak = 0;
  KZPLAT::readProcessMemoryKiB(&ws, &peak);
  KZPLAT::log("ME", KZPLAT::kLogError, "IntelEncoder: alloc surface failed, process ws=%dkb(%dmb) pk=%dkb(%dmb)",
              int(ws), int(ws / 1024), int(peak), int(peak / 1024));
  KZPLAT::log("ME", KZPLAT::kLogError, "IntelEncoder: alloc surface failed, abort program");
  return MFX_ERR_MEMORY_ALLOC;
}

// Call only after encoder and VPP are closed, since either may still use the surfaces. A pool that
// was never allocated returns at once, which makes repeated closing harmless.
void IntelEncoder::freePool(SurfacePool& pool, const char* clearing, const char* cleared, const char* freed) {
  if (pool.surfaces.empty() && !pool.allocated) return;
  KZPLAT::log("ME", KZPLAT::kLogInfo, "%s", clearing);
  pool.surfaces.clear();
  KZPLAT::log("ME", KZPLAT::kLogInfo, "%s", cleared);
  if (pool.allocated) {
    const uint32_t count = pool.response.NumFrameActual;
    _surfaceCount = _surfaceCount >= count ? _surfaceCount - count : 0;
    if (_allocator) _allocator->Free(_allocator->pthis, &pool.response);
    pool.allocated = false;
    std::memset(&pool.response, 0, sizeof(pool.response));
  }
  KZPLAT::log("ME", KZPLAT::kLogInfo, "%s", freed);
}

// ---------------------------------------------------------------------------
// Reconfiguration

bool IntelEncoder::setEncMode(int mode) {
  // Changes the running encoder by a reset instead of a reopen. The caller has to flush first, so
  // that pictures submitted under the old mode come out before the reset.
  if (mode == _encMode) return true;
  _encMode = mode;
  _extCodingOption3.Header.BufferId = MFX_EXTBUFF_CODING_OPTION3;
  _extCodingOption3.Header.BufferSz = sizeof(_extCodingOption3);
  if (mode == kEncodeModeSharpness) {
    _extCodingOption3.ScenarioInfo = MFX_SCENARIO_DISPLAY_REMOTING;
    _extCodingOption3.ContentInfo = MFX_CONTENT_NON_VIDEO_SCREEN;
    KZPLAT::log("ME", KZPLAT::kLogInfo, "IntelEncoder: chage enc mode to ENCODE_MODE_SHARPNESS");
  } else {
    _extCodingOption3.ScenarioInfo = MFX_SCENARIO_CAMERA_CAPTURE;
    _extCodingOption3.ContentInfo = MFX_CONTENT_FULL_SCREEN_VIDEO;
    KZPLAT::log("ME", KZPLAT::kLogInfo, "IntelEncoder: chage enc mode to ENCODE_MODE_MOTION");
  }
  // The QP tables differ between the modes, so the QP range goes along with the scenario hints in
  // the same reset.
  const QpLimits qp = getOptimalQP(mode);
  _extCodingOption2.Header.BufferId = MFX_EXTBUFF_CODING_OPTION2;
  _extCodingOption2.Header.BufferSz = sizeof(_extCodingOption2);
  _extCodingOption2.MinQPI = mfxU8(qp.minQPI);
  _extCodingOption2.MaxQPI = mfxU8(qp.maxQPI);
  _extCodingOption2.MinQPP = mfxU8(qp.minQPP);
  _extCodingOption2.MaxQPP = mfxU8(qp.maxQPP);
  attachExt(&_extCodingOption2.Header);
  attachExt(&_extCodingOption3.Header);
  KZPLAT::log("ME", KZPLAT::kLogInfo,
              "IntelEncoder: set enc mode minQPI %d maxQPI %d minQPP %d maxQPP %d bitrate %d frame rate %f", qp.minQPI,
              qp.maxQPI, qp.minQPP, qp.maxQPP, int(_param.totalBitRate()), double(_param.frameRate));
  // Starts from what the encoder is using now, so the reset changes the attached options and keeps
  // size, rate and codec.
  mfxVideoParam current{};
  mfxStatus sts = _session->encodeGetVideoParam(&current);
  if (sts < MFX_ERR_NONE) {
    logMfxError(sts, __LINE__);
    return false;
  }
  current.ExtParam = _extParams.data();
  current.NumExtParam = mfxU16(_extParams.size());
  sts = _session->encodeReset(&current);
  if (sts < MFX_ERR_NONE) {
    logMfxError(sts, __LINE__);
    return false;
  }
  // The reset has taken the buffers; emptying the list keeps doEncode from sending them again with
  // the next frame.
  _extParams.clear();
  KZPLAT::log("ME", KZPLAT::kLogInfo, "IntelEncoder: setEncMode done");
  return true;
}

// Applies a new rate by reset. _param must already hold the new parameters, because initQP derives
// the QP range from it and not from the argument.
bool IntelEncoder::updateBitRate(uint32_t kbps) {
  KZPLAT::log("ME", KZPLAT::kLogInfo, "IntelEncoder: EncoderStatics updateBitRate to %d", int(kbps));
  mfxVideoParam current{};
  mfxStatus sts = _session->encodeGetVideoParam(&current);
  if (sts < MFX_ERR_NONE) {
    logMfxError(sts, __LINE__);
    return false;
  }
  current.mfx.TargetKbps = mfxU16(kbps);
  initQP();
  attachExt(&_extCodingOption.Header);
  attachExt(&_extCodingOption2.Header);
  // The buffer id is set by setLayers and zeroed by openEncoder, so it tells whether this stream
  // has layers. If so, the layer structure is passed again with the reset.
  if (_extTemporalLayers.Header.BufferId != 0) attachExt(&_extTemporalLayers.Header);
  current.ExtParam = _extParams.data();
  current.NumExtParam = mfxU16(_extParams.size());
  sts = _session->encodeReset(&current);
  if (sts < MFX_ERR_NONE) {
    logMfxError(sts, __LINE__);
    return false;
  }
  KZPLAT::log("ME", KZPLAT::kLogInfo, "IntelEncoder: updateBitRate done");
  // Keeps the stored parameters in step with the running encoder; closeEncoder resets the encoder
  // with them.
  _encParams.mfx.TargetKbps = mfxU16(kbps);
  _extParams.clear();
  return true;
}

// Returns false for invalid or unchanged parameters. Bit rate and content changes are applied to
// the running encoder after a flush; other differences close it, and the next frame opens it with
// the new values.
bool IntelEncoder::reconfig(const VideoEncoderParameter& param) {
  if (!param.isValid()) {
    KZPLAT::log("ME", KZPLAT::kLogError, "IntelEncoder: reconfig encoder with invalid param: frame rate %f bit rate %d",
                double(param.frameRate), int(param.bitRate[0]));
    return false;
  }
  if (param.isSame(_param)) return false;
  KZPLAT::log("ME", KZPLAT::kLogInfo, "IntelEncoder: reconfig encoder from old param:");
  _param.toString();
  KZPLAT::log("ME", KZPLAT::kLogInfo, "IntelEncoder: reconfig encoder to new param:");
  param.toString();

  // Lays the new bit rates and content flag over the old parameters. If the result still differs
  // from the new set, something else changed, for example the width, and a reset in place is not
  // enough.
  VideoEncoderParameter inPlace = _param;
  for (int i = 0; i < VideoEncoderParameter::kLayers; ++i) inPlace.bitRate[i] = param.bitRate[i];
  inPlace.isContentStream = param.isContentStream;
  if (_param.layerCount() != param.layerCount() || !inPlace.isSame(param)) {
    KZPLAT::log("ME", KZPLAT::kLogInfo, "IntelEncoder: reconfig encoder. encoder need to be reopened.");
    if (_state == 1) closeEncoder();
    _param = param;
    return true;
  }

  const int64_t oldTotal = _param.totalBitRate();
  const int64_t newTotal = param.totalBitRate();
  KZPLAT::log("ME", KZPLAT::kLogInfo, "IntelEncoder: reconfig encoder bitrate from %d to %d at the %d frame",
              int(oldTotal), int(newTotal), int(_statics._inputFrames));

  const bool motionWanted = !param.isContentStream || param.contentScene == 2;
  if (motionWanted != (_encMode == kEncodeModeMotion) && _state == 1) {
    KZPLAT::log("ME", KZPLAT::kLogInfo, "IntelEncoder: reconfig encoder iscontentmode from %d to %d at the %d frame",
                int(_param.isContentStream), int(param.isContentStream), int(_statics._inputFrames));
    // Delivers what is still inside the encoder before the reset. The new content fields are
    // stored first as well, so that everything after this works on them.
    flushFrames();
    _param.isContentStream = param.isContentStream;
    _param.contentScene = param.contentScene;
    setEncMode(motionWanted ? kEncodeModeMotion : kEncodeModeSharpness);
    _optimizer.Reset(uint32_t(_param.totalBitRate()), _param.frameRate, _frameRcOn, param.isContentStream);
  }

  if (oldTotal == newTotal) return true;
  if (_state == 1) {
    flushFrames();
    // Stored before updateBitRate, whose QP range and optimizer reset are computed from _param.
    _param = param;
    updateBitRate(uint32_t(newTotal / 1000));
    _optimizer.Reset(uint32_t(newTotal), _param.frameRate, _frameRcOn, _param.isContentStream);
  } else {
    KZPLAT::log("ME", KZPLAT::kLogInfo, "IntelEncoder: encoder is not inited , didnt update bitRate");
  }
  return true;
}

// ---------------------------------------------------------------------------
// Frame path

void IntelEncoder::encodeAsync(bool forceKeyFrame, std::shared_ptr<KZPLAT::Sample> input) {
  // Makes sure each call ends in a callback when one is set: deliverSample clears the flag as it
  // hands out a sample, and if it is still set afterwards the caller is told that nothing came
  // out. Callbacks run on this thread before the call returns.
  _nothingDelivered = true;
  encode(forceKeyFrame, std::move(input));
  if (_nothingDelivered && _callback) _callback->onNoEncodedFrame();
}

void IntelEncoder::encode(bool force, std::shared_ptr<KZPLAT::Sample> input) {
  // Counted before any check, so rejected inputs advance the count too, and with it the log rhythm
  // and the seventh-frame test below.
  const uint32_t n = _statics.InputPoint();
  _inputCount = n;
  if (!input || !input->getParam<KZME::VideoSampleParam>()) return;
  // No FourCC exists here for RGB24, so such a texture is turned into I420 first. The parameters
  // are read only afterwards, because the conversion replaces the sample.
  if (isTextureSample(input) && input->getParam<KZME::VideoSampleParam>()->fmt == KZME::kPixelFormatRGB24) {
    input = convertTextureSampleToI420(input);
    if (!input) return;
  }
  const KZME::VideoSampleParam& param = *input->getParam<KZME::VideoSampleParam>();
  // May close the encoder on a new input format. That leaves _state at 0, so the same frame goes
  // on to reopen it below.
  if (_checkAndReopen(param) != MFX_ERR_NONE) return;
  // The copy later reads whole planes, so the bytes must really be there: 1280x720 NV12 needs a
  // stride of at least 1280 and 1382400 bytes. Textures are mapped only in copyIntoSurface and
  // have no bytes to check yet.
  if (!isTextureSample(input)) {
    const uint32_t bpp = intelEncBytesPerPixel(_inputFourCC);
    const uint64_t stride = param.stride ? param.stride : uint64_t(param.w) * bpp;
    const uint64_t needed = intelEncInputBytes(_inputFourCC, stride, param.h);
    if (!input->getData() || stride < uint64_t(param.w) * bpp || input->getUsedSize() < needed) {
      if (frameLogs()) {
        KZPLAT::log("ME", KZPLAT::kLogWarning,
                    "IntelEncoder::encode, input of %u bytes (stride %u) does not hold a %ux%u picture, dropped",
                    unsigned(input->getUsedSize()), unsigned(param.stride), unsigned(param.w), unsigned(param.h));
      }
      return;
    }
  }

  // Looks at how the previous frame ended. These codes mean the device or session cannot be used
  // further; other errors leave the state alone and the next frame is simply tried.
  switch (_lastStatus) {
    case MFX_ERR_DEVICE_FAILED:
    case MFX_ERR_DEVICE_LOST:
    case MFX_ERR_ABORTED:
    case MFX_ERR_UNSUPPORTED:
    case MFX_ERR_NULL_PTR:
    case MFX_ERR_UNKNOWN:
      _state = 2;
      break;
    default:
      break;
  }
  if (!_pDXVAProcessor) {
    if (frameLogs()) {
      KZPLAT::log("ME", KZPLAT::kLogError, "IntelEncoder::IntelEncoder failed to allocate _pDXVAProcessor");
    }
    return;
  }
  if (_state == 0) {
    _pDXVAProcessor->resetDevice();
    if (!_pDXVAProcessor->checkDevice()) {
      KZPLAT::log("ME", KZPLAT::kLogError, "IntelEncoder encode : d3d device is not ready!");
      if (_pDXVAProcessor->resetDevice()) {
        KZPLAT::log("ME", KZPLAT::kLogInfo, "IntelEncoder encode : try to reset d3d device!");
        _pDXVAProcessor->resetDevice();
      }
      return;
    }
    // Opening happens lazily on a frame, so a failed open costs that frame and the next one tries
    // again.
    const mfxStatus sts = openEncoder();
    if (sts != MFX_ERR_NONE) {
      KZPLAT::log("ME", KZPLAT::kLogError, "IntelEncoder encode : openDecoder failed. err=%d!", int(sts));
      // What the failed open set up is released, so that the next try starts
      // from a closed session.
      closeEncoder();
      // Written after closeEncoder, which clears it. A fatal code kept here sends the next frame
      // through the device reset before another open.
      _lastStatus = sts;
      return;
    }
    _lastStatus = sts;
  } else if (_state == 2) {
    // Recovery takes this frame: once the reset succeeds, closeEncoder sets _state to 0 and the
    // next frame opens afresh. If the reset fails, _state stays 2 and the next frame tries again.
    if (_pDXVAProcessor->resetDevice()) closeEncoder();
    return;
  }

  // Three reasons ask for a key frame: the caller, the seventh counted input if no IDR was issued
  // since the last close, and a flush that had to drop an output.
  bool request = force || (n == 7 && _idrAtSeventhFrame) || _idrOnNextFrame;
  _idrOnNextFrame = false;
  if (request) {
    // Frame rate control stays off from the request until the optimizer grants the key frame, then
    // comes back on. For recordings it remains off.
    _frameRcOn = false;
    _optimizer.EnableFrameRC(false);
  }
  // The optimizer's answer decides, not the request, so a request can be deferred and a key frame
  // can come without one.
  const bool idrNow = _optimizer.needIFrame(request);
  if (idrNow) {
    _idrAtSeventhFrame = false;
    requestIDR();
    if (!_param.recordingStream) {
      _frameRcOn = true;
      _optimizer.EnableFrameRC(true);
    }
  }
  const int decision =
      _optimizer.checkStaticImage(param.staticImageId, idrNow, _lastHadOutput, _framesSinceIdr > _asyncDepth);
  // Read by the call above for the previous frame, so it may be cleared only now; doEncode sets it
  // again once this frame is not skipped.
  _lastHadOutput = false;

  EncInputFrame* frame = prepareInputFrame(force, input);
  if (!frame) {
    KZPLAT::log("ME", KZPLAT::kLogError,
                "IntelEncoder::encode, can not get free input frame in 100ms, treat as a dev failure");
    // Surfaces that stay locked suggest a hung device. The stored status makes the next frame
    // enter the reset branch.
    _lastStatus = MFX_ERR_DEVICE_FAILED;
    return;
  }
  frame->staticDecision = decision;
  _lastStatus = doEncode(*frame);
  if (_lastStatus != MFX_ERR_NONE) return;
  // Collects the oldest output, then goes on until the queue is empty or one is not ready within
  // the wait. An unfinished slot stays queued and is picked up with a later frame.
  _lastStatus = sync(true, _syncWaitMs);
  while (!_pendingSlots.empty()) {
    if (sync(true, _syncWaitMs) != MFX_ERR_NONE) break;
  }
}

// Rejects formats and sizes that cannot be encoded without touching the running encoder. An
// accepted change of size or format is remembered and closes it, because the surface pools and the
// VPP region were made for the old input. A change of stride alone needs no reopen.
mfxStatus IntelEncoder::_checkAndReopen(const KZME::VideoSampleParam& input) {
  const mfxU32 fourCC = fourCCOf(input.fmt);
  if (fourCC == 0) {
    KZPLAT::log("ME", KZPLAT::kLogWarning, "IntelEncoder::_checkAndReopen, bad input PixelFormat=%d", int(input.fmt));
    return MFX_ERR_NOT_FOUND;
  }
  if (input.w == 0 || input.h == 0) {
    KZPLAT::log("ME", KZPLAT::kLogWarning, "IntelEncoder::_checkAndReopen, bad input size %dx%d", int(input.w),
                int(input.h));
    return MFX_ERR_NOT_FOUND;
  }
  if (input.w != _inputWidth || input.h != _inputHeight || fourCC != _inputFourCC) {
    KZPLAT::log("ME", KZPLAT::kLogWarning,
                "IntelEncoder::_checkAndReopen, reset the encoder upon new input format: old[res=%dx%d FourCC=%x], "
                "new[res=%dx%d FourCC=%x stride=%d]",
                int(_inputWidth), int(_inputHeight), unsigned(_inputFourCC), int(input.w), int(input.h),
                unsigned(fourCC), int(input.stride));
    _inputWidth = input.w;
    _inputHeight = input.h;
    _inputFourCC = fourCC;
    if (_state == 1) closeEncoder();
  }
  return MFX_ERR_NONE;
}

// Only marks the control record; the request reaches the SDK with the next encodeFrameAsync that
// doEncode issues.
void IntelEncoder::requestIDR() {
  _encodeCtrl.FrameType = kIdrFrameType;
  _pendingCtrl = &_encodeCtrl;
  _statics.addRequiredKeyFrame();
  _framesSinceIdr = 0;
  KZPLAT::log("ME", KZPLAT::kLogInfo, "IntelEncoder: encode IDR");
}

// A surface is free when the SDK's own lock count is 0. The returned index is not reserved, so the
// caller has to fill and submit that surface before asking the same pool again. Gives kNoSurface
// after ten passes.
uint16_t IntelEncoder::getFreeSurface(SurfacePool& pool, bool isVpp) {
  for (int attempt = 0; attempt < kSurfaceAttempts; ++attempt) {
    for (size_t i = 0; i < pool.surfaces.size(); ++i) {
      if (pool.surfaces[i].Data.Locked == 0) return uint16_t(i);
    }
    if (attempt > 0) {
      KZPLAT::log("ME", KZPLAT::kLogWarning,
                  "IntelEncoder can not get free surface, surfarce count %d, wait %d ms, isVppPool=%d dump locks:",
                  int(pool.surfaces.size()), 10, int(isVpp));
      for (size_t i = 0; i < pool.surfaces.size(); ++i) {
        KZPLAT::log("ME", KZPLAT::kLogWarning, "surfacePool[%d].Data.Locked = %d", int(i),
                    int(pool.surfaces[i].Data.Locked));
      }
    }
    // Finishing an older frame is what lets the SDK release surfaces. This can deliver a sample to
    // the callback in the middle of preparing the next frame.
    sync(true, 10);
  }
  return kNoSurface;
}

// Copies the picture into a free VPP input surface and describes it in _inputFrame. That is a
// single member record, so the returned pointer is valid only until the next call. Returns null
// when no surface is free or locking fails.
EncInputFrame* IntelEncoder::prepareInputFrame(bool force, const std::shared_ptr<KZPLAT::Sample>& input) {
  const uint16_t index = getFreeSurface(_VppSurfaces, true);
  if (index == kNoSurface) {
    KZPLAT::log("ME", KZPLAT::kLogError, "IntelEncoder: get free enc surface failed");
    return nullptr;
  }
  _inputFrame.forceIdr = force;
  _inputFrame.vppSurfaceIndex = index;
  _inputFrame.param = *input->getParam<KZME::VideoSampleParam>();
  _inputFrame.staticDecision = 0;

  mfxFrameSurface1& surface = _VppSurfaces.surfaces[index];
  // Locked into a copy: system-memory surfaces keep the pointers they were
  // given at allocation, whatever the unlock does to the copy.
  mfxFrameData data = surface.Data;
  mfxStatus sts = _allocator->Lock(_allocator->pthis, surface.Data.MemId, &data);
  if (frameLogs()) KZPLAT::log("ME", KZPLAT::kLogInfo, "IntelEncoder: vpp surface lock done");
  if (sts != MFX_ERR_NONE) {
    KZPLAT::log("ME", KZPLAT::kLogError, "IntelEncoder: vpp surface lock failed %d", int(sts));
    return nullptr;
  }
  copyIntoSurface(input, data);
  sts = _allocator->Unlock(_allocator->pthis, surface.Data.MemId, &data);
  if (sts != MFX_ERR_NONE) {
    KZPLAT::log("ME", KZPLAT::kLogError, "IntelEncoder: vpp surface unlock failed %d", int(sts));
    return nullptr;
  }
  return &_inputFrame;
}

// Places the picture in the middle of the VPP region, plane by plane; the rest is filled with the
// format's black line. A 1280x1024 screen in an 1820x1024 region leaves 540 columns to fill. Where
// the region is smaller, the picture is cut instead.
bool IntelEncoder::copyIntoSurface(const std::shared_ptr<KZPLAT::Sample>& input, mfxFrameData& target) {
  const KZME::VideoSampleParam& param = *input->getParam<KZME::VideoSampleParam>();
  const int32_t w = param.w;
  const int32_t h = param.h;
  const uint8_t* src = input->getData();
  int32_t stride = int32_t(param.stride ? param.stride : uint32_t(w) * intelEncBytesPerPixel(_inputFourCC));
  // Declared at function scope because src may point into the mapping, which has to last until the
  // final copy.
  DeviceFrameLock deviceLock(input);
  if (isTextureSample(input)) {
    uint8_t* mapped = nullptr;
    int32_t mappedStride = 0;
    if (!deviceLock.lock(&mapped, &mappedStride)) return false;
    src = mapped;
    // The mapping tells the direction of the rows, the sample their length, so the sign comes from
    // one and the size from the other.
    if (param.stride) stride = mappedStride < 0 ? -int32_t(param.stride) : int32_t(param.stride);
    else stride = mappedStride;
    // Only a packed picture may run bottom-up: further planes would lie
    // before the first.
    if (stride < 0 && _inputFourCC != MFX_FOURCC_RGB4 && _inputFourCC != MFX_FOURCC_YUY2) return false;
  }
  if (!src) return false;
  const int32_t a = int32_t(_vppRegionWidth);
  const int32_t b = int32_t(_vppRegionHeight);
  // The SDK splits the pitch into two 16-bit halves; the low half alone would be wrong from 65536
  // bytes on.
  const int32_t pitch = int32_t(uint32_t(target.PitchLow) | (uint32_t(target.PitchHigh) << 16));
  switch (_inputFourCC) {
    case MFX_FOURCC_YUY2:
      copyPlaneCentered(src, w, h, stride, target.Y, a, b, pitch, 2, blackLineYuy2(), true);
      break;
    case MFX_FOURCC_NV12:
      copyPlaneCentered(src, w, h, stride, target.Y, a, b, pitch, 1, blackLineLuma(), false);
      // Interleaved chroma is copied as half as many pixels of two bytes each, which keeps every U
      // and V pair together.
      copyPlaneCentered(src + size_t(stride) * h, w / 2, h / 2, stride, target.UV, a / 2, b / 2, pitch, 2,
                        blackLineChroma(), false);
      break;
    case MFX_FOURCC_YV12:
      copyPlaneCentered(src, w, h, stride, target.Y, a, b, pitch, 1, blackLineLuma(), false);
      copyPlaneCentered(src + size_t(stride) * h, w / 2, h / 2, stride / 2, target.U, a / 2, b / 2, pitch / 2, 1,
                        blackLineChroma(), false);
      // The V plane follows U, which takes half the stride times half the height, a quarter of the
      // luma size. At 1280x720 U starts at byte 921600 and V at 1152000.
      copyPlaneCentered(src + size_t(stride) * h * 5 / 4, w / 2, h / 2, stride / 2, target.V, a / 2, b / 2,
                        pitch / 2, 1, blackLineChroma(), false);
      break;
    case MFX_FOURCC_RGB4:
      copyPlaneCentered(src, w, h, stride, target.B, a, b, pitch, 4, blackLineRgb32(), false);
      break;
    default:
      return false;
  }
  return true;
}

// Sends one prepared frame through the VPP and into the encoder without waiting for either. On
// success the output belongs to a slot in _pendingSlots, and sync collects it later.
mfxStatus IntelEncoder::doEncode(EncInputFrame& frame) {
  if (_state != 1) {
    KZPLAT::log("ME", KZPLAT::kLogError, "IntelEncoder: encoder is not initialized ");
    return MFX_ERR_NONE;
  }
  // A static decision of 2 goes past both skip tests, 1 forces a skip, and anything else leaves it
  // to the optimizer.
  if (frame.staticDecision != 2) {
    bool skip = false;
    if (_optimizer.shouldSkipFrame()) {
      _statics.addBitrateSkip();
      skip = true;
    }
    if (frame.staticDecision == 1) {
      _statics.addStaticImageSkip();
      skip = true;
    }
    if (skip) {
      // The SDK is told with the next frame it gets.
      _encodeCtrl.SkipFrame = 1;
      _pendingCtrl = &_encodeCtrl;
      // A skipped frame is booked as zero bytes, so the optimizer's account covers it as well.
      _optimizer.PostProcess(0, false);
      return MFX_ERR_NONE;
    }
  }
  _lastHadOutput = true;
  const uint16_t encIndex = getFreeSurface(_EncSurfaces, false);
  if (encIndex == kNoSurface) {
    KZPLAT::log("ME", KZPLAT::kLogError, "IntelEncoder: get free enc surface failed");
    return MFX_ERR_NONE;
  }
  mfxFrameSurface1& encSurface = _EncSurfaces.surfaces[encIndex];
  if (encSurface.Info.FourCC != MFX_FOURCC_NV12 && encSurface.Info.FourCC != MFX_FOURCC_YV12) {
    KZPLAT::log("ME", KZPLAT::kLogWarning, "IntelEncoder: Enc surface fourcc 0x%x is not match\n",
                unsigned(encSurface.Info.FourCC));
    return MFX_ERR_NONE;
  }
  int slotAttempts = 0;
  // sync returns slots to the free queue, so waiting for older outputs is the way to get one. An
  // error from it is passed up at once instead of using up the attempts.
  while (_freeSlots.empty() && slotAttempts < kSlotAttempts) {
    ++slotAttempts;
    const mfxStatus sts = sync(true, 10);
    if (sts < MFX_ERR_NONE) return sts;
  }
  if (_freeSlots.empty()) {
    KZPLAT::log("ME", KZPLAT::kLogError,
                "IntelEncoder: cannot get free input surface in %dms, treat as a dev failure, will repopen enc.",
                slotAttempts * 10);
    return MFX_ERR_DEVICE_FAILED;
  }
  // Only looked at here and taken from the queue once the encoder has given a sync point; on every
  // earlier exit the slot simply stays free.
  BitstreamSlot* slot = _freeSlots.front();

  mfxFrameSurface1& vppSurface = _VppSurfaces.surfaces[frame.vppSurfaceIndex];
  mfxSyncPoint vppSync = nullptr;
  mfxStatus sts = MFX_ERR_NONE;
  int busy = 0;
  // The VPP result is not waited for: the encoder gets the same surface next, and the SDK runs the
  // two steps in order.
  for (int attempt = 0; attempt < kBusyAttempts; ++attempt) {
    sts = _session->vppRunFrameAsync(&vppSurface, &encSurface, &vppSync);
    if (frameLogs()) KZPLAT::log("ME", KZPLAT::kLogInfo, "IntelEncoder: vpp process sts=%d", int(sts));
    if (sts != MFX_WRN_DEVICE_BUSY) break;
    if (busy % 20 == 0) KZPLAT::log("ME", KZPLAT::kLogWarning, "IntelEncoder: device is busy wait for a while");
    ++busy;
    KZPLAT::sleepMs(1);
  }
  if (sts != MFX_ERR_NONE) {
    KZPLAT::log("ME", KZPLAT::kLogError,
                "IntelEncoder: RunFrameVPPAsync keep returning BUSY for  %dms, treat as a dev failure, will repopen "
                "enc.",
                busy);
    return MFX_ERR_DEVICE_FAILED;
  }

  if (!_extParams.empty()) {
    _encodeCtrl.ExtParam = _extParams.data();
    _encodeCtrl.NumExtParam = mfxU16(_extParams.size());
    _pendingCtrl = &_encodeCtrl;
    KZPLAT::log("ME", KZPLAT::kLogInfo, "IntelEncoder: set encoder ctrl with %d params", int(_extParams.size()));
  }
  // The input's parameters travel with the slot so that sync can label the output; the type and
  // sar values come from the encoder's settings instead.
  slot->param = frame.param;
  slot->param.type = _param.algorithmType;
  slot->param.sarW = _param.sarWidth;
  slot->param.sarH = _param.sarHeight;

  mfxSyncPoint encSync = nullptr;
  for (int attempt = 0; attempt < kBusyAttempts; ++attempt) {
    sts = _session->encodeFrameAsync(_pendingCtrl, &encSurface, &slot->bs, &encSync);
    if (frameLogs()) {
      KZPLAT::log("ME", KZPLAT::kLogInfo, "IntelEncoder: enc process sts=%d at %dth frames", int(sts),
                  int(_inputCount));
    }
    // Slots start without memory, so this is the normal way a buffer gets its size: ask the
    // encoder what it needs, grow the slot and submit the same frame again. A reported 500 becomes
    // 500000 bytes.
    if (sts == MFX_ERR_NOT_ENOUGH_BUFFER) {
      mfxVideoParam current{};
      const mfxStatus got = _session->encodeGetVideoParam(&current);
      if (got != MFX_ERR_NONE && got != MFX_WRN_PARTIAL_ACCELERATION) {
        KZPLAT::log("ME", KZPLAT::kLogWarning, "IntelEncoder: doEncode, _encoder->GetVideoParam failed sts=%d",
                    int(got));
        break;
      }
      const uint32_t newKB = current.mfx.BufferSizeInKB;
      KZPLAT::log("ME", KZPLAT::kLogInfo,
                  "IntelEncoder: EncodeFrameAsync sts=MFX_ERR_NOT_ENOUGH_BUFFER, alloc new buffer and try again! "
                  "pBS=%p new size=%d(kbytes) old size=%d(kbytes)",
                  static_cast<void*>(&slot->bs), int(newKB), int(slot->bs.MaxLength / 1000));
      _encParams.mfx.BufferSizeInKB = mfxU16(newKB);
      const mfxStatus grown = extendBitstream(&slot->bs, newKB * 1000, __LINE__);
      if (grown != MFX_ERR_NONE) {
        sts = grown;
        break;
      }
      continue;
    }
    // A sync point means the frame was accepted, even if a warning came with it. Errors end the
    // loop too; only a warning without a sync point is tried again.
    if (encSync || sts <= MFX_ERR_NONE) break;
    if (sts == MFX_WRN_DEVICE_BUSY) KZPLAT::sleepMs(1);
    if (attempt % 20 == 0) {
      if (sts == MFX_WRN_DEVICE_BUSY) {
        KZPLAT::log("ME", KZPLAT::kLogWarning, "IntelEncoder: device is busy wait for a while, %d", attempt);
      }
      KZPLAT::log("ME", KZPLAT::kLogWarning, "IntelEncoder: EncodeFrameAsync %d", int(sts));
    }
  }

  if (encSync) {
    slot->sync = encSync;
    // The control went out with this frame: none of it may ride on the next
    // one, a skip least of all (it would swallow the next key frame).
    _encodeCtrl.FrameType = 0;
    _encodeCtrl.SkipFrame = 0;
    _encodeCtrl.ExtParam = nullptr;
    _encodeCtrl.NumExtParam = 0;
    _pendingCtrl = nullptr;
    _extParams.clear();
    // The slot moves to the back of the pending queue, so sync sees outputs in the order of
    // submission.
    _freeSlots.pop();
    _pendingSlots.push(slot);
    return MFX_ERR_NONE;
  }
  // The encoder has kept the frame and gives no output yet. Its parameters are queued, because the
  // output will come with a later frame; when the queue is full the oldest entry makes room.
  if (sts == MFX_ERR_MORE_DATA) {
    KZPLAT::log("ME", KZPLAT::kLogWarning, "IntelEncoder: encoder async depth is %d, cache this frame",
                int(_asyncDepth));
    _encodeCtrl.SkipFrame = 0;  // taken with the frame
    if (_cachedParams.full()) _cachedParams.pop();
    _cachedParams.push(slot->param);
  } else {
    KZPLAT::log("ME", KZPLAT::kLogError, "IntelEncoder: encode syncpoint does not exist, error code %d", int(sts));
  }
  if (vppSync) return _session->syncOperation(vppSync, 10);
  return sts;
}

// Replaces the buffer by a larger one and moves unread data to its front. It refuses a size that
// is not larger, which stops doEncode from retrying with the same buffer. The line is the
// caller's, for the log.
mfxStatus IntelEncoder::extendBitstream(mfxBitstream* bs, uint32_t newSize, int line) {
  if (!bs) return MFX_ERR_NULL_PTR;
  if (bs->MaxLength >= newSize) {
    logMfxError(MFX_ERR_UNSUPPORTED, line);
    return MFX_ERR_UNSUPPORTED;
  }
  uint8_t* data = new (std::nothrow) uint8_t[newSize];
  if (!data) return MFX_ERR_MEMORY_ALLOC;
  if (bs->Data && bs->DataLength) std::memmove(data, bs->Data + bs->DataOffset, bs->DataLength);
  // The old buffer is freed only after the new one exists and the data is copied, so a failed
  // allocation leaves the bitstream as it was.
  delete[] bs->Data;
  bs->Data = data;
  bs->DataOffset = 0;
  bs->MaxLength = newSize;
  return MFX_ERR_NONE;
}

// Gives null when there is nothing to build from, and callers must expect that. An output larger
// than the known buffer size is logged and still built.
std::shared_ptr<KZPLAT::Sample> IntelEncoder::buildOutput(const mfxBitstream& bs,
                                                          const KZME::VideoSampleParam& param) {
  if (!_builder || !bs.Data || bs.DataLength == 0) return nullptr;
  const uint32_t bufferBytes = uint32_t(_encParams.mfx.BufferSizeInKB) * 1000;
  if (bufferBytes != 0 && bs.DataLength > bufferBytes) {
    KZPLAT::log("ME", KZPLAT::kLogWarning, "IntelEncoder: bitstream size %d, buffer size %d, it may cause mosaic",
                int(bs.DataLength), int(bufferBytes));
  }
  return _builder->build(bs.Data + bs.DataOffset, bs.DataLength, param);
}

// A null sample leaves _nothingDelivered set, so encodeAsync reports the frame as one without
// output.
void IntelEncoder::deliverSample(const std::shared_ptr<KZPLAT::Sample>& sample) {
  if (!sample || !_callback) return;
  _nothingDelivered = false;
  _callback->onEncodedFrame(sample);
}

// Completes the oldest pending slot. An empty queue counts as success, so loops have to test the
// queue as well as the status. On an error or a timeout the slot stays at the front for the next
// attempt.
mfxStatus IntelEncoder::sync(bool deliver, uint32_t waitMs) {
  if (_pendingSlots.empty()) return MFX_ERR_NONE;
  BitstreamSlot* slot = _pendingSlots.front();
  if (frameLogs()) KZPLAT::log("ME", KZPLAT::kLogInfo, "IntelEncoder: sync, wait time %d", int(waitMs));
  const mfxStatus sts = _session->syncOperation(slot->sync, waitMs);
  if (frameLogs()) KZPLAT::log("ME", KZPLAT::kLogInfo, "IntelEncoder: sync %d", int(sts));
  if (sts < MFX_ERR_NONE) {
    KZPLAT::log("ME", KZPLAT::kLogError, "IntelEncoder: MFXVideoCORE_SyncOperation return error code %d", int(sts));
    return sts;
  }
  if (sts > MFX_ERR_NONE) {
    KZPLAT::log("ME", KZPLAT::kLogWarning, "IntelEncoder: MFXVideoCORE_SyncOperation return warn code %d", int(sts));
    return sts;
  }
  _pendingSlots.pop();
  // Outputs carry the parameters of the frame submitted earliest.
  KZME::VideoSampleParam output;
  // The queue holds the parameters of frames the encoder keeps back, and its length stays the same
  // here. If A was kept and B brought the first output, that output is A's: A is taken from the
  // front and B put at the back.
  if (!_cachedParams.empty()) {
    output = _cachedParams.front();
    _cachedParams.pop();
    _cachedParams.push(slot->param);
  } else {
    output = slot->param;
  }
  std::shared_ptr<KZPLAT::Sample> sample = buildOutput(slot->bs, output);
  const KZME::VideoSampleParam* built = sample ? sample->getParam<KZME::VideoSampleParam>() : nullptr;
  const bool key = built && built->isKeyFrame;
  // Read before the slot is reset below, since the statistics and the optimizer both need the
  // size.
  const uint32_t bytes = slot->bs.DataLength;
  _statics.OutputPoint(key, bytes, 0, built ? built : &output, uint32_t(_param.totalBitRate()), _param.frameRate);
  if (!key) ++_framesSinceIdr;
  _optimizer.PostProcess(bytes, key);
  // Length and offset are cleared but the memory stays, so the slot's next frame can reuse the
  // grown buffer.
  slot->bs.DataLength = 0;
  slot->bs.DataOffset = 0;
  slot->sync = nullptr;
  _freeSlots.push(slot);
  if (deliver) deliverSample(sample);
  return MFX_ERR_NONE;
}

// Empties the encoder in two steps before a reset: first the slots already submitted, then the
// frames the SDK holds internally. The samples go to the callback like normal outputs.
mfxStatus IntelEncoder::flushFrames() {
  KZPLAT::log("ME", KZPLAT::kLogInfo, "IntelEncoder::flushFrames sync queue begin. queue size %d",
              int(_pendingSlots.size()));
  mfxStatus sts = MFX_ERR_NONE;
  // A timeout is a warning and the loop goes on; an error ends it. Either way a slot left over
  // counts as a failed device.
  for (int i = 0; i < kFlushSyncRounds && !_pendingSlots.empty() && sts >= MFX_ERR_NONE; ++i) sts = sync(true, 1);
  if (!_pendingSlots.empty()) {
    KZPLAT::log("ME", KZPLAT::kLogError,
                "IntelEncoder::flushFrames can not finish sync queue in 200 ms. treat as dev failure. syncQueue size "
                "%d",
                int(_pendingSlots.size()));
    return MFX_ERR_DEVICE_FAILED;
  }
  KZPLAT::log("ME", KZPLAT::kLogInfo, "IntelEncoder::flushFrames sync queue done");

  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kDrainBitstreamBytes]);
  if (!buffer) return MFX_ERR_MEMORY_ALLOC;
  mfxBitstream bs;
  std::memset(&bs, 0, sizeof(bs));
  bs.Data = buffer.get();
  bs.MaxLength = kDrainBitstreamBytes;
  KZPLAT::log("ME", KZPLAT::kLogInfo, "IntelEncoder::flushFrames flush encode frames");
  sts = MFX_ERR_NONE;
  for (int round = 0; round < kFlushOutputs && sts >= MFX_ERR_NONE; ++round) {
    mfxSyncPoint encSync = nullptr;
    for (int attempt = 0; attempt < kFlushBusyAttempts; ++attempt) {
      // Submitting no surface tells the encoder to give out what it holds. It answers
      // MFX_ERR_MORE_DATA once nothing is left, which ends the outer loop.
      sts = _session->encodeFrameAsync(nullptr, nullptr, &bs, &encSync);
      if (sts != MFX_WRN_DEVICE_BUSY || encSync) break;
      KZPLAT::sleepMs(1);
    }
    if (sts == MFX_WRN_DEVICE_BUSY && !encSync) {
      KZPLAT::log("ME", KZPLAT::kLogError,
                  "IntelEncoder::flushFrames, EncodeFrameAsync keep returning MFX_WRN_DEVICE_BUSY for 200ms, treat as "
                  "dev failure.");
      sts = MFX_ERR_DEVICE_FAILED;
      break;
    }
    if (sts != MFX_ERR_NONE) continue;
    KZPLAT::log("ME", KZPLAT::kLogInfo, "IntelEncoder::flushFrames get one cahched frame sts %d, syncpEnc %p",
                int(sts), static_cast<void*>(encSync));
    mfxStatus synced = MFX_ERR_NONE;
    for (int attempt = 0; attempt < 100; ++attempt) {
      // Each output must be complete before the next round, because all rounds write into the same
      // buffer.
      synced = _session->syncOperation(encSync, 2);
      if (synced <= MFX_ERR_NONE) break;
    }
    if (synced > MFX_ERR_NONE) {
      KZPLAT::log("ME", KZPLAT::kLogError,
                  "IntelEncoder::flushFrames, SyncOperation keep returning MFX_WRN_IN_EXECUTION for 200ms, treat as "
                  "dev failure.");
      sts = MFX_ERR_DEVICE_FAILED;
      break;
    }
    if (synced < MFX_ERR_NONE) {
      logMfxError(synced, __LINE__);
      sts = synced;
      break;
    }
    if (!_cachedParams.empty()) {
      KZME::VideoSampleParam output = _cachedParams.front();
      _cachedParams.pop();
      std::shared_ptr<KZPLAT::Sample> sample = buildOutput(bs, output);
      const KZME::VideoSampleParam* built = sample ? sample->getParam<KZME::VideoSampleParam>() : nullptr;
      _statics.OutputPoint(built && built->isKeyFrame, bs.DataLength, 0, built ? built : &output,
                           uint32_t(_param.totalBitRate()), _param.frameRate);
      deliverSample(sample);
    } else {
      KZPLAT::log("ME", KZPLAT::kLogWarning, "IntelEncoder::flushFrames no buffer param, ask I frame");
      // Without parameters the output cannot be labelled and is dropped. Later pictures may refer
      // to it, so the next frame asks for a key frame that needs no earlier picture.
      _idrOnNextFrame = true;
    }
    bs.DataLength = 0;
    bs.DataOffset = 0;
  }
  KZPLAT::log("ME", KZPLAT::kLogInfo, "IntelEncoder::flushFrames retrieve encode frames done");
  // This is the regular end of the drain and not a failure.
  if (sts == MFX_ERR_MORE_DATA) sts = MFX_ERR_NONE;
  return sts;
}

// Releases everything openEncoder set up and can be called in any state, also after a
// half-finished open or twice in a row. Outputs still pending are waited for but not delivered.
void IntelEncoder::closeEncoder() {
  _statics.clearPoint();
  mfxStatus sts = MFX_ERR_NONE;
  // The SDK may still be writing into the slots' buffers, which are freed further down. The wait
  // is bounded so that a hung device cannot block the close.
  for (int i = 0; i < kCloseSyncRounds && !_pendingSlots.empty() && sts >= MFX_ERR_NONE; ++i) {
    sts = _session->syncOperation(_pendingSlots.front()->sync, 4);
    if (sts == MFX_ERR_NONE) {
      KZPLAT::log("ME", KZPLAT::kLogInfo, "IntelEncoder::closeEncoder, done with one sync point");
      _pendingSlots.pop();
    } else {
      KZPLAT::log("ME", KZPLAT::kLogWarning,
                  "IntelEncoder::closeEncoder, MFXVideoCORE_SyncOperation return warn code %d", int(sts));
    }
  }
  if (_encoder) {
    KZPLAT::log("ME", KZPLAT::kLogInfo, "IntelEncoder release intel encoder reset it.");
    _session->encodeReset(&_encParams);
    KZPLAT::log("ME", KZPLAT::kLogInfo, "IntelEncoder release intel encoder internal resource");
    sts = _session->encodeClose();
    KZPLAT::log("ME", KZPLAT::kLogInfo, "IntelEncoder close encoder %d", int(sts));
    _encoder = false;
    KZPLAT::log("ME", KZPLAT::kLogInfo, "IntelEncoder release intel encoder internal resource done");
  }
  if (_vpp) {
    KZPLAT::log("ME", KZPLAT::kLogInfo, "IntelEncoder release intel vpp internal resource");
    sts = _session->vppClose();
    KZPLAT::log("ME", KZPLAT::kLogInfo, "IntelEncoder close vpp %d", int(sts));
    _vpp = false;
    KZPLAT::log("ME", KZPLAT::kLogInfo, "IntelEncoder release intel vpp internal resource done");
  }
  // Only after encoder and VPP are closed does the SDK let go of the surfaces, so the pools must
  // not be freed earlier.
  freePool(_EncSurfaces, "IntelEncoder: clear _EncSurfaces resouce", "IntelEncoder: _EncSurfaces clear done",
           "IntelEncoder: allocator free enc surface done");
  freePool(_VppSurfaces, "IntelEncoder: clear _VppSurfaces resouce", "IntelEncoder: _VppSurfaces clear done",
           "IntelEncoder: allocator free vpp in surface done");
  // The plugin serves the encoder closed above and belongs to the session closed below, so it is
  // unloaded between the two.
  if (_pluginLoaded) {
    KZPLAT::log("ME", KZPLAT::kLogInfo, "IntelEncoder: unload HEVC plugin");
    _session->unloadPlugin(kMfxHevcEncoderPlugin);
    _pluginLoaded = false;
    KZPLAT::log("ME", KZPLAT::kLogInfo, "IntelEncoder: unload HEVC plugin done");
  }
  if (_session) _session->close();
  KZPLAT::log("ME", KZPLAT::kLogInfo, "IntelEncoder: session close done");
  _builder.reset();
  // Armed again for the next open; the first IDR after it disarms it.
  _idrAtSeventhFrame = true;
  _state = 0;
  // Cleared so that the next frame opens the encoder instead of entering the device reset. encode
  // writes the status back when it closes after a failed open.
  _lastStatus = MFX_ERR_NONE;
  // Frees the bitstream buffers, which is possible only now that the session can no longer write
  // to them.
  resetSlots();
  if (_pDXVAProcessor) _pDXVAProcessor->releaseDevice();
  // Dropped last, because freePool needs it above; the next open fetches it from the processor
  // again.
  _allocator = nullptr;
  KZPLAT::log("ME", KZPLAT::kLogInfo, "IntelEncoder: closeEncoder done");
  _cachedParams.clear();
}

}  // namespace KZVF
