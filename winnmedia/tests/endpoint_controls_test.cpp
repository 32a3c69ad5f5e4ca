/*
 * Runs the audio endpoint helpers against virtual microphones: two callback sinks that turn Core
 * Audio events into records, MicControl, which walks a device topology to switch off automatic
 * gain control, and DisableAudioEffects, which asks a client for raw mode. The sink tests call the
 * callbacks directly and look at what RecordingHandler stored. The other tests describe an
 * endpoint in an AudioEndpointSetup, run the code on its IMMDevice and read the setup back to see
 * what changed. Faults set by interface and method name make a chosen call fail, and counted log
 * lines show which step reported it.
 */
#include <gtest/gtest.h>

#include <vector>

#include "compat/src/CoreAudio.h"
#include "compat/src/VirtualAudioEndpoints.h"
#include "winnmedia/src/AudioEndpointControls.h"
#include "winnmedia/tests/CaptureTestSupport.h"

namespace vdev = compat::vdev;
using compat::ComPtr;

namespace {

struct Notification {
  int kind;
  WinNMedia::DeviceNotificationRecord record;
};

// Stores a copy of each record, so the tests can look at it after the callback has returned and
// the sink is gone. The three session vectors grow together: one index means one event in all of
// them.
class RecordingHandler : public WinNMedia::IMMNotificationHandler, public WinNMedia::ISessionEventHandler {
 public:
  void OnMMNotification(int kind, WinNMedia::DeviceNotificationRecord* record) override {
    notifications.push_back({kind, *record});
  }
  void OnSessionEvent(int kind, WinNMedia::SessionEventRecord* record, int context) override {
    sessionKinds.push_back(kind);
    sessionRecords.push_back(*record);
    contexts.push_back(context);
  }
  std::vector<Notification> notifications;
  std::vector<int> sessionKinds;
  std::vector<WinNMedia::SessionEventRecord> sessionRecords;
  std::vector<int> contexts;
};

vdev::TopologyPart subunit(const GUID& type, const wchar_t* name) {
  vdev::TopologyPart p;
  p.subType = type;
  p.name = name;
  return p;
}
// A connected connector lets the walk go on to the next part of the chain, an unconnected one is
// where it stops. Type 3 is Software_IO, the type at which stopping counts as success.
vdev::TopologyPart connector(bool connected, int type = 3) {
  vdev::TopologyPart p;
  p.connector = true;
  p.connected = connected;
  p.connectorType = type;
  p.name = L"connector";
  return p;
}

}  // namespace

class EndpointControlsTest : public capturetest::CaptureTest {
 protected:
  // Registers a virtual microphone and returns its device. Tests that add several give each its
  // own id. The checks are EXPECT because gtest's ASSERT macros need a function that returns void.
  ComPtr<IMMDevice> microphone(const vdev::AudioEndpointSetup& setup, const std::string& id = "mic") {
    EXPECT_TRUE(vdev::addAudioEndpoint(vdev::Device{vdev::DeviceKind::kMicrophone, id, "Mic"}, setup));
    ComPtr<IMMDevice> device;
    EXPECT_EQ(compat::coreaudio::getEndpointDevice(vdev::DeviceKind::kMicrophone, id, device.ReleaseAndGetAddressOf()),
              S_OK);
    return device;
  }
  vdev::AudioEndpointSetup current(const std::string& id = "mic") {
    vdev::AudioEndpointSetup setup;
    EXPECT_TRUE(vdev::audioEndpointSetup(vdev::DeviceKind::kMicrophone, id, &setup));
    return setup;
  }
};

TEST_F(EndpointControlsTest, QueryInterfaceTable) {
  RecordingHandler handler;
  WinNMedia::MMNotificationClient client(&handler);
  // This sink has to come from new, since it deletes itself when its count reaches 0. The
  // notification client does not and can live on the stack.
  auto* events = new WinNMedia::AudioSessionEvents(&handler, 1, 7);
  struct Case {
    IUnknown* object;
    GUID iid;
    HRESULT hr;
  } cases[] = {
      {&client, IID_IUnknown, S_OK},           {&client, IID_IMMNotificationClient, S_OK},
      {&client, IID_IAudioSessionEvents, E_NOINTERFACE}, {&client, IID_IAudioClient, E_NOINTERFACE},
      {events, IID_IUnknown, S_OK},            {events, IID_IAudioSessionEvents, S_OK},
      {events, IID_IMMNotificationClient, E_NOINTERFACE}, {events, IID_IAudioClient, E_NOINTERFACE},
  };
  for (const Case& c : cases) {
    void* out = &handler;  // cleared on failure
    EXPECT_EQ(c.object->QueryInterface(c.iid, &out), c.hr);
    if (c.hr == S_OK) {
      EXPECT_EQ(out, static_cast<void*>(c.object));
      // A count of 1 after this Release shows that QueryInterface added exactly one reference. It
      // also brings the object back to its starting count for the next case.
      EXPECT_EQ(c.object->Release(), 1u);
    } else {
      EXPECT_EQ(out, nullptr);
    }
    EXPECT_EQ(c.object->QueryInterface(c.iid, nullptr), E_POINTER);
  }
  // At 0 the session sink deletes itself (ASan sees a leak or a double
  // delete otherwise); the notification client does not.
  EXPECT_EQ(events->AddRef(), 2u);
  EXPECT_EQ(events->Release(), 1u);
  EXPECT_EQ(events->Release(), 0u);
  // The count reaches 0 and rises again on the same object, which works because it belongs to the
  // test's stack frame and not to its count.
  EXPECT_EQ(client.Release(), 0u);
  EXPECT_EQ(client.AddRef(), 1u);
}

TEST_F(EndpointControlsTest, EventsAreForwarded) {
  RecordingHandler handler;
  WinNMedia::MMNotificationClient client(&handler);
  EXPECT_EQ(client.OnDeviceStateChanged(L"{a}", DEVICE_STATE_UNPLUGGED), S_OK);
  EXPECT_EQ(client.OnDeviceAdded(L"{b}"), S_OK);
  EXPECT_EQ(client.OnDeviceRemoved(L"{c}"), S_OK);
  EXPECT_EQ(client.OnDefaultDeviceChanged(eCapture, eCommunications, nullptr), S_OK);
  EXPECT_EQ(client.OnPropertyValueChanged(L"{a}", PROPERTYKEY{}), S_OK);
  // Five callbacks were made but four records arrive: OnPropertyValueChanged returns S_OK and
  // forwards nothing. The kinds 0 to 3 follow the order of the calls above.
  ASSERT_EQ(handler.notifications.size(), 4u);
  EXPECT_EQ(handler.notifications[0].kind, 0);
  EXPECT_EQ(handler.notifications[0].record.endpointId, L"{a}");
  EXPECT_EQ(handler.notifications[0].record.newState, DEVICE_STATE_UNPLUGGED);
  EXPECT_EQ(handler.notifications[1].kind, 1);
  EXPECT_EQ(handler.notifications[2].kind, 2);
  EXPECT_EQ(handler.notifications[2].record.endpointId, L"{c}");
  EXPECT_EQ(handler.notifications[3].kind, 3);
  EXPECT_EQ(handler.notifications[3].record.endpointId, L"");  // a null id forwards as empty
  EXPECT_EQ(handler.notifications[3].record.dataFlow, eCapture);
  EXPECT_EQ(handler.notifications[3].record.role, eCommunications);

  auto* events = new WinNMedia::AudioSessionEvents(&handler, 0, 42);
  const GUID context = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  EXPECT_EQ(events->OnSimpleVolumeChanged(0.25f, TRUE, &context), S_OK);
  EXPECT_EQ(events->OnStateChanged(AudioSessionStateActive), S_OK);
  EXPECT_EQ(events->OnDisplayNameChanged(L"x", nullptr), S_OK);
  EXPECT_EQ(events->OnSessionDisconnected(DisconnectReasonFormatChanged), S_OK);
  events->Release();
  // Of the four calls, the volume change arrives as kind 2 and the disconnect as kind 6. The state
  // and display name changes are accepted without being forwarded. The constructor's 0 and 42 come
  // back as dataFlow and context.
  ASSERT_EQ(handler.sessionKinds, (std::vector<int>{2, 6}));
  EXPECT_EQ(handler.contexts, (std::vector<int>{42, 42}));
  EXPECT_EQ(handler.sessionRecords[0].volume, 0.25f);
  EXPECT_EQ(handler.sessionRecords[0].mute, TRUE);
  EXPECT_EQ(handler.sessionRecords[0].eventContext, context);
  EXPECT_EQ(handler.sessionRecords[0].dataFlow, 0);
  EXPECT_EQ(handler.sessionRecords[1].disconnectReason, DisconnectReasonFormatChanged);
}

// The walk follows the chain part by part and succeeds in one of two ways: it has found both an
// AGC part and a boost part, or it reaches an unconnected Software_IO connector. A volume part
// counts as boost just as a loudness part does, so the first chain reports boost without AGC.
// Another connector type gives E_FAIL, and running out of parts gives E_NOTFOUND_TOPOLOGY.
TEST_F(EndpointControlsTest, MicControlWalksTheTopology) {
  const GUID other = {9, 9, 9, {9, 9, 9, 9, 9, 9, 9, 9}};
  struct Case {
    const char* what;
    std::vector<vdev::TopologyPart> chain;
    HRESULT hr;
    bool agc;
    bool boost;
    bool agcSwitchedOff;  // of the chain's first AGC part
  } cases[] = {
      {"no AGC: walks to the Software_IO connector", {subunit(KSNODETYPE_VOLUME, L"Volume"), connector(false)}, S_OK,
       false, true, false},
      {"AGC and boost end the walk", {subunit(KSNODETYPE_AGC, L"AGC"), subunit(KSNODETYPE_LOUDNESS, L"Boost"),
                                       subunit(KSNODETYPE_VOLUME, L"Never reached")},
       S_OK, true, true, true},
      {"across a connected connector",
       {subunit(other, L"Mux"), connector(true), subunit(KSNODETYPE_VOLUME, L"Volume"), subunit(KSNODETYPE_AGC, L"AGC")},
       S_OK, true, true, true},
      {"another connector type", {subunit(KSNODETYPE_AGC, L"AGC"), connector(false, 1)}, E_FAIL, true, false, true},
      {"the chain ends without a connector", {subunit(KSNODETYPE_MUTE, L"Mute")}, E_NOTFOUND_TOPOLOGY, false, false,
       false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vdev::AudioEndpointSetup setup;
    setup.topology = c.chain;
    const std::string id = "mic" + std::to_string(n++);
    ComPtr<IMMDevice> device = microphone(setup, id);
    WinNMedia::MicControl control(device.Get());
    EXPECT_EQ(control.InitResult(), c.hr);
    EXPECT_EQ(control.AgcDisabled(), c.agc);
    EXPECT_EQ(control.BoostFound(), c.boost);
    const vdev::AudioEndpointSetup after = current(id);
    for (size_t i = 0; i < after.topology.size(); ++i) {
      if (after.topology[i].subType == KSNODETYPE_AGC) {
        // An AGC part is switched off when it is met, not when the walk ends well: the chain with
        // connector type 1 returns E_FAIL and still leaves its AGC disabled.
        EXPECT_EQ(after.topology[i].enabled, !c.agcSwitchedOff);
      }
    }
    EXPECT_TRUE(control.GetEndpointVolume());  // kept whatever the walk found
  }
  // The log is not cleared between cases, so these counts are totals. Volume is met in the first
  // and third chains, and AGC in the second, third and fourth.
  EXPECT_EQ(capturetest::countLines("Found part in capture topology - Volume"), 2u);
  EXPECT_EQ(capturetest::countLines("Found part in capture topology - Never reached"), 0u);
  EXPECT_EQ(capturetest::countLines("Init, conType = 1"), 1u);
  EXPECT_EQ(capturetest::countLines("Found AGC part, disable!"), 3u);
}

TEST_F(EndpointControlsTest, MicControlFailures) {
  {
    WinNMedia::MicControl none(nullptr);
    EXPECT_EQ(none.InitResult(), E_INVALIDARG);
    none.SetMicMute(true);
    float level = 0;
    EXPECT_EQ(none.GetEndpointVolumeScalar(&level), E_FAIL);
    EXPECT_EQ(capturetest::countLines("Init, mmdev_=NULL"), 1u);
    EXPECT_EQ(capturetest::countLines("SetMicMute failed, endpointVolume_=NULL!"), 1u);
    EXPECT_EQ(capturetest::countLines("GetEndpointVolumeScalar failed, endpointVolume_=NULL!"), 1u);
  }
  vdev::AudioEndpointSetup setup;
  setup.volume = 0.5f;
  setup.topology = {subunit(KSNODETYPE_AGC, L"AGC"), connector(false)};
  ComPtr<IMMDevice> device = microphone(setup);
  struct Case {
    const char* site;
    const char* line;
  } cases[] = {
      {"IDeviceTopology::GetConnectorCount", "Init, devTopology_->GetConnectorCount failed, hr(0x80004004)"},
      {"IDeviceTopology::GetConnector", "Init, devTopology_->GetConnector failed, hr(0x80004004)"},
      {"IConnector::GetDataFlow", "Init, spConnector->GetDataFlow failed, hr(0x80004004)"},
      {"IConnector::IsConnected", "Init, spConnector->IsConnected failed, hr(0x80004004)"},
      {"IConnector::GetConnectedTo", "Init, spConnector->GetConnectedTo failed, hr(0x80004004)"},
      {"IPart::EnumPartsOutgoing", "Init, spPartPrev->EnumPartsOutgoing failed, hr(0x80004004)"},
      {"IPartsList::GetPart", "Init, spParts->GetPart failed, hr(0x80004004)"},
      {"IPart::GetPartType", "Init, spParts->GetPartType failed, hr(0x80004004)"},
      {"IPart::GetName", "Init, spPartNext->GetName failed, hr(0x80004004)"},
      {"IConnector::GetType", "Init, spConnector->GetType failed, hr(0x80004004)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.site);
    // Each case breaks one step of the same walk, which would succeed without the fault. The
    // result has to be the fault's own code, E_ABORT, passed on unchanged.
    vdev::setFault(c.site, E_ABORT);
    WinNMedia::MicControl control(device.Get());
    EXPECT_EQ(control.InitResult(), E_ABORT);
    EXPECT_EQ(capturetest::countLines(c.line), 1u);
    // The endpoint volume obtained before the failure stays usable.
    float level = 0;
    EXPECT_EQ(control.GetEndpointVolumeScalar(&level), S_OK);
    EXPECT_EQ(level, 0.5f);
    // A fault still set here would strike during the next case and hide the step that case is
    // about.
    vdev::clearFaults();
  }
  // Activation comes before the walk and supplies the endpoint volume, so this failure ends the
  // set-up early. The fault is used up by this one object, and the control created next works.
  vdev::setFault("IMMDevice::Activate", E_ABORT);
  WinNMedia::MicControl noVolume(device.Get());
  EXPECT_EQ(noVolume.InitResult(), E_ABORT);
  EXPECT_EQ(capturetest::countLines("Init, Activate IAudioEndpointVolume failed, hr(0x80004004)"), 1u);

  WinNMedia::MicControl control(device.Get());
  control.SetMicMute(true);
  EXPECT_TRUE(current().muted);
  control.SetMicMute(false);
  EXPECT_FALSE(current().muted);

  vdev::AudioEndpointSetup wrongFlow;
  wrongFlow.endpointDataFlow = 0;
  // The device pointer is a temporary that is released at the end of this statement. The walk runs
  // in the constructor, and afterwards just its stored result is read.
  WinNMedia::MicControl in(microphone(wrongFlow, "in").Get());
  EXPECT_EQ(in.InitResult(), E_FAIL);
  EXPECT_EQ(capturetest::countLines("Init, dataFlow = 0"), 1u);
  vdev::AudioEndpointSetup noConnector;
  noConnector.connectorCount = 0;
  WinNMedia::MicControl none(microphone(noConnector, "none").Get());
  EXPECT_EQ(none.InitResult(), E_FAIL);
  EXPECT_EQ(capturetest::countLines("Init, nConnector = 0"), 1u);
}

TEST_F(EndpointControlsTest, DisableAudioEffects) {
  struct Case {
    vdev::RawMode mode;
    HRESULT hr;
    const char* line;
  } cases[] = {
      {vdev::RawMode::kAccepted, S_OK, "DisableAudioEffects: SetClientProperties(AUDCLNT_STREAMOPTIONS_RAW) succeeded."},
      {vdev::RawMode::kRefused, AUDCLNT_E_UNSUPPORTED_FORMAT, "DisableAudioEffects: SetClientProperties failed, hr=0x88890008"},
      {vdev::RawMode::kNoAudioClient2, E_NOINTERFACE, "DisableAudioEffects: IAudioClient2 not found."},
  };
  int n = 0;
  for (const Case& c : cases) {
    vdev::AudioEndpointSetup setup;
    setup.rawMode = c.mode;
    const std::string id = "m" + std::to_string(n++);
    ComPtr<IMMDevice> device = microphone(setup, id);
    ComPtr<IAudioClient> client;
    ASSERT_EQ(device->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(client.ReleaseAndGetAddressOf())),
              S_OK);
    // Taken after Activate, so that lines logged while setting up the client do not count against
    // the one line expected from DisableAudioEffects.
    const size_t before = capturetest::logLines().size();
    EXPECT_EQ(WinNMedia::DisableAudioEffects(client.Get()), c.hr);
    EXPECT_EQ(capturetest::logLines().size(), before + 1);  // only its own line
    EXPECT_EQ(capturetest::countLines(c.line), 1u);
    const vdev::AudioEndpointSetup after = current(id);
    // Raw mode and the speech category show up in the endpoint just when the call succeeded. A
    // refusal must leave the mode unset.
    EXPECT_EQ(after.rawModeSet, c.hr == S_OK);
    if (c.hr == S_OK) {
      EXPECT_EQ(after.rawCategory, AudioCategory_Speech);
    }
  }
}
