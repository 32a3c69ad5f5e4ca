/*
 * Turns a video frame into one textured quad on a Direct3D 9Ex device, along a path fixed by the
 * pixel format given to Init. Init builds the shader, the textures that format needs and the
 * vertex buffers, and has to succeed before a draw. For a memory frame, DrawVideo refreshes the
 * quad if its geometry changed, copies the planes into locked textures, binds them and draws; a
 * surface is copied on the GPU instead and bypasses the plane textures. Upload and binding both
 * follow the format and the YUY2 fallback flag left by Init. The shader bytes are shared by the
 * whole process.
 */
#include "winnmedia/src/D3DPsVideoProcessor.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "winnmedia/src/VideoRows.h"
#include "winnmedia/src/WinNLog.h"

namespace WinNMedia {
namespace {

// I420 and NV12 differ only in how chroma lies in memory. Both end up in the same three 8-bit
// textures, so they share _CreatePlaneTextures and the shader.
constexpr DWORD kPsFourccI420 = MAKEFOURCC('I', '4', '2', '0');
constexpr DWORD kPsFourccNV12 = MAKEFOURCC('N', 'V', '1', '2');
constexpr DWORD kPsFourccYUY2 = MAKEFOURCC('Y', 'U', 'Y', '2');
// Position with rhw, a diffuse colour and one pair of texture coordinates, in the field order of
// PsQuadVertex. Changing either means changing both.
constexpr DWORD kPsQuadFvf = 0x144;
constexpr UINT kPsQuadVertexSize = 28;
// Four corners of 28 bytes each: 4 * 28 = 112.
constexpr UINT kPsQuadBytes = 112;
// The bound also lets the length plus the four padding bytes fit easily in the 32-bit size.
constexpr uint32_t kMaxShaderFileBytes = 16u << 20;

// The rhw field marks the position as already transformed, so x and y are back buffer pixels and
// no matrix is applied. Seven fields of four bytes give the 28 bytes of the stride.
struct PsQuadVertex {
  float x, y, z, rhw;
  DWORD diffuse;
  float u, v;
};
static_assert(sizeof(PsQuadVertex) == kPsQuadVertexSize, "vertex layout of FVF 0x144");

// Lines of this processor, process-wide; atomic since renderers of several
// windows draw on their own threads.
std::atomic<int> psProcessorLogLines{0};

// fetch_add returns the count before this call, so the calls that see 0 to 99 write and later ones
// return before any formatting. Text beyond 1023 characters is cut. The finished text goes out
// through "%s" so that a percent sign in it is not read as a format again.
__attribute__((format(printf, 2, 3))) void psProcessorLog(int level, const char* format, ...) {
  if (psProcessorLogLines.fetch_add(1) >= 100) return;
  char text[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  WriteLog(level, "D3DPsVideoProcessor", "%s", text);
}

// Loaded while the module loads, before any thread of the layer exists.
[[maybe_unused]] const PixelShaderFile& loadedPixelShader = PixelShaderFile::Instance();

// Lets _UpdateVertices recognise an unchanged crop and leave the vertex buffer unlocked.
bool sameVideoArea(const MFVideoArea& a, const MFVideoArea& b) {
  return a.OffsetX.value == b.OffsetX.value && a.OffsetX.fract == b.OffsetX.fract &&
         a.OffsetY.value == b.OffsetY.value && a.OffsetY.fract == b.OffsetY.fract && a.Area.cx == b.Area.cx &&
         a.Area.cy == b.Area.cy;
}

// Locks level 0 for a whole rewrite; rows and row length are bounded by the
// texture so that no upload writes outside it.
struct LockedTextureLevel {
  uint8_t* bits = nullptr;
  // Bytes from one row to the next. The driver may pad rows, so this can exceed the bytes of the
  // visible texels.
  int pitch = 0;
  // Counted in texels, not bytes: an X8R8G8B8 row takes four times this many bytes, an L8 row just
  // as many.
  int width = 0;
  int height = 0;
};

// The size is read before the lock, so a failure of either call leaves nothing locked. After S_OK
// the caller owes the texture one UnlockRect(0), on its error paths too.
HRESULT lockTextureLevel(IDirect3DTexture9* texture, LockedTextureLevel* out) {
  D3DSURFACE_DESC desc{};
  HRESULT hr = texture->GetLevelDesc(0, &desc);
  if (FAILED(hr)) return hr;
  D3DLOCKED_RECT locked{};
  // Discarding gives up the old content, so the driver can hand out fresh memory instead of
  // waiting for the GPU. It needs a dynamic texture, and texels the caller leaves unwritten are
  // undefined.
  hr = texture->LockRect(0, &locked, nullptr, D3DLOCK_DISCARD);
  if (FAILED(hr)) return hr;
  out->bits = static_cast<uint8_t*>(locked.pBits);
  out->pitch = locked.Pitch;
  out->width = static_cast<int>(desc.Width);
  out->height = static_cast<int>(desc.Height);
  return S_OK;
}

}  // namespace

// The local static is set up once, even if threads race for the first call; in practice
// loadedPixelShader makes that call during module load. Holding a pointer means no destructor runs
// at exit.
PixelShaderFile& PixelShaderFile::Instance() {
  static PixelShaderFile* file = [] {
    auto* made = new PixelShaderFile;  // read by renderers until the process ends
    made->Load(DefaultPath());
    return made;
  }();
  return *file;
}

// The folder is cut after the last slash: "/opt/app/player" gives "/opt/app/I420ToARGB.cso". If
// the link cannot be read the result is the bare file name, which is then looked up in the current
// directory.
std::string PixelShaderFile::DefaultPath() {
  char path[4096];
  // readlink writes no terminating zero, so the string is built from the returned length.
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  std::string exe = length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string();
  const size_t slash = exe.rfind('/');
  return (slash == std::string::npos ? std::string() : exe.substr(0, slash + 1)) + "I420ToARGB.cso";
}

// The old content is dropped first, so every failure below ends in the empty state. The new block
// is published only after a complete read.
void PixelShaderFile::Load(const std::string& path) {
  data.reset();
  size = 0;
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return;
  long length = -1;
  if (std::fseek(file, 0, SEEK_END) == 0) length = std::ftell(file);
  // The length stays -1 if seeking or ftell failed, and the sign is tested before the cast, which
  // would turn -1 into a huge value.
  if (length >= 0 && static_cast<unsigned long>(length) <= kMaxShaderFileBytes && std::fseek(file, 0, SEEK_SET) == 0) {
    // Four zero bytes follow the file so that a reader of the bytecode stops
    // inside the block.
    std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[static_cast<size_t>(length) + 4]());
    // An empty file passes too: zero bytes are wanted and zero are read, which leaves a block of
    // just the four zero bytes and size 0.
    if (block && std::fread(block.get(), 1, static_cast<size_t>(length), file) == static_cast<size_t>(length)) {
      data = std::move(block);
      size = static_cast<uint32_t>(length);
    }
  }
  std::fclose(file);
}

D3DPsVideoProcessor::D3DPsVideoProcessor() = default;

D3DPsVideoProcessor::~D3DPsVideoProcessor() { Uninit(); }

void D3DPsVideoProcessor::ResetLogLinesForTest() { psProcessorLogLines.store(0); }

// The device goes last, after everything created from it. Afterwards both DrawVideo overloads
// return E_INVALIDARG: one finds no _quad in _UpdateVertices, the other no _device.
void D3DPsVideoProcessor::Uninit() {
  _planeTexture0.Reset();
  _planeTexture1.Reset();
  _planeTexture2.Reset();
  _surfaceCopy.Reset();
  _quad.Reset();
  _iconQuad.Reset();
  _pixelShader.Reset();
  _device.Reset();
}

HRESULT D3DPsVideoProcessor::_CreatePlaneTextures() {
  // Each creation decides: a plane texture left null would be uploaded into
  // later.
  const UINT halfWidth = _videoWidth >> 1;
  // Halves round down: a 641x361 video gets 320x180 chroma textures. The upload methods use the
  // same halves.
  const UINT halfHeight = _videoHeight >> 1;
  HRESULT hr = _device->CreateTexture(_videoWidth, _videoHeight, 1, D3DUSAGE_DYNAMIC, D3DFMT_L8, D3DPOOL_DEFAULT,
                                      _planeTexture0.ReleaseAndGetAddressOf(), nullptr);
  if (SUCCEEDED(hr)) {
    hr = _device->CreateTexture(halfWidth, halfHeight, 1, D3DUSAGE_DYNAMIC, D3DFMT_L8, D3DPOOL_DEFAULT,
                                _planeTexture1.ReleaseAndGetAddressOf(), nullptr);
  }
  if (SUCCEEDED(hr)) {
    hr = _device->CreateTexture(halfWidth, halfHeight, 1, D3DUSAGE_DYNAMIC, D3DFMT_L8, D3DPOOL_DEFAULT,
                                _planeTexture2.ReleaseAndGetAddressOf(), nullptr);
  }
  if (FAILED(hr)) psProcessorLog(0, "Init, CreateTexture fmt = D3DFMT_L8, hr = %x", static_cast<unsigned>(hr));
  return hr;
}

// The sizes and format are stored before the device is checked, and later draws read them from the
// members. A repeated Init replaces the textures it creates, but it does not touch _surfaceCopy.
HRESULT D3DPsVideoProcessor::Init(IDirect3DDevice9Ex* device, UINT videoWidth, UINT videoHeight, UINT backBufferWidth,
                                  UINT backBufferHeight, DWORD pixelFormat) {
  _device = compat::ComPtr<IDirect3DDevice9Ex>(device);
  _videoWidth = videoWidth;
  _videoHeight = videoHeight;
  _backBufferWidth = backBufferWidth;
  _backBufferHeight = backBufferHeight;
  _pixelFormat = pixelFormat;
  // The quad written further down is computed from these defaults, so the remembered geometry
  // matches the buffer and a first draw with the same values skips the rewrite.
  _aspectNumerator = 1;
  _aspectDenominator = 1;
  _displayArea = MFVideoArea{};
  _displayArea.Area.cx = static_cast<LONG>(videoWidth);
  _displayArea.Area.cy = static_cast<LONG>(videoHeight);
  _rotation = 0;
  _yuy2AsPlanes = false;
  if (!_device) return E_INVALIDARG;

  const PixelShaderFile& shaderFile = PixelShaderFile::Instance();
  // The shader is created for every pixel format, also for those drawn without it, so a failure
  // here ends Init for RGB frames as well.
  HRESULT hr = _device->CreatePixelShader(reinterpret_cast<const DWORD*>(shaderFile.data.get()),
                                          _pixelShader.ReleaseAndGetAddressOf());
  if (FAILED(hr)) {
    psProcessorLog(0, "Init, CreatePixelShader hr = %x", static_cast<unsigned>(hr));
    return hr;
  }

  // These states are set once and not again per draw. Code that shares the device and changes them
  // has to put them back, or the next picture is sampled or blended differently.
  _device->SetSamplerState(0, D3DSAMP_ADDRESSU, D3DTADDRESS_WRAP);
  _device->SetSamplerState(0, D3DSAMP_ADDRESSV, D3DTADDRESS_WRAP);
  _device->SetSamplerState(0, D3DSAMP_MINFILTER, D3DTEXF_LINEAR);
  _device->SetSamplerState(0, D3DSAMP_MAGFILTER, D3DTEXF_LINEAR);
  _device->SetSamplerState(0, D3DSAMP_MIPFILTER, D3DTEXF_POINT);
  _device->SetRenderState(D3DRS_CULLMODE, D3DCULL_NONE);
  _device->SetRenderState(D3DRS_ALPHABLENDENABLE, TRUE);
  _device->SetRenderState(D3DRS_SRCBLEND, D3DBLEND_SRCALPHA);
  _device->SetRenderState(D3DRS_DESTBLEND, D3DBLEND_INVSRCALPHA);

  // Any format not listed here creates no texture. Surface frames take that route; their copy
  // texture is made by the first surface draw.
  if (pixelFormat == kPsFourccI420 || pixelFormat == kPsFourccNV12) {
    hr = _CreatePlaneTextures();
    if (FAILED(hr)) return hr;
  } else if (pixelFormat == D3DFMT_R8G8B8) {
    // Each 24-bit pixel is widened to 32 bits during upload, hence a texture format that differs
    // from the frame's.
    hr = _device->CreateTexture(videoWidth, videoHeight, 1, D3DUSAGE_DYNAMIC, D3DFMT_X8R8G8B8, D3DPOOL_DEFAULT,
                                _planeTexture0.ReleaseAndGetAddressOf(), nullptr);
    if (FAILED(hr)) {
      psProcessorLog(0, "Init, CreateTexture fmt = D3DFMT_X8R8G8B8, hr = %x", static_cast<unsigned>(hr));
      return hr;
    }
  } else if (pixelFormat == kPsFourccYUY2) {
    hr = _device->CreateTexture(videoWidth, videoHeight, 1, D3DUSAGE_DYNAMIC, D3DFMT_YUY2, D3DPOOL_DEFAULT,
                                _planeTexture0.ReleaseAndGetAddressOf(), nullptr);
    if (FAILED(hr)) {
      psProcessorLog(2, "Init, CreateTexture fmt = D3DFMT_YUY2, hr = %x", static_cast<unsigned>(hr));
      psProcessorLog(2, "Init, Will load YUY2 data to 3 D3DFMT_L8 textures");
      // Has to be set before the first frame: _UpdateTexture picks the splitting upload by this
      // flag, and DrawVideo binds three textures and the shader by it.
      _yuy2AsPlanes = true;
      hr = _CreatePlaneTextures();
      if (FAILED(hr)) return hr;
    }
  }

  hr = _device->CreateVertexBuffer(kPsQuadBytes, D3DUSAGE_DYNAMIC, kPsQuadFvf, D3DPOOL_DEFAULT,
                                   _quad.ReleaseAndGetAddressOf(), nullptr);
  if (FAILED(hr)) {
    psProcessorLog(0, "Init, CreateVertexBuffer, hr = %x", static_cast<unsigned>(hr));
    return hr;
  }
  void* vertices = nullptr;
  hr = _quad->Lock(0, 0, &vertices, 0);
  if (FAILED(hr)) {
    psProcessorLog(0, "Init, pd3dVertexBuffer_->Lock hr = %x", static_cast<unsigned>(hr));
    return hr;
  }
  // Writes all 112 bytes through the locked pointer, so it has to stay between Lock and Unlock.
  _ComputeVertices(vertices);
  hr = _quad->Unlock();
  if (FAILED(hr)) return hr;

  hr = _device->CreateVertexBuffer(kPsQuadBytes, D3DUSAGE_DYNAMIC, kPsQuadFvf, D3DPOOL_DEFAULT,
                                   _iconQuad.ReleaseAndGetAddressOf(), nullptr);
  if (FAILED(hr)) {
    psProcessorLog(0, "Init, CreateVertexBuffer (for icon), hr = %x", static_cast<unsigned>(hr));
    return hr;
  }
  // Pixel shader register c0 is loaded only here. Draws rely on the device still holding it.
  const float constant[4] = {200.0f, 200.0f, 200.0f, 200.0f};
  return _device->SetPixelShaderConstantF(0, constant, 1);
}

HRESULT D3DPsVideoProcessor::_UpdateVertices(bool mirror, UINT aspectNumerator, UINT aspectDenominator,
                                             const MFVideoArea& displayArea, int rotation) {
  // Catches a draw before Init or after Uninit.
  if (!_quad) return E_INVALIDARG;
  rotation %= 4;  // a negative rotation stays negative and turns nothing
  // The rotation is compared after its reduction, so 4 counts as 0 and 5 as 1 and neither forces a
  // rewrite. A buffer lock is thus spent only when the geometry really changes.
  if (mirror == _mirror && aspectNumerator == _aspectNumerator && aspectDenominator == _aspectDenominator &&
      sameVideoArea(displayArea, _displayArea) && rotation == _rotation) {
    return S_OK;
  }
  _mirror = mirror;
  _aspectNumerator = aspectNumerator;
  _aspectDenominator = aspectDenominator;
  _displayArea = displayArea;
  _rotation = rotation;
  void* vertices = nullptr;
  HRESULT hr = _quad->Lock(0, 0, &vertices, 0);
  if (FAILED(hr)) return hr;
  _ComputeVertices(vertices);
  return _quad->Unlock();
}

// Works in two halves: the texture coordinates choose which part of the picture each corner shows,
// then the positions fit the picture's shape centred into the back buffer. The target needs room
// for four vertices.
void D3DPsVideoProcessor::_ComputeVertices(void* target) const {
  const float W = static_cast<float>(_videoWidth);
  const float H = static_cast<float>(_videoHeight);
  const float x0 = static_cast<float>(_displayArea.OffsetX.value);
  const float y0 = static_cast<float>(_displayArea.OffsetY.value);
  const float aw = static_cast<float>(_displayArea.Area.cx);
  const float ah = static_cast<float>(_displayArea.Area.cy);

  // The crop is pulled in by one luma texel on each side, so linear filtering does not mix in
  // texels beyond the crop or, with wrap addressing, from the opposite edge. For a full 640 wide
  // picture u runs from 1/640 to 639/640.
  const float uLeft = x0 / W + 1.0f / W;
  const float uRight = (x0 + aw) / W - 1.0f / W;
  const float vTop = y0 / H + 1.0f / H;
  const float vBottom = (y0 + ah) / H - 1.0f / H;
  // Corners in the order top-left, top-right, bottom-right, bottom-left.
  float u[4] = {uLeft, uRight, uRight, uLeft};
  float v[4] = {vTop, vTop, vBottom, vBottom};
  // Each turn moves the last entry to the front, so the top-left corner of the quad now shows the
  // picture's bottom-left: a quarter turn clockwise.
  for (int turn = 0; turn < _rotation; ++turn) {
    std::rotate(u, u + 3, u + 4);
    std::rotate(v, v + 3, v + 4);
  }
  // Swapping after the turns flips left and right as seen on the target, whatever the rotation.
  if (_mirror) {
    std::swap(u[0], u[1]);
    std::swap(u[2], u[3]);
  }

  const float targetAspect = static_cast<float>(_backBufferWidth) / static_cast<float>(_backBufferHeight);
  // The aspect pair is the shape of one pixel, not of the picture: 720x576 at 16:15 gives (16 *
  // 720) / (15 * 576) = 4:3.
  float pictureAspect = (static_cast<float>(_aspectNumerator) * aw) / (static_cast<float>(_aspectDenominator) * ah);
  if (_rotation == 1 || _rotation == 3) {
    pictureAspect = (static_cast<float>(_aspectDenominator) * H) / (static_cast<float>(_aspectNumerator) * W);
  }
  // An empty area or aspect has no shape to keep: fill the target.
  if (!std::isfinite(pictureAspect) || !(pictureAspect > 0.0f)) pictureAspect = targetAspect;
  float scaleX = 1.0f;
  float scaleY = 1.0f;
  // Only one axis shrinks. A square picture in an 800x400 target has 1.0 against 2.0, so scaleX is
  // 0.5: 400 pixels are drawn from x = 200 to x = 600. A 2:1 picture in a 400x400 target gets
  // scaleY 0.5 and covers y = 100 to y = 300.
  if (targetAspect > pictureAspect) {
    scaleX = pictureAspect / targetAspect;
  } else {
    scaleY = targetAspect / pictureAspect;
  }
  // The drawn size is cut to whole pixels, but the margins may end in a half when the remainder is
  // odd.
  const int drawnWidth = static_cast<int>(static_cast<float>(_backBufferWidth) * scaleX);
  const int drawnHeight = static_cast<int>(static_cast<float>(_backBufferHeight) * scaleY);
  const float left = (static_cast<float>(_backBufferWidth) - static_cast<float>(drawnWidth)) / 2.0f;
  const float top = (static_cast<float>(_backBufferHeight) - static_cast<float>(drawnHeight)) / 2.0f;
  const float right = left + static_cast<float>(drawnWidth);
  const float bottom = top + static_cast<float>(drawnHeight);

  // The corners run round the edge in the order of u and v, as the triangle fan needs. Positions
  // never turn or flip; rotation and mirroring live in the texture coordinates alone.
  const float xs[4] = {left, right, right, left};
  const float ys[4] = {top, top, bottom, bottom};
  PsQuadVertex quad[4];
  for (int i = 0; i < 4; ++i) quad[i] = PsQuadVertex{xs[i], ys[i], 0.0f, 1.0f, 0xFFFFFFFFu, u[i], v[i]};
  std::memcpy(target, quad, sizeof quad);
}

// rowLength is both the source stride and the number of bytes wanted per row. With a stride of 700
// and a pitch of 704 the whole 700 bytes are copied and any source padding falls into the
// texture's padding; with a pitch of 640 the copy stops at 640. The source must hold all the rows
// copied.
HRESULT D3DPsVideoProcessor::_UploadPlane(IDirect3DTexture9* texture, const uint8_t* source, int rowLength, int rows) {
  LockedTextureLevel level;
  HRESULT hr = lockTextureLevel(texture, &level);
  if (FAILED(hr)) return hr;
  const size_t copied = static_cast<size_t>(std::max(0, std::min(rowLength, level.pitch)));
  const int count = std::min(rows, level.height);
  for (int i = 0; i < count; ++i) {
    std::memcpy(level.bits + static_cast<size_t>(level.pitch) * i, source + static_cast<size_t>(rowLength) * i, copied);
  }
  return texture->UnlockRect(0);
}

// Clips by texels rather than by pitch, because a source pixel takes three bytes and a texture
// pixel four.
HRESULT D3DPsVideoProcessor::_UploadRgb24(IDirect3DTexture9* texture, const uint8_t* source, int stride, int width,
                                          int height) {
  LockedTextureLevel level;
  HRESULT hr = lockTextureLevel(texture, &level);
  if (FAILED(hr)) return hr;
  const Rgb24RowFunction convert = Rgb24ToXrgbRow();
  const int pixels = std::min(width, level.width);
  const int count = std::min(height, level.height);
  for (int i = 0; i < count; ++i) {
    convert(source + static_cast<size_t>(stride) * i, level.bits + static_cast<size_t>(level.pitch) * i, pixels);
  }
  return texture->UnlockRect(0);
}

// One source row of interleaved U and V bytes feeds both textures, so both stay locked throughout.
// If the second lock fails, the first is undone before returning.
HRESULT D3DPsVideoProcessor::_UploadNv12Chroma(IDirect3DTexture9* uTexture, IDirect3DTexture9* vTexture,
                                               const uint8_t* uv, int stride, int pairs, int rows) {
  LockedTextureLevel u;
  LockedTextureLevel v;
  HRESULT hr = lockTextureLevel(uTexture, &u);
  if (FAILED(hr)) return hr;
  hr = lockTextureLevel(vTexture, &v);
  if (FAILED(hr)) {
    uTexture->UnlockRect(0);
    return hr;
  }
  const int count = std::min({rows, u.height, v.height});
  const int width = std::min({pairs, u.width, v.width});
  for (int i = 0; i < count; ++i) {
    SplitUvRow(uv + static_cast<size_t>(stride) * i, u.bits + static_cast<size_t>(u.pitch) * i,
               v.bits + static_cast<size_t>(v.pitch) * i, width);
  }
  uTexture->UnlockRect(0);
  return vTexture->UnlockRect(0);
}

// A YUY2 row carries luma for each pixel and one U and V for each pixel pair. Rows are taken two
// at a time, giving two luma rows and one chroma row, which is the halved layout the shader path
// uses for I420. Each failed lock undoes the locks before it.
HRESULT D3DPsVideoProcessor::_UploadYuy2AsPlanes(IDirect3DTexture9* yTexture, IDirect3DTexture9* uTexture,
                                                 IDirect3DTexture9* vTexture, const uint8_t* source, int stride,
                                                 int width, int height) {
  LockedTextureLevel y;
  LockedTextureLevel u;
  LockedTextureLevel v;
  HRESULT hr = lockTextureLevel(yTexture, &y);
  if (FAILED(hr)) return hr;
  hr = lockTextureLevel(uTexture, &u);
  if (FAILED(hr)) {
    yTexture->UnlockRect(0);
    return hr;
  }
  hr = lockTextureLevel(vTexture, &v);
  if (FAILED(hr)) {
    yTexture->UnlockRect(0);
    uTexture->UnlockRect(0);
    return hr;
  }
  const int lumaWidth = std::min(width, y.width);
  const int lumaRows = std::min(height, y.height);
  // An odd last column has no pair: 641 pixels give 320 chroma samples.
  const int pairs = std::min({width / 2, u.width, v.width});
  // For a height of 5 the steps are 0, 2 and 4: rows 0-1 and 2-3 fill chroma rows 0 and 1, and row
  // 4 supplies luma only.
  for (int i = 0; i < lumaRows; i += 2) {
    const uint8_t* row = source + static_cast<size_t>(stride) * i;
    Yuy2LumaRow(row, y.bits + static_cast<size_t>(y.pitch) * i, lumaWidth);
    // The last row of an odd height has no chroma row of its own in
    // textures of height / 2 rows.
    if (i + 1 >= lumaRows) break;
    Yuy2LumaRow(row + stride, y.bits + static_cast<size_t>(y.pitch) * (i + 1), lumaWidth);
    const int chromaRow = i / 2;
    if (chromaRow < u.height && chromaRow < v.height) {
      Yuy2ChromaRow(row, stride, u.bits + static_cast<size_t>(u.pitch) * chromaRow,
                    v.bits + static_cast<size_t>(v.pitch) * chromaRow, pairs);
    }
  }
  yTexture->UnlockRect(0);
  uTexture->UnlockRect(0);
  return vTexture->UnlockRect(0);
}

// Fills in missing strides and planes for the format, then hands over to the matching upload.
// stride0 has to be settled first because the other defaults derive from it.
HRESULT D3DPsVideoProcessor::_UpdateTexture(const uint8_t* plane0, int stride0, const uint8_t* plane1, int stride1,
                                            const uint8_t* plane2, int stride2) {
  if (!plane0) return E_INVALIDARG;
  // Also reached when Init was given a format that creates no plane texture.
  if (!_planeTexture0) return E_FAIL;
  const int width = static_cast<int>(_videoWidth);
  const int height = static_cast<int>(_videoHeight);
  switch (_pixelFormat) {
    case kPsFourccI420: {
      if (!stride0) stride0 = width;
      if (!plane1) plane1 = plane0 + static_cast<size_t>(stride0) * height;
      // Luma plus one quarter-size plane is 5/4 of the luma size. At 640x480 U starts at byte
      // 307200 and V at 307200 * 5 / 4 = 384000.
      if (!plane2) plane2 = plane0 + static_cast<size_t>(stride0) * height * 5 / 4;
      if (!stride1) stride1 = stride0 / 2;
      if (!stride2) stride2 = stride0 / 2;
      HRESULT hr = _UploadPlane(_planeTexture0.Get(), plane0, stride0, height);
      if (SUCCEEDED(hr)) hr = _UploadPlane(_planeTexture1.Get(), plane1, stride1, height / 2);
      if (SUCCEEDED(hr)) hr = _UploadPlane(_planeTexture2.Get(), plane2, stride2, height / 2);
      return hr;
    }
    case kPsFourccNV12: {
      if (!stride0) stride0 = width;
      // Chroma starts right behind the luma rows and has the same stride, since width / 2 pairs of
      // two bytes fill as many bytes as a luma row.
      const uint8_t* uv = plane0 + static_cast<size_t>(stride0) * height;
      HRESULT hr = _UploadPlane(_planeTexture0.Get(), plane0, stride0, height);
      if (SUCCEEDED(hr)) {
        hr = _UploadNv12Chroma(_planeTexture1.Get(), _planeTexture2.Get(), uv, stride0, width / 2, height / 2);
      }
      return hr;
    }
    case kPsFourccYUY2:
      if (!stride0) stride0 = width * 2;
      if (_yuy2AsPlanes) {
        return _UploadYuy2AsPlanes(_planeTexture0.Get(), _planeTexture1.Get(), _planeTexture2.Get(), plane0, stride0,
                                   width, height);
      }
      // The texture has the same packed layout, two bytes per pixel, so rows are copied unchanged.
      return _UploadPlane(_planeTexture0.Get(), plane0, stride0, height);
    case D3DFMT_R8G8B8:
      // Assumes rows without padding: 641 pixels give 1923 bytes. A caller whose rows are aligned
      // to four bytes has to pass its stride.
      if (!stride0) stride0 = width * 3;
      return _UploadRgb24(_planeTexture0.Get(), plane0, stride0, width, height);
    default:
      return S_OK;
  }
}

// The geometry comes first, so a processor after Uninit is turned away by the _quad check before
// _device is used.
HRESULT D3DPsVideoProcessor::DrawVideo(const uint8_t* plane0, int stride0, const uint8_t* plane1, int stride1,
                                       const uint8_t* plane2, int stride2, bool mirror, UINT aspectNumerator,
                                       UINT aspectDenominator, const MFVideoArea& displayArea, int rotation) {
  HRESULT hr = _UpdateVertices(mirror, aspectNumerator, aspectDenominator, displayArea, rotation);
  if (FAILED(hr)) {
    psProcessorLog(0, "DrawVideo, _UpdateVertices hr = %x", static_cast<unsigned>(hr));
    return hr;
  }
  hr = _UpdateTexture(plane0, stride0, plane1, stride1, plane2, stride2);
  if (FAILED(hr)) {
    psProcessorLog(0, "DrawVideo, _UpdateTexture hr = %x", static_cast<unsigned>(hr));
    return hr;
  }
  hr = _device->SetStreamSource(0, _quad.Get(), 0, kPsQuadVertexSize);
  if (FAILED(hr)) return hr;
  hr = _device->SetFVF(kPsQuadFvf);
  if (FAILED(hr)) return hr;
  hr = _device->SetTexture(0, _planeTexture0.Get());
  if (FAILED(hr)) return hr;
  const bool planar = _pixelFormat == kPsFourccI420 || _pixelFormat == kPsFourccNV12 ||
                      (_pixelFormat == kPsFourccYUY2 && _yuy2AsPlanes);
  // The shader combines the three planes into a colour. RGB and packed YUY2 textures need only
  // stage 0 and the fixed pipeline.
  if (planar) {
    _device->SetTexture(1, _planeTexture1.Get());
    _device->SetTexture(2, _planeTexture2.Get());
    _device->SetPixelShader(_pixelShader.Get());
  }
  // Two triangles from four vertices: 0-1-2 and 0-2-3.
  hr = _device->DrawPrimitive(D3DPT_TRIANGLEFAN, 0, 2);
  if (FAILED(hr)) {
    psProcessorLog(0, "DrawVideo, pd3dDevice_->DrawPrimitive hr = %x", static_cast<unsigned>(hr));
    return hr;
  }
  // The device holds a reference to whatever is bound. Clearing the stages and the shader lets the
  // textures go and keeps them out of later draws.
  _device->SetTexture(0, nullptr);
  _device->SetTexture(1, nullptr);
  _device->SetTexture(2, nullptr);
  return _device->SetPixelShader(nullptr);
}

HRESULT D3DPsVideoProcessor::DrawVideo(IDirect3DSurface9* surface, bool mirror, UINT aspectNumerator,
                                       UINT aspectDenominator, const MFVideoArea& displayArea, int rotation) {
  if (!_device) return E_INVALIDARG;
  HRESULT hr;
  // Created by the first surface frame and then reused until Uninit. Since Init leaves it alone, a
  // change of video size needs Uninit in between.
  if (!_surfaceCopy) {
    hr = _device->CreateTexture(_videoWidth, _videoHeight, 1, D3DUSAGE_RENDERTARGET, D3DFMT_X8R8G8B8, D3DPOOL_DEFAULT,
                                _surfaceCopy.ReleaseAndGetAddressOf(), nullptr);
    if (FAILED(hr)) return hr;
  }
  compat::ComPtr<IDirect3DSurface9> level;
  hr = _surfaceCopy->GetSurfaceLevel(0, level.ReleaseAndGetAddressOf());
  if (FAILED(hr)) return hr;
  // With no rectangles given, the whole surface goes to the whole copy. The driver converts the
  // format on the way, so the frame can then be sampled as plain RGB.
  hr = _device->StretchRect(surface, nullptr, level.Get(), nullptr, D3DTEXF_NONE);
  if (FAILED(hr)) return hr;
  hr = _UpdateVertices(mirror, aspectNumerator, aspectDenominator, displayArea, rotation);
  if (FAILED(hr)) {
    psProcessorLog(0, "DrawVideo, _UpdateVertices hr = %x", static_cast<unsigned>(hr));
    return hr;
  }
  hr = _device->SetStreamSource(0, _quad.Get(), 0, kPsQuadVertexSize);
  if (FAILED(hr)) return hr;
  hr = _device->SetFVF(kPsQuadFvf);
  if (FAILED(hr)) return hr;
  hr = _device->SetTexture(0, _surfaceCopy.Get());
  if (FAILED(hr)) return hr;
  // The copy is already RGB, so no plane conversion may run on it.
  _device->SetPixelShader(nullptr);
  hr = _device->DrawPrimitive(D3DPT_TRIANGLEFAN, 0, 2);
  if (FAILED(hr)) {
    psProcessorLog(0, "DrawVideo, pd3dDevice_->DrawPrimitive hr = %x", static_cast<unsigned>(hr));
    return hr;
  }
  return _device->SetTexture(0, nullptr);
}

}  // namespace WinNMedia
