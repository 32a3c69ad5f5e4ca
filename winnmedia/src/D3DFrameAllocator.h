#pragma once

// Intel Media SDK frames as Direct3D 9 surfaces, made by the DXVA2 decoder
// or processor service of the device manager given to Init. A frame's mid
// is the address of its surface record, so a response's first mid is also
// its record array. Every surface made or released changes the process-wide
// frame-memory total (AddAllocatedVideoMemory), logged on each change.

#include "compat/src/Dxva2.h"
#include "winnmedia/src/MfxAllocators.h"

namespace WinNMedia {

// The Direct3D format of a Media SDK FourCC; 0 (D3DFMT_UNKNOWN) when there
// is none.
D3DFORMAT MfxFourccToD3DFormat(mfxU32 fourcc);

class D3DFrameAllocator : public BaseFrameAllocator {
 public:
  struct SurfaceRecord {
    IDirect3DSurface9* surface;
    HANDLE sharedHandle;
  };

  ~D3DFrameAllocator() override;

  mfxStatus Close() override;
  mfxStatus LockFrame(mfxMemId mid, mfxFrameData* ptr) override;
  mfxStatus UnlockFrame(mfxMemId mid, mfxFrameData* ptr) override;
  mfxStatus GetFrameHDL(mfxMemId mid, mfxHDL* handle) override;
  mfxStatus CheckRequestType(mfxFrameAllocRequest* request) override;
  mfxStatus ReleaseResponse(mfxFrameAllocResponse* response) override;
  mfxStatus AllocImpl(mfxFrameAllocRequest* request, mfxFrameAllocResponse* response) override;
  virtual mfxStatus Init(IDirect3DDeviceManager9* manager);
  // No reference added.
  virtual IDirect3DDeviceManager9* GetDeviceManager();

 private:
  compat::ComPtr<IDirect3DDeviceManager9> deviceManager;
  compat::ComPtr<IDirectXVideoDecoderService> decoderService;
  compat::ComPtr<IDirectXVideoProcessorService> processorService;
  HANDLE decoderHandle = nullptr;
  HANDLE processorHandle = nullptr;
};

}  // namespace WinNMedia
