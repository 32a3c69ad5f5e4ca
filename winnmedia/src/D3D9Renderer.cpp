/*
 * Draws video frames into a window through a Direct3D 9Ex device, and through GDI while there is
 * no device. Engine frames are translated into a VideoFrameRecord, then RenderFrame creates the
 * device if needed, fits the back buffer to the window and the processor to the picture, and
 * presents by StretchRect or by shader. One lock guards the device state; nested calls take it
 * again, so it has to be re-entrant. With a device thread, creation and resets run there while the
 * caller waits holding the lock. What was lent to decoders is kept until the renderer is
 * destroyed.
 */
#include "winnmedia/src/D3D9Renderer.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "compat/src/VirtualAppWindows.h"  // GetWindowRect
#include "compat/src/WindowData.h"
#include "kzplat/src/Clock.h"
#include "media_engine/src/DeviceProxy/VideoCaptureSink.h"
#include "winnmedia/src/D3DFrameAllocator.h"
#include "winnmedia/src/D3DPsVideoProcessor.h"
#include "winnmedia/src/DispatcherThread.h"
#include "winnmedia/src/GdiVideoDrawer.h"
#include "winnmedia/src/WinNBase.h"
#include "winnmedia/src/WinNLog.h"

namespace WinNMedia {
namespace {

constexpr char kRendererTag[] = "D3D9Renderer";
constexpr int kRendererErrorLineCap = 100;
constexpr uint64_t kCreateRetryPauseMs = 10000;
constexpr int kRendererEngineI420 = 6;
constexpr uint32_t kRendererFourccI420 = MAKEFOURCC('I', '4', '2', '0');
constexpr DWORD kRendererIntelVendorId = 0x8086;

// Renderers draw on several threads at once, so the shared cap is atomic.
std::atomic<int> gRendererErrorLines{0};

// Error lines that can repeat per frame, capped across every renderer.
void rendererErrorLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
void rendererErrorLog(const char* format, ...) {
  // A slot is claimed before anything is formatted. A failed exchange reloads `taken`, so the cap
  // is tested again and threads logging together cannot pass it; the counter itself stops at the
  // cap.
  int taken = gRendererErrorLines.load();
  do {
    if (taken >= kRendererErrorLineCap) return;
  } while (!gRendererErrorLines.compare_exchange_weak(taken, taken + 1));
  char line[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  // The finished text goes through "%s" so that a percent sign in it is not read as a format.
  WriteLog(0, kRendererTag, "%s", line);
}

unsigned rendererHex(HRESULT hr) { return static_cast<unsigned>(hr); }

// Bounds for a back buffer. _CheckWindowResized ignores a window outside them, so an empty window
// does not lead to a device reset.
bool rendererWindowSizeValid(int width, int height) {
  return width > 0 && width <= 5760 && height > 0 && height <= 3240;
}

}  // namespace

// The zeros carry meaning later: a zero width or height is taken from the surface, and a zero
// display area extent stands for the picture's own size. The aspect starts as 1:1, square pixels.
VideoFrameRecord::VideoFrameRecord()
    : pixelFormat(0),
      plane0(nullptr),
      stride0(0),
      plane1(nullptr),
      stride1(0),
      plane2(nullptr),
      stride2(0),
      width(0),
      height(0),
      aspectNumerator(1),
      aspectDenominator(1),
      displayArea{},
      rotation(0),
      mirror(0) {}

D3D9Renderer::D3D9Renderer(DispatcherThread* deviceThread, HWND window, const RendererIcon* icon)
    : _window(window), _deviceThread(deviceThread) {
  // The pixels are copied because each device creation fills a new icon texture from them, long
  // after the caller's buffer may be gone. Rows are expected without padding at 4 bytes a pixel,
  // so a 32x32 icon takes 4096 bytes. An incomplete icon is ignored, and then neither the icon nor
  // the label texture is made.
  if (icon && icon->pixels && icon->width > 0 && icon->height > 0) {
    const size_t bytes = size_t(icon->width) * icon->height * 4;
    _iconPixels.reset(new uint8_t[bytes]);
    std::memcpy(_iconPixels.get(), icon->pixels, bytes);
    _iconWidth = icon->width;
    _iconHeight = icon->height;
  }
  InitLock(&_lock);
  _gdiDrawer = std::make_unique<GdiVideoDrawer>();
  // The cast to the message interface comes before the conversion to an integer: the base part of
  // the object may lie at another address than the object, so whoever reads the user data must
  // cast it back to exactly this interface.
  SetWindowLongPtrW(_window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(static_cast<IHwndMessageSink*>(this)));
}

// The device goes first (it unlinks the window), then what decoders were
// lent, then the GDI drawer's DIB.
D3D9Renderer::~D3D9Renderer() {
  {
    // The inner scope lets go of the lock before DeleteLock destroys it.
    AutoLock lock(&_lock);
    _ReleaseDevice();
  }
  // Lent allocators and device managers end here, so decoders must have stopped using them before
  // the renderer is destroyed.
  _released.clear();
  _gdiDrawer.reset();
  DeleteLock(&_lock);
}

void D3D9Renderer::ResetLogLinesForTest() { gRendererErrorLines.store(0); }

// ---- KZME::IVideoRender ----

bool D3D9Renderer::render(const KZME::VideoCaptureFrame* frame) {
  if (!frame) return false;
  VideoFrameRecord record;
  record.rotation = frame->rotation;
  switch (frame->memoryKind) {
    case 0:
      if (frame->format == kRendererEngineI420) {
        record.pixelFormat = kRendererFourccI420;
        record.plane0 = static_cast<const uint8_t*>(frame->plane0);
        record.stride0 = frame->stride0;
        record.plane1 = static_cast<const uint8_t*>(frame->plane1);
        record.stride1 = frame->stride1;
        record.plane2 = static_cast<const uint8_t*>(frame->plane2);
        record.stride2 = frame->stride2;
        record.width = frame->width;
        record.height = frame->height;
        record.aspectNumerator = frame->sarW;
        record.aspectDenominator = frame->sarH;
      }
      break;
    case 1:
      record.surface = static_cast<IDirect3DSurface9*>(frame->plane0);
      record.width = frame->width;
      record.height = frame->height;
      record.aspectNumerator = frame->sarW;
      record.aspectDenominator = frame->sarH;
      break;
    case 2: {
      // The size is left at 0 so that _FillSurfaceSize reads it from the surface, while the crop
      // rectangle selects the visible part. A decoder's surface is often taller than its picture,
      // such as 1088 rows for 1080 visible ones.
      auto* surface = static_cast<const mfxFrameSurface1*>(frame->plane0);
      std::shared_ptr<D3DFrameAllocator> allocator;
      {
        // A reset on another thread may swap the allocator meanwhile.
        AutoLock lock(&_lock);
        // The shared copy keeps the allocator alive through GetHDL, which runs after the lock is
        // released.
        allocator = _allocator;
      }
      if (!allocator || !surface) return false;
      mfxHDL handle = nullptr;
      if (allocator->GetHDL(allocator->pthis, surface->Data.MemId, &handle) != MFX_ERR_NONE || !handle) return false;
      record.surface = static_cast<IDirect3DSurface9*>(handle);
      record.aspectNumerator = surface->Info.AspectRatioW;
      record.aspectDenominator = surface->Info.AspectRatioH;
      record.displayArea.OffsetX.value = static_cast<short>(surface->Info.CropX);
      record.displayArea.OffsetY.value = static_cast<short>(surface->Info.CropY);
      record.displayArea.Area.cx = surface->Info.CropW;
      record.displayArea.Area.cy = surface->Info.CropH;
      break;
    }
    default:
      return false;
  }
  // Both terms are replaced together: changing only the zero in 0:11 would give 1:11 and a badly
  // squeezed picture.
  if (record.aspectNumerator == 0 || record.aspectDenominator == 0) {
    record.aspectNumerator = 1;
    record.aspectDenominator = 1;
  }
  return RenderFrame(record) >= 0;
}

void D3D9Renderer::fillColor(uint8_t red, uint8_t green, uint8_t blue) {
  AutoLock lock(&_lock);
  _EnsureDevice();
  FillColor(red, green, blue);
}

// ---- KZME::IDXVADeviceWrapper ----

IDirect3DDeviceManager9* D3D9Renderer::getDeviceManager() {
  AutoLock lock(&_lock);
  _EnsureDevice();
  if (!_allocator) return nullptr;
  // The caller gets a raw pointer, so this mark tells _ReleaseDevice to keep the allocator and the
  // manager instead of dropping them.
  _lent = true;
  return _allocator->GetDeviceManager();
}

mfxFrameAllocator* D3D9Renderer::getFrameAllocator(int* kind) {
  AutoLock lock(&_lock);
  _EnsureDevice();
  if (!_allocator) return nullptr;
  _lent = true;
  if (kind) *kind = 2;
  return static_cast<mfxFrameAllocator*>(_allocator.get());
}

bool D3D9Renderer::resetDevice() {
  AutoLock lock(&_lock);
  bool created = false;
  auto recreate = [this, &created] {
    _ReleaseDevice();
    created = SUCCEEDED(Create());
    // A creation that stopped halfway is undone, so later frames find no device and go to GDI
    // instead of meeting a half-built one.
    if (!created) _ReleaseDevice();
  };
  if (!_deviceThread) {
    recreate();
  } else if (!_deviceThread->postAndWait(recreate)) {
    return false;
  }
  return created;
}

bool D3D9Renderer::checkDevice() {
  AutoLock lock(&_lock);
  if (!_device) return false;
  const HRESULT state = _device->CheckDeviceState(nullptr);
  // Only these states give the device up. Others, such as a covered window, leave it usable. The
  // next _EnsureDevice then builds a new device, without a pause if the last creation succeeded.
  if (state == D3DERR_DEVICELOST || state == D3DERR_DEVICEHUNG || state == D3DERR_DEVICEREMOVED ||
      state == D3DERR_DRIVERINTERNALERROR) {
    _ReleaseDevice();
    return false;
  }
  return true;
}

bool D3D9Renderer::isHardwareCodecSupported(int codecKind) {
  // Support is judged by the vendor of the default adapter alone, and only for this codec kind.
  // The temporary Direct3D object is independent of the renderer's own, so no lock is needed.
  if (codecKind != 1) return false;
  compat::ComPtr<IDirect3D9Ex> d3d;
  const HRESULT hr = Direct3DCreate9Ex(D3D_SDK_VERSION, d3d.ReleaseAndGetAddressOf());
  if (FAILED(hr)) {
    // Logged, never printed: the host's standard output may be its own data.
    WriteLog(0, kRendererTag, "Create, Direct3DCreate9Ex hr = %x", rendererHex(hr));
    return false;
  }
  D3DADAPTER_IDENTIFIER9 identifier{};
  if (FAILED(d3d->GetAdapterIdentifier(D3DADAPTER_DEFAULT, 0, &identifier))) return false;
  return identifier.VendorId == kRendererIntelVendorId;
}

// Not final: the next draw or request for the device manager or allocator goes through
// _EnsureDevice and tries to create the device again.
bool D3D9Renderer::releaseDevice() {
  AutoLock lock(&_lock);
  _ReleaseDevice();
  return true;
}

void D3D9Renderer::onWindowMessage(HWND window, WPARAM, LPARAM) {
  AutoLock lock(&_lock);
  // The GDI drawer repaints only while it is the one showing the picture; with a device, the
  // picture comes from presents.
  if (!_device) _gdiDrawer->Paint(window);
}

// ---- Device ----

HRESULT D3D9Renderer::Create() {
  // After a failure the stored result is returned for ten seconds, since every frame asks for the
  // device and would otherwise repeat the whole creation. A failure recorded at 5000 ms is
  // returned up to 14999 ms, and a call at 15000 ms tries again. resetDevice is held to the same
  // pause.
  if (FAILED(_lastCreateResult) && KZPLAT::currentTimeMs() - _lastCreateTime < kCreateRetryPauseMs) {
    return _lastCreateResult;
  }
  const HRESULT hr = _CreateSteps();
  _lastCreateResult = hr;
  _lastCreateTime = KZPLAT::currentTimeMs();
  if (FAILED(hr)) WriteLog(0, kRendererTag, "Failed to create VideoRender hr=%x", rendererHex(hr));
  return hr;
}

// Builds in order of dependence and returns at the first failure without undoing earlier steps.
// The device can therefore exist without a swap chain, processor or allocator, which is why the
// users of those pointers test them separately.
HRESULT D3D9Renderer::_CreateSteps() {
  HRESULT hr = Direct3DCreate9Ex(D3D_SDK_VERSION, _d3d.ReleaseAndGetAddressOf());
  if (FAILED(hr)) {
    rendererErrorLog("Create, Direct3DCreate9Ex hr = %x", rendererHex(hr));
    return hr;
  }
  _presentParameters = D3DPRESENT_PARAMETERS{};
  // A placeholder size: the first RenderFrame finds that a valid window size differs from 1x1 and
  // has Reset set the real one.
  _presentParameters.BackBufferWidth = 1;
  _presentParameters.BackBufferHeight = 1;
  _presentParameters.BackBufferFormat = D3DFMT_X8R8G8B8;
  _presentParameters.BackBufferCount = 3;
  _presentParameters.SwapEffect = D3DSWAPEFFECT_FLIPEX;
  _presentParameters.hDeviceWindow = _window;
  _presentParameters.Windowed = TRUE;
  _presentParameters.Flags = D3DPRESENTFLAG_VIDEO;
  // Presents follow the display's refresh and happen with the renderer lock held, so another
  // caller may have to wait for one.
  _presentParameters.PresentationInterval = D3DPRESENT_INTERVAL_ONE;

  D3DDISPLAYMODE mode{};
  hr = _d3d->GetAdapterDisplayMode(D3DADAPTER_DEFAULT, &mode);
  if (FAILED(hr)) {
    rendererErrorLog("Create, GetAdapterDisplayMode hr = %x", rendererHex(hr));
    return hr;
  }
  D3DCAPS9 caps{};
  hr = _d3d->GetDeviceCaps(D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, &caps);
  if (FAILED(hr)) {
    rendererErrorLog("Create, pD3DEx_->GetDeviceCaps hr = %x", rendererHex(hr));
    return hr;
  }
  // Asking for hardware vertex processing on an adapter without it would make the device creation
  // fail.
  const DWORD vertexProcessing = (caps.DevCaps & D3DDEVCAPS_HWTRANSFORMANDLIGHT) ? D3DCREATE_HARDWARE_VERTEXPROCESSING
                                                                                  : D3DCREATE_SOFTWARE_VERTEXPROCESSING;
  // The multithreaded flag is needed because the device may be created on the device thread, draws
  // on the callers' threads and is shared with decoders through the manager. The other flag keeps
  // Direct3D from changing the calling thread's floating-point precision.
  hr = _d3d->CreateDeviceEx(D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, nullptr,
                            vertexProcessing | D3DCREATE_MULTITHREADED | D3DCREATE_FPU_PRESERVE, &_presentParameters,
                            nullptr, _device.ReleaseAndGetAddressOf());
  if (FAILED(hr)) {
    rendererErrorLog("Create, pD3DEx_->CreateDeviceEx hr = %x", rendererHex(hr));
    return hr;
  }
  hr = _device->GetSwapChain(0, _swapChain.ReleaseAndGetAddressOf());
  if (FAILED(hr)) {
    rendererErrorLog("Create, pDevice_->GetSwapChain hr = %x", rendererHex(hr));
    return hr;
  }
  hr = DXVA2CreateDirect3DDeviceManager9(&_resetToken, _deviceManager.ReleaseAndGetAddressOf());
  if (FAILED(hr)) {
    rendererErrorLog("Create, DXVA2CreateDirect3DDeviceManager9 hr = %x", rendererHex(hr));
    return hr;
  }
  // The manager has no device to hand out until this call, which accepts only the token returned
  // with that manager.
  hr = _deviceManager->ResetDevice(_device.Get(), _resetToken);
  if (FAILED(hr)) {
    rendererErrorLog("Create, pD3DDevManager_->ResetDevice hr = %x", rendererHex(hr));
    return hr;
  }

  _processor = std::make_shared<D3DPsVideoProcessor>();
  _ResetProcessor();  // a processor that failed shows in the frames, which the engine checks

  if (_iconPixels) {
    // A texture in the default pool can be locked only when it is dynamic.
    hr = _device->CreateTexture(UINT(_iconWidth), UINT(_iconHeight), 1, D3DUSAGE_DYNAMIC, D3DFMT_A8R8G8B8,
                                D3DPOOL_DEFAULT, _iconTexture.ReleaseAndGetAddressOf(), nullptr);
    if (FAILED(hr)) return hr;
    D3DLOCKED_RECT locked{};
    hr = _iconTexture->LockRect(0, &locked, nullptr, D3DLOCK_DISCARD);
    if (FAILED(hr)) return hr;
    const size_t rowBytes = size_t(_iconWidth) * 4;
    auto* target = static_cast<uint8_t*>(locked.pBits);
    // Copied row by row because the texture's pitch may be larger than the row: a 30 pixel row has
    // 120 bytes, while the pitch may be 128.
    for (int y = 0; y < _iconHeight; ++y) {
      std::memcpy(target, _iconPixels.get() + rowBytes * y, rowBytes);
      target += locked.Pitch;
    }
    hr = _iconTexture->UnlockRect(0);
    if (FAILED(hr)) return hr;
    // Must be null on entry: Direct3D then creates a new shared texture and returns its handle,
    // whereas another value would be taken as an existing texture to open.
    _labelShared = nullptr;
    hr = _device->CreateTexture(500, 26, 1, D3DUSAGE_RENDERTARGET, D3DFMT_A8R8G8B8, D3DPOOL_DEFAULT,
                                _labelTexture.ReleaseAndGetAddressOf(), &_labelShared);
    if (FAILED(hr)) return hr;
  }

  // Made last, so an allocator exists only when the device, the swap chain and the manager do too.
  _allocator = std::make_shared<D3DFrameAllocator>();
  _allocator->Init(_deviceManager.Get());
  _lent = false;
  _framesDrawn = 0;
  return S_OK;
}

// Waits for the device thread while holding the renderer lock: Create never
// takes a renderer lock, and on the device thread itself the task runs inline.
void D3D9Renderer::_EnsureDevice() {
  if (_device) return;
  if (!_deviceThread) {
    Create();
    return;
  }
  // The result is not looked at here; callers test _device or _allocator afterwards.
  _deviceThread->postAndWait([this] { Create(); });
}

// Called with the lock held, directly or by a caller waiting for the device thread. It works on a
// partly built device as well, since resetting an empty pointer does nothing.
HRESULT D3D9Renderer::_ReleaseDevice() {
  SetWindowLongPtrW(_window, GWLP_USERDATA, 0);
  // Decoders hold what was lent without a reference: it stays until we go.
  if (_allocator && _lent) _released.push_back(LentDevice{_allocator, _deviceManager});
  _lent = false;
  _allocator.reset();
  _processor.reset();
  _swapChain.Reset();
  _device.Reset();
  _deviceManager.Reset();
  _resetToken = 0;
  _labelTexture.Reset();
  _labelShared = nullptr;
  _iconTexture.Reset();
  _d3d.Reset();
  return 0;
}

HRESULT D3D9Renderer::Reset() {
  if (!_device) return E_FAIL;
  RECT r{};
  // The whole window is measured, borders included, just as in _CheckWindowResized. Both must
  // measure alike, or every frame would find a difference and reset the device again.
  GetWindowRect(_window, &r);
  _presentParameters.BackBufferWidth = UINT(r.right - r.left);
  _presentParameters.BackBufferHeight = UINT(r.bottom - r.top);
  // Unlike a plain Reset, ResetEx keeps textures and surfaces, so the icon and label are not
  // rebuilt. The processor is, because it was initialised with the old back buffer size.
  HRESULT hr = _device->ResetEx(&_presentParameters, nullptr);
  if (FAILED(hr)) {
    rendererErrorLog("Reset, pDevice_->ResetEx hr = %x, backBufferW=%d, backBufferH=%d", rendererHex(hr),
                     int(_presentParameters.BackBufferWidth), int(_presentParameters.BackBufferHeight));
    return hr;
  }
  hr = _ResetProcessor();
  if (FAILED(hr)) rendererErrorLog("Reset, _ResetProcessor hr = %x", rendererHex(hr));
  return hr;
}

HRESULT D3D9Renderer::_ResetProcessor() {
  if (!_processor) return E_FAIL;  // a Create that stopped before the processor
  _processor->Uninit();
  const HRESULT hr =
      _processor->Init(_device.Get(), UINT(_videoWidth), UINT(_videoHeight), _presentParameters.BackBufferWidth,
                       _presentParameters.BackBufferHeight, _processorFormat);
  if (FAILED(hr)) {
    rendererErrorLog("Reset PS processor hr = %x, width=%d, height=%d", rendererHex(hr), _videoWidth, _videoHeight);
  }
  return hr;
}

HRESULT D3D9Renderer::ResetProcessor(int videoWidth, int videoHeight, uint32_t pixelFormat) {
  // Stored first because _ResetProcessor reads them from the members, as does a later Reset caused
  // by the window alone.
  _videoWidth = videoWidth;
  _videoHeight = videoHeight;
  _processorFormat = pixelFormat;
  const HRESULT hr = _ResetProcessor();
  if (FAILED(hr)) rendererErrorLog("ResetProcessor, _ResetProcessor hr = %x", rendererHex(hr));
  return hr;
}

HRESULT D3D9Renderer::_CheckAndResetD3DProcessor(int width, int height, uint32_t pixelFormat) {
  // Frames of an unchanged size and format keep the processor; a change from 1280x720 to 1920x1080
  // rebuilds it.
  if (width == _videoWidth && height == _videoHeight && pixelFormat == _processorFormat) return S_OK;
  WriteLog(2, kRendererTag, "_CheckAndResetD3DProcessor, need to  reset Processor.");
  return ResetProcessor(width, height, pixelFormat);
}

void D3D9Renderer::_CheckWindowResized() {
  RECT r{};
  GetWindowRect(_window, &r);
  _swapChainResetPending = false;
  const int width = r.right - r.left;
  const int height = r.bottom - r.top;
  // The range test comes first, so a negative size never reaches the conversion to unsigned.
  if (rendererWindowSizeValid(width, height) &&
      (UINT(width) != _presentParameters.BackBufferWidth || UINT(height) != _presentParameters.BackBufferHeight)) {
    _swapChainResetPending = true;
  }
}

// ---- Frames ----

void D3D9Renderer::_FillSurfaceSize(VideoFrameRecord& frame) {
  // Plane frames and surfaces with a known size are left alone; if either dimension is missing,
  // both are taken from the surface.
  if (!frame.surface || (frame.width != 0 && frame.height != 0)) return;
  D3DSURFACE_DESC desc{};
  if (SUCCEEDED(frame.surface->GetDesc(&desc))) {
    frame.width = int(desc.Width);
    frame.height = int(desc.Height);
  }
}

HRESULT D3D9Renderer::RenderFrame(VideoFrameRecord& frame) {
  AutoLock lock(&_lock);
  _EnsureDevice();
  _FillSurfaceSize(frame);
  if (!_device) {
    // Without a device the frame goes to GDI and counts as drawn, so render reports success. A
    // zero extent is widened to the whole picture first.
    MFVideoArea area = frame.displayArea;
    if (area.Area.cx == 0) area.Area.cx = frame.width;
    if (area.Area.cy == 0) area.Area.cy = frame.height;
    ++_framesDrawn;
    _gdiDrawer->Draw(_window, frame.pixelFormat, frame.plane0, frame.width, frame.height, frame.stride0,
                     frame.rotation, area, frame.plane1, frame.stride1, frame.plane2, frame.stride2);
    return S_OK;
  }
  // A device without a swap chain comes from a creation that stopped between the two.
  if (!_swapChain) return E_OUTOFMEMORY;
  _CheckWindowResized();
  // The window is handled before the picture: Reset already rebuilds the processor for the new
  // back buffer, so the check below rebuilds it again only if the picture changed as well.
  if (_swapChainResetPending) {
    WriteLog(2, kRendererTag, "OnWindowResized, need to reset Swapchain");
    if (_deviceThread) {
      // Direct3D 9 wants a device reset on the thread that created it.
      _deviceThread->postAndWait([this] { Reset(); });
    } else {
      Reset();
    }
    _swapChainResetPending = false;
  }
  uint32_t format = frame.pixelFormat;
  if (frame.surface) {
    D3DSURFACE_DESC desc{};
    // The surface's own format counts, since render leaves pixelFormat at 0 for frames that come
    // as surfaces.
    if (SUCCEEDED(frame.surface->GetDesc(&desc))) format = desc.Format;
  }
  const HRESULT hr = _CheckAndResetD3DProcessor(frame.width, frame.height, format);
  if (FAILED(hr)) return hr;
  ++_framesDrawn;
  return _Render(frame);
}

HRESULT D3D9Renderer::_Render(VideoFrameRecord& frame) {
  if (!_device) return E_INVALIDARG;
  // Back buffers are reused, so without the clear the bars beside the picture could show parts of
  // older frames.
  _device->Clear(0, nullptr, D3DCLEAR_TARGET, D3DCOLOR_ARGB(255, 0, 0, 0), 0.0f, 0);
  // StretchRect cannot rotate, so a turned surface takes the shader path, as do frames held in
  // planes.
  if (frame.surface && frame.rotation == 0) return _RenderByStretchRect(frame);
  return _RenderByShader(frame);
}

HRESULT D3D9Renderer::_RenderByShader(VideoFrameRecord& frame) {
  MFVideoArea area = frame.displayArea;
  if (area.Area.cx == 0) area.Area.cx = frame.width;
  if (area.Area.cy == 0) area.Area.cy = frame.height;
  UINT numerator = frame.aspectNumerator;
  UINT denominator = frame.aspectDenominator;
  if (numerator == 0) numerator = denominator = 1;
  // Tested before BeginScene, so this return leaves no scene open.
  if (!frame.plane0 && !frame.surface) return E_INVALIDARG;
  HRESULT hr = _device->BeginScene();
  if (FAILED(hr)) return hr;
  if (frame.plane0) {
    hr = _processor->DrawVideo(frame.plane0, frame.stride0, frame.plane1, frame.stride1, frame.plane2, frame.stride2,
                               frame.mirror != 0, numerator, denominator, area, frame.rotation);
  } else {
    hr = _processor->DrawVideo(frame.surface.Get(), frame.mirror != 0, numerator, denominator, area, frame.rotation);
  }
  if (FAILED(hr)) {
    // The scene has to be closed after a failed draw too, or the next BeginScene would fail.
    _device->EndScene();
    return hr;
  }
  hr = _device->EndScene();
  if (FAILED(hr)) return hr;
  return _device->PresentEx(nullptr, nullptr, nullptr, nullptr, 0);
}

HRESULT D3D9Renderer::_RenderByStretchRect(VideoFrameRecord& frame) {
  if (!frame.surface) return E_INVALIDARG;
  compat::ComPtr<IDirect3DSurface9> backBuffer;
  HRESULT hr = _swapChain->GetBackBuffer(0, D3DBACKBUFFER_TYPE_MONO, backBuffer.ReleaseAndGetAddressOf());
  if (FAILED(hr)) return hr;
  D3DSURFACE_DESC desc{};
  hr = backBuffer->GetDesc(&desc);
  if (FAILED(hr)) return hr;
  const UINT W = desc.Width;
  const UINT H = desc.Height;

  MFVideoArea& area = frame.displayArea;
  const LONG offsetX = area.OffsetX.value;
  const LONG offsetY = area.OffsetY.value;
  // A missing extent reaches from the offset to the picture's edge: 1920 columns with an offset of
  // 8 leave 1912. `area` is a reference, so this changes the frame record itself.
  if (area.Area.cx == 0) area.Area.cx = frame.width - offsetX;
  if (area.Area.cy == 0) area.Area.cy = frame.height - offsetY;
  // Two rows off the top and the bottom: decoders leave padding rows there.
  const RECT source{offsetX, offsetY + 2, offsetX + area.Area.cx, offsetY + area.Area.cy - 2};

  // A zero aspect term means square pixels, as on the shader path.
  const bool square = frame.aspectNumerator == 0 || frame.aspectDenominator == 0;
  const double numerator = square ? 1.0 : double(frame.aspectNumerator);
  const double denominator = square ? 1.0 : double(frame.aspectDenominator);
  const float windowAspect = float(W) / float(H);
  // The shape as seen on screen: 720x576 with 16:15 pixels gives 11520 / 8640, or about 1.33.
  const double pictureAspect = (numerator * area.Area.cx) / (denominator * area.Area.cy);
  double scaleX = 1.0;
  double scaleY = 1.0;
  // Shrinks one side only, leaving bars left and right in a wider window, or above and below in a
  // taller one. A 1600x800 window has aspect 2, so a 4:3 picture gets a width of 1066 at the full
  // height of 800.
  if (windowAspect > pictureAspect) {
    scaleX = pictureAspect / windowAspect;
  } else {
    scaleY = windowAspect / pictureAspect;
  }
  const UINT width = UINT(W * scaleX);
  const UINT height = UINT(H * scaleY);
  // Centres the picture: (1600 - 1066) / 2 = 267 columns on the left. Neither scale exceeds 1 for
  // a positive picture size, so the unsigned subtraction does not wrap.
  const UINT left = (W - width) >> 1;
  const UINT top = (H - height) >> 1;
  const RECT target{LONG(left), LONG(top), LONG(left + width), LONG(top + height)};
  hr = _device->StretchRect(frame.surface.Get(), &source, backBuffer.Get(), &target, D3DTEXF_NONE);
  if (FAILED(hr)) return hr;
  return _device->PresentEx(nullptr, nullptr, nullptr, nullptr, 0);
}

void D3D9Renderer::FillColor(uint8_t red, uint8_t green, uint8_t blue) {
  // When fillColor is the caller, this thread already holds the lock.
  AutoLock lock(&_lock);
  _EnsureDevice();
  if (!_device) {
    // The GDI fallback paints black whatever colour was asked for.
    _gdiDrawer->FillBlack(_window);
    return;
  }
  compat::ComPtr<IDirect3DSurface9> backBuffer;
  if (FAILED(_device->GetBackBuffer(0, 0, D3DBACKBUFFER_TYPE_MONO, backBuffer.ReleaseAndGetAddressOf()))) return;
  if (FAILED(_device->ColorFill(backBuffer.Get(), nullptr, D3DCOLOR_ARGB(255, red, green, blue)))) return;
  _device->PresentEx(nullptr, nullptr, nullptr, nullptr, 0);
}

}  // namespace WinNMedia
