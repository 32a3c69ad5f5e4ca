/*
 * Provides DXVA2's device manager, video services and surfaces in system memory. A caller creates
 * a manager, gives it a device through ResetDevice with the token it got, opens a handle and asks
 * for a decoder or processor service, which creates the surfaces. Surfaces are byte buffers that a
 * caller locks to reach, or that readPixels lends out. Counters shared by the whole process track
 * the surfaces and let failSurfacesFrom make creation fail at a chosen point.
 */
#include "compat/src/Dxva2.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <vector>

#include "compat/src/VirtualDevices.h"

namespace {

// Any side up to 65535 (the Media SDK's 16-bit sizes), within this many
// bytes a surface.
constexpr uint64_t kMaxVideoSurfaceBytes = uint64_t(1) << 30;

std::atomic<uint64_t> gVideoSurfacesLive{0};
// Numbers each try to make a surface, the failing ones included, and is never set back;
// gVideoSurfaceFailFrom holds one of these numbers, or 0 for no failure.
std::atomic<uint64_t> gVideoSurfacesMade{0};
std::atomic<uint64_t> gVideoSurfaceFailFrom{0};
std::atomic<HRESULT> gVideoSurfaceFailResult{S_OK};

// Bytes of one luma (or packed) pixel; 0 for a format we do not make.
int videoSurfaceBytesPerPixel(D3DFORMAT format) {
  switch (format) {
    case D3DFMT_NV12:
    case D3DFMT_YV12:
    case D3DFMT_P8:
      return 1;
    case D3DFMT_YUY2:
    case D3DFMT_P010:
      return 2;
    case D3DFMT_R8G8B8:
      return 3;
    case D3DFMT_A8R8G8B8:
    case D3DFMT_A2R10G10B10:
      return 4;
    default:
      return 0;
  }
}

bool videoSurfacePlanar(D3DFORMAT format) {
  return format == D3DFMT_NV12 || format == D3DFMT_YV12 || format == D3DFMT_P010;
}

class DxvaVideoSurface final : public compat::ComObject<IDirect3DSurface9>, public compat::detail::PixelSurface {
 public:
  DxvaVideoSurface(D3DFORMAT format, UINT width, UINT height, DWORD usage, D3DPOOL pool)
      : _format(format), _width(width), _height(height), _usage(usage), _pool(pool) {
    // Rounds the row up to a multiple of 128 bytes: 1000 NV12 pixels take 1024 bytes, 1000 P010
    // pixels 2048.
    _pitch = (size_t(width) * videoSurfaceBytesPerPixel(format) + 127) / 128 * 128;
    // Chroma adds half the rows, rounded up: a height of 5 gives 5 + 3 = 8 rows, 1080 gives 1620.
    const size_t rows = videoSurfacePlanar(format) ? size_t(height) + (height + 1) / 2 : height;
    _bytes.assign(_pitch * rows, 0);
    gVideoSurfacesLive.fetch_add(1);
  }
  HRESULT QueryInterface(REFIID iid, void** object) override { return compat::queryInterfaceOf(this, iid, object, {}); }
  HRESULT GetDesc(D3DSURFACE_DESC* desc) override {
    if (!desc) return D3DERR_INVALIDCALL;
    desc->Format = _format;
    desc->Usage = _usage;
    desc->Pool = _pool;
    desc->Width = _width;
    desc->Height = _height;
    return S_OK;
  }
  HRESULT LockRect(D3DLOCKED_RECT* locked, const RECT* rect, DWORD) override {
    const HRESULT fault = compat::vdev::takeFault("IDirect3DSurface9::LockRect");
    if (FAILED(fault)) return fault;
    if (!locked || _locked) return D3DERR_INVALIDCALL;
    size_t offset = 0;
    if (rect) {
      // The rectangle must be non-empty and inside the surface. Negative values are ruled out
      // first, so the casts to unsigned see none.
      if (rect->left < 0 || rect->top < 0 || rect->left >= rect->right || rect->top >= rect->bottom ||
          UINT(rect->right) > _width || UINT(rect->bottom) > _height) {
        return D3DERR_INVALIDCALL;
      }
      // Points into the luma or packed pixels: in a P010 surface 1000 wide, left 16 and top 2 give
      // 2 * 2048 + 16 * 2 = 4128.
      offset = size_t(rect->top) * _pitch + size_t(rect->left) * videoSurfaceBytesPerPixel(_format);
    }
    _locked = true;
    locked->Pitch = static_cast<int>(_pitch);
    locked->pBits = _bytes.data() + offset;
    return S_OK;
  }
  HRESULT UnlockRect() override {
    if (!_locked) return D3DERR_INVALIDCALL;
    _locked = false;
    return S_OK;
  }
  // Lends the surface's own bytes without copying, so the pointer holds only while the surface
  // lives; refused while a caller has it locked and may be writing.
  bool readPixels(compat::detail::SurfacePixels* out) override {
    if (_locked) return false;
    out->format = _format;
    out->width = _width;
    out->height = _height;
    out->pitch = static_cast<int>(_pitch);
    out->bytes = _bytes.data();
    return true;
  }

 protected:
  ~DxvaVideoSurface() override { gVideoSurfacesLive.fetch_sub(1); }

 private:
  const D3DFORMAT _format;
  const UINT _width;
  const UINT _height;
  const DWORD _usage;
  const D3DPOOL _pool;
  size_t _pitch = 0;
  bool _locked = false;
  std::vector<uint8_t> _bytes;
};

template <class Interface>
class DxvaVideoService final : public compat::ComObject<Interface> {
 public:
  explicit DxvaVideoService(const GUID& iid) : _iid(iid) {}
  HRESULT QueryInterface(REFIID iid, void** object) override {
    return compat::queryInterfaceOf(this, iid, object, {_iid, IID_IDirectXVideoAccelerationService});
  }
  HRESULT CreateSurface(UINT width, UINT height, UINT backBuffers, D3DFORMAT format, D3DPOOL pool, DWORD usage,
                        DWORD dxvaType, IDirect3DSurface9** surfaces, HANDLE* shared) override {
    const HRESULT fault = compat::vdev::takeFault("IDirectXVideoAccelerationService::CreateSurface");
    if (FAILED(fault)) return fault;
    if (!surfaces) return E_POINTER;
    const uint64_t pitch = (uint64_t(width) * videoSurfaceBytesPerPixel(format) + 127) / 128 * 128;
    // The sides are capped before the product is formed, so it fits 64 bits. Doubling covers the
    // chroma rows with room to spare, so a 16384 by 16384 surface of four-byte pixels counts as 2
    // GiB and is refused.
    if (width == 0 || height == 0 || width > 65535 || height > 65535 || backBuffers > 4096 ||
        videoSurfaceBytesPerPixel(format) == 0 || pitch * height * 2 > kMaxVideoSurfaceBytes ||
        (dxvaType != DXVA2_VideoDecoderRenderTarget && dxvaType != DXVA2_VideoProcessorRenderTarget)) {
      return E_INVALIDARG;
    }
    const UINT count = backBuffers + 1;
    for (UINT i = 0; i < count; ++i) {
      const uint64_t made = gVideoSurfacesMade.fetch_add(1) + 1;
      const uint64_t failFrom = gVideoSurfaceFailFrom.load();
      if (failFrom != 0 && made >= failFrom) {
        // All or nothing: surfaces this call already made are released and their slots cleared
        // before the failure is returned.
        for (UINT j = 0; j < i; ++j) {
          surfaces[j]->Release();
          surfaces[j] = nullptr;
        }
        return gVideoSurfaceFailResult.load();
      }
      surfaces[i] = new DxvaVideoSurface(format, width, height, usage, pool);
    }
    if (shared) *shared = reinterpret_cast<HANDLE>(surfaces[0]);
    return S_OK;
  }

 private:
  const GUID _iid;
};

// The mutex guards the device, the handle counter and the set of open handles; the token never
// changes.
class DxvaDeviceManager final : public compat::ComObject<IDirect3DDeviceManager9> {
 public:
  explicit DxvaDeviceManager(UINT token) : _token(token) {}
  HRESULT QueryInterface(REFIID iid, void** object) override { return compat::queryInterfaceOf(this, iid, object, {}); }
  HRESULT ResetDevice(IDirect3DDevice9* device, UINT resetToken) override {
    const HRESULT fault = compat::vdev::takeFault("IDirect3DDeviceManager9::ResetDevice");
    if (FAILED(fault)) return fault;
    if (!device || resetToken != _token) return E_INVALIDARG;
    std::lock_guard<std::mutex> lock(_mutex);
    _device = device;
    return S_OK;
  }
  HRESULT OpenDeviceHandle(HANDLE* handle) override {
    const HRESULT fault = compat::vdev::takeFault("IDirect3DDeviceManager9::OpenDeviceHandle");
    if (FAILED(fault)) return fault;
    if (!handle) return E_POINTER;
    std::lock_guard<std::mutex> lock(_mutex);
    if (!_device) return DXVA2_E_NOT_INITIALIZED;
    *handle = reinterpret_cast<HANDLE>(uintptr_t(++_nextHandle));
    // Handles count up from 1, so none is null and a closed one does not come back.
    _open.insert(*handle);
    return S_OK;
  }
  HRESULT CloseDeviceHandle(HANDLE handle) override {
    std::lock_guard<std::mutex> lock(_mutex);
    return _open.erase(handle) ? S_OK : E_HANDLE;
  }
  HRESULT GetVideoService(HANDLE handle, REFIID iid, void** service) override {
    const HRESULT fault = compat::vdev::takeFault("IDirect3DDeviceManager9::GetVideoService");
    if (FAILED(fault)) return fault;
    if (!service) return E_POINTER;
    *service = nullptr;
    {
      // The handle is checked only here; the service keeps no tie to it and still works after the
      // handle is closed.
      std::lock_guard<std::mutex> lock(_mutex);
      if (!_open.count(handle)) return E_HANDLE;
    }
    if (iid == IID_IDirectXVideoDecoderService) {
      *service = static_cast<IDirectXVideoDecoderService*>(
          new DxvaVideoService<IDirectXVideoDecoderService>(IID_IDirectXVideoDecoderService));
      return S_OK;
    }
    if (iid == IID_IDirectXVideoProcessorService) {
      *service = static_cast<IDirectXVideoProcessorService*>(
          new DxvaVideoService<IDirectXVideoProcessorService>(IID_IDirectXVideoProcessorService));
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  int openHandles() {
    std::lock_guard<std::mutex> lock(_mutex);
    return static_cast<int>(_open.size());
  }

 private:
  const UINT _token;
  std::mutex _mutex;
  // A reference, as the system's manager holds one: decoders that keep the
  // manager keep its device.
  compat::ComPtr<IDirect3DDevice9> _device;
  uintptr_t _nextHandle = 0;
  std::set<HANDLE> _open;
};

// Each manager takes the next number, so the token of one does not pass ResetDevice of another.
std::atomic<UINT> gNextResetToken{0x5A17};

// Registered while globals are initialised, so that a reset turns surface failures off again; the
// live and made counts are left as they are.
const bool gDxvaResetHookAdded = [] {
  compat::vdev::addResetHook([] {
    gVideoSurfaceFailFrom.store(0);
    gVideoSurfaceFailResult.store(S_OK);
  });
  return true;
}();

}  // namespace

HRESULT DXVA2CreateDirect3DDeviceManager9(UINT* resetToken, IDirect3DDeviceManager9** manager) {
  const HRESULT fault = compat::vdev::takeFault("DXVA2CreateDirect3DDeviceManager9");
  if (FAILED(fault)) return fault;
  if (!resetToken || !manager) return E_POINTER;
  *resetToken = gNextResetToken.fetch_add(1);
  *manager = new DxvaDeviceManager(*resetToken);
  return S_OK;
}

namespace compat {
namespace vdev {

// The result is stored first, so a thread that sees the new threshold finds its result in place.
// With 10 tries so far and nth 3 the threshold is 13: two more surfaces succeed, and tries from
// the third on fail until this is cleared.
void failSurfacesFrom(uint64_t nth, HRESULT hr) {
  gVideoSurfaceFailResult.store(hr);
  gVideoSurfaceFailFrom.store(nth == 0 ? 0 : gVideoSurfacesMade.load() + nth);
}

uint64_t liveVideoSurfaces() { return gVideoSurfacesLive.load(); }

// Gives -1 for null or a manager of another class.
int openDeviceHandles(IDirect3DDeviceManager9* manager) {
  auto* ours = dynamic_cast<DxvaDeviceManager*>(manager);
  return ours ? ours->openHandles() : -1;
}

}  // namespace vdev
}  // namespace compat
