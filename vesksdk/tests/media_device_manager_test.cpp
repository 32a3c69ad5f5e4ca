// The media device manager over the device-layer doubles: construction,
// device lists and choices, capture requests, peak meters from the engine's
// render source, device events from the layer's own threads and the log
// forwarders.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kzplat/src/LogCapture.h"
#include "media_engine/src/DeviceProxy/AudioRenderSource.h"
#include "vesksdk/src/MediaDeviceManager.h"
#include "vesksdk/tests/SdkTestDoubles.h"
#include "winnmedia/src/WinNLog.h"

namespace mdmtest {

using sdktest::deviceInfo;
using sdktest::sdkDoubles;
using VeskSDK::MediaDeviceManager;

// Checks which calls the media device manager makes on the device layer, in what order and with
// what arguments. The doubles write these calls to one journal, while those to the host go to a
// second one in _host. A test typically clears the journal, acts on the manager and compares
// calls() with the expected lines. The manager is built only by make(), so a test can change what
// the doubles will answer beforehand.
class MediaDeviceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sdkDoubles().reset();
    sdkDoubles().cameras = {deviceInfo(L"cam-1", L"Front"), deviceInfo(L"cam-2", L"Back")};
    sdkDoubles().microphones = {deviceInfo(L"mic-1", L"Mic One"), deviceInfo(L"mic-\u00e9", L"Mic \u00c9")};
    sdkDoubles().speakers = {deviceInfo(L"spk-1", L"Speaker")};
  }
  void make() { _devices = std::make_unique<MediaDeviceManager>(&_host); }
  void TearDown() override { _devices.reset(); }

  // What the device layer was asked after `from` (posted calls included).
  std::vector<std::string> calls() {
    // Posts an empty function to each thread and waits for it. When both have run, the work the
    // manager posted earlier is done and in the journal; without this the comparison could miss
    // late calls.
    sdkDoubles().videoThread->postAndWait("settle", false, &_settle, &sdktest::CallRunner::run,
                                         std::function<void()>([] {}));
    sdkDoubles().audioThread->postAndWait("settle", false, &_settle, &sdktest::CallRunner::run,
                                         std::function<void()>([] {}));
    return sdkDoubles().journal.lines();
  }
  std::vector<VeskSDK::SDKMediaDevInfo> list(VeskSDK::_SDKMediaDevType type) {
    std::vector<VeskSDK::SDKMediaDevInfo> devices;
    _devices->getDevList(type, &devices);
    return devices;
  }
  // One digit per device in list order: "01" means the second of two is chosen, and an empty list
  // gives an empty string.
  static std::string selected(const std::vector<VeskSDK::SDKMediaDevInfo>& devices) {
    std::string marks;
    for (const auto& d : devices) marks += d.selected ? "1" : "0";
    return marks;
  }

  sdktest::RecordingHost _host;
  sdktest::CallRunner _settle;
  std::unique_ptr<MediaDeviceManager> _devices;
};

TEST_F(MediaDeviceManagerTest, ConstructionOrder) {
  // Makes the audio half fail to start. The manager must log that once and still finish, with its
  // preview renderer and log callbacks in place.
  sdkDoubles().audioInitResult = 5;
  KZPLAT::LogCapture log;
  make();
  // The video half is brought up completely before the audio half. The first camera of the list is
  // chosen without any request from the host.
  EXPECT_EQ(calls(), (std::vector<std::string>{"VideoManager()", "Init(5 windows,0)", "GetCameraList()",
                                               "ChooseCamera(1,cam-1)", "CreateRenderer(9)", "GetRenderers()",
                                               "AudioManager()", "AudioManager::Init()"}));
  EXPECT_EQ(log.count("AudioManager init failed!!"), 1u);
  EXPECT_NE(_devices->getLocalPreviewRender(), nullptr);
  EXPECT_EQ(WinNMedia::LogCallback, &VeskSDK::narrowLogForwarder);
  EXPECT_EQ(WinNMedia::LogCallbackW, &VeskSDK::wideLogForwarder);

  sdkDoubles().journal.clear();
  _devices.reset();
  // Read without draining the threads, so both halves must be gone by the time reset() returns,
  // video before audio.
  EXPECT_EQ(sdkDoubles().journal.lines(), (std::vector<std::string>{"~VideoManager()", "~AudioManager()"}));
}

TEST_F(MediaDeviceManagerTest, ListsMarkTheChosenDevice) {
  make();
  EXPECT_EQ(selected(list(VeskSDK::SDK_MEDIA_DEV_CAMERA)), "10");
  EXPECT_EQ(selected(list(VeskSDK::SDK_MEDIA_DEV_MICROPHONE)), "10");
  // A type that has no device list gives an empty result.
  EXPECT_TRUE(list(7).empty());

  sdkDoubles().journal.clear();
  _devices->chooseDev(VeskSDK::SDK_MEDIA_DEV_CAMERA, "cam-2");
  _devices->chooseDev(VeskSDK::SDK_MEDIA_DEV_MICROPHONE, "mic-\xc3\xa9");
  _devices->chooseDev(VeskSDK::SDK_MEDIA_DEV_SPEAKER, "spk-1");
  // A new microphone or speaker is applied as stop, choose, start, in that order, while a camera
  // is only chosen. The id must reach the layer as the same UTF-8 bytes the host passed in.
  EXPECT_EQ(calls(), (std::vector<std::string>{"ChooseCamera(1,cam-2)", "StopCapture(1)",
                                               "ChooseCaptureDev(mic-\xc3\xa9,1)", "StartCapture(1)", "StopRender()",
                                               "ChooseRenderDev(spk-1)", "StartRender()"}))
      << "choosing a microphone restarts capture even outside a call";

  const std::vector<VeskSDK::SDKMediaDevInfo> cameras = list(VeskSDK::SDK_MEDIA_DEV_CAMERA);
  EXPECT_EQ(selected(cameras), "01");
  EXPECT_STREQ(cameras[1].name.c_str(), "Back");
  const std::vector<VeskSDK::SDKMediaDevInfo> microphones = list(VeskSDK::SDK_MEDIA_DEV_MICROPHONE);
  EXPECT_EQ(selected(microphones), "01");
  EXPECT_STREQ(microphones[1].id.c_str(), "mic-\xc3\xa9");
  EXPECT_STREQ(microphones[1].name.c_str(), "Mic \xc3\x89");

  // The chosen devices are reused when audio starts.
  sdkDoubles().journal.clear();
  _devices->startAudioCapture();
  _devices->startAudioRender();
  // No GetDeviceList here: with a remembered choice the manager does not look for a default.
  EXPECT_EQ(calls(), (std::vector<std::string>{"ChooseCaptureDev(mic-\xc3\xa9,1)", "StartCapture(1)",
                                               "ChooseRenderDev(spk-1)", "StartRender()"}));
}

TEST_F(MediaDeviceManagerTest, UnusableDeviceIdsChangeNothing) {
  make();
  // The empty id and those that are not valid UTF-8 are refused at the conversion to wide text,
  // before the layer or the remembered choice is touched.
  for (const char* id : {"", "bad\xff", "\xc0\xaf", "\xed\xa0\x80"}) {
    SCOPED_TRACE(testing::PrintToString(std::string(id)));
    sdkDoubles().journal.clear();
    // Made anew in each round, so the count belongs to this id alone.
    KZPLAT::LogCapture log;
    _devices->chooseDev(VeskSDK::SDK_MEDIA_DEV_MICROPHONE, id);
    EXPECT_EQ(log.count("can not trans to wstring"), 1u);
    EXPECT_TRUE(calls().empty());
  }
  // Nothing chosen: audio starts with the first device of the list.
  sdkDoubles().journal.clear();
  _devices->startAudioCapture();
  EXPECT_EQ(calls(), (std::vector<std::string>{"GetDeviceList(1)", "ChooseCaptureDev(mic-1,1)", "StartCapture(1)"}));
}

TEST_F(MediaDeviceManagerTest, CaptureRequestsAndCamera) {
  make();
  // The rectangles are left, top, right, bottom. {100, 50, 1380, 770} gives 1380 - 100 = 1280 wide
  // and 770 - 50 = 720 high, as checked at the end. DISPLAY2 stands first in the list, and content
  // capture takes the first entry rather than the monitor at 0,0.
  sdkDoubles().monitors = {{"\\\\.\\DISPLAY2", {100, 50, 1380, 770}}, {"\\\\.\\DISPLAY1", {0, 0, 10, 10}}};
  sdkDoubles().journal.clear();
  // The frame rate is cut to a whole number, not rounded: 29.97 reaches the layer as 29.
  _devices->requestVideoCapture("cam", 0, 640, 360, 29.97f);
  // The host's type 2 becomes 1 for the layer. The release below must map it the same way, or it
  // would not match the request it is meant to remove.
  _devices->requestVideoCapture("screen", 2, 1920, 1080, 15.0f);
  _devices->releaseVideoCapture("screen", 2);
  // Starting the camera also requests the local preview at 1280x720 and 30 frames. Stopping it
  // withdraws that request first and only then stops the camera.
  _devices->startCamera();
  _devices->stopCamera();
  _devices->startContentCapture();
  _devices->stopContentCapture();
  EXPECT_EQ(calls(), (std::vector<std::string>{
                         "AddVideoCapRequest(cam,0,640,360,29)", "AddVideoCapRequest(screen,1,1920,1080,15)",
                         "RemoveVideoCapRequest(screen,1)", "StartCamera(1)",
                         "AddVideoCapRequest(LocalPreviewID,0,1280,720,30)", "RemoveVideoCapRequest(LocalPreviewID,0)",
                         "StopCamera(1)", "StartScreenCapture()", "GetMonitorList()",
                         "SelectCaptureMonitor(\\\\.\\DISPLAY2)", "StopScreenCapture()"}));

  // Starts with three old entries to show that getMonitorList replaces the contents; two monitors
  // must leave exactly two.
  std::vector<VeskSDK::SDKMonitorInfo> monitors(3);
  _devices->getMonitorList(&monitors);
  ASSERT_EQ(monitors.size(), 2u);
  EXPECT_STREQ(monitors[0].name.c_str(), "\\\\.\\DISPLAY2");
  EXPECT_EQ(monitors[0].height, 720.0f);
  EXPECT_EQ(monitors[0].top, 50.0f);
  EXPECT_EQ(monitors[0].width, 1280.0f);
  EXPECT_EQ(monitors[0].left, 100.0f);
}

// The engine's render source answers the meters of the people source the
// last non-content playback request named.
class FixedPeakHandler : public KZME::IAudioGetHandler {
 public:
  explicit FixedPeakHandler(KZME::PeakMeterList peaks) : _peaks(std::move(peaks)) {}
  // Delivers no audio, since this test is only about the meters.
  bool onGetData(const std::string&, float*, uint32_t, const PCMFormat&) override { return false; }
  bool onGetPeakMeters(KZME::PeakMeterList& meters) override {
    meters = _peaks;
    return true;
  }

 private:
  KZME::PeakMeterList _peaks;
};

TEST_F(MediaDeviceManagerTest, PeakMetersFollowThePeopleRenderSource) {
  make();
  FixedPeakHandler people({{7, 42.0f}, {3, 17.0f}});
  FixedPeakHandler content({{9, 99.0f}});
  KZME::AudioRenderSource* source = KZME::getAudioRenderSource(0, 0);
  ASSERT_NE(source, nullptr);
  source->registerHandler("mdm-people", &people);
  source->registerHandler("mdm-content", &content);

  // The two sources differ in keys and levels. If the second request took over, key 9 with level
  // 99 would turn up in the meters.
  _devices->requestAudioRender("mdm-people", 0);
  _devices->requestAudioRender("mdm-content", 2);  // content playback leaves the meters' source alone
  std::vector<VeskSDK::SDKAudioMeterInfo> meters;
  _devices->getAudioPeakMeters(&meters);
  _devices->getAudioPeakMeters(&meters);
  // The shared source was given the addresses of two local objects. Both are withdrawn before the
  // ASSERT_EQ below, which can leave the test early.
  source->unregisterHandler("mdm-people");
  source->unregisterHandler("mdm-content");

  ASSERT_EQ(meters.size(), 4u) << "each call appends";
  // Key 7 was given before 3, yet the meters are expected by rising key. Two calls yield the pair
  // twice, and the float 42.0 arrives as the integer 42.
  const int32_t keys[] = {3, 7, 3, 7};
  const int32_t levels[] = {17, 42, 17, 42};
  for (size_t i = 0; i < meters.size(); ++i) {
    EXPECT_EQ(meters[i].sourceKey, keys[i]);
    EXPECT_EQ(meters[i].peakLevel, levels[i]);
    EXPECT_STREQ(meters[i].label.c_str(), "");
  }
  EXPECT_EQ(calls().back(), "AddAudioStream(mdm-content,1,2,0)");
}

TEST_F(MediaDeviceManagerTest, DeviceEventsFromTheLayerThreads) {
  make();
  struct Case {
    int32_t type;
    int32_t state;
    const char* hostLine;  // null: the host hears nothing
    const char* stopCall;  // what a loss in use stops
  };
  // The layer's types 0, 1 and 2 reach the host as 1, 2 and 0. State 2 is a loss and also stops
  // the device: {0, 2} gives "onDeviceStateChanged(1,2)" and "StopCapture(1)". A camera in state 3
  // is reported with state 0, and types 4 to 8 are not passed on.
  const Case cases[] = {
      {0, 0, "onDeviceStateChanged(1,0)", nullptr},       {0, 2, "onDeviceStateChanged(1,2)", "StopCapture(1)"},
      {1, 1, "onDeviceStateChanged(2,1)", nullptr},       {1, 2, "onDeviceStateChanged(2,2)", "StopRender()"},
      {2, 3, "onDeviceStateChanged(0,0)", nullptr},       {2, 2, "onDeviceStateChanged(0,2)", "StopCamera(1)"},
      {4, 1, nullptr, nullptr}, {5, 0, nullptr, nullptr}, {6, 1, nullptr, nullptr},
      {7, 2, nullptr, nullptr}, {8, 1, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " state " << c.state);
    // Both journals are emptied for each case, so a line left by the case before cannot satisfy
    // this one.
    _host.journal.clear();
    sdkDoubles().journal.clear();
    WinNMedia::DeviceStateRecord record;
    record.deviceType = c.type;
    record.captureSlotId = 1;
    record.state = c.state;
    record.devicePath = L"\\\\?\\usb#dev";
    sdkDoubles().raiseDeviceState(record);
    if (c.hostLine == nullptr) {
      EXPECT_TRUE(_host.journal.lines().empty());
    } else {
      // Read directly, so the host must have been told by the time raiseDeviceState returns.
      EXPECT_EQ(_host.journal.lines(), std::vector<std::string>{c.hostLine});
    }
    const std::vector<std::string> stops = sdkDoubles().journal.matching("Stop");
    EXPECT_EQ(stops, c.stopCall ? std::vector<std::string>{c.stopCall} : std::vector<std::string>{});
  }
  // A camera lost in use also gives up the preview source.
  EXPECT_EQ(sdkDoubles().journal.matching("RemoveVideoCapRequest").size(), 0u);
  sdkDoubles().journal.clear();
  WinNMedia::DeviceStateRecord lost;
  lost.deviceType = 2;
  lost.state = 2;
  sdkDoubles().raiseDeviceState(lost);
  // The preview request goes before the camera is stopped, the same order as in stopCamera.
  EXPECT_EQ(calls(), (std::vector<std::string>{"RemoveVideoCapRequest(LocalPreviewID,0)", "StopCamera(1)"}));
}

TEST_F(MediaDeviceManagerTest, LogForwardersWriteTextsUnchanged) {
  make();
  KZPLAT::LogCapture log;
  // The text holds format directives on purpose. It must be passed on as data; used as a format
  // string, it would make the logger read and write through arguments that do not exist.
  WinNMedia::LogCallback(1, "VideoManager", "%s%n 100% done");
  WinNMedia::LogCallbackW(2, L"AudioManager", L"\u00e9cho %ls%n");
  const std::vector<KZPLAT::LogCapture::Line> lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].tag, "VideoManager");
  EXPECT_EQ(lines[0].level, 1);
  EXPECT_NE(lines[0].text.find("%s%n 100% done"), std::string::npos);
  EXPECT_EQ(lines[1].tag, "AudioManager");
  // The wide letter arrives as its two UTF-8 bytes. The literal is split because the c after \xa9
  // would otherwise be read as part of the hex escape.
  EXPECT_NE(lines[1].text.find("\xc3\xa9" "cho %ls%n"), std::string::npos);
  _devices.reset();
  // The callbacks are global and outlive the manager, so its destructor has to take the forwarder
  // out again.
  EXPECT_NE(WinNMedia::LogCallback, &VeskSDK::narrowLogForwarder) << "no sink into a gone manager";
}

}  // namespace mdmtest
