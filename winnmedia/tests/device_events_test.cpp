#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "compat/src/Dbt.h"
#include "compat/src/VirtualCameras.h"
#include "kzplat/src/Clock.h"
#include "kzplat/tests/TestSupport.h"
#include "winnmedia/src/DeviceEvents.h"
#include "winnmedia/tests/CaptureTestSupport.h"

namespace vdev = compat::vdev;
using KZPLAT::test::waitUntil;

// A WM_DEVICECHANGE as the callback saw it, its header read during the call.
struct DeviceNoticeSeen {
  WPARAM event = 0;
  DWORD type = 0xFFFFFFFFu;  // no header
  GUID classGuid{};
  std::wstring name;
  DWORD unitmask = 0;

  bool operator==(const DeviceNoticeSeen& o) const {
    return event == o.event && type == o.type && classGuid == o.classGuid && name == o.name && unitmask == o.unitmask;
  }
};

inline std::ostream& operator<<(std::ostream& os, const DeviceNoticeSeen& n) {
  return os << "{event 0x" << std::hex << n.event << std::dec << ", type " << n.type << ", class "
            << compat::guidToString(n.classGuid) << ", name " << WinNMedia::WideToUtf8(n.name) << ", units "
            << n.unitmask << "}";
}

namespace {

DeviceNoticeSeen interfaceNotice(WPARAM event, const GUID& cls, const std::wstring& name) {
  DeviceNoticeSeen n;
  n.event = event;
  n.type = DBT_DEVTYP_DEVICEINTERFACE;
  n.classGuid = cls;
  n.name = name;
  return n;
}

}  // namespace

class RecordingDeviceCallback : public WinNMedia::IDeviceEventCallback {
 public:
  void onDeviceChange(WPARAM event, LPARAM header) override {
    DeviceNoticeSeen seen;
    seen.event = event;
    if (header) {
      const auto* hdr = reinterpret_cast<const DEV_BROADCAST_HDR*>(header);
      seen.type = hdr->dbch_devicetype;
      if (seen.type == DBT_DEVTYP_DEVICEINTERFACE) {
        const auto* di = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(header);
        seen.classGuid = di->dbcc_classguid;
        seen.name = di->dbcc_name;
      } else if (seen.type == DBT_DEVTYP_VOLUME) {
        seen.unitmask = reinterpret_cast<const DEV_BROADCAST_VOLUME*>(header)->dbcv_unitmask;
      } else if (seen.type == DBT_DEVTYP_PORT) {
        seen.name = reinterpret_cast<const DEV_BROADCAST_PORT_W*>(header)->dbcp_name;
      }
    }
    std::lock_guard<std::mutex> lock(_lock);
    _notices.push_back(seen);
  }
  void onSignalLockChanged(const std::wstring& devicePath, bool locked) override {
    std::lock_guard<std::mutex> lock(_lock);
    _locks.emplace_back(devicePath, locked);
  }

  std::vector<DeviceNoticeSeen> takeNotices() {
    std::lock_guard<std::mutex> lock(_lock);
    return std::exchange(_notices, {});
  }
  std::vector<std::pair<std::wstring, bool>> takeLocks() {
    std::lock_guard<std::mutex> lock(_lock);
    return std::exchange(_locks, {});
  }
  // Takes the first notice of `event` out of the record; false when none.
  bool takeEvent(WPARAM event) {
    std::lock_guard<std::mutex> lock(_lock);
    for (auto it = _notices.begin(); it != _notices.end(); ++it) {
      if (it->event != event) continue;
      _notices.erase(it);
      return true;
    }
    return false;
  }

 private:
  std::mutex _lock;
  std::vector<DeviceNoticeSeen> _notices;
  std::vector<std::pair<std::wstring, bool>> _locks;
};

namespace {
constexpr WPARAM kMarkerEvent = 0x7A7A;
}  // namespace

class DeviceEventsTest : public capturetest::CaptureTest {
 protected:
  void SetUp() override {
    CaptureTest::SetUp();
    clock = std::make_unique<KZPLAT::ManualClock>();
    events = std::make_unique<WinNMedia::DeviceEvents>(&callback);
  }
  void TearDown() override {
    events.reset();
    clock.reset();
    CaptureTest::TearDown();
  }

  // Starts the listener and returns once its loop pumps messages (the
  // registrations and the timer are in place).
  void start() {
    events->Start();
    ASSERT_TRUE(waitUntil([] { return vdev::notificationRecipients().size() == 1; }));
    window = vdev::notificationRecipients()[0];
    SendMessageW(window, WM_USER, 0, 0);
  }

  // Everything the listener's queue held before this call has been handled
  // (a due WM_TIMER counts as posted at its due time).
  void drainListener() {
    PostMessageW(window, WM_DEVICECHANGE, kMarkerEvent, 0);
    ASSERT_TRUE(waitUntil([this] { return callback.takeEvent(kMarkerEvent); }));
  }

  // One timer period on the clock, then the listener's queue drained.
  void tick() {
    clock->advanceMs(1000);
    drainListener();
  }

  std::wstring addCard(const std::string& id, bool locked) {
    vdev::CameraSetup setup;
    setup.symbolicLink = vdev::zanlorCardLink(id);
    setup.globalInterface = true;
    EXPECT_TRUE(vdev::addCamera(vdev::Device{vdev::DeviceKind::kCaptureCard, id, "Card " + id}, setup));
    vdev::setCardStatus(id, vdev::CardStatus{1080, locked});
    return setup.symbolicLink;
  }
  static WinNMedia::MediaDeviceInfo record(const std::wstring& link) {
    WinNMedia::MediaDeviceInfo info;
    info.symbolicLink = link;
    info.deviceType = 2;
    return info;
  }

  RecordingDeviceCallback callback;
  std::unique_ptr<KZPLAT::ManualClock> clock;
  std::unique_ptr<WinNMedia::DeviceEvents> events;
  HWND window = nullptr;
};

// Each plug, unplug or removal query reaches the callback synchronously,
// one notice per interface class with its own header.
TEST_F(DeviceEventsTest, DeviceChangesReachTheCallbackWithTheirHeaders) {
  start();
  const std::wstring usbCamera = vdev::usbCameraLink(0x046d, 0x0825, "6&1");
  const std::wstring usbCameraVideo =
      L"\\\\?\\usb#vid_046d&pid_0825&mi_00#6&1#{6994ad05-93ef-11d0-a3cc-00a0c9223196}\\global";
  const std::wstring usbCameraNode = L"\\\\?\\usb#vid_046d&pid_0825&mi_00#6&1#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
  const std::wstring softCameraVideo = L"\\\\?\\root#camera#7&2#{6994ad05-93ef-11d0-a3cc-00a0c9223196}\\global";
  const std::wstring cardVideo = L"\\\\?\\pci#ven_1cd7&dev_0010#zanlor_c1#{6994ad05-93ef-11d0-a3cc-00a0c9223196}";
  vdev::addDevice(vdev::Device{vdev::DeviceKind::kUsbNode, "VID_0B05&PID_1234#5&ab", "hub"});
  vdev::addDevice(vdev::Device{vdev::DeviceKind::kPort, "COM3", "port"});

  auto camera = [](const std::string& id, const std::wstring& link) {
    return [id, link] {
      vdev::CameraSetup setup;
      setup.symbolicLink = link;
      EXPECT_TRUE(vdev::addCamera(vdev::Device{vdev::DeviceKind::kCamera, id, id}, setup, true));
    };
  };
  DeviceNoticeSeen volume;
  volume.event = DBT_DEVICEARRIVAL;
  volume.type = DBT_DEVTYP_VOLUME;
  volume.unitmask = 1u << 4;  // E:
  DeviceNoticeSeen port;
  port.event = DBT_DEVICEREMOVECOMPLETE;
  port.type = DBT_DEVTYP_PORT;
  port.name = L"COM3";

  struct Case {
    const char* what;
    std::function<void()> action;
    std::vector<DeviceNoticeSeen> expected;
  } cases[] = {
      {"USB camera plugged", camera("usbcam", usbCamera),
       {interfaceNotice(DBT_DEVICEARRIVAL, KSCATEGORY_VIDEO, usbCameraVideo),
        interfaceNotice(DBT_DEVICEARRIVAL, GUID_DEVINTERFACE_USB_DEVICE, usbCameraNode)}},
      {"removal query", [] { EXPECT_TRUE(vdev::queryRemove(vdev::DeviceKind::kCamera, "usbcam")); },
       {interfaceNotice(DBT_DEVICEQUERYREMOVE, KSCATEGORY_VIDEO, usbCameraVideo),
        interfaceNotice(DBT_DEVICEQUERYREMOVE, GUID_DEVINTERFACE_USB_DEVICE, usbCameraNode)}},
      {"USB camera unplugged", [] { vdev::unplug(vdev::DeviceKind::kCamera, "usbcam"); },
       {interfaceNotice(DBT_DEVICEREMOVECOMPLETE, KSCATEGORY_VIDEO, usbCameraVideo),
        interfaceNotice(DBT_DEVICEREMOVECOMPLETE, GUID_DEVINTERFACE_USB_DEVICE, usbCameraNode)}},
      {"software camera plugged", camera("soft", vdev::softwareCameraLink("7&2")),
       {interfaceNotice(DBT_DEVICEARRIVAL, KSCATEGORY_VIDEO, softCameraVideo)}},
      {"capture card plugged",
       [] {
         vdev::CameraSetup setup;
         setup.symbolicLink = vdev::zanlorCardLink("c1");
         setup.globalInterface = true;
         vdev::addCamera(vdev::Device{vdev::DeviceKind::kCaptureCard, "c1", "card"}, setup, true);
       },
       {interfaceNotice(DBT_DEVICEARRIVAL, KSCATEGORY_VIDEO, cardVideo)}},
      {"HID node plugged", [] { vdev::plug(vdev::Device{vdev::DeviceKind::kHidNode, "VID_046D&PID_C52B", "hid"}); },
       {interfaceNotice(DBT_DEVICEARRIVAL, GUID_DEVINTERFACE_HID, vdev::hidNodeLink("VID_046D&PID_C52B"))}},
      {"USB node unplugged", [] { vdev::unplug(vdev::DeviceKind::kUsbNode, "VID_0B05&PID_1234#5&ab"); },
       {interfaceNotice(DBT_DEVICEREMOVECOMPLETE, GUID_DEVINTERFACE_USB_DEVICE,
                        L"\\\\?\\usb#VID_0B05&PID_1234#5&ab#{a5dcbf10-6530-11d2-901f-00c04fb951ed}")}},
      {"volume arrived", [] { vdev::plug(vdev::Device{vdev::DeviceKind::kVolume, "E:", "stick"}); }, {volume}},
      {"port removed", [] { vdev::unplug(vdev::DeviceKind::kPort, "COM3"); }, {port}},
      {"microphone plugged (no broadcast)",
       [] { vdev::plug(vdev::Device{vdev::DeviceKind::kMicrophone, "mic", "mic"}); }, {}},
      {"unplugging what is not there", [] { EXPECT_FALSE(vdev::unplug(vdev::DeviceKind::kCamera, "usbcam")); },
       {}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.action();
    // Delivered before plug or unplug returned.
    EXPECT_EQ(callback.takeNotices(), c.expected);
  }
  EXPECT_TRUE(callback.takeLocks().empty());
}

// The timer polls the watched cards once a second: a change of a card's
// lock is reported once, on the first poll after it; a WM_TIMER of any id
// polls too; a second list replaces the watched cards.
TEST_F(DeviceEventsTest, CardLockChangesAreReportedOnceFromThePoll) {
  const std::wstring first = addCard("c1", false);
  const std::wstring second = addCard("c2", true);
  vdev::CameraSetup camera;
  camera.symbolicLink = vdev::usbCameraLink(0x046d, 0x0825, "6&1");
  ASSERT_TRUE(vdev::addCamera(vdev::Device{vdev::DeviceKind::kCamera, "usb", "USB"}, camera));
  start();
  tick();  // no cards yet: nothing to poll

  events->AddPCICaptureMonitors({record(camera.symbolicLink), record(first)});
  EXPECT_EQ(capturetest::countLines("AddPCICaptureMonitors("), 1u);
  ASSERT_EQ(capturetest::linesWith("AddPCICaptureMonitors(").size(), 1u);
  EXPECT_EQ(capturetest::linesWith("AddPCICaptureMonitors(")[0].text,
            "AddPCICaptureMonitors(" + WinNMedia::WideToUtf8(first) + ") ");

  tick();
  EXPECT_TRUE(callback.takeLocks().empty());  // unlocked as before

  vdev::setCardStatus("c1", vdev::CardStatus{1080, true});
  clock->advanceMs(999);
  drainListener();
  EXPECT_TRUE(callback.takeLocks().empty());  // not yet a second
  clock->advanceMs(1);
  drainListener();
  EXPECT_EQ(callback.takeLocks(), (std::vector<std::pair<std::wstring, bool>>{{first, true}}));
  tick();
  EXPECT_TRUE(callback.takeLocks().empty());  // reported once

  // A timer id of someone else's polls as well, with no time passing.
  vdev::setCardStatus("c1", vdev::CardStatus{1080, false});
  PostMessageW(window, WM_TIMER, 7, 0);
  drainListener();
  EXPECT_EQ(callback.takeLocks(), (std::vector<std::pair<std::wstring, bool>>{{first, false}}));

  // A card whose status cannot be read is skipped and asked again.
  vdev::setCardStatus("c1", vdev::CardStatus{1080, true});
  vdev::setFault("IKsControl::KsProperty", E_FAIL, 1);
  tick();
  EXPECT_TRUE(callback.takeLocks().empty());
  tick();
  EXPECT_EQ(callback.takeLocks(), (std::vector<std::pair<std::wstring, bool>>{{first, true}}));

  // Replaced: only the new list is watched.
  events->AddPCICaptureMonitors({record(second)});
  vdev::setCardStatus("c1", vdev::CardStatus{1080, false});
  tick();
  EXPECT_EQ(callback.takeLocks(), (std::vector<std::pair<std::wstring, bool>>{{second, true}}));
  EXPECT_EQ(capturetest::countLines("AddPCICaptureMonitors("), 2u);

  // No cards among the devices: nothing watched, nothing logged.
  events->AddPCICaptureMonitors({record(camera.symbolicLink)});
  vdev::setCardStatus("c2", vdev::CardStatus{1080, false});
  tick();
  EXPECT_TRUE(callback.takeLocks().empty());
  EXPECT_EQ(capturetest::countLines("AddPCICaptureMonitors("), 2u);
}

// Stop ends the message loop, which otherwise runs for good: the window,
// its registrations and its timer go, the listener thread ends, and nothing
// reaches the callback afterwards.
TEST_F(DeviceEventsTest, StopEndsTheLoopAndTheCallbacks) {
  const std::wstring card = addCard("c1", false);
  start();
  events->AddPCICaptureMonitors({record(card)});
  events->Stop();
  EXPECT_FALSE(IsWindow(window));
  EXPECT_TRUE(vdev::notificationRecipients().empty());
  vdev::setCardStatus("c1", vdev::CardStatus{1080, true});
  clock->advanceMs(5000);
  vdev::plug(vdev::Device{vdev::DeviceKind::kHidNode, "h", "hid"});
  EXPECT_TRUE(callback.takeNotices().empty());
  EXPECT_TRUE(callback.takeLocks().empty());
  events->Stop();  // a second stop does nothing

  // Started again, it listens again; the destructor stops it.
  start();
  vdev::unplug(vdev::DeviceKind::kHidNode, "h");
  EXPECT_EQ(callback.takeNotices().size(), 1u);
}

// A stop that comes before the loop began keeps it from beginning.
TEST_F(DeviceEventsTest, StopBeforeTheLoopBegins) {
  for (int i = 0; i < 20; ++i) {
    events->Start();
    events->Stop();
    EXPECT_TRUE(vdev::notificationRecipients().empty());
  }
  EXPECT_TRUE(vdev::windows().empty());
}
