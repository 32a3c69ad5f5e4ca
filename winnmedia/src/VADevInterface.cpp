/*
 * Builds and keeps one windowless Direct3D 9Ex device and lends its device manager and frame
 * allocators to codecs. The device is made on need: each lending or copying call goes through
 * _EnsureDevice, which runs _Create on the device thread while the caller waits with the lock
 * held. _ReleaseDevice takes it all down again and moves what was lent into _released, so that raw
 * pointers held by codecs stay valid. Captured frames are described as a CopySource, a surface is
 * locked through the current allocator, and a copy routine writes NV12 into it.
 */
#include "winnmedia/src/VADevInterface.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>

#include "media_engine/src/DeviceProxy/VideoCaptureSink.h"
#include "winnmedia/src/BaseWnd.h"
#include "winnmedia/src/D3DFrameAllocator.h"
#include "winnmedia/src/DispatcherThread.h"
#include "winnmedia/src/FrameCopy.h"
#include "winnmedia/src/MfxAllocators.h"
#include "winnmedia/src/WinNBase.h"
#include "winnmedia/src/WinNLog.h"

namespace WinNMedia {
namespace {

constexpr char kVADevTag[] = "VADevInterface";
constexpr DWORD kVADevOverlappedWindowStyle = 0x00CF0000u;  // WS_OVERLAPPEDWINDOW
constexpr DWORD kVADevIntelVendorId = 0x8086;
constexpr int kVADevFormatYuy2 = 4;
constexpr int kVADevFormatI420 = 6;
constexpr int kVADevFormatNv12 = 8;
// The capture sink's mark for the 65535-wide consumers; the picture is as
// wide as the other bits say.
constexpr uint16_t kVADevWidthMarker = 0x8000;

// HRESULT is signed, while %x in the log calls expects an unsigned value.
unsigned vaDevHex(HRESULT hr) { return static_cast<unsigned>(hr); }

// The planes of a frame as the copy routines read them. Missing chroma
// planes and strides follow the format's contiguous layout after plane 0.
bool vaDevCopySource(const KZME::VideoCaptureFrame& frame, int width, CopySource* out) {
  const auto* plane0 = static_cast<const uint8_t*>(frame.plane0);
  if (!plane0) return false;
  const int rows = frame.height;
  int stride = frame.stride0;
  // A zero stride means rows without padding: 1280 pixels take 2560 bytes in YUY2, at two bytes a
  // pixel, and 1280 bytes in the luma plane of the other two formats.
  if (stride == 0) stride = frame.format == kVADevFormatYuy2 ? width * 2 : width;
  out->y = plane0;
  out->yStride = stride;
  out->rows = rows;
  if (frame.format == kVADevFormatYuy2) return true;
  // NV12 needs only plane 1, I420 needs planes 1 and 2. An I420 frame with just one of them is
  // read as contiguous, and the plane that was given is ignored.
  const bool chromaGiven = frame.plane1 && (frame.format == kVADevFormatNv12 || frame.plane2);
  // The contiguous layout runs downwards from plane 0.
  if (!chromaGiven && stride < 0) return false;
  const uint8_t* chroma = chromaGiven ? static_cast<const uint8_t*>(frame.plane1) : plane0 + ptrdiff_t(stride) * rows;
  if (frame.format == kVADevFormatNv12) {
    out->u = chroma;
    // An interleaved UV row holds as many bytes as a luma row, so the luma stride stands in for a
    // missing one.
    out->uStride = chromaGiven && frame.stride1 != 0 ? frame.stride1 : stride;
    return true;
  }
  out->u = chroma;
  out->uStride = chromaGiven && frame.stride1 != 0 ? frame.stride1 : stride / 2;
  // A quarter of the luma size separates U from V: with stride 640 and 480 rows, U starts at byte
  // 307200 and V 76800 bytes later, at 384000.
  out->v = chromaGiven ? static_cast<const uint8_t*>(frame.plane2) : chroma + ptrdiff_t(stride) * rows / 4;
  out->vStride = chromaGiven && frame.stride2 != 0 ? frame.stride2 : stride / 2;
  return true;
}

}  // namespace

// With a null thread the device is made on the calling thread. The lock is taken even here because
// _EnsureDevice expects it to be held. A failed creation is not reported; later calls try again.
VADevInterface::VADevInterface(DispatcherThread* deviceThread) : _deviceThread(deviceThread) {
  InitLock(&_lock);
  AutoLock lock(&_lock);
  _EnsureDevice();
}

// The device goes first, then what codecs were lent.
VADevInterface::~VADevInterface() {
  {
    // The inner scope gives the lock back before DeleteLock destroys it.
    AutoLock lock(&_lock);
    _ReleaseDevice();
  }
  _released.clear();
  DeleteLock(&_lock);
}

// The returned pointer carries no reference of its own. Setting _lent is what makes _ReleaseDevice
// keep the manager alive, so any new way of handing out these objects must set it too.
IDirect3DDeviceManager9* VADevInterface::getDeviceManager() {
  AutoLock lock(&_lock);
  _EnsureDevice();
  if (!_device) return nullptr;
  _lent = true;
  return _deviceManager.Get();
}

mfxFrameAllocator* VADevInterface::getFrameAllocator(int* kind) {
  AutoLock lock(&_lock);
  _EnsureDevice();
  if (!_device) return nullptr;
  _lent = true;
  if (kind) *kind = _allocatorKind;
  if (_allocatorKind == 2) return static_cast<mfxFrameAllocator*>(_surfaceAllocator.get());
  return static_cast<mfxFrameAllocator*>(_sysMemAllocator.get());
}

// Replaces the device even when the present one works. Release and creation run as one task on the
// device thread, and `created` can be captured by reference because this call waits for that task.
// If the task cannot run, the existing device stays in place.
bool VADevInterface::resetDevice() {
  AutoLock lock(&_lock);
  bool created = false;
  auto recreate = [this, &created] {
    _ReleaseDevice();
    created = SUCCEEDED(_Create());
    if (!created) _ReleaseDevice();
  };
  if (!_deviceThread) {
    recreate();
  } else if (!_deviceThread->postAndWait(recreate)) {
    return false;
  }
  return created;
}

// Drops a device in one of the four failed states, so that the next call that needs one makes a
// new one; this call itself creates nothing. Any other state, an occluded window included, counts
// as usable.
bool VADevInterface::checkDevice() {
  AutoLock lock(&_lock);
  if (!_device) return false;
  const HRESULT state = _device->CheckDeviceState(nullptr);
  if (state == D3DERR_DEVICELOST || state == D3DERR_DEVICEHUNG || state == D3DERR_DEVICEREMOVED ||
      state == D3DERR_DRIVERINTERNALERROR) {
    _ReleaseDevice();
    return false;
  }
  return true;
}

// Asks a temporary Direct3D object about the default adapter, so the answer needs neither the lock
// nor this interface's own device.
bool VADevInterface::isHardwareCodecSupported(int codecKind) {
  if (codecKind != 1) return false;
  compat::ComPtr<IDirect3D9Ex> d3d;
  const HRESULT hr = Direct3DCreate9Ex(D3D_SDK_VERSION, d3d.ReleaseAndGetAddressOf());
  if (FAILED(hr)) {
    // Logged, never printed: the host's standard output may be its own data.
    WriteLog(0, kVADevTag, "Create, Direct3DCreate9Ex hr = %x", vaDevHex(hr));
    return false;
  }
  D3DADAPTER_IDENTIFIER9 identifier{};
  if (FAILED(d3d->GetAdapterIdentifier(D3DADAPTER_DEFAULT, 0, &identifier))) return false;
  return identifier.VendorId == kVADevIntelVendorId;
}

bool VADevInterface::releaseDevice() {
  AutoLock lock(&_lock);
  _ReleaseDevice();
  return true;
}

bool VADevInterface::CopyFrameToSurface(const KZME::VideoCaptureFrame* frame, mfxFrameSurface1** target) {
  if (!frame || !target || !*target) return false;
  AutoLock lock(&_lock);
  _EnsureDevice();
  if (!_device) return false;
  if (frame->format != kVADevFormatYuy2 && frame->format != kVADevFormatI420 && frame->format != kVADevFormatNv12) {
    return false;
  }
  mfxFrameSurface1* surface = *target;
  // The marker bit is taken off before the width is used: 0x8500 becomes 0x0500, which is 1280
  // pixels.
  const int frameWidth = frame->width > kVADevWidthMarker ? frame->width & 0x7FFF : frame->width;
  const int rowWidth = std::min<int>(frameWidth, surface->Info.Width);
  CopySource source;
  if (!vaDevCopySource(*frame, frameWidth, &source)) return false;

  mfxFrameAllocator* allocator = _allocatorKind == 1 ? static_cast<mfxFrameAllocator*>(_sysMemAllocator.get())
                                                     : static_cast<mfxFrameAllocator*>(_surfaceAllocator.get());
  // Lock fills surface->Data with the plane pointers and the pitch, so they must not be read
  // earlier. MemId has to come from the allocator chosen above.
  if (!allocator || allocator->Lock(allocator->pthis, surface->Data.MemId, &surface->Data) != MFX_ERR_NONE) {
    return false;
  }
  bool copied = false;
  if (surface->Data.Y) {
    Nv12Target nv12;
    nv12.y = surface->Data.Y;
    nv12.pitch = surface->Data.Pitch;
    nv12.rows = surface->Info.Height;
    // The UV plane follows all rows of the surface, not of the frame: with pitch 2048 and
    // Info.Height 1088 it begins at byte 2228224, even for a frame of 1080 rows.
    nv12.uv = nv12.y + ptrdiff_t(nv12.pitch) * nv12.rows;
    switch (frame->format) {
      case kVADevFormatNv12:
        CopyNv12ToNv12(source, nv12, rowWidth);
        break;
      case kVADevFormatI420:
        CopyI420ToNv12(source, nv12, rowWidth);
        break;
      default:
        CopyYuy2ToNv12(source, nv12, rowWidth);
        break;
    }
    copied = true;
  }
  // Reached after each successful Lock, also when no luma pointer came back, so the surface does
  // not stay locked.
  allocator->Unlock(allocator->pthis, surface->Data.MemId, &surface->Data);
  return copied;
}

HWND VADevInterface::hiddenWindow() {
  AutoLock lock(&_lock);
  return _hiddenWindow ? _hiddenWindow->hwnd() : nullptr;
}

// Builds window, Direct3D object, device, manager and allocators in the order in which they depend
// on each other. A failure returns at once and leaves the earlier parts in the members; the
// callers clear them with _ReleaseDevice.
HRESULT VADevInterface::_Create() {
  _hiddenWindow = std::make_shared<BaseWnd>(false);
  _hiddenWindow->Create(0, L"dummywnd", kVADevOverlappedWindowStyle, 0, 0, 1, 1, nullptr, nullptr, nullptr);

  HRESULT hr = Direct3DCreate9Ex(D3D_SDK_VERSION, _d3d.ReleaseAndGetAddressOf());
  if (FAILED(hr)) {
    WriteLog(0, kVADevTag, "_Create, Direct3DCreate9Ex hr = %x", vaDevHex(hr));
    return hr;
  }
  _presentParameters = D3DPRESENT_PARAMETERS{};
  _presentParameters.BackBufferWidth = 1;
  _presentParameters.BackBufferHeight = 1;
  _presentParameters.BackBufferFormat = D3DFMT_X8R8G8B8;
  _presentParameters.BackBufferCount = 0;
  _presentParameters.SwapEffect = D3DSWAPEFFECT_DISCARD;
  _presentParameters.hDeviceWindow = _hiddenWindow->hwnd();
  _presentParameters.Windowed = TRUE;
  _presentParameters.Flags = D3DPRESENTFLAG_VIDEO;
  _presentParameters.PresentationInterval = D3DPRESENT_INTERVAL_ONE;

  D3DDISPLAYMODE mode{};
  hr = _d3d->GetAdapterDisplayMode(D3DADAPTER_DEFAULT, &mode);
  if (FAILED(hr)) {
    WriteLog(0, kVADevTag, "Create, GetAdapterDisplayMode hr = %x", vaDevHex(hr));
    return hr;
  }
  D3DCAPS9 caps{};
  hr = _d3d->GetDeviceCaps(D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, &caps);
  if (FAILED(hr)) {
    WriteLog(0, kVADevTag, "Create, pD3DEx_->GetDeviceCaps hr = %x", vaDevHex(hr));
    return hr;
  }
  const DWORD vertexProcessing = (caps.DevCaps & D3DDEVCAPS_HWTRANSFORMANDLIGHT) ? D3DCREATE_HARDWARE_VERTEXPROCESSING
                                                                                  : D3DCREATE_SOFTWARE_VERTEXPROCESSING;
  // The device is used from threads other than the one that makes it, hence
  // D3DCREATE_MULTITHREADED. D3DCREATE_FPU_PRESERVE keeps Direct3D from changing the calling
  // thread's floating-point precision.
  hr = _d3d->CreateDeviceEx(D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, _hiddenWindow->hwnd(),
                            vertexProcessing | D3DCREATE_MULTITHREADED | D3DCREATE_FPU_PRESERVE | D3DCREATE_ENABLE_PRESENTSTATS,
                            &_presentParameters, nullptr, _device.ReleaseAndGetAddressOf());
  if (FAILED(hr)) {
    WriteLog(0, kVADevTag, "Create, pD3DEx_->CreateDeviceEx hr = %x", vaDevHex(hr));
    return hr;
  }
  hr = DXVA2CreateDirect3DDeviceManager9(&_resetToken, _deviceManager.ReleaseAndGetAddressOf());
  if (FAILED(hr)) {
    WriteLog(0, kVADevTag, "Create, DXVA2CreateDirect3DDeviceManager9 hr = %x", vaDevHex(hr));
    return hr;
  }
  // The manager has no device to hand out before this call, which needs the token the manager was
  // created with. The allocators are therefore set up afterwards.
  hr = _deviceManager->ResetDevice(_device.Get(), _resetToken);
  if (FAILED(hr)) {
    WriteLog(0, kVADevTag, "Create, pD3DDevManager_->ResetDevice hr = %x", vaDevHex(hr));
    return hr;
  }
  _surfaceAllocator = std::make_shared<D3DFrameAllocator>();
  _surfaceAllocator->Init(_deviceManager.Get());
  _sysMemAllocator = std::make_shared<SysMemFrameAllocator>();
  _sysMemAllocator->Init();
  // Selects the surface allocator for both getFrameAllocator and CopyFrameToSurface, so the two
  // agree on whose surfaces are in use.
  _allocatorKind = 2;
  _lent = false;
  return S_OK;
}

// Waits for the device thread while holding the lock: _Create takes no lock
// of the interface, and on the device thread itself the task runs inline.
void VADevInterface::_EnsureDevice() {
  if (_device) return;
  auto create = [this] {
    // The cleanup lets _device alone tell whether a usable device exists: a failure after
    // CreateDeviceEx would otherwise leave it set.
    if (FAILED(_Create())) _ReleaseDevice();
  };
  if (!_deviceThread) {
    create();
    return;
  }
  _deviceThread->postAndWait(create);  // a stopped device thread leaves no device
}

// Also clears a partly built device, so any of the members may be null here.
HRESULT VADevInterface::_ReleaseDevice() {
  // Codecs hold what was lent without a reference: it stays until we go.
  if (_lent && (_surfaceAllocator || _sysMemAllocator || _deviceManager)) {
    _released.push_back(LentDevice{_surfaceAllocator, _sysMemAllocator, _deviceManager});
  }
  _lent = false;
  _device.Reset();
  _d3d.Reset();
  _deviceManager.Reset();
  _resetToken = 0;
  // A window goes on the thread that made it; once that thread has stopped,
  // here.
  std::shared_ptr<BaseWnd> window = std::move(_hiddenWindow);
  if (window && _deviceThread) _deviceThread->post([window = std::move(window)]() mutable { window.reset(); });
  _sysMemAllocator.reset();
  _surfaceAllocator.reset();
  return 0;
}

}  // namespace WinNMedia
