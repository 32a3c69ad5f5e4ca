/*
 * Runs an AudioManager against virtual microphones and speakers and checks what it tells its host,
 * what it does to the endpoints and which samples pass between them and the engine. The host used
 * here turns calls into lines of text. Work and notifications run on other threads, so a test
 * waits for a line, or flushes the posted tasks, before it compares or counts. Endpoint time
 * advances only when a test runs a period. The last two tests start this program again as a child
 * to see it exit with open streams.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "compat/src/Com.h"
#include "compat/src/CoreAudio.h"
#include "compat/src/SetupApi.h"
#include "compat/src/VirtualAudioEndpoints.h"
#include "compat/src/VirtualAudioEngine.h"
#include "kzplat/src/Sample.h"
#include "kzplat/tests/TestSupport.h"
#include "media_engine/include/ChainParams.h"
#include "media_engine/include/MESharedThreads.h"
#include "media_engine/src/DeviceProxy/AudioCaptureSink.h"
#include "media_engine/src/DeviceProxy/AudioRenderSource.h"
#include "media_engine/src/DeviceProxy/DeviceProxyRegistry.h"
#include "winnmedia/src/AudioManager.h"
#include "winnmedia/src/INativeMediaCallbacksNative.h"
#include "winnmedia/src/MediaEngineGateway.h"
#include "winnmedia/tests/CaptureTestSupport.h"
#include "winnmedia/tests/WavTestSupport.h"

using compat::vdev::DeviceKind;
using KZPLAT::test::waitUntil;

namespace audiomanagertest {

// Every host call as one line of text, in the order made.
class AmRecordingHost : public WinNMedia::INativeMediaCallbacksNative {
 public:
  // Tests match these lines as whole strings, so a change of the format breaks their waits. Flow 0
  // is the render side and 1 the capture side; the loopback of the speaker is reported under flow
  // 1 with the extra word.
  void onAudioClientEvent(int32_t eventCode, int32_t dataFlow, int32_t ordinal, bool loopback) override {
    add("event " + std::to_string(eventCode) + " flow " + std::to_string(dataFlow) + " ord " +
        std::to_string(ordinal) + (loopback ? " loopback" : ""));
  }
  void onAudioDeviceInfo(int32_t dataFlow, const KZME::AudioDeviceInfo* info) override {
    char range[96];
    // Five significant digits print the virtual range exactly: -65.25, 0 and 0.03125.
    snprintf(range, sizeof range, " %.5g %.5g %.5g", info->endpointLevelMin, info->endpointLevelMax,
             info->endpointLevelStep);
    add("info flow " + std::to_string(dataFlow) + " " + info->name + " " + info->deviceId + " type " +
        std::to_string(info->type) + range);
  }
  void onAudioVolumeChanged(int32_t dataFlow, bool byUs) override {
    add("volume flow " + std::to_string(dataFlow) + (byUs ? " ours" : " outside"));
  }
  void onDeviceStateChanged(const WinNMedia::DeviceStateRecord& r) override {
    add("state type " + std::to_string(r.deviceType) + " state " + std::to_string(r.state));
  }
  // This override and the other empty ones record nothing, so such calls do not enter the line
  // counts.
  void onContentSignalChanged(bool) override {}
  void onVideoCaptureError(const WinNMedia::CaptureErrorRecord&) override {}
  void onMicStatusChanged(const WinNMedia::MicStatusRecord* r) override {
    add("mic " + std::to_string(r->channel) + " " + std::to_string(r->status));
  }
  void onDeviceNotification(int32_t, const WinNMedia::NotificationRecord&) override {}
  void onScreenCaptureState(bool, bool, bool) override {}

  // Returns a copy made under the lock, so a test can walk the lines while other threads add more.
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(m);
    return calls;
  }
  size_t count(const std::string& line) {
    std::lock_guard<std::mutex> lock(m);
    size_t n = 0;
    for (const std::string& c : calls) n += c == line ? 1 : 0;
    return n;
  }
  // Counts from the last clear(). Clear before the action when the same line may already have
  // come, or the wait ends at once on the old one.
  bool waitFor(const std::string& line, size_t n = 1) {
    return waitUntil([&] { return count(line) >= n; });
  }
  void clear() {
    std::lock_guard<std::mutex> lock(m);
    calls.clear();
  }

 private:
  void add(const std::string& line) {
    std::lock_guard<std::mutex> lock(m);
    calls.push_back(line);
  }
  std::mutex m;
  std::vector<std::string> calls;
};

// Fills the callback slot of the capture sink; the tests expect nothing from it.
struct AmService : KZME::IAudioCaptureSourceCallback {
  void onAudioSourceRequested(const std::string&, int32_t) override {}
  void onAudioSourceReleased(const std::string&, int32_t) override {}
  void onAudioInputException(int32_t, bool) override {}
};

// Counts microphone and loopback deliveries apart. The counters are atomic because the engine
// delivers on its own threads while the test polls.
struct AmCaptureCounter : KZME::IAudioPutHandler {
  void onPutData(const std::string&, const std::shared_ptr<KZPLAT::Sample>&) override { ++data; }
  void onPutLoopbackData(const std::string&, const std::shared_ptr<KZPLAT::Sample>&) override { ++loopback; }
  int32_t getInputLevel() override { return 0; }
  std::atomic<int> data{0};
  std::atomic<int> loopback{0};
};

struct AmConstantSource : KZME::IAudioGetHandler {
  bool onGetData(const std::string&, float* buffer, uint32_t length, const PCMFormat&) override {
    // length is in bytes, hence the division. 0.25 is exact in binary, so a test can compare
    // played samples with == and notice every change on the way.
    for (uint32_t i = 0; i < length / sizeof(float); ++i) buffer[i] = value;
    // Counted after the buffer is filled. The tests use this number to keep pace with the render
    // thread.
    ++pulls;
    return true;
  }
  float value = 0.25f;
  std::atomic<int> pulls{0};
};

// A WAV file of 48 kHz stereo float samples, all `value`.
void writeConstantWav(const std::string& path, uint32_t frames, float value) {
  // Two samples a frame: 48000 frames are 96000 floats, or 384000 bytes, and last one second.
  const std::vector<float> samples(size_t(frames) * 2, value);
  const PCMFormat stereoFloat48k = {PCM_FORMAT_IEEE_FLOAT, 48000, 2, 0x3, 32, 32};
  wavtest::writeWav(path, stereoFloat48k, samples.data(), uint32_t(samples.size() * 4));
}

// A desk microphone (the default), a second microphone and one speaker,
// with the real engine sinks and sources behind them.
class AudioManagerTest : public capturetest::CaptureTest {
 protected:
  void SetUp() override {
    capturetest::CaptureTest::SetUp();
    // The engine threads, proxies and gateway are process-wide, so leftovers of an earlier test
    // are cleared before a manager can use them.
    KZME::MESharedThreads::resetForTest();
    KZME::DeviceProxyRegistry::resetForTest();
    WinNMedia::resetGatewayForTest();
    // The number of COM objects before a manager exists. The first test expects the same number
    // after the manager is destroyed.
    comObjects = compat::liveComObjects();
    compat::vdev::AudioEndpointSetup mic;
    // The container id reaches the host as the device id in the info line, so "{desk}" and "{spk}"
    // tell the endpoints apart there.
    mic.containerId = compat::vdev::EndpointProperty::ofText(L"{desk}");
    ASSERT_TRUE(compat::vdev::addAudioEndpoint({DeviceKind::kMicrophone, "mic1", "Desk Mic"}, mic));
    ASSERT_TRUE(compat::vdev::addAudioEndpoint({DeviceKind::kMicrophone, "mic2", "Headset Mic"}, {}));
    compat::vdev::AudioEndpointSetup speaker;
    speaker.containerId = compat::vdev::EndpointProperty::ofText(L"{spk}");
    ASSERT_TRUE(compat::vdev::addAudioEndpoint({DeviceKind::kSpeaker, "spk1", "Speakers"}, speaker));
  }
  void TearDown() override {
    // The manager goes first: its streams use the engine threads and proxies that the lines below
    // stop and reset.
    manager.reset();
    EXPECT_EQ(compat::coreaudio::notificationClientCount(), 0u);
    KZME::DeviceProxyRegistry::resetForTest();
    KZME::MESharedThreads::getInstance().stop();
    WinNMedia::resetGatewayForTest();
    capturetest::CaptureTest::TearDown();
  }
  // A manager after Init, with microphone 1, the renderer and the loopback
  // running.
  void startAll() {
    // An earlier manager is destroyed by this assignment, after the new one has been built.
    manager = std::make_unique<WinNMedia::AudioManager>(&host);
    // A failed ASSERT leaves only this helper. The test goes on and then fails at its next wait.
    ASSERT_EQ(manager->Init(), S_OK);
    ASSERT_TRUE(host.waitFor("event 2 flow 1 ord 1"));
    ASSERT_TRUE(host.waitFor("event 0 flow 0 ord 1"));
    ASSERT_TRUE(host.waitFor("event 0 flow 1 ord 1 loopback"));
  }
  // Lets every task posted so far run.
  void flush() { manager->GetSpeakerVolume(); }

  AmRecordingHost host;
  std::unique_ptr<WinNMedia::AudioManager> manager;
  long comObjects = 0;
};

}  // namespace audiomanagertest

using audiomanagertest::AmRecordingHost;
using audiomanagertest::AudioManagerTest;
using audiomanagertest::AmService;
using audiomanagertest::AmCaptureCounter;
using audiomanagertest::AmConstantSource;

TEST_F(AudioManagerTest, InitOpensTheDefaultsAndTellsTheHost) {
  manager = std::make_unique<WinNMedia::AudioManager>(&host);
  EXPECT_EQ(manager->GetSpeakerVolume(), 0);  // nothing started yet
  startAll();
  EXPECT_EQ(manager->GetSpeakerVolume(), 100);
  flush();
  const std::vector<std::string> lines = host.lines();
  // True when the wanted lines occur in this order; others may stand between them, since
  // microphone and speaker start independently. A line moves the index on only when it equals the
  // next one wanted.
  auto has = [&](const std::vector<std::string>& wanted) {
    size_t at = 0;
    for (const std::string& line : lines) {
      if (at < wanted.size() && line == wanted[at]) ++at;
    }
    return at == wanted.size();
  };
  EXPECT_TRUE(has({"info flow 1 Desk Mic {desk} type 4 -65.25 0 0.03125", "event 0 flow 1 ord 1",
                   "event 2 flow 1 ord 1"}));
  EXPECT_TRUE(has({"info flow 0 Speakers {spk} type 1 -65.25 0 0.03125", "event 0 flow 0 ord 1"}));
  // On the first start only the microphone reports event 2. The renderer does so when it is
  // started again.
  EXPECT_EQ(host.count("event 2 flow 0 ord 1"), 0u);
  EXPECT_EQ(host.count("event 0 flow 1 ord 1 loopback"), 1u);
  size_t reports = 0;
  // Leaves out event 1 and the volume lines. The six that remain are two info lines, event 0 for
  // speaker, microphone and loopback, and event 2 for the microphone.
  for (const std::string& line : lines) reports += line.rfind("event 1 ", 0) == 0 || line.rfind("volume", 0) == 0 ? 0 : 1;
  EXPECT_EQ(reports, 6u) << ::testing::PrintToString(lines);
  EXPECT_EQ(capturetest::countLines("UpdateDefaultDevice captureEndpointId_=mic1"), 1u);
  EXPECT_EQ(capturetest::countLines("UpdateDefaultDevice renderEndpointId_=spk1"), 1u);
  EXPECT_EQ(compat::coreaudio::notificationClientCount(), 1u);

  // Destroyed with every stream running: nothing of it is left behind, and
  // later system events find nobody.
  manager.reset();
  EXPECT_EQ(compat::coreaudio::notificationClientCount(), 0u);
  EXPECT_EQ(compat::vaudio::streamCount(DeviceKind::kSpeaker, "spk1"), 0u);
  EXPECT_EQ(compat::vaudio::streamCount(DeviceKind::kMicrophone, "mic1"), 0u);
  // A reference that was kept anywhere would show up here as a higher count than in SetUp.
  EXPECT_EQ(compat::liveComObjects(), comObjects);
  // Volume changes, a microphone period and an unplugged speaker after the manager's end: a
  // callback left registered would now reach a destroyed object.
  compat::vaudio::setSessionVolume(DeviceKind::kSpeaker, "spk1", 0.5f, nullptr);
  compat::vaudio::setEndpointVolume(DeviceKind::kMicrophone, "mic1", 0.5f, nullptr);
  compat::vaudio::runPeriod(DeviceKind::kMicrophone, "mic1");
  EXPECT_TRUE(compat::vdev::unplug(DeviceKind::kSpeaker, "spk1"));
}

// The three faults hit successive steps of Init. The code must come back unchanged, no
// notification client may stay registered, and no stream may have been opened.
TEST_F(AudioManagerTest, InitReturnsTheFirstFailureOfItsSetUp) {
  for (const char* site : {"CoCreateInstance", "IMMDeviceEnumerator::EnumAudioEndpoints",
                           "IMMDeviceEnumerator::RegisterEndpointNotificationCallback"}) {
    SCOPED_TRACE(site);
    compat::vdev::setFault(site, static_cast<HRESULT>(0x8007000Eu));
    WinNMedia::AudioManager failing(&host);
    EXPECT_EQ(failing.Init(), static_cast<HRESULT>(0x8007000Eu));
    EXPECT_EQ(compat::coreaudio::notificationClientCount(), 0u);
    // Cleared before the next round, so that one fault is set at a time.
    compat::vdev::clearFaults();
  }
  EXPECT_EQ(compat::vaudio::streamCount(DeviceKind::kMicrophone, "mic1"), 0u);
}

TEST_F(AudioManagerTest, DeviceListReadsEveryPropertyWithItsFallBacks) {
  compat::vdev::AudioEndpointSetup odd;
  // The new endpoint gets values of the wrong type, a missing one and a GUID where the others have
  // text, so one list call passes through the fall-backs together with the regular spk1.
  odd.friendlyName = compat::vdev::EndpointProperty::ofNumber(7);      // not text
  odd.formFactor = compat::vdev::EndpointProperty::ofText(L"speaker");  // not a number
  odd.interfaceName = compat::vdev::EndpointProperty::missing();
  odd.containerId = compat::vdev::EndpointProperty::ofGuid({0x12345678, 0x9abc, 0xdef0, {1, 2, 3, 4, 5, 6, 7, 8}});
  odd.adapterInstanceId = compat::vdev::EndpointProperty::ofText(L"HDAUDIO\\FUNC_01&VEN_10EC\\1");
  odd.jackSinkType = KSJACK_SINK_CONNECTIONTYPE_HDMI;
  ASSERT_TRUE(compat::vdev::addAudioEndpoint({DeviceKind::kSpeaker, "tv", "TV"}, odd));
  compat::setupapi::DeviceNode node;
  // The same string as the endpoint's adapter instance id above. It is the key by which location
  // and bus description are found.
  node.instanceId = L"HDAUDIO\\FUNC_01&VEN_10EC\\1";
  node.hasLocation = true;
  node.location = L"Internal High Definition Audio Bus";
  node.hasBusReportedDesc = true;
  node.busReportedDesc = L"HDMI Output";
  compat::setupapi::addDeviceNode(node);
  // Moves one role only. Afterwards spk1 is the console and communications default and tv the
  // multimedia default, so mixed-up role flags would show.
  ASSERT_TRUE(compat::coreaudio::setDefaultEndpoint(DeviceKind::kSpeaker, eMultimedia, "tv"));

  manager = std::make_unique<WinNMedia::AudioManager>(&host);
  ASSERT_EQ(manager->Init(), S_OK);
  std::vector<WinNMedia::MediaDeviceInfo> devices;
  // Init may have logged device lists already, so the counts are compared as differences.
  const size_t before = capturetest::countLines("    [");
  const size_t roleLines = capturetest::countLines("        consoleRole       : ");
  ASSERT_EQ(manager->GetDeviceList(0, devices), S_OK);
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(capturetest::countLines("Render Device List:"), 1u);
  EXPECT_EQ(capturetest::countLines("    ["), before + 2);
  EXPECT_EQ(capturetest::countLines("        hdmi              : true"), 1u);

  const WinNMedia::MediaDeviceInfo& spk = devices[0];
  EXPECT_EQ(spk.symbolicLink, L"spk1");
  EXPECT_EQ(spk.friendlyName, L"Speakers");
  EXPECT_EQ(spk.endpoint.formFactor, 1u);
  EXPECT_EQ(spk.endpoint.interfaceName, L"Virtual Audio Adapter");
  EXPECT_EQ(spk.endpoint.containerId, L"{spk}");
  EXPECT_EQ(spk.devInstanceId, L"SWD\\VAUDIO\\spk1");
  EXPECT_TRUE(spk.endpoint.consoleRole);
  EXPECT_TRUE(spk.endpoint.communicationsRole);
  EXPECT_FALSE(spk.endpoint.multimediaRole);
  EXPECT_FALSE(spk.endpoint.hdmi);

  const WinNMedia::MediaDeviceInfo& tv = devices[1];
  EXPECT_EQ(tv.friendlyName, L"Unknown");
  // 10 is UnknownFormFactor in the Windows enumeration, the fall-back when the property is not a
  // number.
  EXPECT_EQ(tv.endpoint.formFactor, 10u);
  EXPECT_EQ(tv.endpoint.interfaceName, L"Unknown");
  // A GUID is turned into the usual braced text with upper-case digits; a text property such as
  // "{spk}" is passed on as it is.
  EXPECT_EQ(tv.endpoint.containerId, L"{12345678-9ABC-DEF0-0102-030405060708}");
  EXPECT_EQ(tv.devInstanceId, L"HDAUDIO\\FUNC_01&VEN_10EC\\1");
  EXPECT_EQ(tv.location, L"Internal High Definition Audio Bus");
  EXPECT_EQ(tv.busReportedDesc, L"HDMI Output");
  EXPECT_TRUE(tv.endpoint.multimediaRole);
  EXPECT_FALSE(tv.endpoint.consoleRole);
  EXPECT_TRUE(tv.endpoint.hdmi);

  // A second listing must give the same values, so the first has used nothing up.
  std::vector<WinNMedia::MediaDeviceInfo> again;
  ASSERT_EQ(manager->GetDeviceList(0, again), S_OK);
  ASSERT_EQ(again.size(), devices.size());
  for (size_t i = 0; i < again.size(); ++i) {
    EXPECT_EQ(again[i].symbolicLink, devices[i].symbolicLink);
    EXPECT_EQ(again[i].friendlyName, devices[i].friendlyName);
    EXPECT_EQ(again[i].endpoint.containerId, devices[i].endpoint.containerId);
    EXPECT_EQ(again[i].endpoint.multimediaRole, devices[i].endpoint.multimediaRole);
    EXPECT_EQ(again[i].devInstanceId, devices[i].devInstanceId);
  }
  // Eleven lines per endpoint.
  EXPECT_EQ(capturetest::countLines("        consoleRole       : "), roleLines + 2u * 2u);
}

// The cases run in order on one manager and build on each other: mic2 is disabled and enabled
// again before the last case opens it. Type 0 is a microphone and 1 a speaker. State 0 follows an
// endpoint that became active, 1 one that went, 3 a new communications default, and 2 comes in
// addition when the endpoint was in use.
TEST_F(AudioManagerTest, EndpointChangesReachTheHost) {
  ASSERT_TRUE(compat::vdev::addAudioEndpoint({DeviceKind::kSpeaker, "spk2", "Spare"}, {}));
  startAll();
  struct Case {
    const char* what;
    std::function<void()> change;
    std::vector<std::string> expected;
  } cases[] = {
      {"new console default", [] { compat::coreaudio::setDefaultEndpoint(DeviceKind::kSpeaker, eConsole, "spk2"); }, {}},
      {"new multimedia default",
       [] { compat::coreaudio::setDefaultEndpoint(DeviceKind::kMicrophone, eMultimedia, "mic2"); },
       {}},
      {"new communications default",
       [] { compat::coreaudio::setDefaultEndpoint(DeviceKind::kMicrophone, eCommunications, "mic2"); },
       {"state type 0 state 3"}},
      {"unused endpoint disabled",
       [] { compat::coreaudio::setEndpointState(DeviceKind::kMicrophone, "mic2", DEVICE_STATE_DISABLED); },
       {"state type 0 state 1"}},
      {"unused endpoint active again",
       [] { compat::coreaudio::setEndpointState(DeviceKind::kMicrophone, "mic2", DEVICE_STATE_ACTIVE); },
       {"state type 0 state 0"}},
      {"unused endpoint removed", [] { compat::vdev::unplug(DeviceKind::kSpeaker, "spk2"); }, {"state type 1 state 1"}},
      {"endpoint added",
       [] { compat::coreaudio::plugAudioEndpoint({DeviceKind::kSpeaker, "spk3", "New"}, {}); },
       {"state type 1 state 0"}},
      {"microphone in use unplugged",
       [] { compat::coreaudio::setEndpointState(DeviceKind::kMicrophone, "mic1", DEVICE_STATE_UNPLUGGED); },
       {"state type 0 state 1", "state type 0 state 2"}},
      {"render endpoint in use removed",
       [] { compat::vdev::unplug(DeviceKind::kSpeaker, "spk1"); },
       {"state type 1 state 1", "state type 1 state 2"}},
      // The system answers nothing for a removed endpoint any more: the
      // microphone is still reported as one.
      {"microphone in use removed",
       [this] {
         // Microphone 1 was unplugged two cases earlier, so the manager is first moved to mic2 to
         // have a stream to lose.
         ASSERT_EQ(manager->ChooseCaptureDev(L"mic2", 1), S_OK);
         ASSERT_EQ(manager->StartCapture(1), S_OK);
         ASSERT_TRUE(KZPLAT::test::waitUntil(
             [] { return compat::vaudio::streamCount(DeviceKind::kMicrophone, "mic2") == 1; }));
         flush();
         // Clears the lines of the start just made, so that only those of the removal are
         // compared.
         host.clear();
         compat::vdev::unplug(DeviceKind::kMicrophone, "mic2");
       },
       {"state type 0 state 1", "state type 0 state 2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Lets late tasks of the previous case finish before the lines are cleared; otherwise they
    // would be counted for this case.
    flush();
    host.clear();
    c.change();
    // Two waits are needed: the first until the system has handed over its notifications, the
    // flush after it until the tasks they posted have run.
    ASSERT_TRUE(compat::coreaudio::waitNotificationsDelivered());
    flush();
    std::vector<std::string> states;
    for (const std::string& line : host.lines()) {
      // Stream events and volume lines may come as well; only the state lines and their order are
      // compared.
      if (line.rfind("state", 0) == 0) states.push_back(line);
    }
    EXPECT_EQ(states, c.expected);
  }
  // The lost streams were stopped and stay so; the manager switched to no
  // new default by itself.
  EXPECT_EQ(compat::vaudio::streamCount(DeviceKind::kMicrophone, "mic1"), 0u);
  EXPECT_EQ(compat::vaudio::streamCount(DeviceKind::kMicrophone, "mic2"), 0u);
  EXPECT_EQ(capturetest::countLines("CheckDevLost removed_id=spk1, render=spk1, capture=mic1"), 1u);
}

TEST_F(AudioManagerTest, StartsStopsAndChoicesFollowTheHostsOrder) {
  startAll();
  host.clear();
  // A second start: "already started", event 2 only.
  EXPECT_EQ(manager->StartRender(), S_OK);
  ASSERT_TRUE(host.waitFor("event 2 flow 0 ord 1"));
  flush();
  // A line that must be absent can be checked only after the flush, when the start has been fully
  // handled.
  EXPECT_EQ(host.count("event 0 flow 0 ord 1"), 0u);
  EXPECT_EQ(capturetest::countLines("Render already started."), 1u);

  // Ordinal 0 refused; a choice stops the stream until the next start.
  EXPECT_EQ(manager->ChooseCaptureDev(L"mic2", 0), E_INVALIDARG);
  EXPECT_EQ(capturetest::countLines("ChooseCaptureDev: endpointId=mic2 ordinal=0"), 1u);
  EXPECT_EQ(manager->ChooseCaptureDev(L"mic2", 1), S_OK);
  // The choice has already closed mic1, and mic2 stays closed until StartCapture.
  EXPECT_EQ(compat::vaudio::streamCount(DeviceKind::kMicrophone, "mic1"), 0u);
  EXPECT_EQ(compat::vaudio::streamCount(DeviceKind::kMicrophone, "mic2"), 0u);
  host.clear();
  EXPECT_EQ(manager->StartCapture(1), S_OK);
  ASSERT_TRUE(host.waitFor("event 2 flow 1 ord 1"));
  bool headset = false;
  // Matches the front of the line only: the test wants to know that the new microphone was
  // announced, not its further properties.
  for (const std::string& line : host.lines()) headset = headset || line.rfind("info flow 1 Headset Mic ", 0) == 0;
  EXPECT_TRUE(headset);
  EXPECT_EQ(compat::vaudio::streamCount(DeviceKind::kMicrophone, "mic2"), 1u);

  // A stop gives the endpoint up: the host chooses again before it starts.
  // A renderer that failed after its session volume counts as started.
  manager->StopRender();
  EXPECT_EQ(manager->ChooseRenderDev(L"spk1"), S_OK);
  // This call fails after the session volume has been obtained, so the renderer is left half
  // started. The second start then only logs "already started", and choosing the endpoint again is
  // what makes a real start possible.
  compat::vdev::setFault("IAudioClient::GetBufferSize", E_FAIL);
  host.clear();
  manager->StartRender();
  manager->StartRender();
  EXPECT_EQ(capturetest::countLines("Render already started."), 2u);
  EXPECT_EQ(manager->ChooseRenderDev(L"spk1"), S_OK);
  host.clear();
  manager->StartRender();
  ASSERT_TRUE(host.waitFor("event 0 flow 0 ord 1"));
  ASSERT_TRUE(host.waitFor("event 2 flow 0 ord 1"));

  // Out-of-range ordinals are logged and ignored.
  host.clear();
  EXPECT_EQ(manager->StartCapture(3), S_OK);
  manager->StopCapture(-1);
  // An ordinal of 7 is ignored and returns S_OK, whereas 0 was refused with E_INVALIDARG above.
  // Together with StartCapture, StopCapture and GetMicPeakMeter this makes the four log lines
  // counted below.
  EXPECT_EQ(manager->ChooseCaptureDev(L"mic1", 7), S_OK);
  EXPECT_EQ(manager->GetMicPeakMeter(5), 0.0f);
  flush();
  EXPECT_EQ(host.lines().size(), 0u);
  EXPECT_EQ(capturetest::countLines("no microphone with ordinal"), 4u);
}

TEST_F(AudioManagerTest, VolumesMuteAndMicrophoneStatus) {
  startAll();
  host.clear();
  manager->SetSpeakerVolume(50);
  ASSERT_TRUE(host.waitFor("volume flow 0 ours"));
  EXPECT_EQ(manager->GetSpeakerVolume(), 50);
  // Set from outside the manager with a null event context, so the host hears "outside"; the
  // manager's own change before it was reported as "ours".
  compat::vaudio::setSessionVolume(DeviceKind::kSpeaker, "spk1", 0.25f, nullptr);
  ASSERT_TRUE(host.waitFor("volume flow 0 outside"));
  compat::vaudio::setEndpointVolume(DeviceKind::kSpeaker, "spk1", 0.5f, nullptr);
  // Two since the last clear: the session volume and the endpoint's own volume both count as
  // outside changes.
  ASSERT_TRUE(host.waitFor("volume flow 0 outside", 2));

  manager->SetMicVolumeScale(0.5f);
  compat::vdev::AudioEndpointSetup setup;
  // The setup is a copy, so it has to be fetched again after each change.
  ASSERT_TRUE(compat::vdev::audioEndpointSetup(DeviceKind::kMicrophone, "mic1", &setup));
  EXPECT_EQ(setup.volume, 0.5f);

  // Mute is applied again when microphone 1 restarts.
  manager->SetMicMute(true);
  ASSERT_TRUE(compat::vdev::audioEndpointSetup(DeviceKind::kMicrophone, "mic1", &setup));
  EXPECT_TRUE(setup.muted);
  // Takes the mute off without the manager's knowledge. If the endpoint is muted after the
  // restart, the manager must have applied its remembered setting again.
  compat::vdev::updateAudioEndpoint(DeviceKind::kMicrophone, "mic1", [](compat::vdev::AudioEndpointSetup& s) {
    s.muted = false;
  });
  manager->StopCapture(1);
  // A stop gives the endpoint up, so it has to be chosen again before the start can open it.
  manager->ChooseCaptureDev(L"mic1", 1);
  manager->StartCapture(1);
  ASSERT_TRUE(compat::vdev::audioEndpointSetup(DeviceKind::kMicrophone, "mic1", &setup));
  EXPECT_TRUE(setup.muted);
  EXPECT_EQ(capturetest::countLines("SetMicMute bMute=true"), 2u);

  host.clear();
  // From the log lines below, status 3 is NORMAL and 2 is MUTE, and the first change starts from
  // UNKNOWN. The three calls after these two are dropped with a log line and do not reach the
  // host.
  manager->OnMicConnectionStatusChanged(0, 3);
  manager->OnMicConnectionStatusChanged(0, 2);
  manager->OnMicConnectionStatusChanged(2, 1);   // no such channel
  manager->OnMicConnectionStatusChanged(0, 4);   // no such status
  manager->OnMicConnectionStatusChanged(-1, 0);  // no such channel
  flush();
  std::vector<std::string> micLines;
  for (const std::string& line : host.lines()) {
    if (line.rfind("mic ", 0) == 0) micLines.push_back(line);
  }
  EXPECT_EQ(micLines, (std::vector<std::string>{"mic 0 3", "mic 0 2"}));
  EXPECT_EQ(capturetest::countLines("channel 0 status channged from UNKNOWN to NORMAL"), 1u);
  EXPECT_EQ(capturetest::countLines("channel 0 status channged from NORMAL to MUTE"), 1u);
  EXPECT_EQ(capturetest::countLines("out of range, ignored"), 3u);
}

// The speaker carries two sessions, the renderer's and the loopback's. Both are disconnected by
// the change, hence two log lines, and both must be open again at the end, hence two streams.
TEST_F(AudioManagerTest, FormatChangeReopensTheStreams) {
  startAll();
  host.clear();
  compat::vaudio::setMixFormat(DeviceKind::kSpeaker, "spk1", 44100, 2, 0x3);
  // The renderer's own session and the loopback's (reported as microphone
  // 1) restart.
  ASSERT_TRUE(host.waitFor("event 0 flow 0 ord 1"));
  ASSERT_TRUE(host.waitFor("event 2 flow 1 ord 1"));
  EXPECT_EQ(capturetest::countLines("SessionDisconnected::DisconnectReasonFormatChanged"), 2u);
  EXPECT_EQ(compat::vaudio::streamCount(DeviceKind::kSpeaker, "spk1"), 2u);
}

TEST_F(AudioManagerTest, AudioFlowsBetweenTheEndpointsAndTheEngine) {
  AmService service;
  AmCaptureCounter people;
  AmConstantSource far;
  KZME::getAudioCaptureSink(0, 1)->setCallback(&service);
  ASSERT_TRUE(KZME::getAudioCaptureSink(0, 1)->registerHandler("defaultAudioDevice", &people));
  ASSERT_TRUE(KZME::getAudioRenderSource(0, 1)->registerHandler("far", &far));
  // A tone, so the microphone has a signal to deliver to the sink.
  compat::vaudio::setMicSource("mic1", {compat::vaudio::MicSource::kTone, 440.0, 0.5f});
  startAll();
  // The handlers were registered above under these same names; adding the streams is what makes
  // the manager use them. The last argument is 1 for the capture stream and 0 for the render
  // stream.
  manager->AddAudioStream("defaultAudioDevice", false, 1, 1);
  manager->AddAudioStream("far", false, 1, 0);
  flush();
  // Recording starts here, so the played samples belong to the periods below.
  compat::vaudio::clearPlayed("spk1");
  // The endpoint starts with 100 ms of silence queued and the renderer keeps
  // 20 ms queued: from the ninth period on it pulls a chunk per period.
  for (int period = 1; period <= 30; ++period) {
    compat::vaudio::runPeriod(DeviceKind::kMicrophone, "mic1");
    compat::vaudio::runPeriod(DeviceKind::kSpeaker, "spk1");
    // Eight periods of 10 ms use up 80 of the 100 ms and leave the 20 ms that the renderer keeps,
    // so period 9 needs the first pull and period 30 the 22nd. Up to period 8 the condition holds
    // at once. Waiting in step keeps a slow render thread from leaving gaps.
    ASSERT_TRUE(waitUntil([&] { return far.pulls.load() >= period - 8; }));
  }
  ASSERT_TRUE(waitUntil([&] { return people.data.load() > 0 && people.loopback.load() > 0; }));
  const std::vector<float> played = compat::vaudio::played("spk1");
  // After the endpoint's first buffer of silence the speaker plays the far
  // end's samples unchanged.
  size_t farSamples = 0;
  size_t other = 0;
  for (float v : played) {
    farSamples += v == 0.25f ? 1 : 0;
    // A value that is neither the source's 0.25 nor silence would mean that the samples were
    // scaled, mixed or resampled on the way.
    other += v != 0.25f && v != 0.0f ? 1 : 0;
  }
  // Of 30 periods about 10 are the initial silence, so some two thirds should be the far end's;
  // asking for one third leaves room.
  EXPECT_GT(farSamples, played.size() / 3);
  EXPECT_EQ(other, 0u);
  // The handlers are locals known to the engine by address, so their streams are taken out, and
  // the removal run, while they still exist.
  manager->RemoveAudioStream("defaultAudioDevice", false, 1, 1);
  manager->RemoveAudioStream("far", false, 1, 0);
  flush();
}

TEST_F(AudioManagerTest, RingTonePlaysOnTheSpeakerUntilStopped) {
  KZPLAT::test::TempDir dir;
  const std::string path = dir.file("ring.wav");
  // One second of sound for a test that plays 300 ms, so the tone cannot end by itself before
  // StopPlayWavfile.
  audiomanagertest::writeConstantWav(path, 48000, 0.5f);
  AmConstantSource silentFar;  // its pulls show the render thread's pace
  // Zeros leave the tone at exactly 0.5 when the two are mixed, so it can be counted with ==.
  silentFar.value = 0.0f;
  ASSERT_TRUE(KZME::getAudioRenderSource(0, 1)->registerHandler("far", &silentFar));
  startAll();
  manager->AddAudioStream("far", false, 1, 0);
  manager->StartPlayWavfile(path, 1);
  flush();
  EXPECT_EQ(capturetest::countLines("StartPlayWavfile wavfile=" + path + ", loopTimes=1"), 1u);
  compat::vaudio::clearPlayed("spk1");
  // After the endpoint's 100 ms of silence, a pull per period from the ninth.
  for (int period = 1; period <= 30; ++period) {
    compat::vaudio::runPeriod(DeviceKind::kSpeaker, "spk1");
    ASSERT_TRUE(waitUntil([&] { return silentFar.pulls.load() >= period - 8; }));
  }
  manager->StopPlayWavfile();
  flush();
  size_t tone = 0;
  for (float v : compat::vaudio::played("spk1")) tone += v == 0.5f ? 1 : 0;
  // A 10 ms period holds 480 stereo frames, or 960 samples. Ten periods of tone are asked for out
  // of the 20 or so that follow the silence.
  EXPECT_GT(tone, size_t(10 * 960));
  compat::vaudio::clearPlayed("spk1");
  const int pulled = silentFar.pulls.load();
  for (int period = 1; period <= 10; ++period) {
    compat::vaudio::runPeriod(DeviceKind::kSpeaker, "spk1");
    // The initial silence is used up by now, so each period brings one pull from the start and
    // there is no offset of 8.
    ASSERT_TRUE(waitUntil([&] { return silentFar.pulls.load() >= pulled + period; }));
  }
  tone = 0;
  const std::vector<float> after = compat::vaudio::played("spk1");
  // Skips 60 ms, in which tone queued before the stop may still play. The last four of the ten
  // periods must be free of it.
  for (size_t i = 6 * 960; i < after.size(); ++i) tone += after[i] == 0.5f ? 1 : 0;
  EXPECT_EQ(tone, 0u);
  manager->RemoveAudioStream("far", false, 1, 0);
  flush();
}

// A host never deletes its manager: returning from main with every stream
// running must end the process cleanly. The child is this program again,
// running only the body below.
namespace audiomanagertest {
// Plain pointers that nobody deletes: the end of the process destroys neither object, so the
// streams are still running while static objects go.
AmRecordingHost* g_exitHost = nullptr;
WinNMedia::AudioManager* g_exitManager = nullptr;
}  // namespace audiomanagertest

TEST_F(AudioManagerTest, ExitWithStreamsRunningChild) {
  // In an ordinary run the body is skipped, because it ends the whole process. The variable is set
  // only in the command of the test below.
  if (!getenv("VESK_AUDIO_MANAGER_EXIT_CHILD")) GTEST_SKIP() << "run by ProcessExitsWithStreamsRunning";
  using audiomanagertest::g_exitHost;
  using audiomanagertest::g_exitManager;
  g_exitHost = new AmRecordingHost;
  g_exitManager = new WinNMedia::AudioManager(g_exitHost);
  // _Exit leaves at once without destroying static objects, and the codes 3 and 4 tell the parent
  // whether Init or the wait for the loopback failed.
  if (g_exitManager->Init() != S_OK) std::_Exit(3);
  if (!g_exitHost->waitFor("event 0 flow 1 ord 1 loopback")) std::_Exit(4);
  // A few periods on both endpoints, so that audio has passed through the streams before the exit.
  for (int i = 0; i < 5; ++i) {
    compat::vaudio::runPeriod(DeviceKind::kSpeaker, "spk1");
    compat::vaudio::runPeriod(DeviceKind::kMicrophone, "mic1");
  }
  // Output is written out first, so it is not lost if the destruction of static objects crashes.
  fflush(nullptr);
  std::exit(0);  // static objects are destroyed as after main
}

TEST_F(AudioManagerTest, ProcessExitsWithStreamsRunning) {
  std::string output;
  const int status = KZPLAT::test::runCommand(
      "VESK_AUDIO_MANAGER_EXIT_CHILD=1 /proc/" + std::to_string(getpid()) +
          "/exe --gtest_filter=AudioManagerTest.ExitWithStreamsRunningChild 2>&1",
      &output);
  EXPECT_EQ(status, 0) << output;
  // A sanitizer can print a report, so the text is searched as well as the exit status being
  // checked.
  EXPECT_EQ(output.find("Sanitizer"), std::string::npos) << output;
  EXPECT_EQ(output.find("ThreadSanitizer"), std::string::npos) << output;
}
