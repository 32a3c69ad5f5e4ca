/*
 * Checks the software Direct3D 9 device by drawing into a 6 x 4 back buffer and comparing exact
 * values, and by making calls it has to refuse. The fixture creates a new device for each test
 * and, once it is released, expects the count of live COM objects to be back where it started. The
 * drawing tests fill a small texture, bind it, set states, clear, draw a quad and read the red
 * channel back as a list. Faults are injected by method name through the virtual device layer,
 * which is reset around each test.
 */
#include "compat/src/D3D9.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "compat/src/VirtualDevices.h"

namespace {

// Goes into the vertex buffer as raw bytes, so the fields must keep the order of the format given
// to SetFVF: position with rhw, colour, then texture coordinates. One vertex takes 28 bytes, which
// is also the stream stride.
struct D3D9TestVertex {
  float x, y, z, rhw;
  DWORD diffuse;
  float u, v;
};

}  // namespace

class SoftwareD3D9Test : public ::testing::Test {
 protected:
  void SetUp() override {
    compat::vdev::reset();
    // Counted after the reset and before the device exists, so the device itself is part of what
    // has to be gone at the end.
    _liveBefore = compat::liveComObjects();
    compat::vdev::SoftwareDeviceOptions options;
    // Small enough that a test can write out the whole picture as 24 values. The loops in reds
    // repeat these two sizes and must change with them.
    options.backBufferWidth = 6;
    options.backBufferHeight = 4;
    ASSERT_EQ(S_OK, compat::vdev::createSoftwareDevice(options, _device.ReleaseAndGetAddressOf()));
  }
  void TearDown() override {
    // The tests' own pointers are locals and are gone by now. Textures and vertex buffers may
    // still be bound to the device, so the count matches only if the device lets go of them too.
    _device.Reset();
    EXPECT_EQ(compat::liveComObjects(), _liveBefore);  // every device object went back
    compat::vdev::reset();
  }

  // Takes rows packed without padding and derives their length from rows.size() / height, so the
  // size must be a multiple of the height. With no rows the texture is left unfilled.
  compat::ComPtr<IDirect3DTexture9> texture(UINT width, UINT height, D3DFORMAT format,
                                            const std::vector<uint8_t>& rows = {}) {
    compat::ComPtr<IDirect3DTexture9> made;
    EXPECT_EQ(S_OK, _device->CreateTexture(width, height, 1, D3DUSAGE_DYNAMIC, format, D3DPOOL_DEFAULT,
                                           made.ReleaseAndGetAddressOf(), nullptr));
    if (!rows.empty() && made) {
      D3DLOCKED_RECT locked{};
      EXPECT_EQ(S_OK, made->LockRect(0, &locked, nullptr, D3DLOCK_DISCARD));
      const size_t rowBytes = rows.size() / height;
      for (UINT y = 0; y < height; ++y) {
        // Copied row by row because the pitch is usually wider than the data: a 2 x 1 L8 texture
        // has 2 bytes per row, its locked rows more.
        std::memcpy(static_cast<uint8_t*>(locked.pBits) + size_t(y) * locked.Pitch, &rows[y * rowBytes], rowBytes);
      }
      made->UnlockRect(0);
    }
    return made;
  }

  // Draws the pre-transformed quad (x0, y0)-(x1, y1) with u, v 0..1.
  HRESULT drawQuad(float x0, float y0, float x1, float y1) {
    // Clockwise from the top left, as a fan of two triangles that share the diagonal from the
    // first to the third corner. White diffuse leaves the texture's colour as it is when the two
    // are multiplied.
    const D3D9TestVertex quad[4] = {{x0, y0, 0, 1, 0xFFFFFFFF, 0, 0},
                                    {x1, y0, 0, 1, 0xFFFFFFFF, 1, 0},
                                    {x1, y1, 0, 1, 0xFFFFFFFF, 1, 1},
                                    {x0, y1, 0, 1, 0xFFFFFFFF, 0, 1}};
    compat::ComPtr<IDirect3DVertexBuffer9> buffer;
    EXPECT_EQ(S_OK, _device->CreateVertexBuffer(sizeof quad, D3DUSAGE_DYNAMIC, 0x144, D3DPOOL_DEFAULT,
                                                buffer.ReleaseAndGetAddressOf(), nullptr));
    void* bytes = nullptr;
    EXPECT_EQ(S_OK, buffer->Lock(0, 0, &bytes, 0));
    std::memcpy(bytes, quad, sizeof quad);
    buffer->Unlock();
    _device->SetStreamSource(0, buffer.Get(), 0, sizeof(D3D9TestVertex));
    _device->SetFVF(0x144);
    _device->BeginScene();
    // The result is kept and returned after EndScene, so a refused draw does not leave the scene
    // open for the next one.
    const HRESULT hr = _device->DrawPrimitive(D3DPT_TRIANGLEFAN, 0, 2);
    _device->EndScene();
    return hr;
  }

  // Red channel of the back buffer, row by row.
  std::vector<int> reds() {
    compat::ComPtr<IDirect3DSurface9> surface;
    EXPECT_EQ(S_OK, _device->GetBackBuffer(0, 0, D3DBACKBUFFER_TYPE_MONO, surface.ReleaseAndGetAddressOf()));
    D3DLOCKED_RECT locked{};
    EXPECT_EQ(S_OK, surface->LockRect(&locked, nullptr, 0));
    std::vector<int> out;
    for (int y = 0; y < 4; ++y) {
      // Pixels are four bytes, blue first, so red is at offset 2. Pixel (x, y) lands at index y *
      // 6 + x, the layout of the expected lists.
      for (int x = 0; x < 6; ++x) out.push_back(static_cast<uint8_t*>(locked.pBits)[y * locked.Pitch + x * 4 + 2]);
    }
    surface->UnlockRect();
    return out;
  }

  compat::ComPtr<IDirect3DDevice9Ex> _device;
  long _liveBefore = 0;
};

TEST_F(SoftwareD3D9Test, TexturesLocksAndFaults) {
  // The expected pitch is the row size rounded up to a multiple of 64: 33 bytes give 64, 64 stay
  // 64, 17 pixels of 4 bytes are 68 and give 128, and 34 YUY2 pixels of 2 bytes are also 68 and
  // give 128.
  struct Case {
    D3DFORMAT format;
    UINT width;
    int pitch;
  } cases[] = {{D3DFMT_L8, 33, 64}, {D3DFMT_L8, 64, 64}, {D3DFMT_X8R8G8B8, 17, 128}, {D3DFMT_YUY2, 34, 128}};
  for (const Case& c : cases) {
    auto t = texture(c.width, 3, c.format);
    ASSERT_TRUE(t);
    D3DLOCKED_RECT locked{};
    ASSERT_EQ(S_OK, t->LockRect(0, &locked, nullptr, D3DLOCK_DISCARD));
    EXPECT_EQ(c.pitch, locked.Pitch);
    D3DLOCKED_RECT again{};
    EXPECT_EQ(D3DERR_INVALIDCALL, t->LockRect(0, &again, nullptr, 0));
    compat::ComPtr<IDirect3DSurface9> level;
    ASSERT_EQ(S_OK, t->GetSurfaceLevel(0, level.ReleaseAndGetAddressOf()));
    EXPECT_EQ(D3DERR_INVALIDCALL, level->LockRect(&again, nullptr, 0));  // one lock for both
    EXPECT_EQ(S_OK, t->UnlockRect(0));
    EXPECT_EQ(D3DERR_INVALIDCALL, t->UnlockRect(0));
  }
  compat::ComPtr<IDirect3DTexture9> refused;
  EXPECT_EQ(D3DERR_INVALIDCALL,
            _device->CreateTexture(0, 4, 1, 0, D3DFMT_L8, D3DPOOL_DEFAULT, refused.ReleaseAndGetAddressOf(), nullptr));

  // A device without YUY2 textures answers D3DERR_NOTAVAILABLE, which sets a missing format apart
  // from bad arguments, and leaves the output pointer null. The option belongs to this device
  // alone; the fixture's device made YUY2 above.
  compat::vdev::SoftwareDeviceOptions noYuy2;
  noYuy2.backBufferWidth = 2;
  noYuy2.backBufferHeight = 2;
  noYuy2.yuy2Textures = false;
  compat::ComPtr<IDirect3DDevice9Ex> other;
  ASSERT_EQ(S_OK, compat::vdev::createSoftwareDevice(noYuy2, other.ReleaseAndGetAddressOf()));
  EXPECT_EQ(D3DERR_NOTAVAILABLE, other->CreateTexture(4, 4, 1, D3DUSAGE_DYNAMIC, D3DFMT_YUY2, D3DPOOL_DEFAULT,
                                                      refused.ReleaseAndGetAddressOf(), nullptr));
  EXPECT_EQ(nullptr, refused.Get());

  auto t = texture(4, 4, D3DFMT_L8);
  // Without a count the fault hits one call. The retry succeeds, which also shows that the failed
  // call left no lock behind, since that would give D3DERR_INVALIDCALL.
  compat::vdev::setFault("IDirect3DTexture9::LockRect", E_OUTOFMEMORY);
  D3DLOCKED_RECT locked{};
  EXPECT_EQ(E_OUTOFMEMORY, t->LockRect(0, &locked, nullptr, 0));
  EXPECT_EQ(S_OK, t->LockRect(0, &locked, nullptr, 0));
  t->UnlockRect(0);
  // The name uses the interface that declares the method, IDirect3DDevice9, although the call is
  // made through the Ex interface.
  compat::vdev::setFault("IDirect3DDevice9::CreateTexture", D3DERR_OUTOFVIDEOMEMORY);
  EXPECT_EQ(D3DERR_OUTOFVIDEOMEMORY,
            _device->CreateTexture(4, 4, 1, 0, D3DFMT_L8, D3DPOOL_DEFAULT, refused.ReleaseAndGetAddressOf(), nullptr));
}

TEST_F(SoftwareD3D9Test, PixelShaderIsOnlyTheToken) {
  compat::ComPtr<IDirect3DPixelShader9> shader;
  const std::string token = compat::vdev::pixelShaderToken();
  // Rounds up to whole words and leaves zero bytes after the token: 10 bytes get 4 words, that is
  // 16 bytes with 6 zeros at the end.
  std::vector<DWORD> words(token.size() / 4 + 2, 0);
  std::memcpy(words.data(), token.data(), token.size());
  EXPECT_EQ(S_OK, _device->CreatePixelShader(words.data(), shader.ReleaseAndGetAddressOf()));
  EXPECT_TRUE(shader);
  // One changed bit is enough for the shader to be refused.
  words[1] ^= 1;
  EXPECT_EQ(D3DERR_INVALIDCALL, _device->CreatePixelShader(words.data(), shader.ReleaseAndGetAddressOf()));
  const DWORD shortWords[2] = {0, 0};
  EXPECT_EQ(D3DERR_INVALIDCALL, _device->CreatePixelShader(shortWords, shader.ReleaseAndGetAddressOf()));
  EXPECT_EQ(D3DERR_INVALIDCALL, _device->CreatePixelShader(nullptr, shader.ReleaseAndGetAddressOf()));
  // The token is restored first, so that E_FAIL can come only from the fault and not from a
  // mismatch.
  std::memcpy(words.data(), token.data(), token.size());
  compat::vdev::setFault("IDirect3DDevice9::CreatePixelShader", E_FAIL);
  EXPECT_EQ(E_FAIL, _device->CreatePixelShader(words.data(), shader.ReleaseAndGetAddressOf()));
}

// Pixel centres sit on integer coordinates and edges follow the top-left
// rule: a quad covers a pixel on its top or left edge, not on its bottom or
// right edge, and the shared diagonal once (a half-transparent red blended
// twice would show brighter there).
TEST_F(SoftwareD3D9Test, RasterisationFollowsTheTopLeftRule) {
  auto red = texture(1, 1, D3DFMT_A8R8G8B8, {0, 0, 255, 128});
  _device->SetTexture(0, red.Get());
  _device->SetRenderState(D3DRS_CULLMODE, D3DCULL_NONE);
  _device->SetRenderState(D3DRS_ALPHABLENDENABLE, TRUE);
  _device->SetRenderState(D3DRS_SRCBLEND, D3DBLEND_SRCALPHA);
  _device->SetRenderState(D3DRS_DESTBLEND, D3DBLEND_INVSRCALPHA);
  // Red 255 at alpha 128 over black gives 128. A pixel blended twice would come to about 192, so
  // the shared diagonal would stand out.
  const int o = 128;
  // The first two quads cover the same pixels, columns 1 and 2 of rows 1 and 2: from 1 to 3 the
  // edge at 1 counts and the one at 3 does not, and from 0.5 to 2.5 only the centres 1 and 2 lie
  // inside. The third is clipped to columns 0 and 1 of rows 2 and 3.
  struct Case {
    const char* what;
    float x0, y0, x1, y1;
    std::vector<int> expected;
  } cases[] = {
      {"on integers", 1, 1, 3, 3, {0, 0, 0, 0, 0, 0, 0, o, o, 0, 0, 0, 0, o, o, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"on halves", 0.5f, 0.5f, 2.5f, 2.5f, {0, 0, 0, 0, 0, 0, 0, o, o, 0, 0, 0, 0, o, o, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"partly outside", -3, 2, 2, 9, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, o, o, 0, 0, 0, 0, o, o, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Blending reads what is already there, so each case has to start from black.
    _device->Clear(0, nullptr, D3DCLEAR_TARGET, 0xFF000000u, 1.f, 0);
    ASSERT_EQ(S_OK, drawQuad(c.x0, c.y0, c.x1, c.y1));
    EXPECT_EQ(c.expected, reds());
  }
}

// Texel centres at (i + 0.5) / size: two texels over four pixels sampled at
// pixel centres 0..3 (u = x / 4), by point and bilinearly with wrapping.
TEST_F(SoftwareD3D9Test, PointAndBilinearSampling) {
  auto ramp = texture(2, 1, D3DFMT_L8, {0, 255});
  _device->SetTexture(0, ramp.Get());
  _device->SetRenderState(D3DRS_CULLMODE, D3DCULL_NONE);
  for (DWORD filter : {DWORD(D3DTEXF_POINT), DWORD(D3DTEXF_LINEAR)}) {
    SCOPED_TRACE(filter);
    // Two texels spread over four pixels are magnified, so the magnification filter is the one
    // that decides.
    _device->SetSamplerState(0, D3DSAMP_MAGFILTER, filter);
    _device->Clear(0, nullptr, D3DCLEAR_TARGET, 0, 1.f, 0);
    ASSERT_EQ(S_OK, drawQuad(0, 0, 4, 1));
    const std::vector<int> all = reds();
    const std::vector<int> row(all.begin(), all.begin() + 4);
    // In texels, u * 2 is 0, 0.5, 1 and 1.5. Point sampling takes the whole part: texels 0, 0, 1,
    // 1. Linear sampling first subtracts 0.5: -0.5 mixes texel 0 with the wrapped texel 1 to 128,
    // 0 is texel 0 alone, 0.5 mixes to 128 and 1 is texel 1 alone.
    const std::vector<int> expected =
        filter == D3DTEXF_POINT ? std::vector<int>{0, 0, 255, 255} : std::vector<int>{128, 0, 128, 255};
    EXPECT_EQ(expected, row);
  }
  _device->BeginScene();
  // With no vertex format set, a draw is refused even inside a scene.
  _device->SetFVF(0);
  EXPECT_EQ(D3DERR_INVALIDCALL, _device->DrawPrimitive(D3DPT_TRIANGLEFAN, 0, 2));
  _device->EndScene();
  EXPECT_EQ(D3DERR_INVALIDCALL, _device->DrawPrimitive(D3DPT_TRIANGLEFAN, 0, 2));  // outside a scene
}
