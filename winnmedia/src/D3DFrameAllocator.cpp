/*
 * Allocates Direct3D 9 surfaces for Media SDK frame requests through the DXVA2 video services of a
 * shared device manager. Init supplies the manager, and AllocImpl opens a device handle and
 * service for decoder or processor targets on the first request of that kind, then reuses them.
 * Every frame id it hands out points to a record holding the surface. LockFrame, UnlockFrame and
 * GetFrameHDL cast the id back to that record, so an id must not be used once ReleaseResponse has
 * freed its response.
 */
#include "winnmedia/src/D3DFrameAllocator.h"

#include <cstdlib>
#include <vector>

#include "winnmedia/src/WinNLog.h"

namespace WinNMedia {
namespace {

constexpr char kD3DAllocTag[] = "D3DFrameAllocator";

// Size used for the running video memory total, not for allocating. The product is widened to 64
// bits before the 3/2 factor is applied: a 1920 x 1080 NV12 surface counts as 2073600 * 3 / 2 =
// 3110400 bytes. Formats not named here count as 4 bytes per pixel.
int32_t surfaceBytes(UINT width, UINT height, D3DFORMAT format) {
  const uint64_t pixels = uint64_t(width) * height;
  if (format == D3DFMT_NV12 || format == D3DFMT_YV12) return static_cast<int32_t>(pixels * 3 / 2);
  if (format == D3DFMT_YUY2) return static_cast<int32_t>(pixels * 2);
  return static_cast<int32_t>(pixels * 4);
}

// Holds the same formats that MfxFourccToD3DFormat can return and that the switch in LockFrame
// handles. A new format has to be added in all three places, or its surfaces can be allocated but
// not locked.
bool lockableFormat(D3DFORMAT format) {
  switch (format) {
    case D3DFMT_NV12:
    case D3DFMT_YV12:
    case D3DFMT_YUY2:
    case D3DFMT_R8G8B8:
    case D3DFMT_A8R8G8B8:
    case D3DFMT_P8:
    case D3DFMT_P010:
    case D3DFMT_A2R10G10B10:
      return true;
    default:
      return false;
  }
}

}  // namespace

// D3DFMT_UNKNOWN marks a FOURCC without a mapping; AllocImpl turns it into MFX_ERR_UNSUPPORTED
// before touching the device.
D3DFORMAT MfxFourccToD3DFormat(mfxU32 fourcc) {
  switch (fourcc) {
    case MFX_FOURCC_NV12:
      return D3DFMT_NV12;
    case MFX_FOURCC_YV12:
      return D3DFMT_YV12;
    case MFX_FOURCC_YUY2:
      return D3DFMT_YUY2;
    case MFX_FOURCC_RGB3:
      return D3DFMT_R8G8B8;
    case MFX_FOURCC_RGB4:
      return D3DFMT_A8R8G8B8;
    case MFX_FOURCC_P8:
      return D3DFMT_P8;
    case MFX_FOURCC_P010:
      return D3DFMT_P010;
    case MFX_FOURCC_A2RGB10:
      return D3DFMT_A2R10G10B10;
    default:
      return D3DFMT_UNKNOWN;
  }
}

D3DFrameAllocator::~D3DFrameAllocator() {
  // Has to run before the manager is reset, because the open device handles can only be closed
  // through it.
  Close();
  decoderService.Reset();
  processorService.Reset();
  deviceManager.Reset();
}

// Opens nothing yet, so a null manager is accepted here and shows up only as MFX_ERR_MEMORY_ALLOC
// from the first AllocImpl.
mfxStatus D3DFrameAllocator::Init(IDirect3DDeviceManager9* manager) {
  deviceManager = manager;
  return MFX_ERR_NONE;
}

IDirect3DDeviceManager9* D3DFrameAllocator::GetDeviceManager() { return deviceManager.Get(); }

// The manager is dropped only if a device handle was open. After such a close, Init must be called
// again before AllocImpl can open a new handle; an allocator that never allocated keeps its
// manager.
mfxStatus D3DFrameAllocator::Close() {
  bool closed = false;
  for (HANDLE* handle : {&decoderHandle, &processorHandle}) {
    if (!*handle) continue;
    if (deviceManager) deviceManager->CloseDeviceHandle(*handle);
    *handle = nullptr;
    closed = true;
  }
  if (closed) deviceManager.Reset();
  return BaseFrameAllocator::Close();
}

// On top of the base checks, the request must name at least one DXVA2 target, since AllocImpl has
// no service for other memory.
mfxStatus D3DFrameAllocator::CheckRequestType(mfxFrameAllocRequest* request) {
  const mfxStatus sts = BaseFrameAllocator::CheckRequestType(request);
  if (sts != MFX_ERR_NONE) return sts;
  return (request->Type & (MFX_MEMTYPE_DXVA2_DECODER_TARGET | MFX_MEMTYPE_DXVA2_PROCESSOR_TARGET))
             ? MFX_ERR_NONE
             : MFX_ERR_UNSUPPORTED;
}

mfxStatus D3DFrameAllocator::ReleaseResponse(mfxFrameAllocResponse* response) {
  if (!response) return MFX_ERR_NULL_PTR;
  WriteLog(2, kD3DAllocTag, "D3DFrameAllocator::ReleaseResponse response=%p, response->NumFrameActual=%d",
           static_cast<void*>(response), response->NumFrameActual);
  // Null ids mean nothing was allocated or the response was already released, so a repeated call
  // does no harm.
  if (!response->mids) return MFX_ERR_NONE;
  for (mfxU16 i = 0; i < response->NumFrameActual; ++i) {
    auto* record = static_cast<SurfaceRecord*>(response->mids[i]);
    // Ids are null past the point where AllocImpl stopped on a failed surface.
    if (!record || !record->surface) continue;
    D3DSURFACE_DESC desc{};
    if (SUCCEEDED(record->surface->GetDesc(&desc))) {
      const int32_t bytes = surfaceBytes(desc.Width, desc.Height, desc.Format);
      // The counter call is taken to return the value before the change, so the size is subtracted
      // again for the log: from 9331200, releasing 3110400 logs 6220800.
      const int32_t total = SubAllocatedVideoMemory(bytes) - bytes;
      WriteLog(2, kD3DAllocTag, "D3DFrameAllocator::ReleaseResponse total video mem : %d bytes ( %d kbytes)", total,
               total / 1024);
    }
    record->surface->Release();
    record->surface = nullptr;
  }
  // All records live in one block that starts at the first id, so this single free covers them
  // all.
  std::free(response->mids[0]);
  std::free(response->mids);
  response->mids = nullptr;
  return MFX_ERR_NONE;
}

mfxStatus D3DFrameAllocator::AllocImpl(mfxFrameAllocRequest* request, mfxFrameAllocResponse* response) {
  if (!request) return MFX_ERR_NULL_PTR;
  // Zero must be refused here, because count - 1 is passed to CreateSurface further down.
  if (request->NumFrameSuggested == 0) return MFX_ERR_UNKNOWN;
  const D3DFORMAT format = MfxFourccToD3DFormat(request->Info.FourCC);
  if (format == D3DFMT_UNKNOWN) return MFX_ERR_UNSUPPORTED;

  DWORD dxvaType;
  HANDLE* handle;
  IDirectXVideoAccelerationService* service;
  // The decoder target wins when a request carries both bits.
  if (request->Type & MFX_MEMTYPE_DXVA2_DECODER_TARGET) {
    dxvaType = DXVA2_VideoDecoderRenderTarget;
    handle = &decoderHandle;
  } else if (request->Type & MFX_MEMTYPE_DXVA2_PROCESSOR_TARGET) {
    dxvaType = DXVA2_VideoProcessorRenderTarget;
    handle = &processorHandle;
  } else {
    return MFX_ERR_UNSUPPORTED;
  }
  WriteLog(2, kD3DAllocTag, "D3DFrameAllocator::AllocImpl request=%p, request->NumFrameSuggested=%d",
           static_cast<void*>(request), request->NumFrameSuggested);

  if (!*handle) {
    if (!deviceManager || FAILED(deviceManager->OpenDeviceHandle(handle))) {
      *handle = nullptr;
      return MFX_ERR_MEMORY_ALLOC;
    }
    HRESULT hr;
    if (dxvaType == DXVA2_VideoDecoderRenderTarget) {
      hr = deviceManager->GetVideoService(*handle, IID_IDirectXVideoDecoderService,
                                          reinterpret_cast<void**>(decoderService.ReleaseAndGetAddressOf()));
    } else {
      hr = deviceManager->GetVideoService(*handle, IID_IDirectXVideoProcessorService,
                                          reinterpret_cast<void**>(processorService.ReleaseAndGetAddressOf()));
    }
    if (FAILED(hr)) return MFX_ERR_MEMORY_ALLOC;
  }
  service = dxvaType == DXVA2_VideoDecoderRenderTarget
                ? static_cast<IDirectXVideoAccelerationService*>(decoderService.Get())
                : static_cast<IDirectXVideoAccelerationService*>(processorService.Get());
  if (!service) return MFX_ERR_MEMORY_ALLOC;

  const mfxU16 count = request->NumFrameSuggested;
  // Each record holds a pointer and a handle.
  auto* records = static_cast<SurfaceRecord*>(std::calloc(count, sizeof(SurfaceRecord)));
  auto* mids = static_cast<mfxMemId*>(std::calloc(count, sizeof(mfxMemId)));
  if (!records || !mids) {
    std::free(records);
    std::free(mids);
    return MFX_ERR_MEMORY_ALLOC;
  }
  // Filled in before any surface exists so that ReleaseResponse can undo a partly finished
  // allocation.
  response->mids = mids;
  response->NumFrameActual = count;

  // External frames are created one by one so that each record gets its own shared handle; the
  // other branch makes all surfaces in one call without handles.
  if (request->Type & MFX_MEMTYPE_EXTERNAL_FRAME) {
    for (mfxU16 i = 0; i < count; ++i) {
      const HRESULT hr = service->CreateSurface(request->Info.Width, request->Info.Height, 0, format,
                                                D3DPOOL_DEFAULT, 0, dxvaType, &records[i].surface,
                                                &records[i].sharedHandle);
      if (FAILED(hr)) {
        WriteLog(0, kD3DAllocTag, "D3DFrameAllocator::AllocImpl videoService->CreateSurface hr=0x%x",
                 static_cast<unsigned>(hr));
        // The records go with the first mid; before the first surface there
        // is none to take them.
        if (i == 0) std::free(records);
        // With a failure at i = 3, this releases surfaces 0 to 2, takes their sizes off the total
        // and frees both arrays.
        ReleaseResponse(response);
        return MFX_ERR_MEMORY_ALLOC;
      }
      const int32_t bytes = surfaceBytes(request->Info.Width, request->Info.Height, format);
      const int32_t total = AddAllocatedVideoMemory(bytes) + bytes;
      WriteLog(2, kD3DAllocTag, "D3DFrameAllocator::AllocImpl total video mem : %d bytes ( %d kbytes)", total,
               total / 1024);
      mids[i] = &records[i];
    }
  } else {
    std::vector<IDirect3DSurface9*> surfaces(count, nullptr);
    // The third argument counts surfaces beyond the first: for 8 frames it is 7, and the call
    // fills all 8 slots.
    const HRESULT hr = service->CreateSurface(request->Info.Width, request->Info.Height, count - 1, format,
                                              D3DPOOL_DEFAULT, 0, dxvaType, surfaces.data(), nullptr);
    if (FAILED(hr)) {
      WriteLog(0, kD3DAllocTag, "D3DFrameAllocator::AllocImpl videoService->CreateSurface hr=0x%x",
               static_cast<unsigned>(hr));
      // No surface was made or counted yet, so the arrays are freed directly.
      std::free(records);
      std::free(mids);
      response->mids = nullptr;
      return MFX_ERR_MEMORY_ALLOC;
    }
    for (mfxU16 i = 0; i < count; ++i) {
      records[i].surface = surfaces[i];
      mids[i] = &records[i];
      const int32_t bytes = surfaceBytes(request->Info.Width, request->Info.Height, format);
      const int32_t total = AddAllocatedVideoMemory(bytes) + bytes;
      WriteLog(2, kD3DAllocTag,
               "D3DFrameAllocator::AllocImpl(None External) total video mem : %d bytes ( %d kbytes)", total,
               total / 1024);
    }
  }
  WriteLog(2, kD3DAllocTag, "D3DFrameAllocator::AllocImpl response=%p, response->NumFrameActual=%d",
           static_cast<void*>(response), response->NumFrameActual);
  return MFX_ERR_NONE;
}

// Every check comes before LockRect, so a failed call leaves the surface unlocked. A successful
// one must be paired with UnlockFrame.
mfxStatus D3DFrameAllocator::LockFrame(mfxMemId mid, mfxFrameData* ptr) {
  if (!mid || !ptr) return MFX_ERR_NULL_PTR;
  auto* record = static_cast<SurfaceRecord*>(mid);
  if (!record->surface) return MFX_ERR_INVALID_HANDLE;
  D3DSURFACE_DESC desc{};
  if (FAILED(record->surface->GetDesc(&desc)) || !lockableFormat(desc.Format)) return MFX_ERR_LOCK_MEMORY;
  D3DLOCKED_RECT locked{};
  if (FAILED(record->surface->LockRect(&locked, nullptr, D3DLOCK_NOSYSLOCK))) return MFX_ERR_LOCK_MEMORY;
  auto* bits = static_cast<mfxU8*>(locked.pBits);
  const size_t pitch = static_cast<size_t>(locked.Pitch);
  switch (desc.Format) {
    case D3DFMT_NV12:
      ptr->Pitch = static_cast<mfxU16>(pitch);
      ptr->Y = bits;
      // Chroma follows all rows of the surface, so the offset uses the driver's pitch and the
      // surface height, not the picture size: pitch 2048 and height 1088 put U at byte 2228224,
      // with V interleaved one byte later.
      ptr->U = bits + pitch * desc.Height;
      ptr->V = ptr->U + 1;
      break;
    case D3DFMT_YV12:
      ptr->Pitch = static_cast<mfxU16>(pitch);
      ptr->Y = bits;
      // YV12 stores V before U. With pitch 1920 and height 1080, V starts at 2073600 and U a
      // quarter of that further on, at 2592000.
      ptr->V = ptr->Y + pitch * desc.Height;
      ptr->U = ptr->V + pitch * desc.Height / 4;
      break;
    case D3DFMT_YUY2:
      ptr->Pitch = static_cast<mfxU16>(pitch);
      ptr->Y = bits;
      // Bytes run Y, U, Y, V for each pair of pixels, hence offsets 1 and 3.
      ptr->U = ptr->Y + 1;
      ptr->V = ptr->Y + 3;
      break;
    case D3DFMT_R8G8B8:
      ptr->Pitch = static_cast<mfxU16>(pitch);
      ptr->B = bits;
      ptr->G = ptr->B + 1;
      ptr->R = ptr->B + 2;
      break;
    case D3DFMT_A8R8G8B8:
    case D3DFMT_A2R10G10B10:
      ptr->Pitch = static_cast<mfxU16>(pitch);
      ptr->B = bits;
      ptr->G = ptr->B + 1;
      ptr->R = ptr->B + 2;
      ptr->A = ptr->B + 3;
      break;
    case D3DFMT_P8:
      ptr->Pitch = static_cast<mfxU16>(pitch);
      ptr->Y = bits;
      ptr->U = nullptr;
      ptr->V = nullptr;
      break;
    case D3DFMT_P010:
      // The pitch is split into two 16-bit halves: 70000 would give 1 and 4464.
      ptr->PitchHigh = static_cast<mfxU16>(pitch / 65536);
      ptr->PitchLow = static_cast<mfxU16>(pitch % 65536);
      ptr->Y = bits;
      ptr->U = ptr->Y + pitch * desc.Height;
      ptr->V = ptr->U + 1;
      break;
    default:
      break;
  }
  return MFX_ERR_NONE;
}

mfxStatus D3DFrameAllocator::UnlockFrame(mfxMemId mid, mfxFrameData* ptr) {
  if (!mid) return MFX_ERR_NULL_PTR;
  auto* record = static_cast<SurfaceRecord*>(mid);
  if (!record->surface) return MFX_ERR_INVALID_HANDLE;
  record->surface->UnlockRect();
  // The frame data is optional; clearing it keeps the caller from using pointers that are no
  // longer mapped.
  if (ptr) {
    ptr->Pitch = 0;
    ptr->Y = nullptr;
    ptr->U = nullptr;
    ptr->V = nullptr;
  }
  return MFX_ERR_NONE;
}

// Hands out the record's own surface pointer without adding a reference, so it is good only until
// ReleaseResponse.
mfxStatus D3DFrameAllocator::GetFrameHDL(mfxMemId mid, mfxHDL* handle) {
  if (!mid || !handle) return MFX_ERR_NULL_PTR;
  *handle = static_cast<SurfaceRecord*>(mid)->surface;
  return MFX_ERR_NONE;
}

}  // namespace WinNMedia
