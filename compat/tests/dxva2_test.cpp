// The DXVA2 device manager and video services over the software device.

#include <gtest/gtest.h>

#include "compat/src/Dxva2.h"
#include "compat/src/VirtualDevices.h"

namespace {

// Gives each test a fresh 16 by 16 software device and a device manager that has not been given
// that device yet, so a test must call ResetDevice with the token before handles can be opened.
// The registry behind compat::vdev is shared by the process, which is why it is reset both before
// and after a test.
class Dxva2Test : public ::testing::Test {
 protected:
  void SetUp() override {
    compat::vdev::reset();
    compat::vdev::SoftwareDeviceOptions options;
    options.backBufferWidth = 16;
    options.backBufferHeight = 16;
    ASSERT_EQ(compat::vdev::createSoftwareDevice(options, device.ReleaseAndGetAddressOf()), S_OK);
    ASSERT_EQ(DXVA2CreateDirect3DDeviceManager9(&token, manager.ReleaseAndGetAddressOf()), S_OK);
    // Taken once the device exists, so later comparisons count only the surfaces a test itself
    // adds.
    live = compat::vdev::liveVideoSurfaces();
  }
  // Runs before the fixture's members are destroyed, so the reset happens while device and manager
  // still hold their references.
  void TearDown() override { compat::vdev::reset(); }

  compat::ComPtr<IDirect3DDevice9Ex> device;
  compat::ComPtr<IDirect3DDeviceManager9> manager;
  UINT token = 0;
  uint64_t live = 0;
};

TEST_F(Dxva2Test, HandlesAndServicesNeedADevice) {
  HANDLE handle = nullptr;
  EXPECT_EQ(manager->OpenDeviceHandle(&handle), DXVA2_E_NOT_INITIALIZED);
  // Only the token handed out with the manager is accepted; any other leaves it without a device.
  EXPECT_EQ(manager->ResetDevice(device.Get(), token + 1), E_INVALIDARG);
  ASSERT_EQ(manager->ResetDevice(device.Get(), token), S_OK);
  ASSERT_EQ(manager->OpenDeviceHandle(&handle), S_OK);
  compat::ComPtr<IDirectXVideoDecoderService> decoder;
  EXPECT_EQ(manager->GetVideoService(nullptr, IID_IDirectXVideoDecoderService,
                                     reinterpret_cast<void**>(decoder.ReleaseAndGetAddressOf())),
            E_HANDLE);
  EXPECT_EQ(manager->GetVideoService(handle, IID_IDirectXVideoDecoderService,
                                     reinterpret_cast<void**>(decoder.ReleaseAndGetAddressOf())),
            S_OK);
  // Getting a service borrows the handle and opens no second one, so the count stays at one.
  EXPECT_EQ(compat::vdev::openDeviceHandles(manager.Get()), 1);
  EXPECT_EQ(manager->CloseDeviceHandle(handle), S_OK);
  // A closed handle is dead: the second close fails and must not take the count below zero.
  EXPECT_EQ(manager->CloseDeviceHandle(handle), E_HANDLE);
  EXPECT_EQ(compat::vdev::openDeviceHandles(manager.Get()), 0);
}

TEST_F(Dxva2Test, SurfacesHavePaddedPitchesAndFailWhole) {
  ASSERT_EQ(manager->ResetDevice(device.Get(), token), S_OK);
  HANDLE handle = nullptr;
  ASSERT_EQ(manager->OpenDeviceHandle(&handle), S_OK);
  compat::ComPtr<IDirectXVideoProcessorService> service;
  ASSERT_EQ(manager->GetVideoService(handle, IID_IDirectXVideoProcessorService,
                                     reinterpret_cast<void**>(service.ReleaseAndGetAddressOf())),
            S_OK);
  // The pitches fit row bytes rounded up to a multiple of 128: 50 pixels of R8G8B8 take 150 bytes
  // and give 256, while 32 of A8R8G8B8 take exactly 128 and stay there.
  const struct {
    D3DFORMAT format;
    UINT width;
    int pitch;
  } cases[] = {{D3DFMT_NV12, 130, 256}, {D3DFMT_YV12, 64, 128},        {D3DFMT_YUY2, 64, 128},
               {D3DFMT_R8G8B8, 50, 256}, {D3DFMT_A8R8G8B8, 32, 128},   {D3DFMT_P8, 1, 128},
               {D3DFMT_P010, 64, 128},   {D3DFMT_A2R10G10B10, 33, 256}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    // CreateSurface takes the number of back buffers, one less than the surfaces it returns, so 2
    // fills three slots.
    IDirect3DSurface9* surfaces[3] = {};
    HANDLE shared = nullptr;
    ASSERT_EQ(service->CreateSurface(c.width, 20, 2, c.format, D3DPOOL_DEFAULT, 0, DXVA2_VideoProcessorRenderTarget,
                                     surfaces, &shared),
              S_OK);
    EXPECT_NE(shared, nullptr);
    D3DSURFACE_DESC desc{};
    ASSERT_EQ(surfaces[2]->GetDesc(&desc), S_OK);
    EXPECT_EQ(desc.Format, c.format);
    EXPECT_EQ(desc.Width, c.width);
    EXPECT_EQ(desc.Height, 20u);
    D3DLOCKED_RECT locked{};
    ASSERT_EQ(surfaces[2]->LockRect(&locked, nullptr, D3DLOCK_NOSYSLOCK), S_OK);
    EXPECT_EQ(locked.Pitch, c.pitch);
    // A surface already locked refuses a second lock until UnlockRect.
    EXPECT_EQ(surfaces[2]->LockRect(&locked, nullptr, 0), D3DERR_INVALIDCALL);
    EXPECT_EQ(surfaces[2]->UnlockRect(), S_OK);
    // The array holds raw pointers, each owning a reference that must be released for the live
    // count to return to its baseline.
    for (IDirect3DSurface9* s : surfaces) s->Release();
  }
  EXPECT_EQ(compat::vdev::liveVideoSurfaces(), live);

  IDirect3DSurface9* surfaces[4] = {};
  // Makes creation fail partway through a request for four surfaces; the unchanged live count
  // shows that those already made were released.
  compat::vdev::failSurfacesFrom(3, E_OUTOFMEMORY);
  EXPECT_EQ(service->CreateSurface(16, 16, 3, D3DFMT_NV12, D3DPOOL_DEFAULT, 0, DXVA2_VideoProcessorRenderTarget,
                                   surfaces, nullptr),
            E_OUTOFMEMORY);
  EXPECT_EQ(compat::vdev::liveVideoSurfaces(), live);
  EXPECT_EQ(service->CreateSurface(16, 16, 0, D3DFMT_UNKNOWN, D3DPOOL_DEFAULT, 0, DXVA2_VideoProcessorRenderTarget,
                                   surfaces, nullptr),
            E_INVALIDARG);
}

}  // namespace
