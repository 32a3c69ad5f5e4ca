#pragma once

// Draws one video frame as a textured quad into the current back buffer of
// the renderer's Direct3D 9Ex device. Memory frames are uploaded into
// dynamic textures (an 8-bit texture per YUV plane converted by the pixel
// shader "I420ToARGB.cso", or one RGB or YUY2 texture); Direct3D surfaces are
// first copied into a render-target texture. The quad keeps the picture's
// aspect inside the back buffer, crops to the display area, turns the picture
// in quarter turns and mirrors it. No lock of its own: only its renderer uses
// it, under the renderer lock. Drawing happens inside the caller's scene.

#include <cstdint>
#include <memory>
#include <string>

#include "compat/src/D3D9.h"
#include "compat/src/VideoArea.h"

namespace WinNMedia {

// The compiled pixel shader, read once at module load from the folder of the
// host executable.
struct PixelShaderFile {
  // The process-wide instance.
  static PixelShaderFile& Instance();
  // "<folder of /proc/self/exe>/I420ToARGB.cso".
  static std::string DefaultPath();

  // Replaces the content with the file's; a file that cannot be read (or is
  // over 16 MiB) leaves no data and size 0. Nothing is logged. Loading runs
  // before the layer's threads exist (tests reload on their own thread).
  void Load(const std::string& path);

  // The whole file followed by four zero bytes, or null.
  std::unique_ptr<uint8_t[]> data;
  uint32_t size = 0;
};

class D3DPsVideoProcessor {
 public:
  D3DPsVideoProcessor();
  ~D3DPsVideoProcessor();
  D3DPsVideoProcessor(const D3DPsVideoProcessor&) = delete;
  D3DPsVideoProcessor& operator=(const D3DPsVideoProcessor&) = delete;

  // `pixelFormat`: FOURCC 'I420', 'NV12', 'YUY2' or 20 (RGB24) for memory
  // frames, a surface's D3DFORMAT for surface frames. Every failing step
  // ends Init with its result; what was created before stays until Uninit.
  HRESULT Init(IDirect3DDevice9Ex* device, UINT videoWidth, UINT videoHeight, UINT backBufferWidth,
               UINT backBufferHeight, DWORD pixelFormat);
  // Releases the eight references; sizes, format and flags stay.
  void Uninit();
  // A frame in system memory; strides of 0 and null planes 1 and 2 take the
  // contiguous defaults of the format.
  HRESULT DrawVideo(const uint8_t* plane0, int stride0, const uint8_t* plane1, int stride1, const uint8_t* plane2,
                    int stride2, bool mirror, UINT aspectNumerator, UINT aspectDenominator,
                    const MFVideoArea& displayArea, int rotation);
  // A Direct3D surface frame (copied through StretchRect first).
  HRESULT DrawVideo(IDirect3DSurface9* surface, bool mirror, UINT aspectNumerator, UINT aspectDenominator,
                    const MFVideoArea& displayArea, int rotation);

  // Test only: error lines are capped per process; this starts the count anew.
  static void ResetLogLinesForTest();

 private:
  HRESULT _UpdateVertices(bool mirror, UINT aspectNumerator, UINT aspectDenominator, const MFVideoArea& displayArea,
                          int rotation);
  void _ComputeVertices(void* vertices) const;
  HRESULT _UpdateTexture(const uint8_t* plane0, int stride0, const uint8_t* plane1, int stride1, const uint8_t* plane2,
                         int stride2);
  HRESULT _UploadPlane(IDirect3DTexture9* texture, const uint8_t* source, int rowLength, int rows);
  HRESULT _UploadRgb24(IDirect3DTexture9* texture, const uint8_t* source, int stride, int width, int height);
  HRESULT _UploadNv12Chroma(IDirect3DTexture9* uTexture, IDirect3DTexture9* vTexture, const uint8_t* uv, int stride,
                            int pairs, int rows);
  HRESULT _UploadYuy2AsPlanes(IDirect3DTexture9* yTexture, IDirect3DTexture9* uTexture, IDirect3DTexture9* vTexture,
                              const uint8_t* source, int stride, int width, int height);
  HRESULT _CreatePlaneTextures();

  compat::ComPtr<IDirect3DDevice9Ex> _device;
  compat::ComPtr<IDirect3DTexture9> _planeTexture0;
  compat::ComPtr<IDirect3DTexture9> _planeTexture1;
  compat::ComPtr<IDirect3DTexture9> _planeTexture2;
  compat::ComPtr<IDirect3DTexture9> _surfaceCopy;
  compat::ComPtr<IDirect3DVertexBuffer9> _quad;
  compat::ComPtr<IDirect3DVertexBuffer9> _iconQuad;
  compat::ComPtr<IDirect3DPixelShader9> _pixelShader;
  UINT _videoWidth = 0;
  UINT _videoHeight = 0;
  UINT _aspectNumerator = 0;
  UINT _aspectDenominator = 0;
  MFVideoArea _displayArea{};
  int _rotation = 0;
  bool _mirror = false;
  DWORD _pixelFormat = 0;
  UINT _backBufferWidth = 0;
  UINT _backBufferHeight = 0;
  bool _yuy2AsPlanes = false;
};

}  // namespace WinNMedia
