#pragma once

// DXVA2 over the software Direct3D 9 device: the Direct3D 9 device manager
// (ResetDevice, device handles, GetVideoService) and the decoder and
// processor video services, whose CreateSurface makes surfaces (sides up to
// 65535, at most 1 GiB each) in the eight formats hardware decoders ask for:
// NV12, YV12, YUY2, R8G8B8, A8R8G8B8, P8, P010 and A2R10G10B10. Rows are
// Pitch bytes apart, the width in bytes rounded up to 128 (the padding a
// driver adds); planar formats keep their chroma after the luma rows at the
// same pitch (YV12: V then U, each Pitch x Height / 4 bytes). One lock at a
// time per surface. Any thread; a surface is used by one thread at a time.
// The software device's StretchRect reads these surfaces directly.
// Fault sites: "DXVA2CreateDirect3DDeviceManager9",
// "IDirect3DDeviceManager9::ResetDevice",
// "IDirect3DDeviceManager9::OpenDeviceHandle",
// "IDirect3DDeviceManager9::GetVideoService",
// "IDirectXVideoAccelerationService::CreateSurface" (the whole call), and
// failSurfacesFrom below (from the Nth surface made).

#include <cstdint>

#include "compat/src/D3D9.h"

#define E_HANDLE ((HRESULT)0x80070006u)
#define DXVA2_E_NOT_INITIALIZED ((HRESULT)0x80041000u)

#define DXVA2_VideoDecoderRenderTarget 0u
#define DXVA2_VideoProcessorRenderTarget 1u

inline constexpr GUID IID_IDirectXVideoDecoderService = {
    0xfc51a551, 0xd5e7, 0x11d9, {0xaf, 0x55, 0x00, 0x05, 0x4e, 0x43, 0xff, 0x02}};
inline constexpr GUID IID_IDirectXVideoProcessorService = {
    0xfc51a552, 0xd5e7, 0x11d9, {0xaf, 0x55, 0x00, 0x05, 0x4e, 0x43, 0xff, 0x02}};
inline constexpr GUID IID_IDirectXVideoAccelerationService = {
    0xfc51a550, 0xd5e7, 0x11d9, {0xaf, 0x55, 0x00, 0x05, 0x4e, 0x43, 0xff, 0x02}};

struct IDirectXVideoAccelerationService : IUnknown {
  // backBuffers + 1 surfaces into surfaces[]; a non-null `shared` receives a
  // handle of the first one. On failure no surface is left.
  virtual HRESULT CreateSurface(UINT width, UINT height, UINT backBuffers, D3DFORMAT format, D3DPOOL pool, DWORD usage,
                                DWORD dxvaType, IDirect3DSurface9** surfaces, HANDLE* shared) = 0;
};
struct IDirectXVideoDecoderService : IDirectXVideoAccelerationService {};
struct IDirectXVideoProcessorService : IDirectXVideoAccelerationService {};

struct IDirect3DDeviceManager9 : IUnknown {
  // The token must be the one the manager was created with; the manager
  // holds a reference to the device.
  virtual HRESULT ResetDevice(IDirect3DDevice9* device, UINT resetToken) = 0;
  // DXVA2_E_NOT_INITIALIZED before a device is set.
  virtual HRESULT OpenDeviceHandle(HANDLE* handle) = 0;
  // E_HANDLE for a handle that is not open.
  virtual HRESULT CloseDeviceHandle(HANDLE handle) = 0;
  virtual HRESULT GetVideoService(HANDLE handle, REFIID iid, void** service) = 0;
};

HRESULT DXVA2CreateDirect3DDeviceManager9(UINT* resetToken, IDirect3DDeviceManager9** manager);

namespace compat {
namespace vdev {

// From now on the `nth` surface made by CreateSurface (1 = the next one) and
// every later one fail with `hr`; 0 stops it. Cleared by reset().
void failSurfacesFrom(uint64_t nth, HRESULT hr);
// DXVA surfaces alive now, process-wide.
uint64_t liveVideoSurfaces();
// Device handles open on a manager now; -1 for a manager that is not ours.
int openDeviceHandles(IDirect3DDeviceManager9* manager);

}  // namespace vdev
}  // namespace compat
