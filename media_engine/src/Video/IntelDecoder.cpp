/*
 * Decodes H.264 or H.265 samples through an Intel Media SDK session and passes finished surfaces
 * to a render scheduler. decode opens the session on demand, appends the sample to one bitstream
 * buffer and calls decodeBuffered, which configures the decoder from the stream header, submits
 * the data and queues output surfaces; syncFrames waits for the oldest and pushes it on, and
 * drawAndReleaseFrame draws and unlocks it. A surface is reused once both the SDK's lock and
 * renderLock are 0. _sts carries the last status to the next input, where a device fault closes
 * the session.
 */
#include "media_engine/src/Video/IntelDecoder.h"

#include <mfx/mfxplugin.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <set>

#include "kzplat/src/Clock.h"
#include "kzplat/src/Log.h"
#include "kzplat/src/SysResMonitor.h"
#include "kzplat/src/Thread.h"
#include "kzwm/include/IVideoWatermark.h"
#include "media_engine/include/EngineConfig.h"
#include "media_engine/include/MediaSample.h"
#include "media_engine/include/VideoRenderInterfaces.h"
#include "media_engine/src/DeviceProxy/VideoCaptureSink.h"
#include "media_engine/src/Video/BitstreamUtil.h"

namespace KZVF {

namespace {

using IntelLogValue = unsigned long long;

// The SDK's hardware HEVC decoder plug-in.
constexpr mfxPluginUID kHevcDecoderPlugin = {
    {0x33, 0xA6, 0x1C, 0x0B, 0x4C, 0x27, 0x45, 0x4C, 0xA8, 0xD8, 0x5D, 0xDE, 0x75, 0x7C, 0x6F, 0x8E}};
constexpr int kHevcPayloadType = 98;
// Above this many busy or in-execution answers without another status between them, the device
// counts as failed. The syncs in between wait up to 10 ms, so the limit stands for about half a
// second.
constexpr int kBusyLimit = 50;
// Decode calls in a row that take no data and give no picture: beyond this a
// device that answers with the same warning forever would hold the thread.
constexpr int kStalledCallLimit = 100;
// Samples in the moving average; no delay is reported until the window is full.
constexpr uint32_t kDelayHistory = 15;
// Smallest change in ms worth a new report: from 100, 150 stays silent and 151 is reported.
constexpr uint64_t kDelayReportStep = 51;

std::atomic<int32_t>& intelDecodersAlive() {
  static std::atomic<int32_t> count{0};
  return count;
}

// One hardware decoder per renderer.
std::mutex& intelRenderersMutex() {
  static std::mutex mutex;
  return mutex;
}
std::set<const void*>& intelRenderersInUse() {
  static std::set<const void*> renderers;
  return renderers;
}

// Distinct allocation ids for the SDK (its field is 32 bits wide, too narrow
// for the parameter record's address on 64-bit builds).
std::atomic<uint32_t>& intelAllocIds() {
  static std::atomic<uint32_t> next{1};
  return next;
}

// With first 10 and every 60, counts 1 to 9 pass, then 60, 120 and so on.
bool intelThrottledLog(uint32_t count, uint32_t first, uint32_t every) { return count < first || count % every == 0; }


}  // namespace

// A failed step sets _unusable instead of throwing, so the object can still be destroyed normally
// while decode refuses its input.
IntelDecoder::IntelDecoder(const VideoDecoderParameter& param, KZME::IDXVAVideoRender* renderer,
                           std::unique_ptr<IMfxSession> session)
    : _param(param), _session(std::move(session)), _renderer(renderer) {
  _bitstreamBuffer.reset(new (std::nothrow) uint8_t[kBitstreamBytes]);
  if (!_bitstreamBuffer) {
    KZPLAT::log("ME", KZPLAT::kLogError, "IntelDecoder: Allocate _mfxBS memory failed");
    _unusable = true;
  } else {
    _mfxBS.Data = _bitstreamBuffer.get();
    _mfxBS.MaxLength = kBitstreamBytes;
  }
  ++intelDecodersAlive();
  if (!_renderer || !_session) {
    KZPLAT::log("ME", KZPLAT::kLogError, "IntelDecoder: no renderer or Media SDK session, input will be refused");
    _unusable = true;
  } else {
    std::lock_guard<std::mutex> lock(intelRenderersMutex());
    if (!intelRenderersInUse().insert(_renderer).second) {
      KZPLAT::log("ME", KZPLAT::kLogError,
                  "IntelDecoder: render=%p already has a hardware decoder, input will be refused",
                  static_cast<void*>(_renderer));
      _unusable = true;
    } else {
      // Remembers that this instance made the entry, so the destructor of a refused second decoder
      // leaves the first one's claim alone.
      _rendererRegistered = true;
    }
  }

  int32_t strength = 0;
  KZME::EngineConfig& config = KZME::EngineConfig::getInstance();
  config.getWatermarkConfig(_watermarkEnabled, strength);
  _watermarkText = config.getWatermarkText();
  if (_watermarkEnabled) {
    _watermark = createVideoWatermark(0, false);
    if (_watermark) {
      _watermark->setKey(KZWM::kFixedWatermarkKey);
      _watermark->setStrength(strength);
      _watermark->setWatermark(_watermarkText);
    }
  }
  KZPLAT::log("ME", KZPLAT::kLogInfo, "IntelDecoder: ctor done this=%p, render=%p totaldec=%d",
              static_cast<void*>(this), static_cast<void*>(_renderer), int(intelDecodersAlive().load()));
}

IntelDecoder::~IntelDecoder() {
  // Comes first because it stops the scheduler's thread, which may still be using the surfaces and
  // the watermark deleted below.
  closeDecoder();
  const int32_t alive = --intelDecodersAlive();
  _bitstreamBuffer.reset();
  delete _watermark;
  // Given back after the close, so another decoder can claim the renderer only when this one is
  // done with the device.
  if (_rendererRegistered) {
    std::lock_guard<std::mutex> lock(intelRenderersMutex());
    intelRenderersInUse().erase(_renderer);
  }
  KZPLAT::log("ME", KZPLAT::kLogInfo, "IntelDecoder: dtor done this=%p, render=%p totaldec=%d",
              static_cast<void*>(this), static_cast<void*>(_renderer), int(alive));
}

int32_t IntelDecoder::liveDecoders() { return intelDecodersAlive().load(); }

void IntelDecoder::setCallback(AsyncVideoDecoderCallback* callback) {
  KZPLAT::AutoLock lock(&_mutex);
  _callback = callback;
}

AsyncVideoDecoderCallback* IntelDecoder::callback() {
  KZPLAT::AutoLock lock(&_mutex);
  return _callback;
}

std::vector<uint16_t> IntelDecoder::renderLocks() {
  KZPLAT::AutoLock lock(&_mutex);
  std::vector<uint16_t> locks;
  for (uint32_t i = 0; i < _surfaceCount; ++i) locks.push_back(_surfaces[i].renderLock);
  return locks;
}

void IntelDecoder::logMfxError(mfxStatus sts, int line) const {
  KZPLAT::log("ME", KZPLAT::kLogError, " Intel media sdk Return on error: error code %d,\t%s\t%d\n", int(sts),
              "IntelDecoder.cpp", line);
}

void IntelDecoder::refuseInput() {
  if (_refusalLogged) return;
  _refusalLogged = true;
  KZPLAT::log("ME", KZPLAT::kLogError, "IntelDecoder: decoder is unusable, every input is refused");
}

// Builds the session step by step and returns at the first failure. _deviceState turns 1 at the
// very end, so after a failure a later input tries again.
mfxStatus IntelDecoder::openDecoder() {
  // True here when an earlier open got as far as the allocator and failed: that session is closed
  // before a new one is made.
  if (_decoder) {
    KZPLAT::log("ME", KZPLAT::kLogWarning, "IntelDecoder before open decoder, _decoder != null, close it.");
    closeDecoder();
  }
  _completeFrameMode = true;
  _inputCount = 0;
  {
    KZPLAT::AutoLock lock(&_mutex);
    _lastReportedDelay = 0;
    _delayHistorySize = 0;
  }
  _renderer->resetDevice();

  KZPLAT::log("ME", KZPLAT::kLogInfo, "IntelDecoder: kick off the render scheduler.");
  _scheduler.reset();  // the old thread stops before the new one starts
  _scheduler = std::make_shared<VideoRenderScheduler>(this);
  KZPLAT::log("ME", KZPLAT::kLogInfo, "IntelDecoder: kick off the render scheduler done.");

  KZPLAT::log("ME", KZPLAT::kLogInfo, "IntelDecoder open decoder with _mfxImpl 0x%x", unsigned(_mfxImpl));
  _decoder = false;
  mfxVersion version{};
  version.Major = 1;
  version.Minor = 0;
  mfxStatus sts = MFX_ERR_NONE;
  if (_mfxImpl & MFX_IMPL_HARDWARE) {
    KZPLAT::log("ME", KZPLAT::kLogInfo, "IntelDecoder open decoder init session with hardware");
    const mfxIMPL via = _deviceType == 1 ? MFX_IMPL_VIA_D3D9 : MFX_IMPL_VIA_D3D11;
    sts = _session->init(MFX_IMPL_HARDWARE | via, version);
    KZPLAT::log("ME", KZPLAT::kLogInfo, "IntelDecoder open decoder init session done");
    // Media SDK errors are below zero and warnings above it, so a warning does not trigger the
    // retry.
    if (sts < MFX_ERR_NONE) {
      // The retry asks for the hardware again, without the acceleration path.
      KZPLAT::log("ME", KZPLAT::kLogWarning,
                  "IntelDecoder open decoder init session failed %d, try hardware without the acceleration path",
                  int(sts));
      sts = _session->init(MFX_IMPL_HARDWARE, version);
    }
  } else {
    KZPLAT::log("ME", KZPLAT::kLogInfo, "IntelDecoder open decoder init session with software");
    sts = _session->init(MFX_IMPL_SOFTWARE, version);
  }
  if (sts < MFX_ERR_NONE) {
    logMfxError(sts, __LINE__);
    return sts;
  }

  KZPLAT::log("ME", KZPLAT::kLogInfo, "IntelDecoder open decoder set priority");
  sts = _session->setPriority(MFX_PRIORITY_HIGH);
  KZPLAT::log("ME", KZPLAT::kLogInfo, "IntelDecoder open decoder set priority done");
  if (sts < MFX_ERR_NONE) {
    logMfxError(sts, __LINE__);
    return sts;
  }

  {
    KZPLAT::AutoLock lock(&_mutex);
    // Wipes the parameters of an earlier stream, so that decodeHeader starts from the few fields
    // set here and below.
    std::memset(&_videoParam, 0, sizeof(_videoParam));
    _videoParam.AllocId = intelAllocIds()++;
    _videoParam.mfx.CodecId = MFX_CODEC_AVC;
    if (_param.payloadType == kHevcPayloadType) _videoParam.mfx.CodecId = MFX_CODEC_HEVC;
  }
  const bool hevc = _param.payloadType == kHevcPayloadType;
  KZPLAT::log("ME", KZPLAT::kLogInfo, hevc ? "IntelDecoder open decoder HEVC" : "IntelDecoder open decoder SVC");
  if (hevc) {
    KZPLAT::log("ME", KZPLAT::kLogInfo, "IntelDecoder open decoder load HEVC plugin");
    sts = _session->loadPlugin(kHevcDecoderPlugin, 1);
    if (sts < MFX_ERR_NONE) {
      logMfxError(sts, __LINE__);
      return sts;
    }
    _pluginLoaded = true;
    KZPLAT::log("ME", KZPLAT::kLogInfo, "IntelDecoder open decoder load HEVC plugin done");
  }

  KZPLAT::log("ME", KZPLAT::kLogInfo, "IntelDecoder open decoder create decoder");
  // Set before the allocator is created: if that fails, the next openDecoder or closeDecoder still
  // runs decodeClose for this session.
  _decoder = true;
  _videoParam.IOPattern =
      (_deviceType == 1 || _deviceType == 2) ? MFX_IOPATTERN_OUT_VIDEO_MEMORY : MFX_IOPATTERN_OUT_SYSTEM_MEMORY;

  KZPLAT::log("ME", KZPLAT::kLogInfo, "IntelDecoder open decoder create allocator");
  sts = createAllocator();
  if (sts < MFX_ERR_NONE) {
    KZPLAT::log("ME", KZPLAT::kLogError, "IntelDecoder create allocator failed");
  } else {
    KZPLAT::log("ME", KZPLAT::kLogInfo, "IntelDecoder open decoder success");
    _deviceState = 1;
  }
  return sts;
}

// Gives the session the renderer's device manager (device type 1) and then its allocator; both
// have to be in place before configDecoder makes the first decoding call.
mfxStatus IntelDecoder::createAllocator() {
  mfxStatus sts = MFX_ERR_NONE;
  if (_deviceType == 1) {
    IDirect3DDeviceManager9* manager = _renderer->getDeviceManager();
    sts = _session->queryIMPL(&_mfxImpl);
    if (sts < MFX_ERR_NONE) {
      logMfxError(sts, __LINE__);
      return sts;
    }
    KZPLAT::log("ME", KZPLAT::kLogInfo, "IntelDecoder createAllocator with session impl 0x%x hdl 0x%llx",
                unsigned(_mfxImpl), IntelLogValue(reinterpret_cast<uintptr_t>(manager)));
    if (MFX_IMPL_BASETYPE(_mfxImpl) != MFX_IMPL_SOFTWARE) {
      sts = _session->setHandle(MFX_HANDLE_D3D9_DEVICE_MANAGER, manager);
      if (sts < MFX_ERR_NONE) {
        logMfxError(sts, __LINE__);
        return sts;
      }
    }
  }
  int kind = 0;
  // The allocator belongs to the renderer: closeDecoder drops the pointer without deleting it.
  _allocator = _renderer->getFrameAllocator(&kind);
  if (!_allocator) {
    logMfxError(MFX_ERR_NULL_PTR, __LINE__);
    return MFX_ERR_NULL_PTR;
  }
  sts = _session->setFrameAllocator(_allocator);
  if (sts < MFX_ERR_NONE) {
    logMfxError(sts, __LINE__);
    return sts;
  }
  return MFX_ERR_NONE;
}

// Empties the buffer after logging up to five of its bytes. DataOffset is left as it is; a key
// frame or appendToBitstream brings it back to 0 with the next sample.
void IntelDecoder::discardBuffered(const char* what) {
  KZPLAT::log("ME", KZPLAT::kLogWarning,
              "IntelDecoder config decoder %s failed, discard current data len %d offset %d, and try reconfig", what,
              int(_mfxBS.DataLength), int(_mfxBS.DataOffset));
  for (uint32_t i = 0; i < 5 && i < _mfxBS.DataLength; ++i) {
    KZPLAT::log("ME", KZPLAT::kLogWarning,
                "IntelDecoder config decoder %s%s failed, discard current data, the %dth byte %x",
                what[0] == 'd' ? " " : "", what, int(i), unsigned(_mfxBS.Data[_mfxBS.DataOffset + i]));
  }
  _mfxBS.DataLength = 0;
}

void IntelDecoder::dumpVideoParams(const mfxVideoParam& p) const {
  const mfxFrameInfo& f = p.mfx.FrameInfo;
  KZPLAT::log("ME", KZPLAT::kLogInfo, "IntelDecoder dump video params:");
  KZPLAT::log("ME", KZPLAT::kLogInfo,
              "IntelDecoder \tAllocId %u AsyncDepth %d IOPattern 0x%x NumExtParam %d Protected %d", unsigned(p.AllocId),
              int(p.AsyncDepth), unsigned(p.IOPattern), int(p.NumExtParam), int(p.Protected));
  KZPLAT::log(
      "ME", KZPLAT::kLogInfo,
      "IntelDecoder \tLowPower %d BRCParamMultiplier %d CodecId 0x%x CodecLevel %d CodecProfile %d NumThread %d",
      int(p.mfx.LowPower), int(p.mfx.BRCParamMultiplier), unsigned(p.mfx.CodecId), int(p.mfx.CodecLevel),
      int(p.mfx.CodecProfile), int(p.mfx.NumThread));
  KZPLAT::log("ME", KZPLAT::kLogInfo,
              "IntelDecoder \tAspectRatio %d:%d BitDepthChroma %d BitDepthLuma %d ChromaFormat %d %dx%d crop %dx%d at "
              "%d,%d FourCC 0x%x FrameId %d/%d/%d/%d FrameRate %u/%u PicStruct %d Shift %d",
              int(f.AspectRatioW), int(f.AspectRatioH), int(f.BitDepthChroma), int(f.BitDepthLuma), int(f.ChromaFormat),
              int(f.Width), int(f.Height), int(f.CropW), int(f.CropH), int(f.CropX), int(f.CropY), unsigned(f.FourCC),
              int(f.FrameId.TemporalId), int(f.FrameId.PriorityId), int(f.FrameId.DependencyId),
              int(f.FrameId.QualityId), unsigned(f.FrameRateExtN), unsigned(f.FrameRateExtD), int(f.PicStruct),
              int(f.Shift));
  KZPLAT::log("ME", KZPLAT::kLogInfo,
              "IntelDecoder \tDecodedOrder %d ExtendedPicStruct %d TimeStampCalc %d SliceGroupsPresent %d "
              "MaxDecFrameBuffering %d EnableReallocRequest %d",
              int(p.mfx.DecodedOrder), int(p.mfx.ExtendedPicStruct), int(p.mfx.TimeStampCalc),
              int(p.mfx.SliceGroupsPresent), int(p.mfx.MaxDecFrameBuffering), int(p.mfx.EnableReallocRequest));
}

// Reads the stream header, allocates the surface pool from it and starts the decoder. _configured
// is set at the end, so a failure on the way makes decodeBuffered try again with later input.
mfxStatus IntelDecoder::configDecoder() {
  ++_configAttempts;
  const bool logs = configLogs();
  {
    KZPLAT::AutoLock lock(&_mutex);
    _delayHistorySize = 0;
    _lastReportedDelay = 0;
  }
  // The header is parsed without the complete-frame flag; decodeBuffered sets the field anew
  // before a decode call.
  _mfxBS.DataFlag = 0;
  if (logs) {
    KZPLAT::log("ME", KZPLAT::kLogInfo, "IntelDecoder config decoder data size before decode header %d",
                int(_mfxBS.DataLength));
  }
  mfxStatus sts;
  {
    // drawAndReleaseFrame reads the crop from _videoParam under the same lock.
    KZPLAT::AutoLock lock(&_mutex);
    sts = _session->decodeHeader(&_mfxBS, &_videoParam);
  }
  if (logs) {
    KZPLAT::log("ME", KZPLAT::kLogInfo, "IntelDecoder config decoder data size after decode header %d",
                int(_mfxBS.DataLength));
  }
  if (sts == MFX_WRN_PARTIAL_ACCELERATION) sts = MFX_ERR_NONE;
  if (sts < MFX_ERR_NONE) {
    // With MORE_DATA the bytes stay in the buffer for the next sample to extend; after another
    // error they are thrown away, so that the next attempt starts with new ones.
    if (sts != MFX_ERR_MORE_DATA) discardBuffered("dec header");
    logMfxError(sts, __LINE__);
    return sts;
  }
  // Asks for pictures in decoding order, so the decoder does not hold them back for reordering.
  _videoParam.mfx.DecodedOrder = 1;
  if (logs) dumpVideoParams(_videoParam);

  allocFrames();

  sts = _session->decodeInit(&_videoParam);
  if (sts == MFX_WRN_PARTIAL_ACCELERATION) sts = MFX_ERR_NONE;
  if (sts < MFX_ERR_NONE) {
    if (sts != MFX_ERR_MORE_DATA) discardBuffered("init");
    logMfxError(sts, __LINE__);
    return sts;
  }
  _configured = true;
  if (_scheduler) _scheduler->resetFrameCounter();
  return sts;
}

mfxStatus IntelDecoder::allocFrames() {
  const bool logs = configLogs();
  // Wide pictures get one more operation in flight: 1280 uses 3, 640 uses 2.
  _videoParam.AsyncDepth = _videoParam.mfx.FrameInfo.Width > 640 ? 3 : 2;
  if (logs) KZPLAT::log("ME", KZPLAT::kLogInfo, "IntelDecoder alloc frames query surface");
  mfxFrameAllocRequest request{};
  mfxStatus sts = _session->decodeQueryIOSurf(&_videoParam, &request);
  if (logs) {
    KZPLAT::log("ME", KZPLAT::kLogInfo,
                "IntelDecoder alloc frames query surface done, frames suggested %d(+3), sync depth %d",
                int(request.NumFrameSuggested), int(_videoParam.AsyncDepth));
  }
  // Surfaces waiting for a sync or for drawing are not free for decoding, so three are added to
  // the suggestion: 8 becomes 11.
  request.NumFrameSuggested = mfxU16(request.NumFrameSuggested + 3);
  if (sts == MFX_WRN_PARTIAL_ACCELERATION) {
    KZPLAT::log("ME", KZPLAT::kLogInfo, "IntelDecoder partial acceleration");
    sts = MFX_ERR_NONE;
  } else if (sts < MFX_ERR_NONE) {
    logMfxError(sts, __LINE__);
    return sts;
  }
  if (request.NumFrameSuggested < _videoParam.AsyncDepth && (_mfxImpl & 4)) {
    KZPLAT::log("ME", KZPLAT::kLogWarning,
                "Intel Decoder alloc frames faild, because suggest frame num %d less than sync depth %d",
                int(request.NumFrameSuggested), int(_videoParam.AsyncDepth));
    return MFX_ERR_MEMORY_ALLOC;
  }
  request.Type = mfxU16(request.Type | MFX_MEMTYPE_DXVA2_DECODER_TARGET);
  if (logs) {
    KZPLAT::log(
        "ME", KZPLAT::kLogInfo,
        "IntelDecoder alloc frames alloc, pAlloc 0x%llx pthis 0x%llx require %d frames, crop res %dx%d, res %dx%d",
        IntelLogValue(reinterpret_cast<uintptr_t>(_allocator)),
        IntelLogValue(reinterpret_cast<uintptr_t>(_allocator->pthis)), int(request.NumFrameSuggested),
        int(request.Info.CropW), int(request.Info.CropH), int(request.Info.Width), int(request.Info.Height));
  }
  sts = _allocator->Alloc(_allocator->pthis, &request, &_allocResponse);
  if (sts == MFX_ERR_MEMORY_ALLOC) {
    uint64_t workingSet = 0;
    uint64_t peak = 0;
    KZPLAT::readProcessMemoryKiB(&workingSet, &peak);
    KZPLAT::log("ME", KZPLAT::kLogError, "IntelDecoder: alloc surface failed, process ws=%dkb(%dmb) pk=%dkb(%dmb)",
                int(workingSet), int(workingSet / 1024), int(peak), int(peak / 1024));
    // No orderly way on: the decoder stops taking input rather than retry
    // an allocation the device already refused.
    _unusable = true;
    return sts;
  }
  if (sts < MFX_ERR_NONE) {
    logMfxError(sts, __LINE__);
    return sts;
  }
  const uint32_t count = _allocResponse.NumFrameActual;
  if (count > 0 && !_allocResponse.mids) {
    logMfxError(MFX_ERR_NULL_PTR, __LINE__);
    return MFX_ERR_NULL_PTR;
  }
  _surfacesTotal += count;
  if (logs) {
    KZPLAT::log("ME", KZPLAT::kLogInfo, "IntelDecoder alloc frames alloc done");
    KZPLAT::log("ME", KZPLAT::kLogInfo, "IntelDecoder alloc frames alloc %d frames", int(count));
  }
  KZPLAT::AutoLock lock(&_mutex);
  _surfaceMap.clear();
  _syncQueue.clear();
  // Sized once and not grown afterwards, because the map, the sync queue and the scheduler keep
  // addresses of its elements.
  _surfaces.assign(count, SurfaceRecord{});
  _syncQueue.reserve(count);
  _surfaceCount = count;
  for (uint32_t i = 0; i < count; ++i) {
    SurfaceRecord& record = _surfaces[i];
    std::memset(&record.surface, 0, sizeof(record.surface));
    record.surface.Info = request.Info;
    record.surface.Data.MemId = _allocResponse.mids[i];
    // Leads from the surface pointer the SDK hands out back to the record with its time stamp and
    // lock.
    _surfaceMap[&record.surface] = &record;
  }
  return MFX_ERR_NONE;
}

mfxStatus IntelDecoder::freeFrames() {
  // Returns at once when nothing is allocated, so both a failed configuration and closeDecoder may
  // call it.
  if (!_allocator || _surfaceCount == 0) return MFX_ERR_NONE;
  KZPLAT::log("ME", KZPLAT::kLogInfo, "IntelDecoder free frames");
  const mfxStatus sts = _allocator->Free(_allocator->pthis, &_allocResponse);
  if (sts < MFX_ERR_NONE) {
    KZPLAT::log("ME", KZPLAT::kLogError, "IntelDecoder free surface failed %d", int(sts));
  } else {
    _surfacesTotal -= _surfaceCount;
  }
  {
    KZPLAT::AutoLock lock(&_mutex);
    _surfaceCount = 0;
    _syncQueue.clear();
    _surfaceMap.clear();
  }
  KZPLAT::log("ME", KZPLAT::kLogInfo, "IntelDecoder free frames done");
  return sts;
}

// Takes things down in the order drawing thread, decoder, surfaces, plug-in, session, device.
// Steps that an open did not reach are guarded and skipped, so it can follow a partial open and
// run from the destructor too.
void IntelDecoder::closeDecoder() {
  KZPLAT::log("ME", KZPLAT::kLogInfo, "IntelDecoder close decoder");
  KZPLAT::log("ME", KZPLAT::kLogInfo, "IntelDecoder: shutdown the render scheduler");
  _scheduler.reset();  // joins the thread: nothing draws from the surfaces below any more
  KZPLAT::log("ME", KZPLAT::kLogInfo, "IntelDecoder: shutdown the render scheduler done");
  _statics.clearPoint();
  _reopenFailures = 0;

  KZPLAT::log("ME", KZPLAT::kLogInfo, "IntelDecoder release intel decoder internal resource");
  if (_decoder) {
    // The decoder stops before its surfaces are freed, as it may still be writing to them.
    const mfxStatus sts = _session->decodeClose();
    KZPLAT::log("ME", KZPLAT::kLogInfo, "IntelDecoder close decoder %d", int(sts));
    _decoder = false;
  }
  KZPLAT::log("ME", KZPLAT::kLogInfo, "IntelDecoder release intel decoder internal resource done");

  {
    KZPLAT::AutoLock lock(&_mutex);
    _syncQueue.clear();
  }
  freeFrames();
  {
    KZPLAT::AutoLock lock(&_mutex);
    _surfaces.clear();
    _surfaceCount = 0;
    _surfaceMap.clear();
  }
  KZPLAT::log("ME", KZPLAT::kLogInfo, "IntelDecoder surface map clear done");

  if (_pluginLoaded) {
    KZPLAT::log("ME", KZPLAT::kLogInfo, "IntelDecoder unload HEVC plugin");
    _session->unloadPlugin(kHevcDecoderPlugin);
    _pluginLoaded = false;
    KZPLAT::log("ME", KZPLAT::kLogInfo, "IntelDecoder unload HEVC plugin done");
  }
  if (_session) {
    const mfxStatus sts = _session->close();
    KZPLAT::log("ME", KZPLAT::kLogInfo, "IntelDecoder close session %d", int(sts));
  }
  if (_renderer) _renderer->releaseDevice();
  _allocator = nullptr;
  _deviceState = 0;
  // A fault left here would put the next input back into state 2 and close again instead of
  // reopening.
  _sts = MFX_ERR_NONE;
  _configured = false;
}

bool IntelDecoder::isKeyFrame(const uint8_t* data, uint32_t length) const {
  return _videoParam.mfx.CodecId == MFX_CODEC_HEVC ? isH265KeyFrame(data, length) : isH264KeyFrame(data, length);
}

void IntelDecoder::requestIFrame(const uint8_t* data, uint32_t length, uint32_t ssrc) {
  AsyncVideoDecoderCallback* cb = callback();
  // A key frame in hand is what the request would bring, so none is sent and decoding goes on.
  if (!cb || isKeyFrame(data, length)) return;
  KZPLAT::log("ME", KZPLAT::kLogInfo, "IntelDecoder:requestIFrame");
  cb->onRequestIDR(ssrc);
  // From here decode drops input until a key frame comes, repeating the request for what it drops.
  _waitingForIFrame = true;
}

bool IntelDecoder::appendToBitstream(const uint8_t* data, uint32_t length) {
  // Moves the unread bytes to the front: 200 bytes at offset 300 go to offset 0, so the room left
  // is MaxLength less 200. The ranges may overlap, hence memmove.
  if (_mfxBS.DataOffset > 0) {
    std::memmove(_mfxBS.Data, _mfxBS.Data + _mfxBS.DataOffset, _mfxBS.DataLength);
    _mfxBS.DataOffset = 0;
  }
  // The room is checked before the copy: a frame larger than what is left
  // would otherwise run past the buffer.
  if (length > _mfxBS.MaxLength - _mfxBS.DataLength) return false;
  std::memcpy(_mfxBS.Data + _mfxBS.DataLength, data, length);
  _mfxBS.DataLength += length;
  return true;
}

// Takes the first surface that neither side holds: the SDK counts Locked while it decodes into or
// refers to a picture, and renderLock runs from output to drawing. renderLock is raised in
// decodeBuffered alone, the caller, so the result stays free after the lock is released.
IntelDecoder::SurfaceRecord* IntelDecoder::freeSurface() {
  KZPLAT::AutoLock lock(&_mutex);
  for (uint32_t i = 0; i < _surfaceCount; ++i) {
    if (_surfaces[i].surface.Data.Locked == 0 && _surfaces[i].renderLock == 0) return &_surfaces[i];
  }
  return nullptr;
}

void IntelDecoder::logNoFreeSurface(uint32_t attempts) {
  KZPLAT::log("ME", KZPLAT::kLogError, "IntelDecoder: try get surface %d times, still not get it, it may cause freeze",
              int(attempts));
  KZPLAT::log("ME", KZPLAT::kLogError, "IntelDecoder render queue size %d, sync queue size %d",
              int(_scheduler ? _scheduler->queueSize() : 0), int(_syncQueue.size()));
  KZPLAT::AutoLock lock(&_mutex);
  for (uint32_t i = 0; i < _surfaceCount; ++i) {
    KZPLAT::log("ME", KZPLAT::kLogError, "IntelDecoder the %d surface:  locked %d, renderLock %d", int(i),
                int(_surfaces[i].surface.Data.Locked), int(_surfaces[i].renderLock));
  }
}

void IntelDecoder::decode(std::shared_ptr<KZPLAT::Sample> frame) {
  if (!frame) return;
  if (_unusable) {
    refuseInput();
    return;
  }
  const auto* param = dynamic_cast<const KZME::VideoSampleParam*>(frame->getParam());
  const uint8_t* data = frame->getData();
  const uint32_t length = frame->getUsedSize();
  const uint64_t pts = param ? param->pts_ms : 0;
  const uint16_t rotation = param ? param->rotation : 0;

  // The drawing side just raises an atomic counter; the statistics are brought up to date here
  // with the difference, 2 when 12 were drawn and 10 counted.
  const uint32_t drawn = _drawnPictures.load();
  _statics._renderedFrames += drawn - _drawnCounted;
  _drawnCounted = drawn;
  _inputFrames.store(_statics.InputPoint(length));
  _ssrc = param ? param->ssrc : 0;
  ++_inputCount;
  if (intelThrottledLog(_inputCount, 10, 60)) {
    DecoderInputStatus status;
    if (AsyncVideoDecoderCallback* cb = callback()) cb->getInputStatus(&status);
    const uint64_t now = KZPLAT::currentTimeMs();
    KZPLAT::log("ME", KZPLAT::kLogInfo,
                "[FR]DEC IN: now=%llu lastInput=%llu diff=%llu. sample=%llu lastSample=%llu diff=%llu queuelen=%lu",
                IntelLogValue(now), IntelLogValue(status.lastInputTimeMs), IntelLogValue(now - status.lastInputTimeMs),
                IntelLogValue(pts), IntelLogValue(status.lastInputPtsMs), IntelLogValue(pts - status.lastInputPtsMs),
                (unsigned long)status.pendingTasks);
  }

  // _sts still holds the result of the previous input; these codes are taken as a lost device, and
  // state 2 has it closed.
  if (_sts == MFX_ERR_GPU_HANG || _sts == MFX_ERR_DEVICE_FAILED || _sts == MFX_ERR_DEVICE_LOST ||
      _sts == MFX_ERR_UNSUPPORTED || _sts == MFX_ERR_UNKNOWN) {
    _deviceState = 2;
  }
  // State 0 is closed, 1 open and 2 failed. An input that meets a device that is not ready, or an
  // open that fails, is dropped while the state stays 0, so a later one tries again.
  if (_deviceState == 0) {
    if (!_renderer->isHardwareCodecSupported(1)) {
      KZPLAT::log("ME", KZPLAT::kLogError, "IntelDecoder decode : d3d device is not ready!");
      return;
    }
    _sts = openDecoder();
    if (_sts < MFX_ERR_NONE) {
      KZPLAT::log("ME", KZPLAT::kLogError, "IntelDecoder decode : openDecoder failed. err=%d!", int(_sts));
      return;
    }
    if (_requestIFrameAfterOpen) {
      // The new decoder has none of the pictures that later frames refer to, so it needs a key
      // frame after a fault.
      _requestIFrameAfterOpen = false;
      requestIFrame(data, length, _ssrc);
    }
  } else if (_deviceState == 2) {
    if (_renderer->isHardwareCodecSupported(1)) {
      // Closing uses up this input; closeDecoder leaves state 0, so the next one reopens. While
      // the hardware is unsupported the state stays 2 and input is dropped.
      closeDecoder();
      _requestIFrameAfterOpen = true;
    }
    return;
  }

  if (isKeyFrame(data, length)) {
    // A key frame needs nothing that came before, so unread leftovers are dropped and cannot delay
    // or spoil it.
    _mfxBS.DataOffset = 0;
    _mfxBS.DataLength = 0;
    _waitingForIFrame = false;
  } else if (_waitingForIFrame) {
    requestIFrame(data, length, _ssrc);
    return;
  }

  ++_frameCount;
  if (intelThrottledLog(_frameCount, 10, 9000)) {
    uint8_t head[5] = {};
    std::memcpy(head, data, length < 5 ? length : 5);
    KZPLAT::log("ME", KZPLAT::kLogInfo,
                "IntelDecoder decode thread %d statics: ssrc=%d got %d frames, len %d, data: %x %x %x %x %x",
                int(KZPLAT::Thread::currentThreadId()), int(_ssrc), int(_frameCount), int(length), head[0], head[1],
                head[2], head[3], head[4]);
  }

  if (!appendToBitstream(data, length)) {
    // No room: the buffered data goes with the frame, and decoding resumes at
    // the next key frame.
    KZPLAT::log("ME", KZPLAT::kLogError,
                "IntelDecoder: frame of %u bytes does not fit the bitstream buffer (%u of %u bytes used), drop the "
                "buffered data and wait for a key frame",
                unsigned(length), unsigned(_mfxBS.DataLength), unsigned(_mfxBS.MaxLength));
    _mfxBS.DataOffset = 0;
    _mfxBS.DataLength = 0;
    _waitingForIFrame = true;
    if (AsyncVideoDecoderCallback* cb = callback()) cb->onRequestIDR(_ssrc);
    return;
  }
  decodeBuffered(data, length, _ssrc, pts, rotation);
}

// Feeds the buffered bytes to the decoder until they are used up, a status ends the loop or the
// stage stops. data and length serve requestIFrame's key-frame test alone; the bytes decoded come
// from _mfxBS, which may also hold the remains of earlier samples.
void IntelDecoder::decodeBuffered(const uint8_t* data, uint32_t length, uint32_t ssrc, uint64_t pts,
                                  uint16_t rotation) {
  int busy = 0;
  int inExecution = 0;
  int stalledCalls = 0;
  // Kept apart from _sts because a successful sync overwrites _sts while the device is still busy;
  // the counters below go by this value.
  mfxStatus counted = _sts;
  while (_mfxBS.DataLength > 0 && !_unusable) {
    // MORE_SURFACE is the one error that goes on, as the next turn supplies another surface.
    if (_sts < MFX_ERR_NONE && _sts != MFX_ERR_MORE_SURFACE) break;
    // The two counts clear together on another status, so a device that alternates between the two
    // answers still reaches the limit.
    if (counted == MFX_WRN_IN_EXECUTION) {
      ++inExecution;
    } else if (counted == MFX_WRN_DEVICE_BUSY) {
      ++busy;
    } else {
      busy = 0;
      inExecution = 0;
    }
    if (busy > kBusyLimit || inExecution > kBusyLimit) {
      KZPLAT::log("ME", KZPLAT::kLogError,
                  "IntelDecoder: too many BUSY|EXECUTION errors, treat as device failure.busy=%d, inExe=%d.", busy,
                  inExecution);
      _sts = MFX_ERR_DEVICE_FAILED;
      break;
    }
    if (stalledCalls > kStalledCallLimit) {
      KZPLAT::log("ME", KZPLAT::kLogError,
                  "IntelDecoder: %d decode calls took no data, treat as device failure. last status %d", stalledCalls,
                  int(counted));
      _sts = MFX_ERR_DEVICE_FAILED;
      break;
    }

    // Closing and opening leave _mfxBS alone, so the data that made the restart necessary goes to
    // the new decoder, which is configured from it below.
    if (_restartPending) {
      _restartPending = false;
      if (intelThrottledLog(_restartLogs++, 10, 9000)) {
        KZPLAT::log("ME", KZPLAT::kLogInfo, "IntelDecoder: restart decoder");
      }
      closeDecoder();
      _sts = openDecoder();
      if (_sts < MFX_ERR_NONE) {
        ++_reopenFailures;
        if (intelThrottledLog(_reopenFailures, 11, 9000)) {
          KZPLAT::log("ME", KZPLAT::kLogWarning, "IntelDecoder: decoder open failed try again");
        }
        break;
      }
    }

    if (!_configured) {
      if (configLogs()) KZPLAT::log("ME", KZPLAT::kLogInfo, "IntelDecoder: Configure decoder");
      _sts = configDecoder();
      if (!_configured) {
        if (configLogs()) KZPLAT::log("ME", KZPLAT::kLogWarning, "IntelDecoder: Need more data to config");
        // A pool that was allocated before the start failed is given back here, since the next
        // attempt allocates its own. Missing data is no reason to ask for a key frame; other
        // errors are.
        freeFrames();
        if (_sts < MFX_ERR_NONE && _sts != MFX_ERR_MORE_DATA) requestIFrame(data, length, ssrc);
        break;
      }
      KZPLAT::log("ME", KZPLAT::kLogInfo, "IntelDecoder: Configure decoder success");
    }
    if (_unusable) break;  // the surface pool could not be allocated

    SurfaceRecord* record = freeSurface();
    if (!record) {
      ++_surfaceAttempts;
      // With pictures queued, a sync passes one on for drawing, which frees it later; with none
      // queued the surfaces are with the drawing side or the SDK, and waiting is all there is to
      // do.
      if (_syncQueue.empty()) {
        KZPLAT::sleepMs(1);
      } else {
        _sts = syncFrames(10);
      }
      counted = _sts;
      if (_surfaceAttempts % 100 == 0) logNoFreeSurface(_surfaceAttempts);
      AsyncVideoDecoderCallback* cb = callback();
      // Without a stage nothing would ever end the wait.
      if (!cb || !cb->isProcessorStarted()) {
        KZPLAT::log("ME", KZPLAT::kLogInfo, "IntelDecoder: decoder is stopping.");
        break;
      }
      continue;
    }
    _surfaceAttempts = 0;

    // Stored with the surface because the picture a call returns may have been submitted by an
    // earlier one.
    record->decodeTimeMs = KZPLAT::currentTimeMs();
    record->pts = pts;
    record->rotation = rotation;
    // Tells the SDK that the buffer holds a whole frame, so it need not wait for the start of the
    // next one.
    _mfxBS.DataFlag = _completeFrameMode ? MFX_BITSTREAM_COMPLETE_FRAME : 0;
    mfxSyncPoint sync = nullptr;
    _surfaceOut = nullptr;
    const uint32_t bufferedBefore = _mfxBS.DataLength;
    _sts = _session->decodeFrameAsync(&_mfxBS, &record->surface, &_surfaceOut, &sync);
    stalledCalls = _mfxBS.DataLength == bufferedBefore && !_surfaceOut ? stalledCalls + 1 : 0;
    // A warning that comes with a sync point still delivers a picture, which is queued below as a
    // success.
    if (_sts > MFX_ERR_NONE && sync) _sts = MFX_ERR_NONE;
    counted = _sts;

    switch (_sts) {
      case MFX_ERR_NONE:
      case MFX_ERR_MORE_DATA:
        break;
      case MFX_WRN_DEVICE_BUSY: {
        if (busy < 10 || busy % 30 == 0) {
          KZPLAT::log("ME", KZPLAT::kLogInfo,
                      "IntelDecoder: decode report MFX_WRN_DEVICE_BUSY %d times, wait for a while", busy + 1);
        }
        // Waits up to 10 ms for an earlier picture, giving the device time before the same data is
        // submitted again.
        _sts = syncFrames(10);
        // A sync with nothing to wait for leaves the device busy.
        if (_sts == MFX_ERR_NONE)
          counted = MFX_WRN_DEVICE_BUSY;
        else
          counted = _sts;
        break;
      }
      case MFX_WRN_VIDEO_PARAM_CHANGED: {
        KZPLAT::log("ME", KZPLAT::kLogInfo, "IntelDecoder get I frame, retreive new video params");
        {
          KZPLAT::AutoLock lock(&_mutex);
          _session->decodeGetVideoParam(&_videoParam);
        }
        dumpVideoParams(_videoParam);
        break;
      }
      case MFX_ERR_DEVICE_FAILED:
      case MFX_ERR_DEVICE_LOST:
        KZPLAT::log("ME", KZPLAT::kLogInfo, "IntelDecoder: meet device issue %d, should reset device", int(_sts));
        break;
      case MFX_ERR_INVALID_VIDEO_PARAM:
        KZPLAT::log("ME", KZPLAT::kLogError,
                    "IntelDecoder: decode error MFX_ERR_INVALID_VIDEO_PARAM. request I frame.");
        requestIFrame(data, length, ssrc);
        break;
      case MFX_ERR_INCOMPATIBLE_VIDEO_PARAM:
        KZPLAT::log("ME", KZPLAT::kLogInfo, "IntelDecoder: decode repoort MFX_ERR_INCOMPATIBLE_VIDEO_PARAM");
        KZPLAT::log("ME", KZPLAT::kLogInfo,
                    "IntelDecoder: it means bitstream param changed, we should restart decoder");
        _restartPending = true;
        break;
      case MFX_ERR_MORE_SURFACE:
        KZPLAT::log("ME", KZPLAT::kLogWarning,
                    "IntelDecoder: decode error MFX_ERR_MORE_SURFACE, continue with 1 more surface!");
        break;
      default:
        KZPLAT::log("ME", KZPLAT::kLogError, "IntelDecoder: decode error %d", int(_sts));
        break;
    }

    if (_sts == MFX_ERR_NONE && _surfaceOut) {
      auto found = _surfaceMap.find(_surfaceOut);
      if (found == _surfaceMap.end()) {
        KZPLAT::log("ME", KZPLAT::kLogError, "IntelDecoder: surface map get NULL surface by key %d",
                    int(reinterpret_cast<uintptr_t>(_surfaceOut)));
      } else {
        KZPLAT::AutoLock lock(&_mutex);
        // Taken before the record enters the queue: it keeps freeSurface from giving the surface
        // out until it is drawn or found corrupted.
        ++found->second->renderLock;
        found->second->sync = sync;
        _syncQueue.push_back(found->second);
      }
    }
    if (_restartPending) {
      KZPLAT::log("ME", KZPLAT::kLogInfo, "IntelDecoder: should restart");
      // The error that asked for the restart is below zero and would end the loop before the
      // restart is reached.
      _sts = MFX_ERR_NONE;
    }
  }

  // A device fault must reach the next input, which closes the session: a
  // sync here would overwrite it.
  if (_sts != MFX_ERR_DEVICE_FAILED && _sts != MFX_ERR_DEVICE_LOST && _sts != MFX_ERR_GPU_HANG && !_unusable) {
    // The result replaces _sts, so MORE_DATA or a stream error left by the loop does not stop the
    // next input. While _decodedFrames is 0 the wait is up to 15 ms, afterwards 5.
    _sts = syncFrames(_statics._decodedFrames == 0 ? 15 : 5);
  }
}

// Finishes at most one picture, the oldest, so pictures leave in the order in which they were
// returned. While it is in execution or after an error it stays at the front, and the next call
// tries again.
mfxStatus IntelDecoder::syncFrames(uint32_t timeoutMs) {
  if (_syncQueue.empty()) return MFX_ERR_NONE;
  SurfaceRecord* record = _syncQueue.front();
  const mfxStatus sts = _session->syncOperation(record->sync, timeoutMs);
  if (sts == MFX_WRN_IN_EXECUTION) {
    KZPLAT::log("ME", KZPLAT::kLogWarning, "IntelDecoder: sync warn: MFX_WRN_IN_EXECUTION");
    return sts;
  }
  if (sts != MFX_ERR_NONE) {
    KZPLAT::log("ME", KZPLAT::kLogError, "IntelDecoder: sync error %d", int(sts));
    return sts;
  }
  {
    KZPLAT::AutoLock lock(&_mutex);
    _syncQueue.erase(_syncQueue.begin());
  }
  const uint16_t corrupted = record->surface.Data.Corrupted;
  // A picture this damaged, or built on a damaged reference, is not shown: its lock is given back
  // here, as drawAndReleaseFrame will not see it.
  if (corrupted & (MFX_CORRUPTION_MAJOR | MFX_CORRUPTION_REFERENCE_FRAME)) {
    {
      KZPLAT::AutoLock lock(&_mutex);
      if (record->renderLock > 0) --record->renderLock;
    }
    KZPLAT::log("ME", KZPLAT::kLogError, "IntelDecoder: frame corrupted, turn off _completeFrameMode. corrupted=%x",
                unsigned(corrupted));
    KZPLAT::log("ME", KZPLAT::kLogError, "IntelDecoder: frame corrupted, request i frame.");
    _completeFrameMode = false;
    if (AsyncVideoDecoderCallback* cb = callback()) cb->onRequestIDR(_ssrc);
    _waitingForIFrame = true;
    return sts;
  }
  // The record's address travels as a number and drawAndReleaseFrame turns it back; this holds
  // because closeDecoder drops the scheduler before it clears the records.
  _scheduler->pushFrame(uint64_t(reinterpret_cast<uintptr_t>(record)), record->pts);
  if (AsyncVideoDecoderCallback* cb = callback()) {
    _statics.OutputPoint(nullptr, 0, 0, uint32_t(KZPLAT::currentTimeMs() - record->decodeTimeMs));
    if (_drawnPictures.load() > 0) cb->onDecodedDataReady(this);
  }
  return sts;
}

uint64_t IntelDecoder::getRenderDelay(uint64_t pts, uint64_t frameIntervalMs) {
  // The callback is called with the lock held, so setCallback cannot return while one of these
  // calls is running.
  KZPLAT::AutoLock lock(&_mutex);
  if (!_callback) return 0;
  DecoderInputStatus status;
  _callback->getInputStatus(&status);
  // Guards the unsigned subtraction: with 5000 as the last input and a pts of 4880 the delay is
  // 120, and a pts ahead of the input gives 0.
  const uint64_t delay = status.lastInputPtsMs > pts ? status.lastInputPtsMs - pts : 0;
  const uint64_t report = delay + frameIntervalMs;
  // Larger values are left out of the average, but the delay is still returned to the caller.
  if (report <= 1000) {
    if (_delayHistorySize == kDelayHistory) {
      std::memmove(_delayHistory, _delayHistory + 1, sizeof(_delayHistory[0]) * (kDelayHistory - 1));
      --_delayHistorySize;
    }
    _delayHistory[_delayHistorySize++] = report;
    uint64_t estimate = 0;
    // Until the window is full the estimate stays 0, as does _lastReportedDelay since the last
    // reset, so nothing is reported.
    if (_delayHistorySize == kDelayHistory) {
      uint64_t sum = 0;
      for (uint32_t i = 0; i < kDelayHistory; ++i) sum += _delayHistory[i];
      estimate = sum / kDelayHistory;
    }
    const uint64_t change =
        estimate > _lastReportedDelay ? estimate - _lastReportedDelay : _lastReportedDelay - estimate;
    if (change >= kDelayReportStep) {
      _callback->onDecoderDelay(int(estimate));
      _lastReportedDelay = estimate;
    }
  }
  return delay;
}

// Ends a picture's life outside the decoder. A late one skips the drawing but is counted and
// unlocked like the rest; otherwise its surface would be lost to the pool.
void IntelDecoder::drawAndReleaseFrame(uint64_t frame, bool late) {
  if (frame == 0) return;
  auto* record = reinterpret_cast<SurfaceRecord*>(uintptr_t(frame));
  if (!late) {
    {
      KZPLAT::AutoLock lock(&_mutex);
      // The records carry the frame info of the allocation; the crop may have changed since, so it
      // is taken from the current parameters.
      record->surface.Info.CropX = _videoParam.mfx.FrameInfo.CropX;
      record->surface.Info.CropY = _videoParam.mfx.FrameInfo.CropY;
      record->surface.Info.CropW = _videoParam.mfx.FrameInfo.CropW;
      record->surface.Info.CropH = _videoParam.mfx.FrameInfo.CropH;
    }
    const mfxFrameInfo& info = record->surface.Info;
    if (_inputFrames.load() < 5) {
      KZPLAT::log("ME", KZPLAT::kLogInfo, "IntelDecoder drawAndReleaseFrame CropH=%d CropW=%d CropX=%d CropY=%d",
                  int(info.CropH), int(info.CropW), int(info.CropX), int(info.CropY));
    }
    if (_watermark && _watermarkEnabled && _allocator) {
      mfxFrameData planes{};
      // Maps the surface for the CPU, since the watermark works on the luma plane in memory. A
      // failed lock leaves the picture unmarked but still drawn.
      if (_allocator->Lock(_allocator->pthis, record->surface.Data.MemId, &planes) == MFX_ERR_NONE) {
        if (planes.Y) {
          // The pitch comes in two 16-bit halves: high 1 and low 0 make 65536.
          const int pitch = int((uint32_t(planes.PitchHigh) << 16) | planes.PitchLow);
          _watermark->process(planes.Y, pitch, info.CropW, info.CropH);
        }
        _allocator->Unlock(_allocator->pthis, record->surface.Data.MemId, &planes);
      }
    }
    KZME::VideoCaptureFrame request;
    // Carries the SDK surface itself and not a pixel address; memoryKind 2 tells the renderer so.
    request.plane0 = &record->surface;
    request.rotation = record->rotation;
    request.width = info.CropW;
    request.height = info.CropH;
    request.memoryKind = 2;  // a Media SDK surface of the renderer's allocator
    _renderer->render(&request);
  }
  // Late pictures count too; decode reads this for its statistics and syncFrames to start
  // announcing data.
  ++_drawnPictures;

  KZPLAT::AutoLock lock(&_mutex);
  // Lowering 0 would wrap to 65535, and freeSurface would then skip the surface.
  if (record->renderLock == 0) {
    KZPLAT::log("ME", KZPLAT::kLogWarning, "IntelDecoder: render lock is 0, it may have risk");
  } else {
    --record->renderLock;
  }
}

}  // namespace KZVF
