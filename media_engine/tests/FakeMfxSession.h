#pragma once

// A scriptable Media SDK session and a renderer with a system-memory surface
// allocator, for the hardware decoder's tests and fuzz target. Statuses are
// scripted per call (a queue, then a default); decoding a frame consumes the
// whole bitstream and puts out the working surface. Used on the decoder's
// thread only, except the renderer's counters.

#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "media_engine/include/VideoRenderInterfaces.h"
#include "media_engine/src/DeviceProxy/VideoCaptureSink.h"
#include "media_engine/src/Video/MfxSession.h"

namespace mfxtest {

class FakeMfxSession : public KZVF::IMfxSession {
 public:
  // Statuses handed out by call name before the default.
  std::map<std::string, std::deque<mfxStatus>> script;
  std::map<std::string, mfxStatus> defaults;
  std::map<std::string, int> calls;

  mfxU16 width = 1280;
  mfxU16 height = 720;
  mfxU16 suggestedSurfaces = 4;
  bool consumeOnMoreData = true;  // false: MORE_DATA leaves the data buffered
  bool holdSurfaces = false;      // the SDK keeps every surface it decodes into
  std::deque<mfxU16> corruption;  // per output picture

  std::vector<mfxIMPL> initImpls;
  std::vector<mfxPluginUID> loadedPlugins;
  mfxVideoParam lastInitParam{};
  mfxVideoParam lastQueryParam{};
  mfxU16 lastDataFlag = 0xFFFF;
  mfxPriority priority = MFX_PRIORITY_LOW;
  bool open = false;

  mfxStatus next(const std::string& call) {
    ++calls[call];
    auto queued = script.find(call);
    if (queued != script.end() && !queued->second.empty()) {
      const mfxStatus sts = queued->second.front();
      queued->second.pop_front();
      return sts;
    }
    auto fallback = defaults.find(call);
    return fallback == defaults.end() ? MFX_ERR_NONE : fallback->second;
  }
  int count(const std::string& call) const {
    auto found = calls.find(call);
    return found == calls.end() ? 0 : found->second;
  }

  mfxStatus init(mfxIMPL impl, mfxVersion version) override {
    (void)version;
    initImpls.push_back(impl);
    const mfxStatus sts = next("init");
    open = sts >= MFX_ERR_NONE;
    return sts;
  }
  mfxStatus close() override {
    ++calls["close"];
    open = false;
    return MFX_ERR_NONE;
  }
  mfxStatus queryIMPL(mfxIMPL* impl) override {
    *impl = MFX_IMPL_HARDWARE | MFX_IMPL_VIA_D3D9;
    return next("queryIMPL");
  }
  mfxStatus setPriority(mfxPriority p) override {
    priority = p;
    return next("setPriority");
  }
  mfxStatus setHandle(mfxHandleType type, mfxHDL handle) override {
    (void)type;
    (void)handle;
    return next("setHandle");
  }
  mfxStatus setFrameAllocator(mfxFrameAllocator* allocator) override {
    (void)allocator;
    return next("setFrameAllocator");
  }
  mfxStatus loadPlugin(const mfxPluginUID& uid, mfxU32 version) override {
    (void)version;
    loadedPlugins.push_back(uid);
    return next("loadPlugin");
  }
  mfxStatus unloadPlugin(const mfxPluginUID& uid) override {
    (void)uid;
    return next("unloadPlugin");
  }
  void fillFrameInfo(mfxFrameInfo& info) const {
    info.Width = width;
    info.Height = height;
    info.CropW = width;
    info.CropH = height;
    info.FourCC = MFX_FOURCC_NV12;
    info.ChromaFormat = MFX_CHROMAFORMAT_YUV420;
  }
  mfxStatus decodeHeader(mfxBitstream* bitstream, mfxVideoParam* param) override {
    (void)bitstream;
    const mfxStatus sts = next("decodeHeader");
    if (sts >= MFX_ERR_NONE) fillFrameInfo(param->mfx.FrameInfo);
    return sts;
  }
  mfxStatus decodeQueryIOSurf(mfxVideoParam* param, mfxFrameAllocRequest* request) override {
    lastQueryParam = *param;
    request->Info = param->mfx.FrameInfo;
    request->NumFrameMin = suggestedSurfaces;
    request->NumFrameSuggested = suggestedSurfaces;
    request->Type = MFX_MEMTYPE_EXTERNAL_FRAME | MFX_MEMTYPE_FROM_DECODE;
    return next("decodeQueryIOSurf");
  }
  mfxStatus decodeInit(mfxVideoParam* param) override {
    lastInitParam = *param;
    return next("decodeInit");
  }
  mfxStatus decodeClose() override { return next("decodeClose"); }
  mfxStatus decodeGetVideoParam(mfxVideoParam* param) override {
    fillFrameInfo(param->mfx.FrameInfo);
    return next("decodeGetVideoParam");
  }
  mfxStatus decodeFrameAsync(mfxBitstream* bitstream, mfxFrameSurface1* work, mfxFrameSurface1** out,
                             mfxSyncPoint* sync) override {
    lastDataFlag = bitstream->DataFlag;
    const mfxStatus sts = next("decodeFrameAsync");
    if (sts == MFX_ERR_NONE || (sts == MFX_ERR_MORE_DATA && consumeOnMoreData)) {
      bitstream->DataOffset += bitstream->DataLength;
      bitstream->DataLength = 0;
    }
    if (sts == MFX_ERR_NONE) {
      work->Data.Corrupted = 0;
      if (!corruption.empty()) {
        work->Data.Corrupted = corruption.front();
        corruption.pop_front();
      }
      if (holdSurfaces) work->Data.Locked = 1;
      *out = work;
      *sync = reinterpret_cast<mfxSyncPoint>(uintptr_t(++_syncPoints));
    }
    return sts;
  }
  mfxStatus syncOperation(mfxSyncPoint sync, mfxU32 waitMs) override {
    (void)sync;
    (void)waitMs;
    return next("syncOperation");
  }

 private:
  uint64_t _syncPoints = 0;
};

// Surfaces in plain memory, NV12.
class SystemMemoryAllocator : public mfxFrameAllocator {
 public:
  SystemMemoryAllocator() {
    std::memset(static_cast<mfxFrameAllocator*>(this), 0, sizeof(mfxFrameAllocator));
    pthis = this;
    Alloc = &SystemMemoryAllocator::alloc;
    Free = &SystemMemoryAllocator::free;
    Lock = &SystemMemoryAllocator::lock;
    Unlock = &SystemMemoryAllocator::unlock;
  }

  mfxStatus allocStatus = MFX_ERR_NONE;
  mfxFrameAllocRequest lastRequest{};
  int allocs = 0;
  int frees = 0;

 private:
  struct Plane {
    std::vector<uint8_t> bytes;
    mfxU16 width = 0;
  };

  static mfxStatus alloc(mfxHDL self, mfxFrameAllocRequest* request, mfxFrameAllocResponse* response) {
    auto* a = static_cast<SystemMemoryAllocator*>(self);
    a->lastRequest = *request;
    ++a->allocs;
    if (a->allocStatus != MFX_ERR_NONE) return a->allocStatus;
    a->_planes.clear();
    a->_mids.clear();
    for (mfxU16 i = 0; i < request->NumFrameSuggested; ++i) {
      std::unique_ptr<Plane> plane(new Plane);
      plane->width = request->Info.Width;
      plane->bytes.resize(size_t(request->Info.Width) * request->Info.Height * 3 / 2);
      a->_mids.push_back(plane.get());
      a->_planes.push_back(std::move(plane));
    }
    response->mids = a->_mids.data();
    response->NumFrameActual = request->NumFrameSuggested;
    return MFX_ERR_NONE;
  }
  static mfxStatus free(mfxHDL self, mfxFrameAllocResponse* response) {
    auto* a = static_cast<SystemMemoryAllocator*>(self);
    ++a->frees;
    if (response->mids != a->_mids.data()) return MFX_ERR_INVALID_HANDLE;
    a->_planes.clear();
    a->_mids.clear();
    response->mids = nullptr;
    return MFX_ERR_NONE;
  }
  static mfxStatus lock(mfxHDL self, mfxMemId mid, mfxFrameData* data) {
    (void)self;
    auto* plane = static_cast<Plane*>(mid);
    data->Y = plane->bytes.data();
    data->PitchLow = plane->width;
    return MFX_ERR_NONE;
  }
  static mfxStatus unlock(mfxHDL self, mfxMemId mid, mfxFrameData* data) {
    (void)self;
    (void)mid;
    data->Y = nullptr;
    return MFX_ERR_NONE;
  }

  std::vector<std::unique_ptr<Plane>> _planes;
  std::vector<mfxMemId> _mids;
};

// A renderer on an adapter that may or may not be Intel's, counting draws.
class FakeDxvaRenderer : public KZME::IDXVAVideoRender {
 public:
  bool render(const KZME::VideoCaptureFrame* frame) override {
    std::lock_guard<std::mutex> lock(_mutex);
    _renders.push_back(*frame);
    return true;
  }
  void fillColor(uint8_t, uint8_t, uint8_t) override {}
  IDirect3DDeviceManager9* getDeviceManager() override { return nullptr; }
  mfxFrameAllocator* getFrameAllocator(int* kind) override {
    if (kind) *kind = 0;
    return &allocator;
  }
  bool resetDevice() override {
    ++resets;
    return true;
  }
  bool checkDevice() override { return deviceOk.load(); }
  bool isHardwareCodecSupported(int codecKind) override { return codecKind == 1 && intelAdapter.load(); }
  bool releaseDevice() override {
    ++releases;
    return true;
  }

  size_t renderCount() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _renders.size();
  }
  std::vector<KZME::VideoCaptureFrame> rendered() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _renders;
  }

  std::atomic<bool> intelAdapter{true};
  std::atomic<bool> deviceOk{true};
  std::atomic<int> resets{0};
  std::atomic<int> releases{0};
  SystemMemoryAllocator allocator;

 private:
  mutable std::mutex _mutex;
  std::vector<KZME::VideoCaptureFrame> _renders;
};

}  // namespace mfxtest
