// The virtual adapter, presentation into window framebuffers, StretchRect
// from DXVA2 surfaces, and per-window data slots.

#include <gtest/gtest.h>
#include <libyuv/convert_argb.h>
#include <libyuv/convert_from_argb.h>

#include <vector>

#include "compat/src/D3D9.h"
#include "compat/src/Dxva2.h"
#include "compat/src/RenderWindows.h"
#include "compat/src/VirtualDevices.h"
#include "compat/src/WindowData.h"

namespace {

// Keeps the windows, the Direct3D object and the device alive together for one test. A test makes
// a window first, passes it to makeDevice, and only then asks for backBuffer. The virtual state is
// reset before and after, so a vendor id, device state or fault set by one test does not reach the
// next.
class D3D9PresentTest : public ::testing::Test {
 protected:
  void SetUp() override { compat::vdev::reset(); }
  void TearDown() override {
    // The device goes before the object that made it, and both go before the window they present
    // into.
    device.Reset();
    d3d.Reset();
    // A test may have destroyed its window already, as the present test does; the handle stays in
    // the list, so DestroyWindow is called on it a second time here.
    for (HWND w : windows) DestroyWindow(w);
    compat::vdev::reset();
  }
  HWND window(int width, int height) {
    windows.push_back(compat::vdev::createRenderWindow(width, height));
    return windows.back();
  }
  // Replaces both d3d and device, so an earlier Direct3D object held by the test is released here.
  // The function returns void because the ASSERT macros need that. A width and height unlike the
  // window's are allowed and make PresentEx stretch.
  void makeDevice(HWND hwnd, UINT width, UINT height) {
    ASSERT_EQ(Direct3DCreate9Ex(D3D_SDK_VERSION, d3d.ReleaseAndGetAddressOf()), S_OK);
    D3DPRESENT_PARAMETERS pp{};
    pp.BackBufferWidth = width;
    pp.BackBufferHeight = height;
    pp.SwapEffect = D3DSWAPEFFECT_FLIPEX;
    pp.hDeviceWindow = hwnd;
    pp.Windowed = TRUE;
    ASSERT_EQ(d3d->CreateDeviceEx(D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, nullptr, D3DCREATE_MULTITHREADED, &pp, nullptr,
                                  device.ReleaseAndGetAddressOf()),
              S_OK);
  }
  // Goes through the swap chain on every call instead of keeping the surface, so after ResetEx it
  // yields the new back buffer. The returned pointer holds its own reference, which lasts to the
  // end of the statement when used as a temporary.
  compat::ComPtr<IDirect3DSurface9> backBuffer() {
    compat::ComPtr<IDirect3DSwapChain9> chain;
    EXPECT_EQ(device->GetSwapChain(0, chain.ReleaseAndGetAddressOf()), S_OK);
    compat::ComPtr<IDirect3DSurface9> surface;
    EXPECT_EQ(chain->GetBackBuffer(0, D3DBACKBUFFER_TYPE_MONO, surface.ReleaseAndGetAddressOf()), S_OK);
    return surface;
  }

  std::vector<HWND> windows;
  compat::ComPtr<IDirect3D9Ex> d3d;
  compat::ComPtr<IDirect3DDevice9Ex> device;
};

TEST_F(D3D9PresentTest, AdapterVendorAndDeviceStateAreSettableUntilReset) {
  ASSERT_EQ(Direct3DCreate9Ex(D3D_SDK_VERSION, d3d.ReleaseAndGetAddressOf()), S_OK);
  // A wrong SDK version must be refused. The call is given the address of the same pointer, so the
  // object is created again before it is used.
  EXPECT_EQ(Direct3DCreate9Ex(31, d3d.ReleaseAndGetAddressOf()), D3DERR_NOTAVAILABLE);
  ASSERT_EQ(Direct3DCreate9Ex(D3D_SDK_VERSION, d3d.ReleaseAndGetAddressOf()), S_OK);
  D3DADAPTER_IDENTIFIER9 id{};
  ASSERT_EQ(d3d->GetAdapterIdentifier(D3DADAPTER_DEFAULT, 0, &id), S_OK);
  EXPECT_NE(id.VendorId, 0x8086u);
  // The object already exists when the vendor id changes, so the identifier has to be looked up at
  // each call and not stored at creation.
  compat::vdev::setAdapterVendorId(0x8086);
  ASSERT_EQ(d3d->GetAdapterIdentifier(D3DADAPTER_DEFAULT, 0, &id), S_OK);
  EXPECT_EQ(id.VendorId, 0x8086u);

  makeDevice(window(8, 8), 8, 8);
  compat::vdev::setDeviceState(D3DERR_DEVICEREMOVED);
  EXPECT_EQ(device->CheckDeviceState(nullptr), D3DERR_DEVICEREMOVED);
  // Reset while the device and d3d are still held: both stay usable and go back to answering with
  // the defaults.
  compat::vdev::reset();
  EXPECT_EQ(device->CheckDeviceState(nullptr), S_OK);
  ASSERT_EQ(d3d->GetAdapterIdentifier(D3DADAPTER_DEFAULT, 0, &id), S_OK);
  EXPECT_NE(id.VendorId, 0x8086u);
}

// ColorFill and PresentEx show the back buffer in the window, stretched to
// the client area; ResetEx with size 0 takes the client size; a window that
// is gone is occluded.
TEST_F(D3D9PresentTest, PresentShowsTheBackBufferInTheWindow) {
  HWND hwnd = window(40, 20);
  makeDevice(hwnd, 1, 1);
  ASSERT_EQ(device->ColorFill(backBuffer().Get(), nullptr, D3DCOLOR_ARGB(255, 10, 20, 30)), S_OK);
  ASSERT_EQ(device->PresentEx(nullptr, nullptr, nullptr, nullptr, 0), S_OK);
  compat::Framebuffer fb;
  ASSERT_TRUE(compat::vdev::readFramebuffer(hwnd, &fb));
  // The last pixel of the 40 x 20 window. The back buffer is 1 x 1, so this pixel has the fill
  // colour only if the picture was stretched over the whole client area. Bytes run blue, green,
  // red: the fill (10, 20, 30) reads back as 30, 20, 10.
  const uint8_t* p = fb.pixel(39, 19);
  EXPECT_EQ(p[0], 30);
  EXPECT_EQ(p[1], 20);
  EXPECT_EQ(p[2], 10);

  // The size and the window are left zero. The 40 x 20 written back is the client area of the
  // window the device was created with.
  D3DPRESENT_PARAMETERS pp{};
  pp.Windowed = TRUE;
  ASSERT_EQ(device->ResetEx(&pp, nullptr), S_OK);
  EXPECT_EQ(pp.BackBufferWidth, 40u);
  EXPECT_EQ(pp.BackBufferHeight, 20u);
  D3DSURFACE_DESC desc{};
  ASSERT_EQ(backBuffer()->GetDesc(&desc), S_OK);
  EXPECT_EQ(desc.Width, 40u);
  // The right edge is exclusive: columns 0 to 19 turn red and column 20 keeps the cleared black.
  // The back buffer now has the window's size, so no stretching blurs that border.
  RECT half{0, 0, 20, 20};
  ASSERT_EQ(device->Clear(0, nullptr, D3DCLEAR_TARGET, 0, 0, 0), S_OK);
  ASSERT_EQ(device->ColorFill(backBuffer().Get(), &half, D3DCOLOR_ARGB(255, 255, 0, 0)), S_OK);
  ASSERT_EQ(device->PresentEx(nullptr, nullptr, nullptr, nullptr, 0), S_OK);
  ASSERT_TRUE(compat::vdev::readFramebuffer(hwnd, &fb));
  EXPECT_EQ(fb.pixel(19, 0)[2], 255);
  EXPECT_EQ(fb.pixel(20, 0)[2], 0);

  compat::vdev::setFault("IDirect3DDevice9Ex::ResetEx", E_FAIL, 1);
  EXPECT_EQ(device->ResetEx(&pp, nullptr), E_FAIL);
  DestroyWindow(hwnd);
  // S_PRESENT_OCCLUDED is a success code, so a caller that tests only for failure does not notice
  // that the window is gone.
  EXPECT_EQ(device->PresentEx(nullptr, nullptr, nullptr, nullptr, 0), S_PRESENT_OCCLUDED);
}

// DXVA surfaces of each format libyuv converts reach the back buffer as
// libyuv's own conversion at 1:1.
TEST_F(D3D9PresentTest, StretchRectFromVideoSurfacesEqualsLibyuv) {
  const int w = 64;
  const int h = 32;
  // Blue rises and red falls with x while green rises with y, so swapped channels, swapped chroma
  // planes or a wrong row offset change the result. Both sides are even, as 4:2:0 chroma needs.
  std::vector<uint8_t> argb(size_t(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &argb[(size_t(y) * w + x) * 4];
      p[0] = uint8_t(x * 4);
      p[1] = uint8_t(y * 8);
      p[2] = uint8_t(255 - x * 4);
      p[3] = 255;
    }
  }
  // The back buffer has the size of the source surfaces, so StretchRect only converts and does not
  // scale.
  makeDevice(window(w, h), w, h);
  UINT token = 0;
  compat::ComPtr<IDirect3DDeviceManager9> manager;
  ASSERT_EQ(DXVA2CreateDirect3DDeviceManager9(&token, manager.ReleaseAndGetAddressOf()), S_OK);
  // The token from the manager's creation must come with the device, and a device handle can be
  // opened only once the manager has a device.
  ASSERT_EQ(manager->ResetDevice(device.Get(), token), S_OK);
  HANDLE handle = nullptr;
  ASSERT_EQ(manager->OpenDeviceHandle(&handle), S_OK);
  compat::ComPtr<IDirectXVideoProcessorService> service;
  ASSERT_EQ(manager->GetVideoService(handle, IID_IDirectXVideoProcessorService,
                                     reinterpret_cast<void**>(service.ReleaseAndGetAddressOf())),
            S_OK);
  for (D3DFORMAT format : {D3DFMT_NV12, D3DFMT_YV12, D3DFMT_YUY2, D3DFMT_R8G8B8, D3DFMT_A8R8G8B8}) {
    SCOPED_TRACE(format);
    compat::ComPtr<IDirect3DSurface9> surface;
    ASSERT_EQ(service->CreateSurface(w, h, 0, format, D3DPOOL_DEFAULT, 0, DXVA2_VideoProcessorRenderTarget,
                                     surface.ReleaseAndGetAddressOf(), nullptr),
              S_OK);
    D3DLOCKED_RECT locked{};
    ASSERT_EQ(surface->LockRect(&locked, nullptr, 0), S_OK);
    auto* bits = static_cast<uint8_t*>(locked.pBits);
    const int pitch = locked.Pitch;
    // Each case fills the surface from argb and converts those same bytes back. What chroma
    // subsampling and rounding lose is thus lost in the expected picture too, and the comparison
    // can be exact.
    std::vector<uint8_t> expected(argb.size());
    switch (format) {
      case D3DFMT_NV12:
        libyuv::ARGBToNV12(argb.data(), w * 4, bits, pitch, bits + pitch * h, pitch, w, h);
        libyuv::NV12ToARGB(bits, pitch, bits + pitch * h, pitch, expected.data(), w * 4, w, h);
        break;
      case D3DFMT_YV12: {
        // YV12 stores V before U, each with half the pitch and half the rows, so pitch * h / 4
        // bytes. With a pitch of 64 and 32 rows, V would start at 2048 and U at 2560.
        uint8_t* v = bits + pitch * h;
        uint8_t* u = v + pitch * h / 4;
        libyuv::ARGBToI420(argb.data(), w * 4, bits, pitch, u, pitch / 2, v, pitch / 2, w, h);
        libyuv::I420ToARGB(bits, pitch, u, pitch / 2, v, pitch / 2, expected.data(), w * 4, w, h);
        break;
      }
      case D3DFMT_YUY2:
        libyuv::ARGBToYUY2(argb.data(), w * 4, bits, pitch, w, h);
        libyuv::YUY2ToARGB(bits, pitch, expected.data(), w * 4, w, h);
        break;
      case D3DFMT_R8G8B8:
        // D3DFMT_R8G8B8 and libyuv's RGB24 both put blue first in memory, so no channel swap is
        // needed.
        libyuv::ARGBToRGB24(argb.data(), w * 4, bits, pitch, w, h);
        libyuv::RGB24ToARGB(bits, pitch, expected.data(), w * 4, w, h);
        break;
      default:
        libyuv::ARGBCopy(argb.data(), w * 4, bits, pitch, w, h);
        expected = argb;
    }
    // A locked surface cannot be read.
    EXPECT_EQ(device->StretchRect(surface.Get(), nullptr, backBuffer().Get(), nullptr, D3DTEXF_NONE),
              D3DERR_INVALIDCALL);
    ASSERT_EQ(surface->UnlockRect(), S_OK);
    ASSERT_EQ(device->StretchRect(surface.Get(), nullptr, backBuffer().Get(), nullptr, D3DTEXF_NONE), S_OK);
    D3DLOCKED_RECT back{};
    compat::ComPtr<IDirect3DSurface9> bb = backBuffer();
    ASSERT_EQ(bb->LockRect(&back, nullptr, 0), S_OK);
    for (int y = 0; y < h; ++y) {
      const uint8_t* row = static_cast<const uint8_t*>(back.pBits) + size_t(back.Pitch) * y;
      for (int x = 0; x < w * 4; ++x) {
        // Byte 3 of each pixel is alpha, which is left out; only blue, green and red have to
        // match.
        if (x % 4 == 3) continue;
        ASSERT_EQ(row[x], expected[size_t(y) * w * 4 + x]) << "row " << y << " byte " << x;
      }
    }
    bb->UnlockRect();
  }
  manager->CloseDeviceHandle(handle);
}

// GWLP_USERDATA holds a whole pointer and goes with its window.
TEST(WindowDataTest, UserDataHoldsAPointerUntilTheWindowGoes) {
  compat::vdev::reset();
  HWND hwnd = compat::vdev::createRenderWindow(4, 4);
  // Has bits set above the lower 32, so a slot that kept only a 32-bit long would give back a
  // different value.
  const LONG_PTR value = LONG_PTR(0x7fedcba987654321LL);
  // The setter returns the previous value, which is 0 for a new window; the second call below gets
  // the pointer back this way.
  EXPECT_EQ(SetWindowLongPtrW(hwnd, GWLP_USERDATA, value), 0);
  EXPECT_EQ(GetWindowLongPtrW(hwnd, GWLP_USERDATA), value);
  EXPECT_EQ(SetWindowLongPtrW(hwnd, GWLP_USERDATA, 1), value);
  // Index 0 is a different slot from GWLP_USERDATA and must not show the 1 just stored there.
  EXPECT_EQ(GetWindowLongPtrW(hwnd, 0), 0);
  // A handle that no window has: the write returns 0 and must leave nothing behind for the read
  // that follows.
  EXPECT_EQ(SetWindowLongPtrW(reinterpret_cast<HWND>(uintptr_t(0x1234)), GWLP_USERDATA, 5), 0);
  EXPECT_EQ(GetWindowLongPtrW(reinterpret_cast<HWND>(uintptr_t(0x1234)), GWLP_USERDATA), 0);
  DestroyWindow(hwnd);
  EXPECT_EQ(GetWindowLongPtrW(hwnd, GWLP_USERDATA), 0);
  // A second window, left undestroyed, shows that reset drops the stored data as DestroyWindow
  // does.
  hwnd = compat::vdev::createRenderWindow(4, 4);
  SetWindowLongPtrW(hwnd, GWLP_USERDATA, value);
  compat::vdev::reset();
  EXPECT_EQ(GetWindowLongPtrW(hwnd, GWLP_USERDATA), 0);
}

}  // namespace
