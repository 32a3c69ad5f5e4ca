/*
 * Carries out on the CPU the part of Direct3D 9Ex that drawing video quads needs: surfaces and
 * textures are byte vectors, and drawing, stretching and presenting are loops or libyuv calls over
 * them. Direct3DCreate9Ex makes the factory, whose CreateDeviceEx goes through
 * createSoftwareDevice, and the device hands out resources that share its counters. A frame fills
 * textures and a vertex buffer, draws between BeginScene and EndScene into the back buffer, and
 * PresentEx scales that into the window's framebuffer. Device state has no lock, so calls on one
 * device must not overlap; adapter vendor, device state code and live count are process-wide
 * atomics.
 */
#include "compat/src/D3D9.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>

#include <libyuv/convert_argb.h>
#include <libyuv/planar_functions.h>
#include <libyuv/scale_argb.h>

#include "compat/src/RenderWindows.h"
#include "compat/src/VirtualDevices.h"

#ifndef COMPAT_PIXEL_SHADER_TOKEN
// CreatePixelShader compares its input with this text instead of reading bytecode, and
// pixelShaderToken hands the same text to callers. A build may define its own beforehand.
#define COMPAT_PIXEL_SHADER_TOKEN "VESK-SOFTWARE-PS:I420ToARGB:BT601-LIMITED:1"
#endif

namespace {

// Limits textures, plain surfaces and back buffers. At 4 bytes a pixel the widest row is 65536
// bytes, so a pitch fits easily in an int.
constexpr UINT kSoftwareMaxExtent = 16384;
// The one vertex format DrawPrimitive accepts: positions already in pixels with rhw, a colour and
// one pair of texture coordinates.
constexpr DWORD kSoftwareQuadFvf = D3DFVF_XYZRHW | D3DFVF_DIFFUSE | D3DFVF_TEX1;
// Four floats (16), a DWORD (4) and two floats (8). It has to equal the size of
// SoftwareQuadVertex, which is filled by memcpy from a buffer with this stride.
constexpr UINT kSoftwareQuadVertexBytes = 28;

// For NV12 this counts the luma plane alone; allocate adds the chroma rows. An unlisted format
// gives 0, which would make a store with no bytes, so the create calls filter formats first.
int d3dBytesPerPixel(D3DFORMAT format) {
  switch (format) {
    case D3DFMT_L8:
    case D3DFMT_NV12:
      return 1;
    case D3DFMT_YUY2:
      return 2;
    case D3DFMT_X8R8G8B8:
    case D3DFMT_A8R8G8B8:
      return 4;
    default:
      return 0;
  }
}

// Held by shared_ptr in the device and in its textures, surfaces and vertex buffers, so a resource
// that outlives the device can still count its locks.
struct SoftwareDeviceCounters {
  std::vector<compat::vdev::SoftwareTextureRecord> texturesCreated;
  uint64_t vertexBufferLocks = 0;
  // Counts locks on texture stores, whether made through the texture or through a surface from
  // GetSurfaceLevel; locks on plain surfaces and the back buffer are left out.
  uint64_t textureLocks = 0;
  uint64_t draws = 0;
  uint64_t presents = 0;
  uint64_t resets = 0;
};

constexpr DWORD kBasicAdapterVendorId = 0x1414;
std::atomic<DWORD> gAdapterVendorId{kBasicAdapterVendorId};
// What CheckDeviceState returns, for every device at once.
std::atomic<HRESULT> gDeviceState{S_OK};
// Raised by the device constructor and lowered by its destructor. The reset hook leaves it alone,
// since it counts objects that still exist.
std::atomic<uint64_t> gLiveSoftwareDevices{0};

// The variable exists for its initializer, which registers the hook once during static
// initialization. A reset then puts the vendor id and the device state back to their defaults.
const bool gD3D9ResetHookAdded = [] {
  compat::vdev::addResetHook([] {
    gAdapterVendorId.store(kBasicAdapterVendorId);
    gDeviceState.store(S_OK);
  });
  return true;
}();

// The picture of `rect` of a DXVA surface as ARGB into `out` (rect width x 4
// bytes a row); false for a format we do not convert.
bool convertPixelsToArgb(const compat::detail::SurfacePixels& p, const RECT& r, uint8_t* out) {
  const int w = r.right - r.left;
  const int h = r.bottom - r.top;
  const int outStride = w * 4;
  const uint8_t* base = p.bytes;
  const size_t pitch = size_t(p.pitch);
  switch (p.format) {
    case D3DFMT_NV12: {
      const uint8_t* y = base + pitch * r.top + r.left;
      // Chroma follows p.height rows of luma. It has half the rows, and each U,V byte pair serves
      // two columns, so the left edge is rounded down to a pair. For left = 10, top = 6 the luma
      // starts at row 6, byte 10, and the chroma at its row 3, byte 10.
      const uint8_t* uv = base + pitch * p.height + pitch * (r.top / 2) + (r.left & ~1);
      return libyuv::NV12ToARGB(y, p.pitch, uv, p.pitch, out, outStride, w, h) == 0;
    }
    case D3DFMT_YV12: {
      const size_t chromaPitch = pitch / 2;
      const uint8_t* y = base + pitch * r.top + r.left;
      // YV12 stores V before U, both at half the luma pitch.
      const uint8_t* v = base + pitch * p.height + chromaPitch * (r.top / 2) + r.left / 2;
      // A chroma plane takes pitch / 2 times height / 2 bytes: with pitch 1920 and height 1080, U
      // starts 518400 bytes after V. The libyuv call below wants U before V, hence the swapped
      // argument order.
      const uint8_t* u = v + pitch * p.height / 4;
      return libyuv::I420ToARGB(y, p.pitch, u, int(chromaPitch), v, int(chromaPitch), out, outStride, w, h) == 0;
    }
    case D3DFMT_YUY2:
      // Two pixels share four bytes, so the start is rounded down to the first pixel of a pair.
      return libyuv::YUY2ToARGB(base + pitch * r.top + size_t(r.left & ~1) * 2, p.pitch, out, outStride, w, h) == 0;
    case D3DFMT_R8G8B8:
      return libyuv::RGB24ToARGB(base + pitch * r.top + size_t(r.left) * 3, p.pitch, out, outStride, w, h) == 0;
    case D3DFMT_A8R8G8B8:
    case D3DFMT_X8R8G8B8:
      // The fourth byte is copied as found, for X8R8G8B8 too. That does no harm further on,
      // because PresentEx sets it to 0xFF in the framebuffer.
      return libyuv::ARGBCopy(base + pitch * r.top + size_t(r.left) * 4, p.pitch, out, outStride, w, h) == 0;
    default:
      return false;
  }
}

// The pixels of one surface: rows `pitch` bytes apart (NV12: the chroma rows
// follow the luma rows).
struct SoftwarePixelStore {
  D3DFORMAT format = D3DFMT_UNKNOWN;
  UINT width = 0;
  UINT height = 0;
  DWORD usage = 0;
  D3DPOOL pool = D3DPOOL_DEFAULT;
  int pitch = 0;
  // Set by CreateTexture; makes lockPixelStore count the lock.
  bool texture = false;
  // One flag for the whole store, so surfaces that share the store share the lock. DrawPrimitive,
  // StretchRect and ColorFill refuse a store while it is set.
  bool locked = false;
  std::vector<uint8_t> bytes;

  // Needs format, width and height set beforehand; the bytes start as zero.
  bool allocate() {
    // Rounds a row up to a multiple of 64 bytes: 100 pixels of 4 bytes are 400, which becomes 448.
    // Code that walks rows must step by pitch and not by width.
    pitch = static_cast<int>((size_t(width) * d3dBytesPerPixel(format) + 63) / 64 * 64);
    // NV12 gets half as many rows again for chroma, so 1080 luma rows make 1620 in total.
    const size_t rows = format == D3DFMT_NV12 ? size_t(height) + height / 2 : height;
    bytes.assign(size_t(pitch) * rows, 0);
    return true;
  }
  const uint8_t* row(int y) const { return bytes.data() + size_t(pitch) * y; }
  uint8_t* row(int y) { return bytes.data() + size_t(pitch) * y; }
};

float d3dClampUnit(float v) { return v < 0.f ? 0.f : (v > 1.f ? 1.f : v); }

// BT.601 limited range, 0..255 in, 0..1 out.
void bt601LimitedToRgb(float y, float u, float v, float out[4]) {
  // Stretches luma 16..235 to about 0..255: y = 235 gives 1.164 x 219 = 254.9, and y = 16 gives 0.
  // Values outside the range are clamped when the channels are written.
  const float c = 1.164f * (y - 16.f);
  const float d = u - 128.f;
  const float e = v - 128.f;
  out[0] = d3dClampUnit((c + 1.596f * e) / 255.f);
  out[1] = d3dClampUnit((c - 0.391f * d - 0.813f * e) / 255.f);
  out[2] = d3dClampUnit((c + 2.018f * d) / 255.f);
  out[3] = 1.f;
}

// One texel as RGBA in 0..1 (x, y inside the store).
void fetchSoftwareTexel(const SoftwarePixelStore& s, int x, int y, float out[4]) {
  switch (s.format) {
    case D3DFMT_L8: {
      const float l = s.row(y)[x] / 255.f;
      out[0] = out[1] = out[2] = l;
      out[3] = 1.f;
      return;
    }
    case D3DFMT_X8R8G8B8:
    case D3DFMT_A8R8G8B8: {
      const uint8_t* p = s.row(y) + size_t(x) * 4;
      // The pixel is a little-endian DWORD, so memory holds B, G, R, A while the output is in RGBA
      // order.
      out[0] = p[2] / 255.f;
      out[1] = p[1] / 255.f;
      out[2] = p[0] / 255.f;
      out[3] = s.format == D3DFMT_A8R8G8B8 ? p[3] / 255.f : 1.f;
      return;
    }
    case D3DFMT_YUY2: {
      // Luma sits at byte 2x, and the pair's U and V are bytes 1 and 3 of its four-byte group. For
      // x = 5 the group starts at byte 8, with Y at byte 10, U at 9 and V at 11.
      const uint8_t* p = s.row(y) + size_t(x & ~1) * 2;
      bt601LimitedToRgb(s.row(y)[size_t(x) * 2], p[1], p[3], out);
      return;
    }
    case D3DFMT_NV12: {
      // The chroma rows begin at row `height` of the same store. This needs even sizes, which
      // CreateOffscreenPlainSurface checks.
      const uint8_t* uv = s.row(int(s.height) + y / 2) + (x & ~1);
      bt601LimitedToRgb(s.row(y)[x], uv[0], uv[1], out);
      return;
    }
    default:
      out[0] = out[1] = out[2] = 0.f;
      out[3] = 1.f;
  }
}

// The device's objects answer no interface query: the video processors ask
// none of them.
template <class Base>
class SoftwareComObject : public compat::ComObject<Base> {
 public:
  HRESULT QueryInterface(REFIID, void** object) override {
    if (object) *object = nullptr;
    return E_NOINTERFACE;
  }

 protected:
  // Protected, so holders cannot delete an object directly and have to go through its reference
  // count.
  ~SoftwareComObject() override = default;
};

HRESULT lockPixelStore(SoftwarePixelStore& s, D3DLOCKED_RECT* locked, const RECT* rect,
                       SoftwareDeviceCounters* counters) {
  // A second lock fails until the first is released, even for a different rectangle.
  if (!locked || s.locked) return D3DERR_INVALIDCALL;
  size_t offset = 0;
  if (rect) {
    // Rectangles are half-open and must be non-empty and inside the store, so right may equal the
    // width. The unsigned casts are sound because left and top were found non-negative and right
    // and bottom exceed them.
    if (rect->left < 0 || rect->top < 0 || rect->left >= rect->right || rect->top >= rect->bottom ||
        UINT(rect->right) > s.width || UINT(rect->bottom) > s.height) {
      return D3DERR_INVALIDCALL;
    }
    // For a 4-byte format with pitch 448, left = 10 and top = 2 give 2 x 448 + 40 = 936. Without a
    // rectangle the pointer is the first byte of the store.
    offset = size_t(rect->top) * s.pitch + size_t(rect->left) * d3dBytesPerPixel(s.format);
  }
  s.locked = true;
  if (s.texture && counters) ++counters->textureLocks;
  locked->Pitch = s.pitch;
  locked->pBits = s.bytes.data() + offset;
  return S_OK;
}

HRESULT unlockPixelStore(SoftwarePixelStore& s) {
  if (!s.locked) return D3DERR_INVALIDCALL;
  s.locked = false;
  return S_OK;
}

void describePixelStore(const SoftwarePixelStore& s, D3DSURFACE_DESC* desc) {
  desc->Format = s.format;
  desc->Usage = s.usage;
  desc->Pool = s.pool;
  desc->Width = s.width;
  desc->Height = s.height;
}

// A view onto a shared pixel store. GetBackBuffer and GetSurfaceLevel make a new object each time,
// so two different surface pointers can mean the same pixels; compare stores, not surfaces, to
// tell. Holding the surface keeps the pixels alive after the device or texture lets go of them.
class SoftwareSurface final : public SoftwareComObject<IDirect3DSurface9> {
 public:
  SoftwareSurface(std::shared_ptr<SoftwarePixelStore> store, std::shared_ptr<SoftwareDeviceCounters> counters)
      : store(std::move(store)), _counters(std::move(counters)) {}
  HRESULT GetDesc(D3DSURFACE_DESC* desc) override {
    if (!desc) return D3DERR_INVALIDCALL;
    describePixelStore(*store, desc);
    return S_OK;
  }
  HRESULT LockRect(D3DLOCKED_RECT* locked, const RECT* rect, DWORD) override {
    const HRESULT fault = compat::vdev::takeFault("IDirect3DSurface9::LockRect");
    if (FAILED(fault)) return fault;
    return lockPixelStore(*store, locked, rect, _counters.get());
  }
  HRESULT UnlockRect() override { return unlockPixelStore(*store); }

  const std::shared_ptr<SoftwarePixelStore> store;

 private:
  std::shared_ptr<SoftwareDeviceCounters> _counters;
};

class SoftwareTexture final : public SoftwareComObject<IDirect3DTexture9> {
 public:
  SoftwareTexture(std::shared_ptr<SoftwarePixelStore> store, std::shared_ptr<SoftwareDeviceCounters> counters)
      : store(std::move(store)), _counters(std::move(counters)) {}
  HRESULT GetLevelDesc(UINT level, D3DSURFACE_DESC* desc) override {
    if (level != 0 || !desc) return D3DERR_INVALIDCALL;
    describePixelStore(*store, desc);
    return S_OK;
  }
  HRESULT GetSurfaceLevel(UINT level, IDirect3DSurface9** surface) override {
    if (!surface) return D3DERR_INVALIDCALL;
    *surface = nullptr;
    if (level != 0) return D3DERR_INVALIDCALL;
    *surface = new SoftwareSurface(store, _counters);
    return S_OK;
  }
  HRESULT LockRect(UINT level, D3DLOCKED_RECT* locked, const RECT* rect, DWORD) override {
    // The injected fault is taken before the arguments are looked at, so a call with bad arguments
    // uses it up as well.
    const HRESULT fault = compat::vdev::takeFault("IDirect3DTexture9::LockRect");
    if (FAILED(fault)) return fault;
    if (level != 0) return D3DERR_INVALIDCALL;
    return lockPixelStore(*store, locked, rect, _counters.get());
  }
  HRESULT UnlockRect(UINT level) override { return level == 0 ? unlockPixelStore(*store) : D3DERR_INVALIDCALL; }

  const std::shared_ptr<SoftwarePixelStore> store;

 private:
  std::shared_ptr<SoftwareDeviceCounters> _counters;
};

class SoftwareVertexBuffer final : public SoftwareComObject<IDirect3DVertexBuffer9> {
 public:
  SoftwareVertexBuffer(UINT length, std::shared_ptr<SoftwareDeviceCounters> counters)
      : bytes(length, 0), _counters(std::move(counters)) {}
  HRESULT Lock(UINT offset, UINT size, void** data, DWORD) override {
    const HRESULT fault = compat::vdev::takeFault("IDirect3DVertexBuffer9::Lock");
    if (FAILED(fault)) return fault;
    // Checking offset first keeps the subtraction from wrapping below zero. A size of 0 passes and
    // still returns the pointer at offset.
    if (!data || locked || offset > bytes.size() || size > bytes.size() - offset) return D3DERR_INVALIDCALL;
    locked = true;
    ++_counters->vertexBufferLocks;
    *data = bytes.data() + offset;
    return S_OK;
  }
  HRESULT Unlock() override {
    if (!locked) return D3DERR_INVALIDCALL;
    locked = false;
    return S_OK;
  }

  // Public because DrawPrimitive reads the vertices directly and refuses to draw while the buffer
  // is locked. The length is fixed at construction, so the pointer from Lock stays valid.
  std::vector<uint8_t> bytes;
  bool locked = false;

 private:
  std::shared_ptr<SoftwareDeviceCounters> _counters;
};

// Holds no code: having one bound is what switches drawTriangle from the textured colour path to
// the three-plane YUV conversion.
class SoftwarePixelShader final : public SoftwareComObject<IDirect3DPixelShader9> {};

// Field order follows the layout of kSoftwareQuadFvf, because DrawPrimitive copies raw buffer
// bytes into it.
struct SoftwareQuadVertex {
  float x, y, z, rhw;
  DWORD diffuse;
  float u, v;
};

// Starts with Direct3D 9's own defaults. Textures have a single level here, so mipFilter is stored
// and reported but does not affect sampling.
struct SoftwareSamplerStates {
  DWORD addressU = D3DTADDRESS_WRAP;
  DWORD addressV = D3DTADDRESS_WRAP;
  DWORD magFilter = D3DTEXF_POINT;
  DWORD minFilter = D3DTEXF_POINT;
  DWORD mipFilter = D3DTEXF_NONE;
};

// Keeps a texel index inside 0..size - 1, with size above 0. A mode other than clamp wraps.
int addressTexel(int i, int size, DWORD mode) {
  if (mode == D3DTADDRESS_CLAMP) return std::clamp(i, 0, size - 1);
  // The remainder of a negative number is negative in C++, hence the correction below: i = -1 with
  // size 4 gives -1, then 3.
  const int m = i % size;
  return m < 0 ? m + size : m;
}

// Direct3D 9 texture addressing: texel centres at (i + 0.5) / size.
void sampleSoftwareTexture(const SoftwarePixelStore& s, const SoftwareSamplerStates& st, bool linear, float u, float v,
                           float out[4]) {
  const int w = int(s.width);
  const int h = int(s.height);
  if (!linear) {
    // Point sampling takes the texel whose span contains the coordinate: u = 0.5 over 4 texels is
    // 2.0, so texel 2.
    fetchSoftwareTexel(s, addressTexel(int(std::floor(u * w)), w, st.addressU),
                       addressTexel(int(std::floor(v * h)), h, st.addressV), out);
    return;
  }
  // The half texel moves from edges to centres. With u = 0.5 over 4 texels x is 1.5, so texels 1
  // and 2 are mixed in equal parts.
  const float x = u * w - 0.5f;
  const float y = v * h - 0.5f;
  const float fx0 = std::floor(x);
  const float fy0 = std::floor(y);
  const float ax = x - fx0;
  const float ay = y - fy0;
  const int x0 = int(fx0);
  const int y0 = int(fy0);
  // Top-left, top-right, bottom-left, bottom-right. Each index is addressed on its own, so at a
  // border the neighbour is either the same texel (clamp) or one from the far side (wrap).
  float t[4][4];
  fetchSoftwareTexel(s, addressTexel(x0, w, st.addressU), addressTexel(y0, h, st.addressV), t[0]);
  fetchSoftwareTexel(s, addressTexel(x0 + 1, w, st.addressU), addressTexel(y0, h, st.addressV), t[1]);
  fetchSoftwareTexel(s, addressTexel(x0, w, st.addressU), addressTexel(y0 + 1, h, st.addressV), t[2]);
  fetchSoftwareTexel(s, addressTexel(x0 + 1, w, st.addressU), addressTexel(y0 + 1, h, st.addressV), t[3]);
  for (int k = 0; k < 4; ++k) {
    const float top = t[0][k] + (t[1][k] - t[0][k]) * ax;
    const float bottom = t[2][k] + (t[3][k] - t[2][k]) * ax;
    out[k] = top + (bottom - top) * ay;
  }
}

// Gives the multiplier for a colour term in drawTriangle; srcAlpha is in 0..1.
float d3dBlendFactor(DWORD blend, float srcAlpha) {
  switch (blend) {
    case D3DBLEND_ZERO:
      return 0.f;
    case D3DBLEND_SRCALPHA:
      return srcAlpha;
    case D3DBLEND_INVSRCALPHA:
      return 1.f - srcAlpha;
    default:
      return 1.f;  // D3DBLEND_ONE and what we do not model
  }
}

class SoftwareDevice final : public SoftwareComObject<IDirect3DDevice9Ex> {
 public:
  // Allocates the back buffer without checking its size; createSoftwareDevice has checked it
  // against zero and kSoftwareMaxExtent. The present parameters set here stand for a device made
  // directly, while CreateDeviceEx overwrites them with the caller's.
  explicit SoftwareDevice(const compat::vdev::SoftwareDeviceOptions& options)
      : options(options), counters(std::make_shared<SoftwareDeviceCounters>()) {
    gLiveSoftwareDevices.fetch_add(1);
    presentParameters.BackBufferWidth = options.backBufferWidth;
    presentParameters.BackBufferHeight = options.backBufferHeight;
    presentParameters.BackBufferFormat = D3DFMT_X8R8G8B8;
    presentParameters.BackBufferCount = 1;
    presentParameters.SwapEffect = D3DSWAPEFFECT_FLIPEX;
    presentParameters.hDeviceWindow = options.window;
    presentParameters.Windowed = TRUE;
    backBuffer = std::make_shared<SoftwarePixelStore>();
    backBuffer->format = D3DFMT_X8R8G8B8;
    backBuffer->width = options.backBufferWidth;
    backBuffer->height = options.backBufferHeight;
    backBuffer->usage = D3DUSAGE_RENDERTARGET;
    backBuffer->allocate();
  }

  HRESULT CreateTexture(UINT width, UINT height, UINT levels, DWORD usage, D3DFORMAT format, D3DPOOL pool,
                        IDirect3DTexture9** texture, HANDLE*) override {
    if (!texture) return D3DERR_INVALIDCALL;
    *texture = nullptr;
    // Comes after the out pointer is cleared, so an injected failure leaves the caller with null.
    // The device's other create calls keep the same order.
    const HRESULT fault = compat::vdev::takeFault("IDirect3DDevice9::CreateTexture");
    if (FAILED(fault)) return fault;
    // Both 0 and 1 are accepted for levels and give one level.
    if (width == 0 || height == 0 || width > kSoftwareMaxExtent || height > kSoftwareMaxExtent || levels > 1) {
      return D3DERR_INVALIDCALL;
    }
    // YUY2 depends on the device's option and needs an even width, since two pixels share their
    // chroma.
    if (format == D3DFMT_YUY2 && (!options.yuy2Textures || (width & 1))) return D3DERR_NOTAVAILABLE;
    if (format != D3DFMT_L8 && format != D3DFMT_X8R8G8B8 && format != D3DFMT_A8R8G8B8 && format != D3DFMT_YUY2) {
      return D3DERR_NOTAVAILABLE;
    }
    auto store = std::make_shared<SoftwarePixelStore>();
    store->format = format;
    store->width = width;
    store->height = height;
    store->usage = usage;
    store->pool = pool;
    store->texture = true;
    store->allocate();
    // Recorded after the checks, so refused requests do not appear in the statistics.
    counters->texturesCreated.push_back({format, width, height, usage});
    *texture = new SoftwareTexture(std::move(store), counters);
    return S_OK;
  }

  HRESULT CreateVertexBuffer(UINT length, DWORD, DWORD, D3DPOOL, IDirect3DVertexBuffer9** buffer, HANDLE*) override {
    if (!buffer) return D3DERR_INVALIDCALL;
    *buffer = nullptr;
    const HRESULT fault = compat::vdev::takeFault("IDirect3DDevice9::CreateVertexBuffer");
    if (FAILED(fault)) return fault;
    // At most 1 MiB, room for 37449 vertices of 28 bytes.
    if (length == 0 || length > (1u << 20)) return D3DERR_INVALIDCALL;
    *buffer = new SoftwareVertexBuffer(length, counters);
    return S_OK;
  }

  HRESULT CreateOffscreenPlainSurface(UINT width, UINT height, D3DFORMAT format, D3DPOOL pool,
                                      IDirect3DSurface9** surface, HANDLE*) override {
    if (!surface) return D3DERR_INVALIDCALL;
    *surface = nullptr;
    const HRESULT fault = compat::vdev::takeFault("IDirect3DDevice9::CreateOffscreenPlainSurface");
    if (FAILED(fault)) return fault;
    if (width == 0 || height == 0 || width > kSoftwareMaxExtent || height > kSoftwareMaxExtent)
      return D3DERR_INVALIDCALL;
    if (format != D3DFMT_X8R8G8B8 && format != D3DFMT_A8R8G8B8 && format != D3DFMT_NV12) {
      return D3DERR_NOTAVAILABLE;
    }
    // NV12 chroma has half the rows and columns, so both sizes must be even. Or-ing them tests
    // both low bits at once.
    if (format == D3DFMT_NV12 && ((width | height) & 1)) return D3DERR_INVALIDCALL;
    auto store = std::make_shared<SoftwarePixelStore>();
    store->format = format;
    store->width = width;
    store->height = height;
    // usage stays 0, so such a surface can be the source of a StretchRect but not its target,
    // which needs D3DUSAGE_RENDERTARGET.
    store->pool = pool;
    store->allocate();
    *surface = new SoftwareSurface(std::move(store), counters);
    return S_OK;
  }

  HRESULT CreatePixelShader(const DWORD* function, IDirect3DPixelShader9** shader) override {
    if (!shader) return D3DERR_INVALIDCALL;
    *shader = nullptr;
    const HRESULT fault = compat::vdev::takeFault("IDirect3DDevice9::CreatePixelShader");
    if (FAILED(fault)) return fault;
    if (!function) return D3DERR_INVALIDCALL;
    // Byte by byte, stopping at the first difference: the bytes handed in
    // end where they stop matching (a terminating zero at the latest).
    const char* token = COMPAT_PIXEL_SHADER_TOKEN;
    const uint8_t* given = reinterpret_cast<const uint8_t*>(function);
    // The token's terminating zero ends the loop without being compared, so the match is on the
    // prefix and whatever follows is ignored.
    for (size_t i = 0; token[i]; ++i) {
      if (given[i] != uint8_t(token[i])) return D3DERR_INVALIDCALL;
    }
    *shader = new SoftwarePixelShader;
    return S_OK;
  }

  HRESULT GetBackBuffer(UINT swapChain, UINT index, D3DBACKBUFFER_TYPE, IDirect3DSurface9** surface) override {
    if (!surface) return D3DERR_INVALIDCALL;
    *surface = nullptr;
    if (swapChain != 0 || index != 0) return D3DERR_INVALIDCALL;
    *surface = new SoftwareSurface(backBuffer, counters);
    // The surface holds the store that is current now. After a ResetEx it still shows the old
    // pixels, which are no longer presented, so callers must fetch the back buffer again.
    return S_OK;
  }

  HRESULT StretchRect(IDirect3DSurface9* source, const RECT* sourceRect, IDirect3DSurface9* target,
                      const RECT* targetRect, D3DTEXTUREFILTERTYPE filter) override {
    auto* src = dynamic_cast<SoftwareSurface*>(source);
    auto* dst = dynamic_cast<SoftwareSurface*>(target);
    // A source that is not one of this device's surfaces may still be a DXVA surface that exposes
    // its pixels; it takes the libyuv path. The target has to be ours in both cases.
    if (!src && dst && source) {
      if (auto* pixels = dynamic_cast<compat::detail::PixelSurface*>(source)) {
        return stretchFromPixels(*pixels, sourceRect, *dst->store, targetRect, filter);
      }
    }
    // Comparing stores also catches two surface objects over the same pixels, such as the results
    // of two GetBackBuffer calls.
    if (!src || !dst || src->store == dst->store) return D3DERR_INVALIDCALL;
    SoftwarePixelStore& s = *src->store;
    SoftwarePixelStore& d = *dst->store;
    if (s.locked || d.locked || !(d.usage & D3DUSAGE_RENDERTARGET) || d.format != D3DFMT_X8R8G8B8) {
      return D3DERR_INVALIDCALL;
    }
    const RECT sr = sourceRect ? *sourceRect : RECT{0, 0, LONG(s.width), LONG(s.height)};
    const RECT dr = targetRect ? *targetRect : RECT{0, 0, LONG(d.width), LONG(d.height)};
    auto inside = [](const RECT& r, const SoftwarePixelStore& p) {
      return r.left >= 0 && r.top >= 0 && r.left < r.right && r.top < r.bottom && UINT(r.right) <= p.width &&
             UINT(r.bottom) <= p.height;
    };
    if (!inside(sr, s) || !inside(dr, d)) return D3DERR_INVALIDCALL;
    const int sw = sr.right - sr.left;
    const int sh = sr.bottom - sr.top;
    const int dw = dr.right - dr.left;
    const int dh = dr.bottom - dr.top;
    SoftwareSamplerStates clamp;
    // Clamping keeps bilinear samples at the border of the store from mixing in texels from the
    // opposite side.
    clamp.addressU = clamp.addressV = D3DTADDRESS_CLAMP;
    for (int y = 0; y < dh; ++y) {
      uint8_t* out = d.row(dr.top + y) + size_t(dr.left) * 4;
      for (int x = 0; x < dw; ++x) {
        float c[4];
        if (filter == D3DTEXF_LINEAR) {
          // Maps the centre of a target pixel into the source. Shrinking 4 columns to 2, x = 0
          // lands at 1.0, the border between texels 0 and 1, so both count half.
          const float u = (sr.left + (x + 0.5f) * sw / dw) / float(s.width);
          const float v = (sr.top + (y + 0.5f) * sh / dh) / float(s.height);
          sampleSoftwareTexture(s, clamp, true, u, v, c);
        } else {
          // The same centre mapping in whole numbers for every other filter: shrinking 4 to 2
          // picks source columns 1 and 3. The result stays below sw because 2x + 1 is less than
          // 2dw. The 64-bit products cannot overflow at these sizes.
          fetchSoftwareTexel(s, sr.left + int((int64_t(2 * x + 1) * sw) / (2 * int64_t(dw))),
                             sr.top + int((int64_t(2 * y + 1) * sh) / (2 * int64_t(dh))), c);
        }
        writePixel(out + size_t(x) * 4, c);
      }
    }
    return S_OK;
  }

  // A DXVA surface converted whole-rectangle by libyuv, then scaled.
  HRESULT stretchFromPixels(compat::detail::PixelSurface& source, const RECT* sourceRect, SoftwarePixelStore& d,
                            const RECT* targetRect, D3DTEXTUREFILTERTYPE filter) {
    compat::detail::SurfacePixels p;
    // readPixels has to run first, since it fills p, which the rectangle defaults and bounds below
    // depend on.
    if (!source.readPixels(&p) || d.locked || !(d.usage & D3DUSAGE_RENDERTARGET) || d.format != D3DFMT_X8R8G8B8) {
      return D3DERR_INVALIDCALL;
    }
    const RECT sr = sourceRect ? *sourceRect : RECT{0, 0, LONG(p.width), LONG(p.height)};
    const RECT dr = targetRect ? *targetRect : RECT{0, 0, LONG(d.width), LONG(d.height)};
    if (sr.left < 0 || sr.top < 0 || sr.left >= sr.right || sr.top >= sr.bottom || UINT(sr.right) > p.width ||
        UINT(sr.bottom) > p.height || dr.left < 0 || dr.top < 0 || dr.left >= dr.right || dr.top >= dr.bottom ||
        UINT(dr.right) > d.width || UINT(dr.bottom) > d.height) {
      return D3DERR_INVALIDCALL;
    }
    const int sw = sr.right - sr.left;
    const int sh = sr.bottom - sr.top;
    // Converting before scaling lets one ARGB scaler serve the various source formats. The buffer
    // grows and does not shrink; rows are packed at sw x 4 bytes whatever its full size.
    const size_t need = size_t(sw) * sh * 4;
    if (stretchScratch.size() < need) stretchScratch.resize(need);  // kept for the next frame
    if (!convertPixelsToArgb(p, sr, stretchScratch.data())) return D3DERR_INVALIDCALL;
    // Filters other than linear become nearest-pixel scaling.
    const libyuv::FilterMode mode = filter == D3DTEXF_LINEAR ? libyuv::kFilterBilinear : libyuv::kFilterNone;
    const int result = libyuv::ARGBScale(stretchScratch.data(), sw * 4, sw, sh, d.row(dr.top) + size_t(dr.left) * 4,
                                         d.pitch, dr.right - dr.left, dr.bottom - dr.top, mode);
    return result == 0 ? S_OK : D3DERR_INVALIDCALL;
  }

  // Defined after SoftwareSwapChain, because it constructs one and that class in turn needs the
  // complete device.
  HRESULT GetSwapChain(UINT index, IDirect3DSwapChain9** swapChain) override;

  HRESULT ColorFill(IDirect3DSurface9* surface, const RECT* rect, D3DCOLOR color) override {
    auto* ours = dynamic_cast<SoftwareSurface*>(surface);
    if (!ours) return D3DERR_INVALIDCALL;
    SoftwarePixelStore& s = *ours->store;
    if (s.locked || (s.format != D3DFMT_X8R8G8B8 && s.format != D3DFMT_A8R8G8B8)) return D3DERR_INVALIDCALL;
    const RECT r = rect ? *rect : RECT{0, 0, LONG(s.width), LONG(s.height)};
    if (r.left < 0 || r.top < 0 || r.left >= r.right || r.top >= r.bottom || UINT(r.right) > s.width ||
        UINT(r.bottom) > s.height) {
      return D3DERR_INVALIDCALL;
    }
    for (LONG y = r.top; y < r.bottom; ++y) {
      uint8_t* row = s.row(int(y));
      // Copying the D3DCOLOR whole puts it in memory as B, G, R, A. The colour's alpha is stored
      // as given, unlike Clear, which writes 0xFF.
      for (LONG x = r.left; x < r.right; ++x) std::memcpy(row + size_t(x) * 4, &color, 4);
    }
    return S_OK;
  }

  HRESULT PresentEx(const RECT* sourceRect, const RECT* targetRect, HWND overrideWindow, const RGNDATA* dirtyRegion,
                    DWORD) override {
    // Presents the whole back buffer to the whole window and nothing less, and not inside a scene.
    if (sourceRect || targetRect || dirtyRegion || inScene) return D3DERR_INVALIDCALL;
    const HWND window = overrideWindow ? overrideWindow : options.window;
    // Counted before the window is looked up, so an occluded present counts too.
    ++counters->presents;
    const SoftwarePixelStore& b = *backBuffer;
    const bool shown = compat::detail::withFramebuffer(window, [&b](compat::Framebuffer& fb) {
      if (fb.width <= 0 || fb.height <= 0) return;
      // Scales to the framebuffer's current size with nearest-pixel sampling, so a window resized
      // since the last ResetEx still gets a full picture.
      libyuv::ARGBScale(b.bytes.data(), b.pitch, int(b.width), int(b.height), fb.bgra.data(), fb.width * 4, fb.width,
                        fb.height, libyuv::kFilterNone);
      // Sets the alpha byte of each pixel to opaque, since the fourth byte of an X8R8G8B8 back
      // buffer carries no meaning.
      for (size_t i = 3; i < fb.bgra.size(); i += 4) fb.bgra[i] = 0xFF;
    });
    // S_PRESENT_OCCLUDED is a success code: a caller that tests with FAILED will not notice that
    // nothing was shown.
    return shown ? S_OK : S_PRESENT_OCCLUDED;
  }

  HRESULT ResetEx(D3DPRESENT_PARAMETERS* parameters, D3DDISPLAYMODEEX* fullscreenMode) override {
    const HRESULT fault = compat::vdev::takeFault("IDirect3DDevice9Ex::ResetEx");
    if (FAILED(fault)) return fault;
    // The checks come before the device is changed, so a refused reset leaves the old back buffer
    // and parameters in use.
    if (!parameters || fullscreenMode || !parameters->Windowed || inScene) return D3DERR_INVALIDCALL;
    UINT width = parameters->BackBufferWidth;
    UINT height = parameters->BackBufferHeight;
    const HWND window = parameters->hDeviceWindow ? parameters->hDeviceWindow : options.window;
    // A zero side is taken from the window's client area on its own: asking for 0 x 720 keeps 720
    // and fills in the width.
    if (width == 0 || height == 0) {
      RECT client{};
      if (!GetClientRect(window, &client)) return D3DERR_INVALIDCALL;
      if (width == 0) width = UINT(client.right);
      if (height == 0) height = UINT(client.bottom);
    }
    if (width == 0 || height == 0 || width > kSoftwareMaxExtent || height > kSoftwareMaxExtent) {
      return D3DERR_INVALIDCALL;
    }
    // The caller gets the resolved size back, and the same values become the device's present
    // parameters below.
    parameters->BackBufferWidth = width;
    parameters->BackBufferHeight = height;
    options.window = window;
    presentParameters = *parameters;
    // A new store replaces the old instead of resizing it, so surfaces still holding the old one
    // keep valid memory. The new one starts black, while textures, render states and the vertex
    // stream carry over.
    auto store = std::make_shared<SoftwarePixelStore>();
    store->format = D3DFMT_X8R8G8B8;
    store->width = width;
    store->height = height;
    store->usage = D3DUSAGE_RENDERTARGET;
    store->allocate();
    backBuffer = std::move(store);
    ++counters->resets;
    return S_OK;
  }

  HRESULT CheckDeviceState(HWND) override { return gDeviceState.load(); }

  HRESULT Clear(DWORD count, const D3DRECT* rects, DWORD flags, D3DCOLOR color, float, DWORD) override {
    // Clears the whole target; a list of rectangles is refused.
    if (count != 0 || rects) return D3DERR_INVALIDCALL;
    // There is no depth or stencil buffer here, so a clear of those alone succeeds without doing
    // anything.
    if (!(flags & D3DCLEAR_TARGET)) return S_OK;
    for (UINT y = 0; y < backBuffer->height; ++y) {
      uint8_t* row = backBuffer->row(int(y));
      for (UINT x = 0; x < backBuffer->width; ++x) {
        row[x * 4] = uint8_t(color);
        row[x * 4 + 1] = uint8_t(color >> 8);
        row[x * 4 + 2] = uint8_t(color >> 16);
        row[x * 4 + 3] = 0xFF;
      }
    }
    return S_OK;
  }

  // Scenes cannot nest. DrawPrimitive needs an open scene, while PresentEx and ResetEx refuse one.
  HRESULT BeginScene() override {
    if (inScene) return D3DERR_INVALIDCALL;
    inScene = true;
    return S_OK;
  }
  HRESULT EndScene() override {
    if (!inScene) return D3DERR_INVALIDCALL;
    inScene = false;
    return S_OK;
  }

  HRESULT SetRenderState(D3DRENDERSTATETYPE state, DWORD value) override {
    switch (state) {
      case D3DRS_CULLMODE:
        cullMode = value;
        return S_OK;
      case D3DRS_ALPHABLENDENABLE:
        alphaBlend = value != 0;
        return S_OK;
      case D3DRS_SRCBLEND:
        srcBlend = value;
        return S_OK;
      case D3DRS_DESTBLEND:
        destBlend = value;
        return S_OK;
    }
    // A state that is not modelled fails instead of being ignored, so a caller relying on it finds
    // out.
    return D3DERR_INVALIDCALL;
  }

  HRESULT SetSamplerState(DWORD sampler, D3DSAMPLERSTATETYPE type, DWORD value) override {
    if (sampler >= samplers.size()) return D3DERR_INVALIDCALL;
    DWORD* slot = samplerSlot(sampler, type);
    if (!slot) return D3DERR_INVALIDCALL;
    *slot = value;
    return S_OK;
  }

  // Shared by SetSamplerState and the samplerState query, so both know the same set of types. The
  // caller must have checked sampler against the array size; an unknown type gives null.
  DWORD* samplerSlot(DWORD sampler, D3DSAMPLERSTATETYPE type) {
    SoftwareSamplerStates& s = samplers[sampler];
    switch (type) {
      case D3DSAMP_ADDRESSU:
        return &s.addressU;
      case D3DSAMP_ADDRESSV:
        return &s.addressV;
      case D3DSAMP_MAGFILTER:
        return &s.magFilter;
      case D3DSAMP_MINFILTER:
        return &s.minFilter;
      case D3DSAMP_MIPFILTER:
        return &s.mipFilter;
    }
    return nullptr;
  }

  HRESULT SetTexture(DWORD stage, IDirect3DBaseTexture9* texture) override {
    if (stage >= textures.size()) return D3DERR_INVALIDCALL;
    // Drawing reads the store directly, so a texture of another class is refused; null unbinds the
    // stage. Sixteen stages can be bound, of which drawTriangle samples the first three at most.
    auto* ours = texture ? dynamic_cast<SoftwareTexture*>(texture) : nullptr;
    if (texture && !ours) return D3DERR_INVALIDCALL;
    textures[stage] = compat::ComPtr<SoftwareTexture>(ours);
    return S_OK;
  }

  HRESULT SetPixelShader(IDirect3DPixelShader9* shader) override {
    auto* ours = shader ? dynamic_cast<SoftwarePixelShader*>(shader) : nullptr;
    if (shader && !ours) return D3DERR_INVALIDCALL;
    pixelShader = compat::ComPtr<SoftwarePixelShader>(ours);
    return S_OK;
  }

  HRESULT SetPixelShaderConstantF(UINT start, const float* data, UINT vectors) override {
    // Testing start first keeps 224 - start from wrapping, so start + vectors cannot pass 224.
    if (!data || start >= 224 || vectors > 224 - start) return D3DERR_INVALIDCALL;
    // Just the first register is kept, for softwareDeviceStats to report; drawTriangle does not
    // read it.
    if (start == 0 && vectors > 0) std::copy(data, data + 4, constant0);
    return S_OK;
  }

  HRESULT SetStreamSource(UINT stream, IDirect3DVertexBuffer9* buffer, UINT offset, UINT stride) override {
    if (stream != 0) return D3DERR_INVALIDCALL;
    auto* ours = buffer ? dynamic_cast<SoftwareVertexBuffer*>(buffer) : nullptr;
    if (buffer && !ours) return D3DERR_INVALIDCALL;
    // Offset and stride are stored unchecked; DrawPrimitive tests them against the buffer when it
    // draws.
    streamBuffer = compat::ComPtr<SoftwareVertexBuffer>(ours);
    streamOffset = offset;
    streamStride = stride;
    return S_OK;
  }

  HRESULT GetStreamSource(UINT stream, IDirect3DVertexBuffer9** buffer, UINT* offset, UINT* stride) override {
    if (stream != 0 || !buffer || !offset || !stride) return D3DERR_INVALIDCALL;
    *buffer = streamBuffer.Get();
    // The caller receives a reference of its own and must release it. With no stream bound the
    // call still succeeds and returns null.
    if (*buffer) (*buffer)->AddRef();
    *offset = streamOffset;
    *stride = streamStride;
    return S_OK;
  }

  HRESULT SetFVF(DWORD value) override {
    // Any value is accepted here; DrawPrimitive fails unless it is kSoftwareQuadFvf.
    fvf = value;
    return S_OK;
  }

  HRESULT DrawPrimitive(D3DPRIMITIVETYPE type, UINT startVertex, UINT primitives) override {
    // The supported draw is a triangle fan of pre-transformed quad vertices from an unlocked
    // buffer, inside a scene.
    if (!inScene || type != D3DPT_TRIANGLEFAN || fvf != kSoftwareQuadFvf || streamStride != kSoftwareQuadVertexBytes ||
        !streamBuffer || streamBuffer->locked || primitives == 0) {
      return D3DERR_INVALIDCALL;
    }
    const std::vector<uint8_t>& bytes = streamBuffer->bytes;
    // A fan of n triangles uses n + 2 vertices: a quad has 2 triangles, so 4 vertices or 112
    // bytes. The 64-bit sum keeps a huge startVertex from wrapping past the bounds check.
    const uint64_t end = uint64_t(streamOffset) + (uint64_t(startVertex) + primitives + 2) * kSoftwareQuadVertexBytes;
    if (end > bytes.size()) return D3DERR_INVALIDCALL;
    for (int stage = 0; stage < 3; ++stage) {
      if (textures[stage] && textures[stage]->store->locked) return D3DERR_INVALIDCALL;
    }
    auto vertex = [&](UINT i) {
      SoftwareQuadVertex v;
      // Copied instead of cast, because streamOffset need not be aligned for floats.
      std::memcpy(&v, bytes.data() + streamOffset + size_t(startVertex + i) * kSoftwareQuadVertexBytes, sizeof v);
      return v;
    };
    const SoftwareQuadVertex first = vertex(0);
    // Triangle p joins vertex 0 with p + 1 and p + 2, so a quad becomes (0, 1, 2) and (0, 2, 3).
    for (UINT p = 0; p < primitives; ++p) drawTriangle(first, vertex(p + 1), vertex(p + 2));
    ++counters->draws;
    return S_OK;
  }

  // Stores RGBA floats as B, G, R, 0xFF. Values are clamped, then rounded to nearest, so 0.5
  // becomes 128; the alpha in c[3] is dropped.
  void writePixel(uint8_t* out, const float c[4]) {
    out[0] = uint8_t(std::lround(d3dClampUnit(c[2]) * 255.f));
    out[1] = uint8_t(std::lround(d3dClampUnit(c[1]) * 255.f));
    out[2] = uint8_t(std::lround(d3dClampUnit(c[0]) * 255.f));
    out[3] = 0xFF;
  }

  // Top-left fill over pixel centres on integer coordinates; texture
  // coordinates interpolated perspective-correct with 1/w = rhw.
  void drawTriangle(SoftwareQuadVertex a, SoftwareQuadVertex b, SoftwareQuadVertex c) {
    // Twice the signed area of p, q and the point. With y running down it is positive when the
    // point lies to the right of the direction p to q, and zero on the line.
    auto edge = [](const SoftwareQuadVertex& p, const SoftwareQuadVertex& q, double x, double y) {
      return (double(q.x) - p.x) * (y - p.y) - (double(q.y) - p.y) * (x - p.x);
    };
    double area = edge(a, b, c.x, c.y);
    // A triangle without area would divide by zero below, and NaN would slip past the comparisons.
    if (area == 0 || std::isnan(area)) return;
    // Positive area means clockwise on screen: (0,0), (4,0), (0,4) gives 16. D3DCULL_CCW therefore
    // drops negative areas, and a value other than CCW or CW drops nothing.
    if ((cullMode == D3DCULL_CCW && area < 0) || (cullMode == D3DCULL_CW && area > 0)) return;
    // Swapping b and c makes the winding clockwise, so one inside test serves both. a stays the
    // fan's first vertex, whose diffuse colour is used for the whole triangle.
    if (area < 0) {
      std::swap(b, c);
      area = -area;
    }
    // With this winding (clockwise on screen) a top edge runs right along a
    // row and a left edge runs up.
    auto ownsEdge = [](const SoftwareQuadVertex& p, const SoftwareQuadVertex& q) {
      const double dy = double(q.y) - p.y;
      const double dx = double(q.x) - p.x;
      return (dy == 0 && dx > 0) || dy < 0;
    };
    // Two neighbouring triangles run along their shared edge in opposite directions, so just one
    // of them owns it. A pixel centre on the seam is then drawn once, which matters with blending,
    // where a second draw would show as a line.
    const bool ownAB = ownsEdge(a, b);
    const bool ownBC = ownsEdge(b, c);
    const bool ownCA = ownsEdge(c, a);
    const double minX = std::min({a.x, b.x, c.x});
    const double maxX = std::max({a.x, b.x, c.x});
    const double minY = std::min({a.y, b.y, c.y});
    const double maxY = std::max({a.y, b.y, c.y});
    const int W = int(backBuffer->width);
    const int H = int(backBuffer->height);
    // Pixel centres lie on whole numbers: vertices from -0.5 to 3.5 cover columns 0 to 3. Clamping
    // to the back buffer keeps the loops within its memory.
    const int x0 = int(std::max(0.0, std::ceil(minX)));
    const int x1 = int(std::min(double(W - 1), std::floor(maxX)));
    const int y0 = int(std::max(0.0, std::ceil(minY)));
    const int y1 = int(std::min(double(H - 1), std::floor(maxY)));
    if (x0 > x1 || y0 > y1) return;

    // Filters by the texel footprint of one pixel step (affine estimate).
    auto attr = [&](double fa, double fb, double fc, double* ddx, double* ddy) {
      *ddx = ((fb - fa) * (double(c.y) - a.y) - (fc - fa) * (double(b.y) - a.y)) / area;
      *ddy = ((fc - fa) * (double(b.x) - a.x) - (fb - fa) * (double(c.x) - a.x)) / area;
    };
    // Change of u and v for one pixel step right or down, ignoring rhw. It is computed once and
    // holds for the whole triangle.
    double dudx, dudy, dvdx, dvdy;
    attr(a.u, b.u, c.u, &dudx, &dudy);
    attr(a.v, b.v, c.v, &dvdx, &dvdy);
    bool linear[3] = {false, false, false};
    for (int stage = 0; stage < 3; ++stage) {
      if (!textures[stage]) continue;
      const SoftwarePixelStore& s = *textures[stage]->store;
      // Texels passed in one step to the right, with ry the same for a step down. A 1920-wide
      // texture over 960 pixels gives 2.0 and takes the min filter; over 3840 pixels it gives 0.5
      // and takes the mag filter, as does exactly 1.0.
      const double rx = std::hypot(dudx * s.width, dvdx * s.height);
      const double ry = std::hypot(dudy * s.width, dvdy * s.height);
      const DWORD filter = std::max(rx, ry) > 1.0 ? samplers[stage].minFilter : samplers[stage].magFilter;
      linear[stage] = filter == D3DTEXF_LINEAR;
    }

    const bool shader = static_cast<bool>(pixelShader);
    for (int y = y0; y <= y1; ++y) {
      uint8_t* row = backBuffer->row(y);
      for (int x = x0; x <= x1; ++x) {
        // Each weight belongs to the vertex opposite its edge, and the three add up to area.
        const double wa = edge(b, c, x, y);
        const double wb = edge(c, a, x, y);
        const double wc = edge(a, b, x, y);
        if (wa < 0 || wb < 0 || wc < 0) continue;
        // A centre exactly on an edge counts only if this triangle owns that edge.
        if ((wa == 0 && !ownBC) || (wb == 0 && !ownCA) || (wc == 0 && !ownAB)) continue;
        // Weights are scaled by rhw, and dividing by their sum q undoes it. Halfway between rhw 1
        // with u = 0 and rhw 0.5 with u = 1 the result is 0.25 / 0.75 = 0.33, not 0.5. With equal
        // rhw this is plain linear interpolation.
        const double la = wa / area * a.rhw;
        const double lb = wb / area * b.rhw;
        const double lc = wc / area * c.rhw;
        const double q = la + lb + lc;
        const float u = float((la * a.u + lb * b.u + lc * c.u) / q);
        const float v = float((la * a.v + lb * b.v + lc * c.v) / q);
        float colour[4] = {1.f, 1.f, 1.f, 1.f};
        if (shader) {
          // Y, U and V come from stages 0, 1 and 2. A stage with no texture stays at zero.
          float planes[3][4] = {};
          for (int stage = 0; stage < 3; ++stage) {
            if (textures[stage]) {
              sampleSoftwareTexture(*textures[stage]->store, samplers[stage], linear[stage], u, v, planes[stage]);
            }
          }
          // Reads the first channel of each sample, which for L8 is the stored byte over 255; the
          // factor brings it back to 0..255. The shader path ignores the diffuse colour and yields
          // alpha 1.
          bt601LimitedToRgb(planes[0][0] * 255.f, planes[1][0] * 255.f, planes[2][0] * 255.f, colour);
        } else {
          const DWORD d = a.diffuse;  // flat: the quad is one colour
          const float diffuse[4] = {((d >> 16) & 0xFF) / 255.f, ((d >> 8) & 0xFF) / 255.f, (d & 0xFF) / 255.f,
                                    (d >> 24) / 255.f};
          // With no texture bound the colour stays white, so the product below is the plain
          // diffuse colour.
          if (textures[0]) sampleSoftwareTexture(*textures[0]->store, samplers[0], linear[0], u, v, colour);
          for (int k = 0; k < 4; ++k) colour[k] *= diffuse[k];
        }
        uint8_t* out = row + size_t(x) * 4;
        if (alphaBlend) {
          // Taken after the diffuse product, so the vertex alpha fades the whole quad. With
          // SRCALPHA and INVSRCALPHA, 0.8 at alpha 0.25 over 0.4 gives 0.2 + 0.3 = 0.5.
          const float sa = colour[3];
          const float fs = d3dBlendFactor(srcBlend, sa);
          const float fd = d3dBlendFactor(destBlend, sa);
          // Swapped from the stored B, G, R to match the order of colour. Sums above 1 are clamped
          // in writePixel.
          const float dst[3] = {out[2] / 255.f, out[1] / 255.f, out[0] / 255.f};
          for (int k = 0; k < 3; ++k) colour[k] = colour[k] * fs + dst[k] * fd;
        }
        writePixel(out, colour);
      }
    }
  }

  ~SoftwareDevice() override { gLiveSoftwareDevices.fetch_sub(1); }

  // options.window changes when ResetEx names another window, and PresentEx falls back to it.
  compat::vdev::SoftwareDeviceOptions options;
  D3DPRESENT_PARAMETERS presentParameters{};
  // As passed to CreateDeviceEx; stays 0 for a device made through createSoftwareDevice directly.
  DWORD behaviorFlags = 0;
  std::vector<uint8_t> stretchScratch;
  const std::shared_ptr<SoftwareDeviceCounters> counters;
  // Shared with the surfaces handed out and replaced as a whole by ResetEx.
  std::shared_ptr<SoftwarePixelStore> backBuffer;
  bool inScene = false;
  // This and the blend fields start at Direct3D 9's defaults: cull counter-clockwise, blending
  // off, ONE and ZERO.
  DWORD cullMode = D3DCULL_CCW;
  bool alphaBlend = false;
  DWORD srcBlend = D3DBLEND_ONE;
  DWORD destBlend = D3DBLEND_ZERO;
  std::array<SoftwareSamplerStates, 16> samplers{};
  std::array<compat::ComPtr<SoftwareTexture>, 16> textures{};
  compat::ComPtr<SoftwarePixelShader> pixelShader;
  float constant0[4] = {0, 0, 0, 0};
  compat::ComPtr<SoftwareVertexBuffer> streamBuffer;
  UINT streamOffset = 0;
  UINT streamStride = 0;
  DWORD fvf = 0;
};

// Keeps no state besides the device pointer. It reads through to the device, so after a ResetEx
// the same swap chain reports the new parameters and back buffer.
class SoftwareSwapChain final : public SoftwareComObject<IDirect3DSwapChain9> {
 public:
  explicit SoftwareSwapChain(SoftwareDevice* device) : _device(device) {}
  HRESULT GetBackBuffer(UINT index, D3DBACKBUFFER_TYPE type, IDirect3DSurface9** surface) override {
    return _device->GetBackBuffer(0, index, type, surface);
  }
  HRESULT GetPresentParameters(D3DPRESENT_PARAMETERS* parameters) override {
    if (!parameters) return D3DERR_INVALIDCALL;
    *parameters = _device->presentParameters;
    return S_OK;
  }

 private:
  const compat::ComPtr<SoftwareDevice> _device;
};

HRESULT SoftwareDevice::GetSwapChain(UINT index, IDirect3DSwapChain9** swapChain) {
  if (!swapChain) return D3DERR_INVALIDCALL;
  *swapChain = nullptr;
  const HRESULT fault = compat::vdev::takeFault("IDirect3DDevice9::GetSwapChain");
  if (FAILED(fault)) return fault;
  if (index != 0) return D3DERR_INVALIDCALL;
  *swapChain = new SoftwareSwapChain(this);
  return S_OK;
}

// Describes a single fixed adapter and creates devices on it; an index other than
// D3DADAPTER_DEFAULT is refused.
class SoftwareDirect3D final : public SoftwareComObject<IDirect3D9Ex> {
 public:
  HRESULT GetAdapterDisplayMode(UINT adapter, D3DDISPLAYMODE* mode) override {
    const HRESULT fault = compat::vdev::takeFault("IDirect3D9Ex::GetAdapterDisplayMode");
    if (FAILED(fault)) return fault;
    if (adapter != D3DADAPTER_DEFAULT || !mode) return D3DERR_INVALIDCALL;
    *mode = D3DDISPLAYMODE{1920, 1080, 60, D3DFMT_X8R8G8B8};
    return S_OK;
  }
  HRESULT GetDeviceCaps(UINT adapter, D3DDEVTYPE type, D3DCAPS9* caps) override {
    const HRESULT fault = compat::vdev::takeFault("IDirect3D9Ex::GetDeviceCaps");
    if (FAILED(fault)) return fault;
    if (adapter != D3DADAPTER_DEFAULT || !caps) return D3DERR_INVALIDCALL;
    *caps = D3DCAPS9{type, adapter, D3DDEVCAPS_HWTRANSFORMANDLIGHT, kSoftwareMaxExtent, kSoftwareMaxExtent};
    return S_OK;
  }
  HRESULT GetAdapterIdentifier(UINT adapter, DWORD, D3DADAPTER_IDENTIFIER9* identifier) override {
    const HRESULT fault = compat::vdev::takeFault("IDirect3D9Ex::GetAdapterIdentifier");
    if (FAILED(fault)) return fault;
    if (adapter != D3DADAPTER_DEFAULT || !identifier) return D3DERR_INVALIDCALL;
    *identifier = D3DADAPTER_IDENTIFIER9{};
    std::strcpy(identifier->Driver, "vesk-software-d3d9");
    std::strcpy(identifier->Description, "Virtual display adapter");
    std::strcpy(identifier->DeviceName, "\\\\.\\DISPLAY1");
    // Read at each call, so setAdapterVendorId also affects factories that already exist.
    identifier->VendorId = gAdapterVendorId.load();
    identifier->DeviceId = 0x0001;
    return S_OK;
  }
  HRESULT CreateDeviceEx(UINT adapter, D3DDEVTYPE type, HWND focusWindow, DWORD behaviorFlags,
                         D3DPRESENT_PARAMETERS* parameters, D3DDISPLAYMODEEX* fullscreenMode,
                         IDirect3DDevice9Ex** device) override {
    if (!device) return D3DERR_INVALIDCALL;
    *device = nullptr;
    if (adapter != D3DADAPTER_DEFAULT || type != D3DDEVTYPE_HAL || !parameters || fullscreenMode ||
        !parameters->Windowed || parameters->SwapEffect < D3DSWAPEFFECT_DISCARD ||
        parameters->SwapEffect > D3DSWAPEFFECT_FLIPEX) {
      // A refused call still uses up the injected fault. The valid path takes the same one inside
      // createSoftwareDevice, so either way it is asked for once per call.
      const HRESULT fault = compat::vdev::takeFault("IDirect3D9Ex::CreateDeviceEx");
      return FAILED(fault) ? fault : D3DERR_INVALIDCALL;
    }
    const HWND window = parameters->hDeviceWindow ? parameters->hDeviceWindow : focusWindow;
    compat::vdev::SoftwareDeviceOptions options;
    options.window = window;
    options.backBufferWidth = parameters->BackBufferWidth;
    options.backBufferHeight = parameters->BackBufferHeight;
    // A side that is zero comes from the client area. If there is no client area to read, it stays
    // zero and createSoftwareDevice answers E_INVALIDARG, which is turned into D3DERR_INVALIDCALL
    // below.
    if (options.backBufferWidth == 0 || options.backBufferHeight == 0) {
      RECT client{};
      if (GetClientRect(window, &client)) {
        if (options.backBufferWidth == 0) options.backBufferWidth = UINT(client.right);
        if (options.backBufferHeight == 0) options.backBufferHeight = UINT(client.bottom);
      }
    }
    const HRESULT hr = compat::vdev::createSoftwareDevice(options, device);
    if (FAILED(hr)) return hr == E_INVALIDARG ? D3DERR_INVALIDCALL : hr;
    // The cast holds because createSoftwareDevice makes no other class.
    auto* made = static_cast<SoftwareDevice*>(*device);
    parameters->BackBufferWidth = options.backBufferWidth;
    parameters->BackBufferHeight = options.backBufferHeight;
    parameters->hDeviceWindow = window;
    if (parameters->BackBufferCount == 0) parameters->BackBufferCount = 1;
    // Stored after the size, window and buffer count are filled in, so GetPresentParameters
    // reports what is really in use.
    made->presentParameters = *parameters;
    made->behaviorFlags = behaviorFlags;
    return S_OK;
  }
};

}  // namespace

HRESULT Direct3DCreate9Ex(UINT sdkVersion, IDirect3D9Ex** direct3d) {
  if (!direct3d) return E_POINTER;
  *direct3d = nullptr;
  const HRESULT fault = compat::vdev::takeFault("Direct3DCreate9Ex");
  if (FAILED(fault)) return fault;
  // Tested after the injected fault, and the out pointer is already null at this point.
  if (sdkVersion != D3D_SDK_VERSION) return D3DERR_NOTAVAILABLE;
  *direct3d = new SoftwareDirect3D;
  return S_OK;
}

namespace compat {
namespace vdev {

HRESULT createSoftwareDevice(const SoftwareDeviceOptions& options, IDirect3DDevice9Ex** device) {
  if (!device) return E_POINTER;
  *device = nullptr;
  const HRESULT fault = takeFault("IDirect3D9Ex::CreateDeviceEx");
  if (FAILED(fault)) return fault;
  // The constructor allocates without checks, so this is where the size limits are kept, for
  // CreateDeviceEx and for direct callers alike.
  if (options.backBufferWidth == 0 || options.backBufferHeight == 0 || options.backBufferWidth > kSoftwareMaxExtent ||
      options.backBufferHeight > kSoftwareMaxExtent) {
    return E_INVALIDARG;
  }
  *device = new SoftwareDevice(options);
  return S_OK;
}

bool softwareDeviceStats(IDirect3DDevice9Ex* device, SoftwareDeviceStats* out) {
  // Gives null for a null device or one of another class; the function then returns false and
  // leaves out untouched. The figures are copied, so they do not follow later calls.
  auto* ours = dynamic_cast<SoftwareDevice*>(device);
  if (!ours || !out) return false;
  out->texturesCreated = ours->counters->texturesCreated;
  out->vertexBufferLocks = ours->counters->vertexBufferLocks;
  out->textureLocks = ours->counters->textureLocks;
  out->draws = ours->counters->draws;
  out->presents = ours->counters->presents;
  out->resets = ours->counters->resets;
  out->behaviorFlags = ours->behaviorFlags;
  std::copy(ours->constant0, ours->constant0 + 4, out->pixelShaderConstant0);
  return true;
}

DWORD samplerState(IDirect3DDevice9Ex* device, DWORD sampler, D3DSAMPLERSTATETYPE type) {
  auto* ours = dynamic_cast<SoftwareDevice*>(device);
  // 0 stands for a foreign device, an unknown sampler or an unknown type, but can also be a real
  // value such as D3DTEXF_NONE.
  if (!ours || sampler >= ours->samplers.size()) return 0;
  DWORD* slot = ours->samplerSlot(sampler, type);
  return slot ? *slot : 0;
}

const char* pixelShaderToken() { return COMPAT_PIXEL_SHADER_TOKEN; }

// Holds until the next reset, whose hook restores kBasicAdapterVendorId.
void setAdapterVendorId(DWORD vendorId) { gAdapterVendorId.store(vendorId); }
// Also undone by the reset hook, which stores S_OK.
void setDeviceState(HRESULT state) { gDeviceState.store(state); }
// A device counts until it is destroyed, so a reference still held somewhere shows up here.
uint64_t liveSoftwareDevices() { return gLiveSoftwareDevices.load(); }

}  // namespace vdev
}  // namespace compat
