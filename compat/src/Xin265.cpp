#include "compat/src/Xin265.h"

#include <x265.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "kzplat/src/Clock.h"

static_assert(offsetof(Xin265Param, framerate) == 8, "record layout");
static_assert(offsetof(Xin265Param, layer) == 56, "record layout");
static_assert(offsetof(Xin265Param, enableAmp) == 160, "record layout");
static_assert(offsetof(Xin265Param, disableDeblockFilter) == 188, "record layout");
static_assert(offsetof(Xin265Param, pfXinLogEntry) == 192, "record layout");
static_assert(sizeof(Xin265Param) >= 196, "the caller reserves at least 196 bytes");
static_assert(offsetof(Xin265Control, layerCount) == 12, "record layout");

struct Xin265Encoder {
  Xin265Param record{};
  x265_encoder* encoder = nullptr;
  x265_picture picture{};
  int64_t pts = 0;
  bool forceIdr = false;
  std::vector<uint8_t> output;  // the last picture's NAL units, grown as needed
  // A rate change waiting for the remake spacing to pass.
  Xin265Param pending{};
  bool hasPending = false;
  // When the last remake was, on the process clock; none yet counts as long
  // ago. The spacing is time, not pictures: the caller may code fewer
  // pictures than the record's frame rate (it drops frames to hold a rate).
  bool remade = false;
  uint64_t remadeAtMs = 0;
  bool codedSinceRemake = false;
};

namespace {

const char* const xin265Presets[] = {"ultrafast", "superfast", "veryfast", "faster", "fast",
                                     "medium",    "slow",      "slower",   "veryslow", "placebo"};
constexpr int xin265PresetCount = static_cast<int>(sizeof(xin265Presets) / sizeof(xin265Presets[0]));

struct X265ParamDeleter {
  void operator()(x265_param* param) const { x265_param_free(param); }
};

int xin265PresetIndex(const Xin265Param& record) {
  return record.encoderMode >= 0 && record.encoderMode < xin265PresetCount ? record.encoderMode : 0;
}

int xin265Kbps(int32_t bitsPerSecond) { return bitsPerSecond > 1000 ? (bitsPerSecond + 500) / 1000 : 1; }

// Refuses what libx265 cannot make the way the record asks; the log hook
// says why.
bool xin265RecordUsable(const Xin265Param& record) {
  const char* problem = nullptr;
  if (record.width <= 0 || record.height <= 0 || (record.width & 1) || (record.height & 1)) {
    problem = "picture size must be positive and even";
  } else if (!(record.framerate > 0.0f) || record.framerate > 1000.0f) {
    problem = "frame rate out of range";
  } else if (record.rcMode != 0 && record.rcMode != 2 && record.bitrate <= 0) {
    problem = "rate control needs a bit rate";
  } else if (record.bFrameNum != 0) {
    problem = "B frames are not supported";
  } else if (record.bitDepth != 8) {
    problem = "only 8-bit pictures are supported";
  } else if (record.rcMode < 0 || record.rcMode > 3) {
    problem = "unknown rate control mode";
  }
  if (problem && record.pfXinLogEntry) record.pfXinLogEntry(0, "Xin265: %s", problem);
  return problem == nullptr;
}

// The libx265 settings for a record. The must-haves come last so that no
// record field can undo them.
x265_param* xin265BuildParam(const Xin265Param& record) {
  x265_param* param = x265_param_alloc();
  if (!param) return nullptr;
  if (x265_param_default_preset(param, xin265Presets[xin265PresetIndex(record)], "zerolatency") < 0) {
    x265_param_free(param);
    return nullptr;
  }
  param->sourceWidth = record.width;
  param->sourceHeight = record.height;
  param->internalCsp = X265_CSP_I420;
  param->fpsNum = static_cast<uint32_t>(std::lround(double(record.framerate) * 1000.0));
  param->fpsDenom = 1000;
  param->totalFrames = record.frameToBeEncoded > 0 ? record.frameToBeEncoded : 0;
  param->logLevel = X265_LOG_ERROR;
  param->bEnablePsnr = record.calcPsnr != 0;

  switch (record.rcMode) {
    case 0:
      param->rc.rateControlMode = X265_RC_CQP;
      param->rc.qp = record.qp;
      break;
    case 2:
      param->rc.rateControlMode = X265_RC_CRF;
      param->rc.rfConstant = record.qp;
      break;
    default:
      param->rc.rateControlMode = X265_RC_ABR;
      param->rc.bitrate = xin265Kbps(record.bitrate);
      if (record.rcMode == 3) {
        param->rc.vbvMaxBitrate = param->rc.bitrate;
        param->rc.vbvBufferSize = param->rc.bitrate;
      }
      break;
  }
  if (record.minQp >= 0 && record.minQp <= record.maxQp) {
    param->rc.qpMin = record.minQp;
    param->rc.qpMax = record.maxQp;
  }

  if (record.refFrameNum > 0) param->maxNumReferences = record.refFrameNum;
  if (record.minCbSize > 0) param->minCUSize = static_cast<uint32_t>(record.minCbSize);
  if (record.maxCbSize > 0) param->maxCUSize = static_cast<uint32_t>(record.maxCbSize);
  if (record.maxTbSize > 0) param->maxTUSize = static_cast<uint32_t>(record.maxTbSize);
  if (record.interTbDepth > 0) param->tuQTMaxInterDepth = static_cast<uint32_t>(record.interTbDepth);
  if (record.intraTbDepth > 0) param->tuQTMaxIntraDepth = static_cast<uint32_t>(record.intraTbDepth);
  param->bEnableSAO = record.enableSao != 0;
  param->bEnableStrongIntraSmoothing = record.enableStrongIntraSmoothing != 0;
  param->bEnableTemporalMvp = record.enableTMvp != 0;
  param->bEnableSignHiding = record.enableSignDataHiding != 0;
  param->bEnableConstrainedIntra = record.constrainedIntraPredFlag != 0;
  param->bEnableTransformSkip = record.transformSkipFlag != 0 || record.contentMode == 1;
  param->searchMethod = record.motionSearchMode;
  if (record.searchRange > 0) param->searchRange = record.searchRange;
  param->bEnableRectInter = record.enableSmp != 0;
  param->bEnableAMP = record.enableSmp != 0 && record.enableAmp != 0;
  param->bEnableLoopFilter = record.disableDeblockFilter == 0;

  // One frame thread: a picture's output comes out of the call that took it.
  param->frameNumThreads = 1;
  param->lookaheadThreads = 0;
  param->lookaheadDepth = 0;
  param->bDistributeModeAnalysis = 0;
  param->bDistributeMotionEstimation = 0;
  // libx265 may keep the text's address: only literals go there.
  static const char* const poolSizes[] = {"1", "2", "3", "4", "5", "6", "7", "8"};
  constexpr int poolSizeCount = static_cast<int>(sizeof(poolSizes) / sizeof(poolSizes[0]));
  if (record.enableMultiThread && record.threadNum > 0) {
    param->numaPools = poolSizes[(record.threadNum < poolSizeCount ? record.threadNum : poolSizeCount) - 1];
    param->bEnableWavefront = record.enableWpp != 0;
  } else {
    param->numaPools = "none";
    param->bEnableWavefront = 0;
  }

  param->bframes = 0;
  param->bOpenGOP = 0;
  param->keyframeMax = record.intraPeriod > 0 ? record.intraPeriod : -1;
  param->keyframeMin = 0;
  param->scenecutThreshold = 0;
  param->bIntraRefresh = 0;
  param->bRepeatHeaders = 1;
  param->bEnableAccessUnitDelimiters = 0;
  param->bEmitInfoSEI = 0;
  param->bEmitHRDSEI = 0;
  param->decodedPictureHashSEI = 0;
  param->bEmitIDRRecoverySEI = 0;
  param->bEnableTemporalSubLayers = 0;
  return param;
}

x265_encoder* xin265Open(const Xin265Param& record) {
  if (!xin265RecordUsable(record)) return nullptr;
  std::unique_ptr<x265_param, X265ParamDeleter> param(xin265BuildParam(record));
  x265_encoder* encoder = param ? x265_encoder_open(param.get()) : nullptr;
  if (!encoder && record.pfXinLogEntry) {
    record.pfXinLogEntry(0, "Xin265: libx265 refused %dx%d at %.2f fps", record.width, record.height,
                         double(record.framerate));
  }
  return encoder;
}

int xin265FirstSliceTemporalId(const x265_nal* nals, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    if (nals[i].type < 32 && nals[i].sizeBytes >= 6) {
      // The second header byte behind a 3- or 4-byte start code.
      const uint32_t header = nals[i].payload[2] == 1 ? 3 : 4;
      const int plusOne = nals[i].payload[header + 1] & 0x07;
      return plusOne > 0 ? plusOne - 1 : 0;
    }
  }
  return 0;
}

// libx265 up to 3.5 (build 199) takes a new bit rate into its parameters
// through x265_encoder_reconfig and answers success, but its running rate
// control keeps the old rate (measured: a 200 to 1000 kbit/s change leaves
// the output where it was, with and without a VBV buffer).
bool xin265ReconfigMovesRate() { return X265_BUILD > 199; }

// Makes the encoder anew for `next`, which starts with an IDR picture; the
// old encoder stays when the new one cannot be had.
bool xin265Remake(Xin265Encoder& state, const Xin265Param& next) {
  x265_encoder* encoder = xin265Open(next);
  if (!encoder) return false;
  x265_encoder_close(state.encoder);
  state.encoder = encoder;
  state.forceIdr = false;
  state.record = next;
  state.hasPending = false;
  state.remade = true;
  state.remadeAtMs = KZPLAT::currentTimeMs();
  state.codedSinceRemake = false;
  return true;
}

bool xin265RemakeDue(const Xin265Encoder& state) {
  // An encoder that has coded nothing yet has sent no key frame: making it
  // once more (a frame rate and a bit rate changed together) costs none.
  if (!state.remade || !state.codedSinceRemake) return true;
  return KZPLAT::currentTimeMs() - state.remadeAtMs >= uint64_t(kXin265RemakeSpacingSeconds) * 1000u;
}

// The record the next rate change starts from: a waiting one, if any.
Xin265Param xin265LatestRecord(const Xin265Encoder& state) { return state.hasPending ? state.pending : state.record; }

// A rate change that needs a remake: at once when the spacing allows it,
// else kept for later. A record libx265 cannot take is refused now.
bool xin265ChangeRates(Xin265Encoder& state, const Xin265Param& next) {
  if (!xin265RecordUsable(next)) return false;
  if (xin265RemakeDue(state)) return xin265Remake(state, next);
  state.pending = next;
  state.hasPending = true;
  return true;
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
#define XIN265_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define XIN265_LEAK_CHECKED 1
#endif
#endif
#ifdef XIN265_LEAK_CHECKED
// libx265 3.5 keeps about 12 KB per encoder after x265_encoder_close (its
// copies of option strings and a few tables) and never frees them; the leak
// checker of sanitized builds would blame every program that opens an
// encoder. Only allocations made inside libx265 are waived.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }
#endif

int Xin265SetDefaultParam(Xin265Param* param) {
  if (!param) return kXin265InvalidArgument;
  std::memset(param, 0, sizeof(*param));
  x265_param* defaults = x265_param_alloc();
  if (!defaults) return kXin265InvalidArgument;
  x265_param_default_preset(defaults, xin265Presets[0], "zerolatency");
  param->width = 1280;
  param->height = 720;
  param->framerate = 30.0f;
  param->bitrate = 1000000;
  param->minQp = defaults->rc.qpMin;
  param->maxQp = defaults->rc.qpMax;
  param->rcMode = 3;
  param->encoderMode = 0;
  param->refFrameNum = defaults->maxNumReferences;
  param->layer = 1;
  param->bitDepth = 8;
  param->minCbSize = static_cast<int32_t>(defaults->minCUSize);
  param->maxCbSize = static_cast<int32_t>(defaults->maxCUSize);
  param->minTbSize = 4;
  param->maxTbSize = static_cast<int32_t>(defaults->maxTUSize);
  param->interTbDepth = static_cast<int32_t>(defaults->tuQTMaxInterDepth);
  param->intraTbDepth = static_cast<int32_t>(defaults->tuQTMaxIntraDepth);
  param->qp = defaults->rc.qp;
  param->enableSao = defaults->bEnableSAO;
  param->enableStrongIntraSmoothing = defaults->bEnableStrongIntraSmoothing;
  param->enableTMvp = defaults->bEnableTemporalMvp;
  param->enableSignDataHiding = defaults->bEnableSignHiding;
  param->enableIntraNxN = 1;
  param->enableInterNxN = 1;
  param->constrainedIntraPredFlag = defaults->bEnableConstrainedIntra;
  param->transformSkipFlag = defaults->bEnableTransformSkip;
  param->motionSearchMode = defaults->searchMethod;
  param->searchRange = defaults->searchRange;
  param->enableSmp = defaults->bEnableRectInter;
  param->enableAmp = defaults->bEnableAMP;
  param->threadNum = 1;
  param->numTileCols = 1;
  param->numTileRows = 1;
  param->disableDeblockFilter = defaults->bEnableLoopFilter ? 0 : 1;
  x265_param_free(defaults);
  return kXin265Ok;
}

int Xin265EncoderCreate(XIN265_HANDLE* handle, const Xin265Param* param) {
  if (!handle) return kXin265InvalidArgument;
  *handle = nullptr;
  if (!param) return kXin265InvalidArgument;
  x265_encoder* encoder = xin265Open(*param);
  if (!encoder) return kXin265CreateFailed;
  auto* state = new Xin265Encoder;
  state->record = *param;
  state->encoder = encoder;
  *handle = state;
  return kXin265Ok;
}

int Xin265ControlOption(XIN265_HANDLE handle, const Xin265Control* control) {
  if (!handle || !control) return kXin265InvalidArgument;
  Xin265Param& record = handle->record;
  switch (control->command) {
    case kXin265RequestKeyFrame:
      handle->forceIdr = true;
      return kXin265Ok;
    case kXin265SetFrameRate: {
      Xin265Param next = xin265LatestRecord(*handle);
      next.framerate = control->frameRate;
      return xin265ChangeRates(*handle, next) ? kXin265Ok : kXin265ControlFailed;
    }
    case kXin265SetBitRate: {
      if (control->bitRate <= 0) return kXin265InvalidArgument;
      Xin265Param next = xin265LatestRecord(*handle);
      next.bitrate = control->bitRate;
      if (!xin265ReconfigMovesRate() || handle->hasPending) {
        return xin265ChangeRates(*handle, next) ? kXin265Ok : kXin265ControlFailed;
      }
      std::unique_ptr<x265_param, X265ParamDeleter> param(xin265BuildParam(next));
      if (!param || x265_encoder_reconfig(handle->encoder, param.get()) != 0) {
        if (record.pfXinLogEntry) record.pfXinLogEntry(1, "Xin265: bit rate %d not applied", control->bitRate);
        return kXin265ControlFailed;
      }
      record = next;
      return kXin265Ok;
    }
    case kXin265SetLayerCount:
      record.layer = control->layerCount;
      if (handle->hasPending) handle->pending.layer = control->layerCount;
      return kXin265Ok;
    default:
      if (record.pfXinLogEntry) record.pfXinLogEntry(1, "Xin265: unknown command %d", control->command);
      return kXin265InvalidArgument;
  }
}

int Xin265EncodeFrame(XIN265_HANDLE handle, const Xin265Picture* picture, Xin265Output* output) {
  if (!handle || !picture || !output) return kXin265InvalidArgument;
  output->data = nullptr;
  output->length = 0;
  output->temporalLayer = 0;
  // A waiting rate change goes in once its time is up, or with a key frame
  // that is coming anyway.
  if (handle->hasPending && (handle->forceIdr || xin265RemakeDue(*handle))) {
    const Xin265Param next = handle->pending;
    if (!xin265Remake(*handle, next)) {
      handle->hasPending = false;
      if (next.pfXinLogEntry) next.pfXinLogEntry(0, "Xin265: waiting rate change could not be applied");
    }
  }
  handle->codedSinceRemake = true;
  const Xin265Param& record = handle->record;
  if (!picture->y || !picture->u || !picture->v || picture->width != record.width ||
      picture->height != record.height || picture->lumaStride < picture->width ||
      picture->chromaStride < (picture->width + 1) / 2) {
    if (record.pfXinLogEntry) {
      record.pfXinLogEntry(0, "Xin265: picture %dx%d refused by a %dx%d encoder", picture->width, picture->height,
                           record.width, record.height);
    }
    return kXin265InvalidArgument;
  }
  x265_picture& in = handle->picture;
  std::memset(&in, 0, sizeof(in));
  in.colorSpace = X265_CSP_I420;
  in.bitDepth = 8;
  in.planes[0] = const_cast<uint8_t*>(picture->y);
  in.planes[1] = const_cast<uint8_t*>(picture->u);
  in.planes[2] = const_cast<uint8_t*>(picture->v);
  in.stride[0] = picture->lumaStride;
  in.stride[1] = picture->chromaStride;
  in.stride[2] = picture->chromaStride;
  in.pts = handle->pts++;
  in.sliceType = handle->forceIdr ? X265_TYPE_IDR : X265_TYPE_AUTO;
  handle->forceIdr = false;

  x265_nal* nals = nullptr;
  uint32_t count = 0;
  if (x265_encoder_encode(handle->encoder, &nals, &count, &in, nullptr) < 0) {
    if (record.pfXinLogEntry) record.pfXinLogEntry(0, "Xin265: encoding failed");
    return kXin265EncodeFailed;
  }
  size_t total = 0;
  for (uint32_t i = 0; i < count; ++i) total += nals[i].sizeBytes;
  if (total > INT32_MAX) return kXin265EncodeFailed;
  // Grows to the largest picture seen and stays: no allocation per picture.
  if (handle->output.size() < total) handle->output.resize(total);
  size_t written = 0;
  for (uint32_t i = 0; i < count; ++i) {
    std::memcpy(handle->output.data() + written, nals[i].payload, nals[i].sizeBytes);
    written += nals[i].sizeBytes;
  }
  output->data = written ? handle->output.data() : nullptr;
  output->length = static_cast<int32_t>(written);
  output->temporalLayer = xin265FirstSliceTemporalId(nals, count);
  return kXin265Ok;
}

int Xin265EncoderDelete(XIN265_HANDLE handle) {
  if (!handle) return kXin265Ok;
  x265_encoder_close(handle->encoder);
  delete handle;
  return kXin265Ok;
}
