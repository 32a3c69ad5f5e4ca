// The SDK object's life: the factory, start-up and shut-down, restarts, and
// how each host call becomes a named task on "VeskSDk".

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kzplat/src/LogCapture.h"
#include "kzplat/tests/TestSupport.h"
#include "vesksdk/src/MediaDeviceManager.h"
#include "vesksdk/src/VeskSDKImpl.h"
#include "vesksdk/tests/SdkTestDoubles.h"
#include "winnmedia/src/WinNBase.h"

namespace sdkobjtest {

using sdktest::sdkDoubles;
using VeskSDK::VeskSDKImpl;

// A host text the host frees right after the call.
std::unique_ptr<char[]> hostCopy(const char* text) {
  // The extra byte holds the terminating zero. Used as a temporary in a call's argument list, the
  // copy lives until that full expression ends and is freed as soon as the host call returns, so a
  // queued task that kept the pointer would read freed memory.
  auto copy = std::make_unique<char[]>(std::strlen(text) + 1);
  std::strcpy(copy.get(), text);
  return copy;
}

class SdkObjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sdkDoubles().reset();
    _sdk = std::make_unique<VeskSDKImpl>();
    _sdk->setServiceFactoryForTest(sdktest::recordingServiceFactory());
  }
  // The SDK goes first because it was given a pointer to _host at start-up. Members are destroyed
  // in reverse order of declaration, so without this reset _host would be gone while the SDK still
  // existed.
  void TearDown() override { _sdk.reset(); }

  std::unique_ptr<VeskSDKImpl> _sdk;
  sdktest::RecordingHost _host;
};

TEST(SdkFactory, OneObjectForEveryCaller) {
  VeskSDK::IVeskSDK* first = nullptr;
  // Two threads ask at about the same time, so that creation of the object can itself be
  // contended. The join comes before first is read, because the other thread writes it without a
  // lock.
  std::thread other([&first] { first = getVeskSdkInstance(); });
  VeskSDK::IVeskSDK* second = getVeskSdkInstance();
  other.join();
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  EXPECT_EQ(getVeskSdkInstance(), second);
}

TEST_F(SdkObjectTest, StartupBuildsEverythingOnceAndFillsTheServiceRecord) {
  // The log file is the given path with "/veskSdk.log" appended as it stands. A path that already
  // ends in a slash therefore gets two, and an empty path puts the file at the root.
  struct Case {
    const char* logPath;
    const char* logFile;
  };
  const Case cases[] = {
      {"/tmp/vesk", "/tmp/vesk/veskSdk.log"}, {"/tmp/vesk/", "/tmp/vesk//veskSdk.log"}, {"", "/veskSdk.log"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logPath);
    // Every case gets fresh doubles and a new SDK object, so the counts of one provider and one
    // manager of each kind belong to this case alone.
    sdkDoubles().reset();
    _sdk = std::make_unique<VeskSDKImpl>();
    _sdk->setServiceFactoryForTest(sdktest::recordingServiceFactory());
    KZPLAT::LogCapture log;
    EXPECT_TRUE(_sdk->startup(&_host, c.logPath, "https://sdk.example", "https://cc.example", "ccKey"));
    // The second start-up uses a different server and still returns true, but it builds nothing
    // new. The counts below stay at 1, and the start-up banner is logged once.
    EXPECT_TRUE(_sdk->startup(&_host, c.logPath, "https://other.example", "x", "y"));

    const sdktest::SdkDoubles& doubles = sdkDoubles();
    EXPECT_EQ(doubles.providersMade, 1);
    EXPECT_EQ(doubles.videoManagersMade, 1);
    EXPECT_EQ(doubles.audioManagersMade, 1);
    ASSERT_EQ(doubles.crashDirectories.size(), 2u) << "the crash handler goes in on every start-up";
    // Entry 1 comes from the repeated start-up, which shows that the directory is passed on again
    // and not just on the first call. It is stored as wide text, hence the conversion before
    // comparing.
    EXPECT_EQ(WinNMedia::WideToUtf8(doubles.crashDirectories[1]), c.logPath);

    const KZSERVICE::KZServiceConfig& config = doubles.lastConfig;
    EXPECT_EQ(config.logFilePath, c.logFile);
    EXPECT_EQ(config.logLevel, 3);
    EXPECT_EQ(config.sysType, 10);
    EXPECT_EQ(config.machineType, "veskMachineType");
    EXPECT_EQ(config.deviceModel, "deviceMode");
    EXPECT_EQ(config.osVersion, "osVersion");
    EXPECT_EQ(config.swVersion, "swVersion");
    EXPECT_EQ(config.hwVersion, "hwVersion");
    EXPECT_EQ(config.mediaDebugPath, c.logPath);
    EXPECT_EQ(config.mediaDebugMask, 0u);
    EXPECT_EQ(config.recordPath, "");
    EXPECT_EQ(config.sdkPath, ".");
    EXPECT_EQ(config.logFileCount, 15);
    EXPECT_EQ(config.logFileSize, 10000000);
    EXPECT_FALSE(config.useNewThreadPool);

    EXPECT_EQ(log.count("in VeskSDK::VeskSDKImpl::startup, server=https://sdk.example, log="), 1u);
    EXPECT_EQ(log.count("Zanlor windows-cpp-sdk startup, version = 1.0.0"), 1u);
    _sdk->shutdown();
  }
}

TEST_F(SdkObjectTest, ShutdownStopsPostingAndARestartKeepsTheDeviceManager) {
  _sdk->shutdown();  // before any start-up: nothing to end
  EXPECT_EQ(sdkDoubles().providersDestroyed, 0);

  ASSERT_TRUE(_sdk->startup(&_host, "/tmp/vesk", "s", "c", "k"));
  // The raw pointer is kept to compare identities after the restart. Shutdown ends the provider
  // but leaves this manager in place, which is why the video manager count is still 1 later on.
  VeskSDK::MediaDeviceManager* devices = _sdk->deviceManagerForTest();
  _sdk->shutdown();
  EXPECT_EQ(sdkDoubles().providersDestroyed, 1);
  // Every stream the SDK may have opened is closed by then: the camera,
  // screen capture, ring tone, microphone and speaker.
  for (const char* stop : {"StopCamera(1)", "StopScreenCapture()", "StopPlayWavfile()", "StopCapture(1)", "StopRender()"}) {
    // Exactly one line is expected for each stop, so a stream that is closed twice fails as surely
    // as one left open.
    EXPECT_EQ(sdkDoubles().journal.matching(stop).size(), 1u) << stop;
  }

  {
    KZPLAT::LogCapture log;
    _sdk->setSpeakerVolume(40);
    _sdk->hangup();
    // The two posted calls leave one refusal line each. The count is read before getDevList runs,
    // so that call's own refused wait cannot add to it.
    EXPECT_EQ(log.count("item cannot insert to workQueue VeskSDk : not running"), 2u);
    // The getter still returns a list that can be read when the queue refuses its task; callers
    // get size 0 and not a null pointer.
    EXPECT_EQ(_sdk->getDevList(VeskSDK::SDK_MEDIA_DEV_CAMERA)->size(), 0u) << "a refused wait gives the empty list";
  }
  EXPECT_TRUE(sdkDoubles().journal.matching("SetSpeakerVolume").empty());

  // The restart's listener hears the kept device manager's events.
  sdktest::RecordingHost second;
  // This listener is a local of the test, so the shutdown at the end has to come before it goes
  // out of scope. TearDown would be too late for that.
  ASSERT_TRUE(_sdk->startup(&second, "/tmp/vesk", "s", "c", "k"));
  EXPECT_EQ(sdkDoubles().providersMade, 2);
  EXPECT_EQ(_sdk->deviceManagerForTest(), devices);
  EXPECT_EQ(sdkDoubles().videoManagersMade, 1);
  // The microphone and speaker open again, as the first start-up's device
  // layer opened them.
  EXPECT_EQ(sdkDoubles().journal.matching("StartCapture(1)").size(), 1u);
  // The journal is not cleared during this test, so these counts span both start-ups: one
  // StartCapture and one StartRender in all.
  EXPECT_EQ(sdkDoubles().journal.matching("StartRender()").size(), 1u);
  _sdk->setSpeakerVolume(40);
  EXPECT_TRUE(sdkDoubles().journal.waitForCount("SetSpeakerVolume(40)", 1));
  WinNMedia::DeviceStateRecord arrived;
  // The device layer and the host number device types differently. Type 1 in this record reaches
  // the host as 2, while the state 0 passes through unchanged.
  arrived.deviceType = 1;
  arrived.state = 0;
  sdkDoubles().raiseDeviceState(arrived);
  EXPECT_EQ(second.journal.matching("onDeviceStateChanged"), (std::vector<std::string>{"onDeviceStateChanged(2,0)"}));
  EXPECT_TRUE(_host.journal.matching("onDeviceStateChanged").empty());
  _sdk->shutdown();
}

// The microphone's enhancement is on from the first start-up (echo
// cancellation, suppression with double-talk detection at its lightest
// level, noise suppression, gain control); the host's own choice replaces it
// at once, also when made before start-up, and survives a restart.
TEST_F(SdkObjectTest, AudioEnhancementIsOnByDefaultAndTheHostDecides) {
  const std::vector<std::string> defaults = {"setNConsoleAudioConfig({\"echoSuppressLevel\":0})",
                                             "setAudioFeatures(1,0x1000e,0)"};
  const std::vector<std::string> off = {"setNConsoleAudioConfig({\"echoSuppressLevel\":-1})",
                                        "setAudioFeatures(0,0x0,0)"};
  // The lines are collected by kind and then sorted in descending order. 'N' sorts after 'A', so
  // the setNConsoleAudioConfig line comes first, as in the expected lists. The comparison thus
  // checks which lines were sent, not the order they were sent in.
  auto audioLines = [] {
    std::vector<std::string> lines = sdkDoubles().journal.matching("setNConsoleAudioConfig");
    for (std::string& feature : sdkDoubles().journal.matching("setAudioFeatures")) lines.push_back(feature);
    std::sort(lines.begin(), lines.end(), [](const std::string& a, const std::string& b) { return a > b; });
    return lines;
  };
  ASSERT_TRUE(_sdk->startup(&_host, "/tmp/vesk", "s", "c", "k"));
  EXPECT_EQ(audioLines(), defaults);

  sdkDoubles().journal.clear();
  _sdk->setAudioEnhancement(0, 0, -1);
  // The call returns before its task has run, so the test has to wait. It waits for
  // setAudioFeatures alone and then reads both lines, which works only while the
  // setNConsoleAudioConfig line is recorded first.
  ASSERT_TRUE(sdkDoubles().journal.waitForCount("setAudioFeatures", 1));
  EXPECT_EQ(audioLines(), off);

  _sdk->shutdown();
  // Clearing after the shutdown leaves just the restart's lines for the comparison, so a restart
  // that fell back to the defaults would be seen.
  sdkDoubles().journal.clear();
  ASSERT_TRUE(_sdk->startup(&_host, "/tmp/vesk", "s", "c", "k"));
  EXPECT_EQ(audioLines(), off) << "a restart keeps the host's choice";
  _sdk->shutdown();

  sdkDoubles().reset();
  _sdk = std::make_unique<VeskSDKImpl>();
  _sdk->setServiceFactoryForTest(sdktest::recordingServiceFactory());
  // No queue is running yet, so the choice has to be stored until start-up applies it. The exact
  // comparison below also shows that the defaults are not sent ahead of it.
  _sdk->setAudioEnhancement(1, 0x4, 2);  // before start-up: kept for it
  ASSERT_TRUE(_sdk->startup(&_host, "/tmp/vesk", "s", "c", "k"));
  EXPECT_EQ(audioLines(), (std::vector<std::string>{"setNConsoleAudioConfig({\"echoSuppressLevel\":2})",
                                                    "setAudioFeatures(1,0x4,0)"}));
  _sdk->shutdown();
}

// Every posting slot: the task's name and its arguments as the task sees
// them when it runs, after the host freed its texts and records; for the
// device tasks also what the device layer then receives.
TEST_F(SdkObjectTest, HostCallsBecomeNamedTasks) {
  std::vector<std::string> names;
  // The observer fills a plain vector that is read straight after each host call, so a task's name
  // has to be reported before that call returns. The tasks themselves run later on the queue,
  // which is why they go into a Journal that can be waited on.
  _sdk->setPostObserverForTest([&names](const char* name) { names.push_back(name); });
  sdktest::Journal tasks;
  _sdk->setTaskObserverForTest([&tasks](const std::string& line) { tasks.add(line); });
  sdkDoubles().microphones = {sdktest::deviceInfo(L"mic-1", L"Mic")};
  ASSERT_TRUE(_sdk->startup(&_host, "/tmp/vesk", "s", "c", "k"));

  // The request and its items are on the heap so that the layout case can free them right after
  // the call. The request merely borrows the item array through entries, and two separate frees
  // are needed.
  auto layout = std::make_unique<VeskSDK::SDKLayoutReq>();
  auto items = std::make_unique<VeskSDK::SDKLayoutItem[]>(2);
  items[0].flag = 1;
  items[0].id = "first";
  items[0].first = 3;
  // Fields left unset keep their default of 0. In the task's text an item reads
  // flag:id:first:second, so the two items become 1:first:3:0 and 0:second:0:7.
  items[1].id = "second";
  items[1].second = 7;
  layout->pageIndex = 2;
  layout->maxViewCountPerPage = 9;
  layout->entries = items.get();
  layout->entryCount = 2;
  auto profile = std::make_unique<VeskSDK::SDKVideoProfile>();
  profile->maxSendResolution = 1;
  profile->maxRecvResolution = 2;
  profile->maxSendFrameRate = 3;
  profile->maxRecvFrameRate = 4;

  struct Case {
    std::function<void()> call;
    // One host call may post several tasks, and their order counts. startCamera, for example,
    // posts the device task first and the preview timer's task second.
    std::vector<std::string> tasks;  // as they run: name(arguments)
    std::string deviceLine;          // what the device layer then receives, if anything
  };
  const std::vector<Case> cases = {
      {[&] { _sdk->loginZanlorAccount(hostCopy("a").get(), hostCopy("p").get()); },
       {"&VeskSDKImpl::_loginZanlorAccount(a,p)"}, ""},
      {[&] { _sdk->loginExternalAccount(hostCopy("e").get(), hostCopy("u").get(), hostCopy("").get()); },
       {"&VeskSDKImpl::_loginExternalAccount(e,u,)"}, ""},
      {[&] { _sdk->logout(); }, {"&VeskSDKImpl::_logout()"}, ""},
      {[&] { _sdk->getLocalPreviewRender(); }, {"&VeskSDKImpl::_getLocalPreviewRender(&)"}, ""},
      {[&] { _sdk->makeCall(hostCopy("9001").get(), hostCopy("pw").get(), 1, hostCopy("me").get()); },
       {"&VeskSDKImpl::_makeCall(9001,pw,1,me)"}, ""},
      {[&] { _sdk->hangup(); }, {"&VeskSDKImpl::_hangup()"}, ""},
      {[&] { _sdk->acceptCall(); }, {"&VeskSDKImpl::_acceptCall()"}, ""},
      {[&] { _sdk->rejectCall(); }, {"&VeskSDKImpl::_rejectCall()"}, ""},
      {[&] { _sdk->setVideoMute(true); }, {"&VeskSDKImpl::_setVideoMute(1)"}, ""},
      {[&] { _sdk->setMicMute(false); }, {"&VeskSDKImpl::_setMicMute(0)"}, ""},
      {[&] { _sdk->setAudioPeakMeterEnabled(true); }, {"&VeskSDKImpl::_setAudioPeakMeterEnabled(1)"}, ""},
      {[&] { _sdk->startContentSharing(true); }, {"&VeskSDKImpl::_startContentSharing(1)"}, ""},
      {[&] { _sdk->stopContentSharing(); }, {"&VeskSDKImpl::_stopContentSharing()"}, ""},
      {[&] { _sdk->getMonitorList(); }, {"&MediaDeviceManager::getMonitorList(&)"}, "GetMonitorList()"},
      {[&] { _sdk->getDevList(VeskSDK::SDK_MEDIA_DEV_SPEAKER); }, {"&MediaDeviceManager::getDevList(2,&)"},
       "GetDeviceList(0)"},
      {[&] { _sdk->getAudioPeakMeters(); }, {"&MediaDeviceManager::getAudioPeakMeters(&)"}, ""},
      {[&] { _sdk->chooseDev(VeskSDK::SDK_MEDIA_DEV_MICROPHONE, hostCopy("mic-1").get()); },
       {"&MediaDeviceManager::chooseDev(1,mic-1)"}, "ChooseCaptureDev(mic-1,1)"},
      {[&] {
         // Both records are freed while the task may still be waiting in the queue. The expected
         // text can be right only if the call copied the items and their ids, and not just the
         // pointer to them.
         _sdk->requestLayout(layout.get());
         items.reset();
         layout.reset();
       },
       {"&VeskSDKImpl::_requestLayoutImp(2,9,[1:first:3:0;0:second:0:7])"}, ""},
      {[&] {
         _sdk->setVideoProfile(profile.get());
         profile.reset();
       },
       {"&VeskSDKImpl::_setVideoProfile(1,2,3,4)"}, ""},
      {[&] { _sdk->startCamera(); },
       {"&MediaDeviceManager::startCamera()", "&VeskSDKImpl::_startLocalpreviewTimer()"}, "StartCamera(1)"},
      {[&] { _sdk->stopCamera(); },
       {"&MediaDeviceManager::stopCamera()", "&VeskSDKImpl::_stopLocalPrewviewTimer()"}, "StopCamera(1)"},
      {[&] { _sdk->setChairman(hostCopy("u@1").get()); }, {"&VeskSDKImpl::_setChairman(u@1)"}, ""},
      {[&] { _sdk->dumpInfo(hostCopy("note").get()); }, {"&VeskSDKImpl::_dumpInfo(note)"}, ""},
      {[&] { _sdk->setSpeakerVolume(40); }, {"&MediaDeviceManager::setSpeakerVolume(40)"}, "SetSpeakerVolume(40)"},
      {[&] { _sdk->startPlayWavFile(hostCopy("/tmp/ring.wav").get(), 3); },
       {"&MediaDeviceManager::startPlayWavFile(/tmp/ring.wav,3)"}, "StartPlayWavfile(/tmp/ring.wav,3)"},
      {[&] { _sdk->stopPlayWavFile(); }, {"&MediaDeviceManager::stopPlayWavfile()"}, "StopPlayWavfile()"},
      {[&] { _sdk->enableListenerTest(true); }, {"&MediaDeviceManager::enableListnerTest(1)"},
       "EnableListenerTest(1,1)"},
      {[&] { _sdk->setMicVolume(55); }, {"&MediaDeviceManager::setMicVolumeScale(0.55)"}, "SetMicVolumeScale(0.55)"},
      {[&] { _sdk->startLocalPreviewTimer(); }, {"&VeskSDKImpl::_startLocalpreviewTimer()"}, ""},
      {[&] { _sdk->stopLocalPreviewTimer(); }, {"&VeskSDKImpl::_stopLocalPrewviewTimer()"}, ""},
      {[&] { _sdk->setAudioEnhancement(0, 0, -1); }, {"&VeskSDKImpl::_applyAudioEnhancement()"},
       "setAudioFeatures(0,0x0,0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tasks.front());
    names.clear();
    tasks.clear();
    c.call();
    std::vector<std::string> expectedNames;
    // The expected name is the task's line up to its first bracket:
    // "&MediaDeviceManager::chooseDev(1,mic-1)" gives "&MediaDeviceManager::chooseDev". The table
    // therefore has to list each task just once.
    for (const std::string& task : c.tasks) expectedNames.push_back(task.substr(0, task.find('(')));
    EXPECT_EQ(names, expectedNames);
    // Task lines begin with "&", so this waits for as many tasks as the case expects. The whole
    // journal is then compared, which also catches an extra task that has already run or a wrong
    // order.
    ASSERT_TRUE(tasks.waitForCount("&", c.tasks.size()));
    EXPECT_EQ(tasks.lines(), c.tasks);
    if (!c.deviceLine.empty()) {
      EXPECT_TRUE(sdkDoubles().journal.waitForCount(c.deviceLine, 1));
    }
  }
  _sdk->shutdown();
}

// The stream list's lock is never held while "VeskSDk" is waited for: that
// queue may itself be waiting for the service thread, which needs the lock
// to replace the stream list.
TEST_F(SdkObjectTest, PeakMetersNeverHoldTheStreamLockWhileWaiting) {
  // The flag is set on the thread that asks for the meters and read on "VeskSDk", so it has to be
  // atomic.
  std::atomic<bool> metersAsked{false};
  _sdk->setPostObserverForTest([&metersAsked](const char* name) {
    if (std::string(name) == "&MediaDeviceManager::getAudioPeakMeters") metersAsked = true;
  });
  sdkDoubles().microphones = {sdktest::deviceInfo(L"mic-1", L"Mic")};
  ASSERT_TRUE(_sdk->startup(&_host, "/tmp/vesk", "s", "c", "k"));
  sdktest::RecordingProvider* provider = sdkDoubles().provider;

  // "VeskSDk" waits for the service thread inside a device task while a
  // host thread asks for the meters; the service thread then reports a new
  // stream list.
  sdkDoubles().onStopCapture = [provider, &metersAsked] {
    EXPECT_TRUE(KZPLAT::test::waitUntil([&metersAsked] { return metersAsked.load(); }));
    provider->raise([](KZSERVICE::IKZServiceListener* listener) {
      listener->onVideoStreamChanged(std::vector<KZSERVICE::UILayoutInfo>(1));
    });
  };
  _sdk->chooseDev(VeskSDK::SDK_MEDIA_DEV_MICROPHONE, "mic-1");
  std::thread meters([this] { _sdk->getAudioPeakMeters(); });
  // The one-element list raised above reaches the host as a count of 1. This can arrive only if
  // the service thread got the lock while "VeskSDk" was still held up in the hook.
  EXPECT_TRUE(_host.journal.waitForCount("onVideoStreamsChanged(1)", 1));
  meters.join();
  // Capture starting again shows that chooseDev's task got past the hook and finished its work.
  EXPECT_TRUE(sdkDoubles().journal.waitForCount("StartCapture(1)", 1));
  sdkDoubles().onStopCapture = nullptr;  // shut-down stops capture once the provider is gone
  _sdk->shutdown();
}

}  // namespace sdkobjtest
