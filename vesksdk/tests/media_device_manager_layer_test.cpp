// The media device manager over the device layer's own audio manager and
// virtual endpoints (the video half stays the recording double): start-up
// opens the default microphone and speaker, the lists and choices reach the
// layer, shut-down leaves no stream, notification client or COM object.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "compat/src/Com.h"
#include "compat/src/CoreAudio.h"
#include "compat/src/VirtualAudioEndpoints.h"
#include "compat/src/VirtualAudioEngine.h"
#include "compat/src/VirtualDevices.h"
#include "kzplat/src/LogCapture.h"
#include "kzplat/tests/TestSupport.h"
#include "media_engine/include/MESharedThreads.h"
#include "media_engine/src/DeviceProxy/DeviceProxyRegistry.h"
#include "vesksdk/src/MediaDeviceManager.h"
#include "vesksdk/tests/SdkTestDoubles.h"
#include "winnmedia/src/MediaEngineGateway.h"

namespace mdmlayertest {

using compat::vdev::DeviceKind;
using KZPLAT::test::waitUntil;
using sdktest::sdkDoubles;
using VeskSDK::MediaDeviceManager;

// Runs the media device manager on virtual microphones and a virtual speaker and counts the
// streams, notification clients and COM objects it holds. SetUp clears the shared state and adds
// the devices, so they are already there when the test builds its manager. Streams may start after
// the call that asks for them has returned, so the test waits for an expected count before it
// checks the rest. Destroying the manager must bring every count back to where it began.
class MediaDeviceManagerLayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sdkDoubles().reset();
    compat::vdev::reset();
    KZME::MESharedThreads::resetForTest();
    KZME::DeviceProxyRegistry::resetForTest();
    WinNMedia::resetGatewayForTest();
    // The baseline for the leak check at the end; objects alive before the manager was built are
    // not counted against it.
    _comObjects = compat::liveComObjects();
    MediaDeviceManager::setAudioDevicesFactoryForTest(nullptr);  // the layer's own
    compat::vdev::AudioEndpointSetup mic;
    mic.containerId = compat::vdev::EndpointProperty::ofText(L"{desk}");
    ASSERT_TRUE(compat::vdev::addAudioEndpoint({DeviceKind::kMicrophone, "mic1", "Desk Mic"}, mic));
    ASSERT_TRUE(compat::vdev::addAudioEndpoint({DeviceKind::kMicrophone, "mic2", "Headset Mic"}, {}));
    compat::vdev::AudioEndpointSetup speaker;
    speaker.containerId = compat::vdev::EndpointProperty::ofText(L"{spk}");
    ASSERT_TRUE(compat::vdev::addAudioEndpoint({DeviceKind::kSpeaker, "spk1", "Speakers"}, speaker));
  }
  void TearDown() override {
    // The manager goes first, while the threads, the registry and the virtual devices it was built
    // on still stand. After a test that has already released it, this does nothing.
    _devices.reset();
    // The factory is static and outlasts the fixture, so the recording one is put back for the
    // tests that follow.
    MediaDeviceManager::setAudioDevicesFactoryForTest(sdktest::recordingAudioDevicesFactory());
    KZME::DeviceProxyRegistry::resetForTest();
    KZME::MESharedThreads::getInstance().stop();
    WinNMedia::resetGatewayForTest();
    compat::vdev::reset();
  }

  static size_t streams(DeviceKind kind, const char* id) { return compat::vaudio::streamCount(kind, id); }
  // Marks a chosen device with " *" after its name, so one comparison covers order, names and
  // choice: "Desk Mic *" is the selected microphone.
  std::vector<std::string> names(VeskSDK::_SDKMediaDevType type) {
    std::vector<VeskSDK::SDKMediaDevInfo> devices;
    _devices->getDevList(type, &devices);
    std::vector<std::string> out;
    for (const auto& d : devices) out.push_back(std::string(d.name.c_str()) + (d.selected ? " *" : ""));
    return out;
  }

  sdktest::RecordingHost _host;
  std::unique_ptr<MediaDeviceManager> _devices;
  long _comObjects = 0;
};

TEST_F(MediaDeviceManagerLayerTest, StartUpOpensTheDefaultsAndShutDownReleasesThem) {
  // The capture must exist before the manager, because the message it looks for would be written
  // during construction.
  KZPLAT::LogCapture log;
  _devices = std::make_unique<MediaDeviceManager>(&_host);
  EXPECT_EQ(log.count("AudioManager init failed!!"), 0u);
  EXPECT_EQ(sdkDoubles().audioManagersMade, 0) << "the recording audio half stayed out";
  // The default microphone; the speaker plays and is listened to (loopback).
  ASSERT_TRUE(waitUntil([] { return streams(DeviceKind::kMicrophone, "mic1") == 1; }));
  ASSERT_TRUE(waitUntil([] { return streams(DeviceKind::kSpeaker, "spk1") == 2; }));
  EXPECT_EQ(streams(DeviceKind::kMicrophone, "mic2"), 0u);
  EXPECT_EQ(compat::coreaudio::notificationClientCount(), 1u);
  EXPECT_EQ(_devices->getSpeakerVolume(), 100);

  EXPECT_EQ(names(VeskSDK::SDK_MEDIA_DEV_MICROPHONE), (std::vector<std::string>{"Desk Mic *", "Headset Mic"}));
  EXPECT_EQ(names(VeskSDK::SDK_MEDIA_DEV_SPEAKER), (std::vector<std::string>{"Speakers *"}));

  // A host's choice of the second microphone moves capture over to it.
  std::vector<VeskSDK::SDKMediaDevInfo> mics;
  // The host passes back the id it got from the list, so the test does the same. Index 1 is the
  // Headset Mic, as the order above shows.
  _devices->getDevList(VeskSDK::SDK_MEDIA_DEV_MICROPHONE, &mics);
  ASSERT_EQ(mics.size(), 2u);
  _devices->chooseDev(VeskSDK::SDK_MEDIA_DEV_MICROPHONE, mics[1].id.c_str());
  ASSERT_TRUE(waitUntil([] { return streams(DeviceKind::kMicrophone, "mic2") == 1; }));
  // Checked without a second wait: once the new microphone runs, the old stream must already be
  // gone.
  EXPECT_EQ(streams(DeviceKind::kMicrophone, "mic1"), 0u);
  EXPECT_EQ(names(VeskSDK::SDK_MEDIA_DEV_MICROPHONE), (std::vector<std::string>{"Desk Mic", "Headset Mic *"}));

  // Shut-down with every stream running.
  _devices.reset();
  // No waiting here either. The destructor has to stop the streams itself, so the counts must be
  // zero as soon as it returns.
  EXPECT_EQ(streams(DeviceKind::kMicrophone, "mic1"), 0u);
  EXPECT_EQ(streams(DeviceKind::kMicrophone, "mic2"), 0u);
  EXPECT_EQ(streams(DeviceKind::kSpeaker, "spk1"), 0u);
  EXPECT_EQ(compat::coreaudio::notificationClientCount(), 0u);
  EXPECT_EQ(compat::liveComObjects(), _comObjects);
}

}  // namespace mdmlayertest
