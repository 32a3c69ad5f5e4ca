#pragma once

// Monitor capture through desktop duplication: the output that best covers
// the capture rectangle is duplicated, each new desktop image is copied to
// one of three staging textures and read back a tick later when the GPU has
// finished, with the pointer drawn in. No lock of its own: every caller holds
// the screen capture's lock.

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "compat/src/Dxgi.h"

namespace WinNMedia {

// The pointer as the last duplicated frame left it. The shape buffer is owned
// and only grows.
struct DupPointer {
  BOOL visible = FALSE;
  int x = 0;  // desktop-image pixels, top-left of the pointer image
  int y = 0;
  DXGI_OUTDUPL_POINTER_SHAPE_INFO shapeInfo{};
  uint8_t* shape = nullptr;
  UINT capacity = 0;  // bytes allocated at `shape`

  DupPointer() = default;
  DupPointer(const DupPointer&) = delete;
  DupPointer& operator=(const DupPointer&) = delete;
  ~DupPointer();
};

// Draws the pointer into a BGRA image of `width` x `height` pixels, `pitch`
// bytes a row. Reads no shape byte beyond `pointer.capacity` and writes no
// pixel outside the image, whatever the shape information says.
void DrawDupPointer(uint8_t* image, int width, int height, int pitch, const DupPointer& pointer);

class FrameDupSynchronizer {
 public:
  FrameDupSynchronizer(const compat::ComPtr<ID3D11Device>& owner,
                       const compat::ComPtr<ID3D11DeviceContext>& immediate,
                       const compat::ComPtr<IDXGIOutputDuplication>& duplication);

  // Acquires the next desktop image, starts its copy to the staging texture
  // and takes the pointer's news.
  HRESULT _AcquireNextFrame(DupPointer& pointer);
  // Maps the staging texture without waiting for the GPU and draws the
  // pointer into it.
  HRESULT SyncStagging(uint8_t** data, int* width, int* pitch, int* height, const DupPointer* pointer);
  HRESULT Unmap();
  compat::ComPtr<ID3D11Texture2D> GetStagingTexture() const { return stagingTexture; }

 private:
  HRESULT _CopyToStaging();
  HRESULT _UpdatePointerShape(DupPointer& pointer);

  compat::ComPtr<ID3D11Device> device;
  compat::ComPtr<ID3D11DeviceContext> context;
  compat::ComPtr<IDXGIOutputDuplication> _DeskDupl;
  DXGI_OUTDUPL_FRAME_INFO frameInfo{};
  compat::ComPtr<ID3D11Texture2D> acquiredTexture;
  compat::ComPtr<ID3D11Texture2D> stagingTexture;
};

class DXGIScreenDup {
 public:
  DXGIScreenDup() = default;
  DXGIScreenDup(const DXGIScreenDup&) = delete;
  DXGIScreenDup& operator=(const DXGIScreenDup&) = delete;
  ~DXGIScreenDup();

  HRESULT Init();
  HRESULT Reset();
  HRESULT SetCaptureRect(int left, int top, int right, int bottom);
  bool IsAvailable();
  // One capture step; on success `data` stays valid until Release.
  HRESULT Capture(uint8_t** data, int* width, int* pitch, int* height);
  HRESULT Release();
  void ReleaseIfActive();
  void ReleaseAll();

  // For tests.
  size_t outputCount() const { return outputs.size(); }
  // The device name of the output in use, empty when none.
  std::wstring currentOutputName() const;
  static int errorLines();
  static int stillDrawingLines();

 private:
  struct Output {
    DXGI_OUTPUT_DESC desc;
    compat::ComPtr<IDXGIOutputDuplication> duplication;
  };

  HRESULT _UpdateOutputList();
  HRESULT _SelectOutputForRect(const RECT& rect);
  void _ClearSlots();
  HRESULT _CreateSlots();

  RECT captureRect{0, 0, 100, 100};
  std::vector<Output> outputs;
  compat::ComPtr<IDXGIOutputDuplication> currentDup;
  compat::ComPtr<ID3D11Device> device;
  compat::ComPtr<ID3D11DeviceContext> _DeviceContext;
  std::vector<std::shared_ptr<FrameDupSynchronizer>> syncs;
  std::deque<int> freeSlots;
  std::deque<int> filledSlots;
  int mappedSlot = -1;
  compat::ComPtr<ID3D11Texture2D> _LastMappedStagingTex;
  DupPointer pointer;
};

}  // namespace WinNMedia
