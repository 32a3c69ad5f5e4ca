#pragma once

// A software Direct3D 9Ex device with what the video processors call:
// textures and their surface levels, locks, StretchRect, vertex buffers, the
// stream, FVF, texture, sampler and render states, scenes, and DrawPrimitive
// of a pre-transformed triangle fan, rasterised by Direct3D 9's rules (pixel
// centres on integer coordinates, top-left fill) into an X8R8G8B8 back
// buffer that tests read through GetBackBuffer. The one pixel shader it takes
// is the token of "I420ToARGB.cso"; with it bound the device converts the
// three 8-bit planes of samplers 0..2 itself (BT.601, limited range).
// Direct3DCreate9Ex gives the one virtual adapter (its vendor id settable,
// not Intel's unless a test sets it) whose CreateDeviceEx makes such a
// device for a window: its implicit swap chain presents the back buffer
// into the window's framebuffer (compat/src/RenderWindows.h), stretched to
// the client area when the sizes differ, whatever the swap effect (flip-ex
// for renderers, discard for the 1 x 1 devices of hidden windows that only
// lend their DXVA2 device manager).
// Fault sites: "Direct3DCreate9Ex", "IDirect3D9Ex::GetAdapterDisplayMode",
// "IDirect3D9Ex::GetDeviceCaps", "IDirect3D9Ex::GetAdapterIdentifier",
// "IDirect3D9Ex::CreateDeviceEx" (createSoftwareDevice too),
// "IDirect3DDevice9::GetSwapChain", "IDirect3DDevice9Ex::ResetEx",
// "IDirect3DDevice9::CreateTexture", "::CreateVertexBuffer",
// "::CreateOffscreenPlainSurface", "::CreatePixelShader",
// "IDirect3DTexture9::LockRect", "IDirect3DSurface9::LockRect",
// "IDirect3DVertexBuffer9::Lock".
// A device and its objects are used by one thread at a time, as the
// renderer's lock makes it; the reference counts are atomic.

#include <cstdint>
#include <vector>

#include "compat/src/Com.h"
#include "compat/src/WinUser.h"

#define MAKEFOURCC(a, b, c, d) \
  ((DWORD)(BYTE)(a) | ((DWORD)(BYTE)(b) << 8) | ((DWORD)(BYTE)(c) << 16) | ((DWORD)(BYTE)(d) << 24))

typedef DWORD D3DFORMAT;
#define D3DFMT_UNKNOWN 0u
#define D3DFMT_R8G8B8 20u
#define D3DFMT_A8R8G8B8 21u
#define D3DFMT_X8R8G8B8 22u
#define D3DFMT_A2R10G10B10 35u
#define D3DFMT_P8 41u
#define D3DFMT_L8 50u
#define D3DFMT_YUY2 MAKEFOURCC('Y', 'U', 'Y', '2')
#define D3DFMT_NV12 MAKEFOURCC('N', 'V', '1', '2')
#define D3DFMT_YV12 MAKEFOURCC('Y', 'V', '1', '2')
#define D3DFMT_P010 MAKEFOURCC('P', '0', '1', '0')

#define D3DERR_NOTAVAILABLE ((HRESULT)0x8876086Au)
#define D3DERR_INVALIDCALL ((HRESULT)0x8876086Cu)
#define D3DERR_OUTOFVIDEOMEMORY ((HRESULT)0x8876017Cu)
#define D3DERR_DRIVERINTERNALERROR ((HRESULT)0x88760827u)
#define D3DERR_DEVICELOST ((HRESULT)0x88760868u)
#define D3DERR_DEVICENOTRESET ((HRESULT)0x88760869u)
#define D3DERR_DEVICEREMOVED ((HRESULT)0x88760870u)
#define D3DERR_DEVICEHUNG ((HRESULT)0x88760874u)
#define S_PRESENT_MODE_CHANGED ((HRESULT)0x08760877u)
#define S_PRESENT_OCCLUDED ((HRESULT)0x08760878u)

#define D3D_SDK_VERSION 32u
#define D3DADAPTER_DEFAULT 0u

typedef enum _D3DDEVTYPE { D3DDEVTYPE_HAL = 1, D3DDEVTYPE_REF = 2, D3DDEVTYPE_SW = 3 } D3DDEVTYPE;

#define D3DCREATE_FPU_PRESERVE 0x00000002u
#define D3DCREATE_MULTITHREADED 0x00000004u
#define D3DCREATE_SOFTWARE_VERTEXPROCESSING 0x00000020u
#define D3DCREATE_HARDWARE_VERTEXPROCESSING 0x00000040u
#define D3DCREATE_ENABLE_PRESENTSTATS 0x00004000u
#define D3DDEVCAPS_HWTRANSFORMANDLIGHT 0x00010000u

typedef enum _D3DSWAPEFFECT {
  D3DSWAPEFFECT_DISCARD = 1,
  D3DSWAPEFFECT_FLIP = 2,
  D3DSWAPEFFECT_COPY = 3,
  D3DSWAPEFFECT_OVERLAY = 4,
  D3DSWAPEFFECT_FLIPEX = 5,
} D3DSWAPEFFECT;

#define D3DPRESENTFLAG_VIDEO 0x00000010u
#define D3DPRESENT_INTERVAL_ONE 0x00000001u

#define D3DUSAGE_RENDERTARGET 0x00000001u
#define D3DUSAGE_DYNAMIC 0x00000200u

typedef enum _D3DPOOL { D3DPOOL_DEFAULT = 0, D3DPOOL_MANAGED = 1, D3DPOOL_SYSTEMMEM = 2 } D3DPOOL;

#define D3DLOCK_DISCARD 0x00002000u
#define D3DLOCK_NOSYSLOCK 0x00000800u

typedef enum _D3DTEXTUREFILTERTYPE {
  D3DTEXF_NONE = 0,
  D3DTEXF_POINT = 1,
  D3DTEXF_LINEAR = 2,
} D3DTEXTUREFILTERTYPE;

typedef enum _D3DSAMPLERSTATETYPE {
  D3DSAMP_ADDRESSU = 1,
  D3DSAMP_ADDRESSV = 2,
  D3DSAMP_MAGFILTER = 5,
  D3DSAMP_MINFILTER = 6,
  D3DSAMP_MIPFILTER = 7,
} D3DSAMPLERSTATETYPE;

#define D3DTADDRESS_WRAP 1u
#define D3DTADDRESS_CLAMP 3u

typedef enum _D3DRENDERSTATETYPE {
  D3DRS_CULLMODE = 22,
  D3DRS_ALPHABLENDENABLE = 27,
  D3DRS_SRCBLEND = 19,
  D3DRS_DESTBLEND = 20,
} D3DRENDERSTATETYPE;

#define D3DCULL_NONE 1u
#define D3DCULL_CW 2u
#define D3DCULL_CCW 3u
#define D3DBLEND_ZERO 1u
#define D3DBLEND_ONE 2u
#define D3DBLEND_SRCALPHA 5u
#define D3DBLEND_INVSRCALPHA 6u

typedef enum _D3DPRIMITIVETYPE { D3DPT_TRIANGLELIST = 4, D3DPT_TRIANGLEFAN = 6 } D3DPRIMITIVETYPE;

#define D3DFVF_XYZRHW 0x004u
#define D3DFVF_DIFFUSE 0x040u
#define D3DFVF_TEX1 0x100u

typedef enum _D3DBACKBUFFER_TYPE { D3DBACKBUFFER_TYPE_MONO = 0 } D3DBACKBUFFER_TYPE;

#define D3DCLEAR_TARGET 0x00000001u
typedef DWORD D3DCOLOR;
#define D3DCOLOR_ARGB(a, r, g, b) \
  ((D3DCOLOR)((((a) & 0xffu) << 24) | (((r) & 0xffu) << 16) | (((g) & 0xffu) << 8) | ((b) & 0xffu)))

typedef struct _D3DPRESENT_PARAMETERS_ {
  UINT BackBufferWidth;
  UINT BackBufferHeight;
  D3DFORMAT BackBufferFormat;
  UINT BackBufferCount;
  DWORD MultiSampleType;
  DWORD MultiSampleQuality;
  D3DSWAPEFFECT SwapEffect;
  HWND hDeviceWindow;
  BOOL Windowed;
  BOOL EnableAutoDepthStencil;
  D3DFORMAT AutoDepthStencilFormat;
  DWORD Flags;
  UINT FullScreen_RefreshRateInHz;
  UINT PresentationInterval;
} D3DPRESENT_PARAMETERS;

typedef struct _D3DDISPLAYMODE {
  UINT Width;
  UINT Height;
  UINT RefreshRate;
  D3DFORMAT Format;
} D3DDISPLAYMODE;

typedef struct D3DDISPLAYMODEEX D3DDISPLAYMODEEX;  // full-screen only; always null here
typedef struct _RGNDATA RGNDATA;                   // dirty regions; always null here

// The capabilities our code reads.
typedef struct _D3DCAPS9 {
  D3DDEVTYPE DeviceType;
  UINT AdapterOrdinal;
  DWORD DevCaps;
  DWORD MaxTextureWidth;
  DWORD MaxTextureHeight;
} D3DCAPS9;

typedef struct _D3DADAPTER_IDENTIFIER9 {
  char Driver[512];
  char Description[512];
  char DeviceName[32];
  DWORD VendorId;
  DWORD DeviceId;
  DWORD SubSysId;
  DWORD Revision;
} D3DADAPTER_IDENTIFIER9;

typedef struct _D3DLOCKED_RECT {
  int Pitch;
  void* pBits;
} D3DLOCKED_RECT;

typedef struct _D3DSURFACE_DESC {
  D3DFORMAT Format;
  DWORD Usage;
  D3DPOOL Pool;
  UINT Width;
  UINT Height;
} D3DSURFACE_DESC;

typedef struct _D3DRECT {
  LONG x1;
  LONG y1;
  LONG x2;
  LONG y2;
} D3DRECT;

// Rows of a lock are Pitch bytes apart (width * bytes a pixel rounded up to
// 64); one lock at a time per surface, any other is D3DERR_INVALIDCALL. Only
// level 0 exists.
struct IDirect3DSurface9 : IUnknown {
  virtual HRESULT GetDesc(D3DSURFACE_DESC* desc) = 0;
  virtual HRESULT LockRect(D3DLOCKED_RECT* locked, const RECT* rect, DWORD flags) = 0;
  virtual HRESULT UnlockRect() = 0;
};

struct IDirect3DBaseTexture9 : IUnknown {};

struct IDirect3DTexture9 : IDirect3DBaseTexture9 {
  virtual HRESULT GetLevelDesc(UINT level, D3DSURFACE_DESC* desc) = 0;
  // The level's surface shares the texture's pixels and lock.
  virtual HRESULT GetSurfaceLevel(UINT level, IDirect3DSurface9** surface) = 0;
  virtual HRESULT LockRect(UINT level, D3DLOCKED_RECT* locked, const RECT* rect, DWORD flags) = 0;
  virtual HRESULT UnlockRect(UINT level) = 0;
};

struct IDirect3DVertexBuffer9 : IUnknown {
  // Size 0 locks from the offset to the end.
  virtual HRESULT Lock(UINT offset, UINT size, void** data, DWORD flags) = 0;
  virtual HRESULT Unlock() = 0;
};

struct IDirect3DPixelShader9 : IUnknown {};

struct IDirect3DSwapChain9 : IUnknown {
  // Index 0 only: the device's back buffer.
  virtual HRESULT GetBackBuffer(UINT index, D3DBACKBUFFER_TYPE type, IDirect3DSurface9** surface) = 0;
  virtual HRESULT GetPresentParameters(D3DPRESENT_PARAMETERS* parameters) = 0;
};

struct IDirect3DDevice9 : IUnknown {
  // One level (0 counts as one); L8, X8R8G8B8, A8R8G8B8 and (unless the
  // device refuses it: D3DERR_NOTAVAILABLE) YUY2 of even width.
  virtual HRESULT CreateTexture(UINT width, UINT height, UINT levels, DWORD usage, D3DFORMAT format, D3DPOOL pool,
                                IDirect3DTexture9** texture, HANDLE* shared) = 0;
  // Vertex buffers of at most 1 MiB.
  virtual HRESULT CreateVertexBuffer(UINT length, DWORD usage, DWORD fvf, D3DPOOL pool, IDirect3DVertexBuffer9** buffer,
                                     HANDLE* shared) = 0;
  // X8R8G8B8, A8R8G8B8 and NV12 (even sizes; the chroma rows follow the luma
  // rows at the same pitch).
  virtual HRESULT CreateOffscreenPlainSurface(UINT width, UINT height, D3DFORMAT format, D3DPOOL pool,
                                              IDirect3DSurface9** surface, HANDLE* shared) = 0;
  virtual HRESULT CreatePixelShader(const DWORD* function, IDirect3DPixelShader9** shader) = 0;
  virtual HRESULT GetBackBuffer(UINT swapChain, UINT index, D3DBACKBUFFER_TYPE type, IDirect3DSurface9** surface) = 0;
  // The implicit swap chain (index 0), a new reference each call.
  virtual HRESULT GetSwapChain(UINT index, IDirect3DSwapChain9** swapChain) = 0;
  // Into a render-target texture's level or the back buffer, from any of our
  // surfaces: the device's own, and DXVA surfaces of NV12, YV12, YUY2,
  // R8G8B8, A8R8G8B8 (converted by libyuv, BT.601 limited range).
  // D3DTEXF_LINEAR filters, the others take the nearest pixel.
  virtual HRESULT StretchRect(IDirect3DSurface9* source, const RECT* sourceRect, IDirect3DSurface9* target,
                              const RECT* targetRect, D3DTEXTUREFILTERTYPE filter) = 0;
  // An X8R8G8B8 or A8R8G8B8 surface of the device (null rect: all of it).
  virtual HRESULT ColorFill(IDirect3DSurface9* surface, const RECT* rect, D3DCOLOR color) = 0;
  // The whole back buffer only (count 0).
  virtual HRESULT Clear(DWORD count, const D3DRECT* rects, DWORD flags, D3DCOLOR color, float z, DWORD stencil) = 0;
  virtual HRESULT BeginScene() = 0;
  virtual HRESULT EndScene() = 0;
  virtual HRESULT SetRenderState(D3DRENDERSTATETYPE state, DWORD value) = 0;
  // Samplers 0..15; the defaults are WRAP addressing and POINT filters.
  virtual HRESULT SetSamplerState(DWORD sampler, D3DSAMPLERSTATETYPE type, DWORD value) = 0;
  virtual HRESULT SetTexture(DWORD stage, IDirect3DBaseTexture9* texture) = 0;
  virtual HRESULT SetPixelShader(IDirect3DPixelShader9* shader) = 0;
  virtual HRESULT SetPixelShaderConstantF(UINT start, const float* data, UINT vectors) = 0;
  virtual HRESULT SetStreamSource(UINT stream, IDirect3DVertexBuffer9* buffer, UINT offset, UINT stride) = 0;
  virtual HRESULT GetStreamSource(UINT stream, IDirect3DVertexBuffer9** buffer, UINT* offset, UINT* stride) = 0;
  virtual HRESULT SetFVF(DWORD fvf) = 0;
  // Inside a scene; only D3DPT_TRIANGLEFAN of FVF XYZRHW|DIFFUSE|TEX1 (28-byte
  // vertices) from stream 0.
  virtual HRESULT DrawPrimitive(D3DPRIMITIVETYPE type, UINT startVertex, UINT primitives) = 0;
};

struct IDirect3DDevice9Ex : IDirect3DDevice9 {
  // The back buffer into the device window's framebuffer (or the override
  // window's); rectangles and region must be null. S_PRESENT_OCCLUDED when
  // the window has no framebuffer (it is gone).
  virtual HRESULT PresentEx(const RECT* sourceRect, const RECT* targetRect, HWND overrideWindow,
                            const RGNDATA* dirtyRegion, DWORD flags) = 0;
  // A new back buffer of the parameters' size (0 takes the window's client
  // size); the parameters are written back. Surfaces of the old back buffer
  // keep the old pixels.
  virtual HRESULT ResetEx(D3DPRESENT_PARAMETERS* parameters, D3DDISPLAYMODEEX* fullscreenMode) = 0;
  // What setDeviceState last set (S_OK at first).
  virtual HRESULT CheckDeviceState(HWND window) = 0;
};

struct IDirect3D9Ex : IUnknown {
  // 1920 x 1080, 60 Hz, X8R8G8B8 on adapter 0.
  virtual HRESULT GetAdapterDisplayMode(UINT adapter, D3DDISPLAYMODE* mode) = 0;
  // Hardware transform and lighting, textures up to 16384.
  virtual HRESULT GetDeviceCaps(UINT adapter, D3DDEVTYPE type, D3DCAPS9* caps) = 0;
  virtual HRESULT GetAdapterIdentifier(UINT adapter, DWORD flags, D3DADAPTER_IDENTIFIER9* identifier) = 0;
  // Windowed devices of adapter 0 only, one back buffer of the parameters'
  // size (0 takes the window's client size) presenting into hDeviceWindow.
  // The swap effect must be one of D3DSWAPEFFECT_*; a back-buffer count of
  // 0 is written back as 1, as Direct3D does.
  virtual HRESULT CreateDeviceEx(UINT adapter, D3DDEVTYPE type, HWND focusWindow, DWORD behaviorFlags,
                                 D3DPRESENT_PARAMETERS* parameters, D3DDISPLAYMODEEX* fullscreenMode,
                                 IDirect3DDevice9Ex** device) = 0;
};

// D3DERR_NOTAVAILABLE for another SDK version.
HRESULT Direct3DCreate9Ex(UINT sdkVersion, IDirect3D9Ex** direct3d);

namespace compat {
namespace vdev {

struct SoftwareDeviceOptions {
  UINT backBufferWidth = 0;
  UINT backBufferHeight = 0;
  bool yuy2Textures = true;  // false: CreateTexture refuses D3DFMT_YUY2
  HWND window = nullptr;     // where PresentEx shows the back buffer
};

// A new device (one reference for the caller); E_INVALIDARG for an empty or
// larger than 16384 back buffer.
HRESULT createSoftwareDevice(const SoftwareDeviceOptions& options, IDirect3DDevice9Ex** device);

struct SoftwareTextureRecord {
  D3DFORMAT format;
  UINT width;
  UINT height;
  DWORD usage;
};

// What a device has done, for tests; false for a device that is not ours.
struct SoftwareDeviceStats {
  std::vector<SoftwareTextureRecord> texturesCreated;  // in creation order
  uint64_t vertexBufferLocks = 0;
  uint64_t textureLocks = 0;  // through textures and their surfaces
  uint64_t draws = 0;
  uint64_t presents = 0;
  uint64_t resets = 0;
  uint64_t behaviorFlags = 0;  // as CreateDeviceEx got them
  float pixelShaderConstant0[4] = {0, 0, 0, 0};
};
bool softwareDeviceStats(IDirect3DDevice9Ex* device, SoftwareDeviceStats* out);
DWORD samplerState(IDirect3DDevice9Ex* device, DWORD sampler, D3DSAMPLERSTATETYPE type);

// The bytes CreatePixelShader takes for the I420-to-RGB conversion.
const char* pixelShaderToken();

// The adapter's vendor id (0x1414, a basic display adapter, at first; Intel
// is 0x8086) and what every device's CheckDeviceState returns (S_OK at
// first). Both return to their first values at reset().
void setAdapterVendorId(DWORD vendorId);
void setDeviceState(HRESULT state);
// Devices made by CreateDeviceEx or createSoftwareDevice alive now.
uint64_t liveSoftwareDevices();

}  // namespace vdev

namespace detail {

// A surface's pixels as StretchRect reads them: rows `pitch` bytes apart,
// planar chroma after the luma rows (YV12: V then U at half the pitch).
struct SurfacePixels {
  D3DFORMAT format = D3DFMT_UNKNOWN;
  UINT width = 0;
  UINT height = 0;
  int pitch = 0;
  const uint8_t* bytes = nullptr;
};

// Implemented by surfaces made outside the device (DXVA2) that the device
// reads directly.
class PixelSurface {
 public:
  // False while the surface is locked.
  virtual bool readPixels(SurfacePixels* out) = 0;

 protected:
  ~PixelSurface() = default;
};

}  // namespace detail
}  // namespace compat
