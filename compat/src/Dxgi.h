#pragma once

// Our stand-ins for the slice of Direct3D 11 and DXGI that desktop
// duplication uses: a device with its immediate context, the adapter and its
// outputs over the virtual monitors, output duplication, textures in system
// memory and staging copies mapped for reading. Layouts and result codes
// follow the documented ones; objects are reference counted as COM objects.
//
// Faults (compat::vdev::setFault): "D3D11CreateDevice",
// "IDXGIOutput1::DuplicateOutput", "IDXGIOutputDuplication::AcquireNextFrame",
// "IDXGIOutputDuplication::GetFramePointerShape", "ID3D11Device::CreateTexture2D",
// "ID3D11DeviceContext::Map". Controls below refuse duplication per monitor
// and make maps find the GPU still drawing.

#include <cstdint>
#include <string>

#include "compat/src/Com.h"
#include "compat/src/VirtualMonitors.h"
#include "compat/src/WinUser.h"

typedef void* HMODULE;

#define DXGI_ERROR_NOT_FOUND ((HRESULT)0x887A0002u)
#define DXGI_ERROR_INVALID_CALL ((HRESULT)0x887A0001u)
#define DXGI_ERROR_WAS_STILL_DRAWING ((HRESULT)0x887A000Au)
#define DXGI_ERROR_UNSUPPORTED ((HRESULT)0x887A0004u)
#define DXGI_ERROR_ACCESS_LOST ((HRESULT)0x887A0026u)
#define DXGI_ERROR_WAIT_TIMEOUT ((HRESULT)0x887A0027u)
#define DXGI_ERROR_DEVICE_REMOVED ((HRESULT)0x887A0005u)

#define D3D11_SDK_VERSION 7u
#define D3D11_CPU_ACCESS_READ 0x20000u
#define D3D11_MAP_FLAG_DO_NOT_WAIT 0x100000u

enum D3D_DRIVER_TYPE { D3D_DRIVER_TYPE_UNKNOWN = 0, D3D_DRIVER_TYPE_HARDWARE = 1 };
enum D3D_FEATURE_LEVEL { D3D_FEATURE_LEVEL_10_1 = 0xa100, D3D_FEATURE_LEVEL_11_0 = 0xb000 };
enum DXGI_FORMAT { DXGI_FORMAT_UNKNOWN = 0, DXGI_FORMAT_B8G8R8A8_UNORM = 87 };
enum D3D11_USAGE { D3D11_USAGE_DEFAULT = 0, D3D11_USAGE_IMMUTABLE = 1, D3D11_USAGE_DYNAMIC = 2, D3D11_USAGE_STAGING = 3 };
enum D3D11_MAP { D3D11_MAP_READ = 1 };
enum DXGI_MODE_ROTATION { DXGI_MODE_ROTATION_IDENTITY = 1 };

#define DXGI_OUTDUPL_POINTER_SHAPE_TYPE_MONOCHROME 1u
#define DXGI_OUTDUPL_POINTER_SHAPE_TYPE_COLOR 2u
#define DXGI_OUTDUPL_POINTER_SHAPE_TYPE_MASKED_COLOR 4u

typedef struct DXGI_SAMPLE_DESC {
  UINT Count;
  UINT Quality;
} DXGI_SAMPLE_DESC;

typedef struct D3D11_TEXTURE2D_DESC {
  UINT Width;
  UINT Height;
  UINT MipLevels;
  UINT ArraySize;
  DXGI_FORMAT Format;
  DXGI_SAMPLE_DESC SampleDesc;
  D3D11_USAGE Usage;
  UINT BindFlags;
  UINT CPUAccessFlags;
  UINT MiscFlags;
} D3D11_TEXTURE2D_DESC;

typedef struct D3D11_MAPPED_SUBRESOURCE {
  void* pData;
  UINT RowPitch;
  UINT DepthPitch;
} D3D11_MAPPED_SUBRESOURCE;

typedef struct DXGI_OUTPUT_DESC {
  WCHAR DeviceName[32];
  RECT DesktopCoordinates;
  BOOL AttachedToDesktop;
  DXGI_MODE_ROTATION Rotation;
  HMONITOR Monitor;
} DXGI_OUTPUT_DESC;

typedef struct DXGI_ADAPTER_DESC {
  WCHAR Description[128];
  UINT VendorId;
  UINT DeviceId;
  UINT SubSysId;
  UINT Revision;
  size_t DedicatedVideoMemory;
  size_t DedicatedSystemMemory;
  size_t SharedSystemMemory;
} DXGI_ADAPTER_DESC;

typedef struct DXGI_OUTDUPL_POINTER_POSITION {
  POINT Position;
  BOOL Visible;
} DXGI_OUTDUPL_POINTER_POSITION;

typedef struct DXGI_OUTDUPL_FRAME_INFO {
  int64_t LastPresentTime;
  int64_t LastMouseUpdateTime;
  UINT AccumulatedFrames;
  BOOL RectsCoalesced;
  BOOL ProtectedContentMaskedOut;
  DXGI_OUTDUPL_POINTER_POSITION PointerPosition;
  UINT TotalMetadataBufferSize;
  UINT PointerShapeBufferSize;
} DXGI_OUTDUPL_FRAME_INFO;

typedef struct DXGI_OUTDUPL_POINTER_SHAPE_INFO {
  UINT Type;
  UINT Width;
  UINT Height;
  UINT Pitch;
  POINT HotSpot;
} DXGI_OUTDUPL_POINTER_SHAPE_INFO;

inline constexpr GUID IID_ID3D11Device = {0xdb6f6ddb, 0xac77, 0x4e88, {0x82, 0x53, 0x81, 0x9d, 0xf9, 0xbb, 0xf1, 0x40}};
inline constexpr GUID IID_ID3D11Texture2D = {0x6f15aaf2, 0xd208, 0x4e89, {0x9a, 0xb4, 0x48, 0x95, 0x35, 0xd3, 0x4f, 0x9c}};
inline constexpr GUID IID_IDXGIDevice = {0x54ec77fa, 0x1377, 0x44e6, {0x8c, 0x32, 0x88, 0xfd, 0x5f, 0x44, 0xc8, 0x4c}};
inline constexpr GUID IID_IDXGIAdapter = {0x2411e7e1, 0x12ac, 0x4ccf, {0xbd, 0x14, 0x97, 0x98, 0xe8, 0x53, 0x4d, 0xc0}};
inline constexpr GUID IID_IDXGIOutput = {0xae02eedb, 0xc735, 0x4690, {0x8d, 0x52, 0x5a, 0x8d, 0xc2, 0x02, 0x13, 0xaa}};
inline constexpr GUID IID_IDXGIOutput1 = {0x00cddea8, 0x939b, 0x4b83, {0xa3, 0x40, 0xa6, 0x85, 0x22, 0x66, 0x66, 0xcc}};
inline constexpr GUID IID_IDXGIResource = {0x035f3ab4, 0x482e, 0x4e50, {0xb4, 0x1f, 0x8a, 0x7f, 0x8b, 0xd8, 0x96, 0x0b}};

struct ID3D11Resource : IUnknown {
 protected:
  ~ID3D11Resource() = default;
};

struct ID3D11Texture2D : ID3D11Resource {
  virtual void GetDesc(D3D11_TEXTURE2D_DESC* desc) = 0;

 protected:
  ~ID3D11Texture2D() = default;
};

struct ID3D11Device : IUnknown {
  virtual HRESULT CreateTexture2D(const D3D11_TEXTURE2D_DESC* desc, const void* initialData,
                                  ID3D11Texture2D** texture) = 0;

 protected:
  ~ID3D11Device() = default;
};

struct ID3D11DeviceContext : IUnknown {
  virtual HRESULT Map(ID3D11Resource* resource, UINT subresource, D3D11_MAP type, UINT flags,
                      D3D11_MAPPED_SUBRESOURCE* mapped) = 0;
  virtual void Unmap(ID3D11Resource* resource, UINT subresource) = 0;
  virtual void CopyResource(ID3D11Resource* destination, ID3D11Resource* source) = 0;

 protected:
  ~ID3D11DeviceContext() = default;
};

struct IDXGIDevice : IUnknown {
  virtual HRESULT GetParent(REFIID iid, void** parent) = 0;

 protected:
  ~IDXGIDevice() = default;
};

struct IDXGIOutput;
struct IDXGIAdapter : IUnknown {
  virtual HRESULT EnumOutputs(UINT index, IDXGIOutput** output) = 0;
  virtual HRESULT GetDesc(DXGI_ADAPTER_DESC* desc) = 0;

 protected:
  ~IDXGIAdapter() = default;
};

struct IDXGIOutputDuplication;
struct IDXGIOutput : IUnknown {
  virtual HRESULT GetDesc(DXGI_OUTPUT_DESC* desc) = 0;

 protected:
  ~IDXGIOutput() = default;
};

struct IDXGIOutput1 : IDXGIOutput {
  virtual HRESULT DuplicateOutput(IUnknown* device, IDXGIOutputDuplication** duplication) = 0;

 protected:
  ~IDXGIOutput1() = default;
};

struct IDXGIResource : IUnknown {
 protected:
  ~IDXGIResource() = default;
};

struct IDXGIOutputDuplication : IUnknown {
  virtual HRESULT AcquireNextFrame(UINT timeoutMs, DXGI_OUTDUPL_FRAME_INFO* info, IDXGIResource** resource) = 0;
  virtual HRESULT ReleaseFrame() = 0;
  virtual HRESULT GetFramePointerShape(UINT bufferSize, void* buffer, UINT* required,
                                       DXGI_OUTDUPL_POINTER_SHAPE_INFO* info) = 0;

 protected:
  ~IDXGIOutputDuplication() = default;
};

// A hardware device over the virtual monitors (the adapter's outputs, in the
// order the monitors were added). Only D3D_DRIVER_TYPE_HARDWARE with no
// adapter is known; no monitor at all still makes a device.
HRESULT D3D11CreateDevice(void* adapter, D3D_DRIVER_TYPE driverType, HMODULE software, UINT flags,
                          const D3D_FEATURE_LEVEL* featureLevels, UINT levelCount, UINT sdkVersion,
                          ID3D11Device** device, D3D_FEATURE_LEVEL* featureLevel, ID3D11DeviceContext** context);

namespace compat {
namespace dxgi {

// DuplicateOutput of this monitor fails with `hr` (S_OK allows it again).
void refuseDuplication(const std::string& monitorId, HRESULT hr);
// After each copy into a staging texture the next `maps` maps of it with
// D3D11_MAP_FLAG_DO_NOT_WAIT return DXGI_ERROR_WAS_STILL_DRAWING (0: never).
void setStillDrawingMaps(int maps);
// Calls made so far, for tests.
uint64_t copyCount();
uint64_t mapCount();
// Textures mapped now (a test checks that each map was undone).
int mappedTextures();

}  // namespace dxgi
}  // namespace compat
