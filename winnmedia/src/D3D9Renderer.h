#pragma once

// Puts video frames into one host window through a Direct3D 9Ex device in
// windowed flip-ex mode, or through GDI while no device can be made. Memory
// frames go through the pixel-shader processor; Direct3D surfaces are
// stretched straight into the back buffer unless they must be turned. The
// device, its DXVA2 device manager and a Media SDK surface allocator are lent
// to hardware decoders (KZME::IDXVADeviceWrapper).
//
// Devices are created and their back buffers reset only on the device
// thread (the video manager's "D3DDeviceCreator"), waited for by the caller;
// frames are drawn on the caller's thread under the renderer's lock, which
// every entry but isHardwareCodecSupported and render's conversion takes.

#include <cstdint>
#include <memory>
#include <vector>

#include "compat/src/D3D9.h"
#include "compat/src/Dxva2.h"
#include "compat/src/VideoArea.h"
#include "compat/src/WinBase.h"
#include "media_engine/include/VideoRenderInterfaces.h"

namespace WinNMedia {

class DispatcherThread;
class D3DFrameAllocator;
class D3DPsVideoProcessor;
class GdiVideoDrawer;

// How the owner of a host window reaches the renderer drawing into it; the
// renderer stores this sink in the window's GWLP_USERDATA.
class IHwndMessageSink {
 public:
  virtual void onWindowMessage(HWND window, WPARAM wParam, LPARAM lParam) = 0;

 protected:
  ~IHwndMessageSink() = default;
};

// One frame for RenderFrame.
struct VideoFrameRecord {
  VideoFrameRecord();

  // Set for frames that already are Direct3D surfaces (their own format is
  // used, and a zero width or height is taken from their description).
  compat::ComPtr<IDirect3DSurface9> surface;
  // FOURCC 'I420', 'NV12', 'YUY2' or 20 (RGB24) for memory frames.
  uint32_t pixelFormat;
  // Null planes 1 and 2 and zero strides take the formats' contiguous layout.
  const uint8_t* plane0;
  int stride0;
  const uint8_t* plane1;
  int stride1;
  const uint8_t* plane2;
  int stride2;
  int width;
  int height;
  unsigned aspectNumerator;  // 1:1 from the constructor
  unsigned aspectDenominator;
  // The part of the picture to show (integer offsets only); a zero width or
  // height is filled in by the drawing paths.
  MFVideoArea displayArea;
  int rotation;  // quarter turns clockwise
  int mirror;    // non-zero: left to right (shader path only)
};

// An optional image given at construction: BGRA, width x height x 4 bytes.
struct RendererIcon {
  const uint8_t* pixels = nullptr;
  int width = 0;
  int height = 0;
};

// The engine reaches the renderer through KZME::IDXVAVideoRender, whose two
// bases the renderer also names directly (so a plain conversion to either
// is ambiguous: go through KZME::IDXVAVideoRender).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winaccessible-base"
class D3D9Renderer : public KZME::IDXVAVideoRender,
                     public KZME::IVideoRender,
                     public KZME::IDXVADeviceWrapper,
                     public IHwndMessageSink {
 public:
  // `deviceThread` is not owned and outlives the renderer. No Direct3D
  // object is made until the first frame, fill or device-wrapper call.
  D3D9Renderer(DispatcherThread* deviceThread, HWND window, const RendererIcon* icon = nullptr);
  virtual ~D3D9Renderer();
  D3D9Renderer(const D3D9Renderer&) = delete;
  D3D9Renderer& operator=(const D3D9Renderer&) = delete;

  // KZME::IVideoRender. Frame kinds 0 (I420 planes only), 1 (a Direct3D 9
  // surface) and 2 (a Media SDK surface of our allocator); true when drawn,
  // GDI drawing included.
  bool render(const KZME::VideoCaptureFrame* frame) override;
  // Black whatever the colour while there is no device.
  void fillColor(uint8_t red, uint8_t green, uint8_t blue) override;

  // KZME::IDXVADeviceWrapper. What is lent stays alive, with the device it
  // names, until the renderer is destroyed, through any release or reset.
  IDirect3DDeviceManager9* getDeviceManager() override;
  mfxFrameAllocator* getFrameAllocator(int* kind) override;
  bool resetDevice() override;
  bool checkDevice() override;
  bool isHardwareCodecSupported(int codecKind) override;
  bool releaseDevice() override;

  // IHwndMessageSink: repaints the last GDI picture while there is no device.
  void onWindowMessage(HWND window, WPARAM wParam, LPARAM lParam) override;

  // The frame path; area sizes the stretch path fills in are written back.
  HRESULT RenderFrame(VideoFrameRecord& frame);
  void FillColor(uint8_t red, uint8_t green, uint8_t blue);
  // On the device thread only.
  HRESULT Create();
  HRESULT Reset();
  HRESULT ResetProcessor(int videoWidth, int videoHeight, uint32_t pixelFormat);
  HRESULT _ReleaseDevice();

  // Test only: error lines are capped per process; this starts the count anew.
  static void ResetLogLinesForTest();

 private:
  struct LentDevice {
    std::shared_ptr<D3DFrameAllocator> allocator;
    compat::ComPtr<IDirect3DDeviceManager9> manager;
  };

  HRESULT _CreateSteps();
  void _EnsureDevice();
  HRESULT _ResetProcessor();
  HRESULT _CheckAndResetD3DProcessor(int width, int height, uint32_t pixelFormat);
  void _CheckWindowResized();
  void _FillSurfaceSize(VideoFrameRecord& frame);
  HRESULT _Render(VideoFrameRecord& frame);
  HRESULT _RenderByShader(VideoFrameRecord& frame);
  HRESULT _RenderByStretchRect(VideoFrameRecord& frame);

  const HWND _window;
  DispatcherThread* const _deviceThread;
  compat::ComPtr<IDirect3D9Ex> _d3d;
  std::shared_ptr<D3DFrameAllocator> _allocator;
  compat::ComPtr<IDirect3DSwapChain9> _swapChain;
  compat::ComPtr<IDirect3DDevice9Ex> _device;
  compat::ComPtr<IDirect3DDeviceManager9> _deviceManager;
  int _videoWidth = 1;
  int _videoHeight = 1;
  int _framesDrawn = 0;
  std::shared_ptr<D3DPsVideoProcessor> _processor;
  uint32_t _processorFormat = 0;
  UINT _resetToken = 0;
  std::unique_ptr<uint8_t[]> _iconPixels;
  int _iconWidth = 0;
  int _iconHeight = 0;
  compat::ComPtr<IDirect3DTexture9> _iconTexture;
  compat::ComPtr<IDirect3DTexture9> _labelTexture;
  HANDLE _labelShared = nullptr;
  CRITICAL_SECTION _lock;
  D3DPRESENT_PARAMETERS _presentParameters{};
  bool _swapChainResetPending = false;
  std::unique_ptr<GdiVideoDrawer> _gdiDrawer;
  HRESULT _lastCreateResult = S_OK;
  uint64_t _lastCreateTime = 0;
  // Set once the allocator or manager has been handed out: a release then
  // keeps them (decoders hold them without a reference).
  bool _lent = false;
  std::vector<LentDevice> _released;
};
#pragma GCC diagnostic pop

}  // namespace WinNMedia
