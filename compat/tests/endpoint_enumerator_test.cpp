/*
 * Checks audio endpoint enumeration, default lookup, property text and change notifications
 * through the Core Audio interfaces, over virtual devices. The fixture starts each test with one
 * microphone and one speaker and an enumerator created through COM. Tests change the devices
 * through the compat calls and read the result back through the enumerator. For notifications, a
 * recording client turns the calls it gets into lines of text, which are compared after waiting
 * for delivery.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "compat/src/Com.h"
#include "compat/src/CoreAudio.h"
#include "compat/src/VirtualAudioEndpoints.h"
#include "compat/src/VirtualDevices.h"

using compat::ComPtr;
using compat::vdev::DeviceKind;

namespace enumeratortest {

// Records the calls as text; can unregister itself from inside a call.
class EnumRecordingClient : public IMMNotificationClient {
 public:
  HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  // The counts are constant because the client lives on the test's stack: a Release must not
  // delete it.
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  HRESULT OnDeviceStateChanged(LPCWSTR id, DWORD state) override {
    return add("state " + narrow(id) + " " + std::to_string(state));
  }
  HRESULT OnDeviceAdded(LPCWSTR id) override { return add("added " + narrow(id)); }
  HRESULT OnDeviceRemoved(LPCWSTR id) override {
    // Recorded before unregistering, so the removal itself is still in the list. add() has let go
    // of the mutex by the time the enumerator is called.
    add("removed " + narrow(id));
    if (unregisterOnRemoval) enumerator->UnregisterEndpointNotificationCallback(this);
    return S_OK;
  }
  HRESULT OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR id) override {
    // The id may be null, which is written as "none".
    return add("default " + std::to_string(flow) + " " + std::to_string(role) + " " + (id ? narrow(id) : "none"));
  }
  HRESULT OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY) override { return S_OK; }

  // Returns a copy taken under the lock, so the caller can compare it while further calls append.
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(m);
    return calls;
  }

  // Not owned. It must be set before unregisterOnRemoval, since OnDeviceRemoved then calls through
  // it.
  IMMDeviceEnumerator* enumerator = nullptr;
  bool unregisterOnRemoval = false;

 private:
  // Cuts each wide character to a char, which keeps ASCII ids such as "hdmi" intact.
  static std::string narrow(LPCWSTR text) { return std::string(text, text + wcslen(text)); }
  HRESULT add(const std::string& line) {
    std::lock_guard<std::mutex> lock(m);
    calls.push_back(line);
    return S_OK;
  }
  std::mutex m;
  std::vector<std::string> calls;
};

class EndpointEnumeratorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    compat::vdev::reset();
    ASSERT_TRUE(compat::vdev::addAudioEndpoint({DeviceKind::kMicrophone, "mic", "Mic"}, {}));
    ASSERT_TRUE(compat::vdev::addAudioEndpoint({DeviceKind::kSpeaker, "spk", "Speaker"}, {}));
    ASSERT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_INPROC_SERVER, IID_IMMDeviceEnumerator,
                               reinterpret_cast<void**>(enumerator.ReleaseAndGetAddressOf())),
              S_OK);
  }
  void TearDown() override {
    // The enumerator is let go before the devices behind it are reset.
    enumerator.Reset();
    compat::vdev::reset();
  }
  // Lists the ids in collection order, so the tests check order as well as content. The mask is an
  // OR of DEVICE_STATE bits.
  std::vector<std::string> ids(EDataFlow flow, DWORD mask) {
    ComPtr<IMMDeviceCollection> collection;
    EXPECT_EQ(enumerator->EnumAudioEndpoints(flow, mask, collection.ReleaseAndGetAddressOf()), S_OK);
    UINT count = 0;
    collection->GetCount(&count);
    std::vector<std::string> out;
    for (UINT i = 0; i < count; ++i) {
      ComPtr<IMMDevice> device;
      LPWSTR id = nullptr;
      collection->Item(i, device.ReleaseAndGetAddressOf());
      device->GetId(&id);
      out.emplace_back(id, id + wcslen(id));
      // GetId hands over a CoTaskMem string that the caller frees, here after it has been copied.
      CoTaskMemFree(id);
    }
    return out;
  }

  ComPtr<IMMDeviceEnumerator> enumerator;
};

}  // namespace enumeratortest

using enumeratortest::EndpointEnumeratorTest;
using enumeratortest::EnumRecordingClient;

TEST_F(EndpointEnumeratorTest, StatesFlowsAndDefaults) {
  ASSERT_TRUE(compat::vdev::addAudioEndpoint({DeviceKind::kMicrophone, "mic2", "Mic 2"}, {}));
  EXPECT_EQ(ids(eCapture, DEVICE_STATE_ACTIVE), (std::vector<std::string>{"mic", "mic2"}));
  // The speaker comes first although SetUp adds the microphone before it.
  EXPECT_EQ(ids(eAll, DEVICE_STATE_ACTIVE), (std::vector<std::string>{"spk", "mic", "mic2"}));
  ASSERT_TRUE(compat::coreaudio::setEndpointState(DeviceKind::kMicrophone, "mic", DEVICE_STATE_DISABLED));
  EXPECT_EQ(ids(eCapture, DEVICE_STATE_ACTIVE), (std::vector<std::string>{"mic2"}));
  // The disabled microphone keeps its place ahead of "mic2" once the mask admits its state.
  EXPECT_EQ(ids(eCapture, DEVICE_STATE_ACTIVE | DEVICE_STATE_DISABLED), (std::vector<std::string>{"mic", "mic2"}));

  // A disabled default falls back to the first active endpoint.
  ASSERT_TRUE(compat::coreaudio::setDefaultEndpoint(DeviceKind::kMicrophone, eCommunications, "mic"));
  ComPtr<IMMDevice> device;
  ASSERT_EQ(enumerator->GetDefaultAudioEndpoint(eCapture, eCommunications, device.ReleaseAndGetAddressOf()), S_OK);
  LPWSTR id = nullptr;
  device->GetId(&id);
  EXPECT_EQ(std::wstring(id), L"mic2");
  CoTaskMemFree(id);
  ComPtr<IMMEndpoint> endpoint;
  ASSERT_EQ(device.As(IID_IMMEndpoint, &endpoint), S_OK);
  // Starts at the wrong value, so a GetDataFlow that writes nothing is caught.
  EDataFlow flow = eRender;
  EXPECT_EQ(endpoint->GetDataFlow(&flow), S_OK);
  EXPECT_EQ(flow, eCapture);

  EXPECT_EQ(enumerator->GetDevice(L"nothing", device.ReleaseAndGetAddressOf()), E_NOTFOUND);
  ASSERT_TRUE(compat::vdev::removeDevice(DeviceKind::kSpeaker, "spk"));
  // With the one speaker removed, there is no active endpoint left to fall back to.
  EXPECT_EQ(enumerator->GetDefaultAudioEndpoint(eRender, eConsole, device.ReleaseAndGetAddressOf()), E_NOTFOUND);
}

TEST_F(EndpointEnumeratorTest, PropertyValuesConvertToText) {
  PROPVARIANT value;
  value.vt = VT_CLSID;
  // Must come from CoTaskMemAlloc, because PropVariantClear frees it that way.
  value.puuid = static_cast<GUID*>(CoTaskMemAlloc(sizeof(GUID)));
  *value.puuid = GUID{0x0a0b0c0d, 0x1, 0x2, {0xaa, 0xbb, 0, 1, 2, 3, 4, 5}};
  wchar_t text[64];
  EXPECT_EQ(PropVariantToString(value, text, 64), S_OK);
  EXPECT_EQ(std::wstring(text), L"{0A0B0C0D-0001-0002-AABB-000102030405}");
  // Cut to the buffer, terminated, and said so.
  EXPECT_EQ(PropVariantToString(value, text, 5), STRSAFE_E_INSUFFICIENT_BUFFER);
  // Five wide characters hold four of the text and the terminator.
  EXPECT_EQ(std::wstring(text), L"{0A0");
  EXPECT_EQ(PropVariantClear(&value), S_OK);
  EXPECT_EQ(value.vt, VT_EMPTY);
  EXPECT_EQ(value.puuid, nullptr);
  // Clearing left VT_EMPTY, which has no text form here.
  EXPECT_EQ(PropVariantToString(value, text, 64), E_INVALIDARG);
}

TEST_F(EndpointEnumeratorTest, NotificationsStopOnceUnregistered) {
  EnumRecordingClient client;
  client.enumerator = enumerator.Get();
  ASSERT_EQ(enumerator->RegisterEndpointNotificationCallback(&client), S_OK);
  ASSERT_TRUE(compat::coreaudio::plugAudioEndpoint({DeviceKind::kSpeaker, "hdmi", "TV"}, {}));
  ASSERT_TRUE(compat::coreaudio::setEndpointState(DeviceKind::kSpeaker, "hdmi", DEVICE_STATE_UNPLUGGED));
  ASSERT_TRUE(compat::coreaudio::setDefaultEndpoint(DeviceKind::kSpeaker, eMultimedia, "hdmi"));
  client.unregisterOnRemoval = true;  // from inside its own call
  ASSERT_TRUE(compat::vdev::unplug(DeviceKind::kSpeaker, "hdmi"));
  // Delivery has to finish before the lines are read. They hold enum values as numbers: state 8 is
  // DEVICE_STATE_UNPLUGGED, and "default 0 1" is eRender with eMultimedia.
  ASSERT_TRUE(compat::coreaudio::waitNotificationsDelivered());
  // The unplugged endpoint is no default: the call names the first active one.
  EXPECT_EQ(client.lines(),
            (std::vector<std::string>{"added hdmi", "state hdmi 8", "default 0 1 spk", "removed hdmi"}));
  // Unregistering from inside the callback has taken effect, so the next removal must leave the
  // list at four lines.
  EXPECT_EQ(compat::coreaudio::notificationClientCount(), 0u);
  ASSERT_TRUE(compat::vdev::unplug(DeviceKind::kMicrophone, "mic"));
  ASSERT_TRUE(compat::coreaudio::waitNotificationsDelivered());
  EXPECT_EQ(client.lines().size(), 4u);

  EnumRecordingClient other;
  ASSERT_EQ(enumerator->RegisterEndpointNotificationCallback(&other), S_OK);
  ASSERT_EQ(enumerator->UnregisterEndpointNotificationCallback(&other), S_OK);
  // The first call already took the client out, so a second finds nothing.
  EXPECT_EQ(enumerator->UnregisterEndpointNotificationCallback(&other), E_NOTFOUND);
  ASSERT_TRUE(compat::vdev::plug({DeviceKind::kMicrophone, "mic", "Mic"}));
  EXPECT_TRUE(other.lines().empty());
}
