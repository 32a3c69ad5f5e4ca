// A 1 x 1 device in discard mode on a hidden window, as devices that only
// lend their DXVA2 device manager to hardware codecs are made.

#include <gtest/gtest.h>

#include "compat/src/D3D9.h"
#include "compat/src/Dxva2.h"
#include "compat/src/RenderWindows.h"
#include "compat/src/VirtualDevices.h"

namespace {

// Fills one set of presentation parameters in SetUp and leaves device creation to the test, which
// can change a field before it calls create.
class D3D9WindowlessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    compat::vdev::reset();
    window = compat::vdev::createRenderWindow(1, 1);
    ASSERT_EQ(Direct3DCreate9Ex(D3D_SDK_VERSION, d3d.ReleaseAndGetAddressOf()), S_OK);
    parameters.BackBufferWidth = 1;
    parameters.BackBufferHeight = 1;
    parameters.BackBufferFormat = D3DFMT_X8R8G8B8;
    parameters.BackBufferCount = 0;
    parameters.SwapEffect = D3DSWAPEFFECT_DISCARD;
    parameters.hDeviceWindow = window;
    parameters.Windowed = TRUE;
    parameters.Flags = D3DPRESENTFLAG_VIDEO;
    parameters.PresentationInterval = D3DPRESENT_INTERVAL_ONE;
  }
  void TearDown() override {
    // The device and the Direct3D object are released while their window still exists.
    device.Reset();
    d3d.Reset();
    DestroyWindow(window);
    compat::vdev::reset();
  }

  // Returns the result instead of asserting, so the same call serves the test that expects success
  // and the one that expects refusal. The parameters member is passed by address and can be
  // changed by the call.
  HRESULT create() {
    return d3d->CreateDeviceEx(D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, window, kFlags, &parameters, nullptr,
                               device.ReleaseAndGetAddressOf());
  }

  // Also compared with the flags the device reports, so a flag lost on the way to the device
  // shows.
  static constexpr DWORD kFlags = D3DCREATE_HARDWARE_VERTEXPROCESSING | D3DCREATE_MULTITHREADED |
                                  D3DCREATE_FPU_PRESERVE | D3DCREATE_ENABLE_PRESENTSTATS;
  HWND window = nullptr;
  D3DPRESENT_PARAMETERS parameters{};
  compat::ComPtr<IDirect3D9Ex> d3d;
  compat::ComPtr<IDirect3DDevice9Ex> device;
};

TEST_F(D3D9WindowlessTest, DiscardDeviceKeepsItsParametersAndLendsItsManager) {
  ASSERT_EQ(create(), S_OK);
  // A count of 0 means one back buffer, written back as Direct3D does.
  EXPECT_EQ(parameters.BackBufferCount, 1u);
  compat::ComPtr<IDirect3DSwapChain9> chain;
  ASSERT_EQ(device->GetSwapChain(0, chain.ReleaseAndGetAddressOf()), S_OK);
  // Read into a separate structure, because the chain must report what it kept and not the
  // fixture's own copy.
  D3DPRESENT_PARAMETERS kept{};
  ASSERT_EQ(chain->GetPresentParameters(&kept), S_OK);
  EXPECT_EQ(kept.SwapEffect, D3DSWAPEFFECT_DISCARD);
  EXPECT_EQ(kept.BackBufferCount, 1u);
  EXPECT_EQ(kept.BackBufferWidth, 1u);
  EXPECT_EQ(kept.hDeviceWindow, window);
  compat::vdev::SoftwareDeviceStats stats;
  ASSERT_TRUE(compat::vdev::softwareDeviceStats(device.Get(), &stats));
  EXPECT_EQ(stats.behaviorFlags, kFlags);
  EXPECT_EQ(device->PresentEx(nullptr, nullptr, nullptr, nullptr, 0), S_OK);

  UINT token = 0;
  compat::ComPtr<IDirect3DDeviceManager9> manager;
  ASSERT_EQ(DXVA2CreateDirect3DDeviceManager9(&token, manager.ReleaseAndGetAddressOf()), S_OK);
  // The manager accepts the device only with the token it was created with, and needs it before a
  // handle can be opened.
  ASSERT_EQ(manager->ResetDevice(device.Get(), token), S_OK);
  HANDLE handle = nullptr;
  ASSERT_EQ(manager->OpenDeviceHandle(&handle), S_OK);
  compat::ComPtr<IDirectXVideoDecoderService> decoder;
  ASSERT_EQ(manager->GetVideoService(handle, IID_IDirectXVideoDecoderService,
                                     reinterpret_cast<void**>(decoder.ReleaseAndGetAddressOf())),
            S_OK);
  // Surfaces far larger than the 1 x 1 back buffer.
  IDirect3DSurface9* surfaces[2] = {};
  // The third argument counts back buffers in addition to the first surface, so 1 makes two
  // surfaces and the array must have room for both.
  ASSERT_EQ(decoder->CreateSurface(1920, 1088, 1, D3DFMT_NV12, D3DPOOL_DEFAULT, 0, DXVA2_VideoDecoderRenderTarget,
                                   surfaces, nullptr),
            S_OK);
  // These are raw pointers, so the test owns one reference to each and has to release it.
  for (IDirect3DSurface9* s : surfaces) s->Release();
  EXPECT_EQ(manager->CloseDeviceHandle(handle), S_OK);
}

TEST_F(D3D9WindowlessTest, UnknownSwapEffectsAreRefused) {
  // The defined swap effects run from 1 to 5; 0 and 6 are the values just outside on either side.
  for (UINT effect : {0u, 6u}) {
    parameters.SwapEffect = static_cast<D3DSWAPEFFECT>(effect);
    EXPECT_EQ(create(), D3DERR_INVALIDCALL) << effect;
    // A refused creation must leave no device behind.
    EXPECT_EQ(device.Get(), nullptr);
  }
}

}  // namespace
