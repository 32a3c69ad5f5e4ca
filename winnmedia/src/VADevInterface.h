#pragma once

// A Direct3D 9Ex device that belongs to no video window: a hidden 1 x 1
// window "dummywnd", the device, a DXVA2 device manager over it, and two
// Media SDK frame allocators (Direct3D surfaces and system memory), lent to
// hardware codecs through KZME::IDXVADeviceWrapper as a renderer lends its
// own. It also copies captured frames into the NV12 surfaces of those
// allocators.
//
// Every operation may be called on any thread but the device thread and
// takes the interface's lock; devices are made only on the device thread
// (the pool's "vidCapDisHandler"), waited for by the caller, and that task
// takes no lock of the interface.

#include <memory>
#include <vector>

#include "compat/src/D3D9.h"
#include "compat/src/Dxva2.h"
#include "compat/src/WinBase.h"
#include "media_engine/include/VideoRenderInterfaces.h"

namespace WinNMedia {

class BaseWnd;
class D3DFrameAllocator;
class DispatcherThread;
class SysMemFrameAllocator;

class VADevInterface : public KZME::IDXVADeviceWrapper {
 public:
  // `deviceThread` is not owned and outlives the interface. The device
  // exists (or its creation has failed) when the constructor returns.
  explicit VADevInterface(DispatcherThread* deviceThread);
  virtual ~VADevInterface();
  VADevInterface(const VADevInterface&) = delete;
  VADevInterface& operator=(const VADevInterface&) = delete;

  // KZME::IDXVADeviceWrapper. A device manager or allocator once handed
  // out stays alive, with the device it names, until the interface is
  // destroyed, through any release, failed check or reset: codecs hold them
  // without a reference.
  IDirect3DDeviceManager9* getDeviceManager() override;
  // `kind` (may be null) receives 2 after a successful creation: the
  // surface allocator is returned; the system-memory one for any other kind.
  mfxFrameAllocator* getFrameAllocator(int* kind) override;
  bool resetDevice() override;
  bool checkDevice() override;
  bool isHardwareCodecSupported(int codecKind) override;
  bool releaseDevice() override;

  // Copies a system-memory frame of engine format 4 (YUY2), 6 (I420) or 8
  // (NV12) into the NV12 `*target`, a frame of this interface's current
  // allocator, locked for the copy: the frame is cropped to the surface,
  // never scaled, and rows the frame does not cover keep their content.
  // Chroma comes from planes 1 and 2 when set (NV12: plane 1), else from the
  // contiguous layout after plane 0. False for a null frame or target, any
  // other format, no device or a failed lock.
  virtual bool CopyFrameToSurface(const KZME::VideoCaptureFrame* frame, mfxFrameSurface1** target);

  // For tests: the hidden window of the current device (null without one).
  HWND hiddenWindow();

 private:
  // What was lent to codecs from a device since released.
  struct LentDevice {
    std::shared_ptr<D3DFrameAllocator> surfaceAllocator;
    std::shared_ptr<SysMemFrameAllocator> sysMemAllocator;
    compat::ComPtr<IDirect3DDeviceManager9> deviceManager;
  };

  // On the device thread only; takes no lock.
  HRESULT _Create();
  // Under the lock.
  void _EnsureDevice();
  HRESULT _ReleaseDevice();

  int _allocatorKind = 0;
  std::shared_ptr<BaseWnd> _hiddenWindow;
  compat::ComPtr<IDirect3DDeviceManager9> _deviceManager;
  compat::ComPtr<IDirect3D9Ex> _d3d;
  compat::ComPtr<IDirect3DDevice9Ex> _device;
  std::shared_ptr<D3DFrameAllocator> _surfaceAllocator;
  std::shared_ptr<SysMemFrameAllocator> _sysMemAllocator;
  DispatcherThread* const _deviceThread;
  D3DPRESENT_PARAMETERS _presentParameters{};
  UINT _resetToken = 0;
  CRITICAL_SECTION _lock;
  // Set once the device manager or an allocator has been handed out.
  bool _lent = false;
  std::vector<LentDevice> _released;
};

}  // namespace WinNMedia
