#pragma once

// Shared by the WASAPI client tests: a virtual microphone "mic" and speaker
// "spk" per test, their devices, and a session-event handler that ignores
// what it gets.

#include <gtest/gtest.h>

#include "compat/src/Com.h"
#include "compat/src/CoreAudio.h"
#include "compat/src/VirtualAudioEndpoints.h"
#include "winnmedia/src/AudioEndpointControls.h"
#include "winnmedia/src/MediaDeviceInfo.h"
#include "winnmedia/tests/CaptureTestSupport.h"

namespace capturetest {

class NoSessionEvents : public WinNMedia::ISessionEventHandler {
 public:
  void OnSessionEvent(int, WinNMedia::SessionEventRecord*, int) override {}
};

class EndpointTest : public CaptureTest {
 protected:
  void SetUp() override {
    CaptureTest::SetUp();
    ASSERT_TRUE(compat::vdev::addAudioEndpoint({compat::vdev::DeviceKind::kMicrophone, "mic", "Mic"}, {}));
    ASSERT_TRUE(compat::vdev::addAudioEndpoint({compat::vdev::DeviceKind::kSpeaker, "spk", "Speaker"}, {}));
    info.devInstanceId = L"SWD\\MIC\\1";
  }
  compat::ComPtr<IMMDevice> device(compat::vdev::DeviceKind kind, const char* id) {
    compat::ComPtr<IMMDevice> d;
    EXPECT_EQ(compat::coreaudio::getEndpointDevice(kind, id, d.ReleaseAndGetAddressOf()), S_OK);
    return d;
  }

  WinNMedia::MediaDeviceInfo info;
};

}  // namespace capturetest
