// The media device manager over the device layer's own video manager and a
// virtual camera (the audio half stays the recording double): start-up
// finds the camera and chooses it, the camera list shows it, and shut-down
// with the camera running leaves no thread or COM object of the layer.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "compat/src/Com.h"
#include "compat/src/VirtualCameras.h"
#include "compat/src/VirtualDevices.h"
#include "kzplat/src/LogCapture.h"
#include "kzplat/tests/TestSupport.h"
#include "media_engine/include/MESharedThreads.h"
#include "media_engine/src/DeviceProxy/DeviceProxyRegistry.h"
#include "vesksdk/src/MediaDeviceManager.h"
#include "vesksdk/tests/SdkTestDoubles.h"
#include "winnmedia/src/MediaEngineGateway.h"
#include "winnmedia/src/WinNBase.h"

namespace mdmvideolayertest {

using KZPLAT::test::waitUntil;
using sdktest::sdkDoubles;
using VeskSDK::MediaDeviceManager;

size_t threadCount() {
  size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

class MediaDeviceManagerVideoLayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sdkDoubles().reset();
    compat::vdev::reset();
    KZME::MESharedThreads::resetForTest();
    KZME::DeviceProxyRegistry::resetForTest();
    WinNMedia::resetGatewayForTest();
    _comObjects = compat::liveComObjects();
    MediaDeviceManager::setVideoDevicesFactoryForTest(nullptr);  // the layer's own
  }
  void TearDown() override {
    _devices.reset();
    MediaDeviceManager::setVideoDevicesFactoryForTest(sdktest::recordingVideoDevicesFactory());
    KZME::DeviceProxyRegistry::resetForTest();
    KZME::MESharedThreads::getInstance().stop();
    WinNMedia::resetGatewayForTest();
    compat::vdev::reset();
  }

  sdktest::RecordingHost _host;
  std::unique_ptr<MediaDeviceManager> _devices;
  long _comObjects = 0;
};

TEST_F(MediaDeviceManagerVideoLayerTest, StartUpCameraListAndShutDown) {
  const size_t threadsBefore = threadCount();
  compat::vdev::CameraSetup setup;
  setup.symbolicLink = compat::vdev::usbCameraLink(0x046d, 0x0825, "desk");
  setup.types = {{0x32595559 /* YUY2 */, 320, 240, 30, 1}};
  ASSERT_TRUE(compat::vdev::addCamera({compat::vdev::DeviceKind::kCamera, "desk", "Desk Cam"}, setup));

  KZPLAT::LogCapture log;
  _devices = std::make_unique<MediaDeviceManager>(&_host);
  EXPECT_EQ(sdkDoubles().videoManagersMade, 0) << "the recording video half stayed out";
  // Start-up listed the camera and chose it for slot 1.
  EXPECT_TRUE(log.contains("        [0] Desk Cam"));
  std::vector<VeskSDK::SDKMediaDevInfo> cameras;
  _devices->getDevList(VeskSDK::SDK_MEDIA_DEV_CAMERA, &cameras);
  ASSERT_EQ(cameras.size(), 1u);
  EXPECT_EQ(std::string(cameras[0].name.c_str()), "Desk Cam");
  EXPECT_EQ(std::string(cameras[0].id.c_str()), WinNMedia::WideToUtf8(setup.symbolicLink));
  EXPECT_EQ(cameras[0].selected, 1);

  // The host's camera start runs the camera; shut-down with it running.
  _devices->startCamera();
  ASSERT_TRUE(log.waitFor("AddVideoCapRequest sourceId=LocalPreviewID isContent=0 w=1280 h=720 fr=30.000000"));
  ASSERT_TRUE(log.waitFor("read first sample"));
  _devices.reset();
  EXPECT_TRUE(waitUntil([&] { return threadCount() <= threadsBefore; })) << threadCount() << " > " << threadsBefore;
  EXPECT_EQ(compat::liveComObjects(), _comObjects);
}

}  // namespace mdmvideolayertest
