#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "compat/src/Dbt.h"
#include "compat/src/VirtualDevices.h"
#include "compat/src/WinBase.h"
#include "compat/src/WinUser.h"
#include "kzplat/src/Clock.h"
#include "kzplat/tests/TestSupport.h"

using KZPLAT::test::waitUntil;

namespace {

// WM_DEVICECHANGE answers: a window may refuse removal queries.
std::atomic<bool> g_denyQueries{false};
std::atomic<int> g_deviceChanges{0};

LRESULT timerTestProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_DEVICECHANGE) {
    g_deviceChanges.fetch_add(1);
    if (wParam == DBT_DEVICEQUERYREMOVE && g_denyQueries.load()) return BROADCAST_QUERY_DENY;
    return TRUE;
  }
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

HWND makeTimerTestWindow() {
  static ATOM atom = [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = timerTestProc;
    wc.lpszClassName = L"compat_timer_test_class";
    return RegisterClassExW(&wc);
  }();
  return CreateWindowExW(0, MAKEINTATOM(atom), L"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
}

std::vector<DWORD> g_timerProcIds;
void recordTimerProc(HWND, UINT message, UINT_PTR id, DWORD) {
  if (message == WM_TIMER) g_timerProcIds.push_back(DWORD(id));
}

// What the calling thread's queue gives up now, in order (messages and timer ids).
struct Taken {
  UINT message;
  WPARAM wParam;
  bool operator==(const Taken& o) const { return message == o.message && wParam == o.wParam; }
};
std::vector<Taken> takeAll() {
  std::vector<Taken> out;
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) out.push_back(Taken{msg.message, msg.wParam});
  return out;
}

}  // namespace

class WindowTimerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    compat::vdev::reset();
    takeAll();
    clock = std::make_unique<KZPLAT::ManualClock>();
  }
  void TearDown() override {
    clock.reset();
    compat::vdev::reset();
    g_denyQueries = false;
  }
  std::unique_ptr<KZPLAT::ManualClock> clock;
};

TEST_F(WindowTimerTest, TimersStandInTheQueueAtTheirDueTime) {
  HWND hwnd = makeTimerTestWindow();
  ASSERT_NE(hwnd, nullptr);
  EXPECT_EQ(SetTimer(hwnd, 1, 100, nullptr), 1u);
  EXPECT_EQ(SetTimer(reinterpret_cast<HWND>(0x99), 1, 100, nullptr), 0u);  // no such window
  clock->advanceMs(99);
  EXPECT_TRUE(takeAll().empty());
  clock->advanceMs(1);
  EXPECT_EQ(takeAll(), (std::vector<Taken>{{WM_TIMER, 1}}));
  EXPECT_TRUE(takeAll().empty());

  // Missed periods give one WM_TIMER; the next comes a period after the
  // last one missed.
  clock->advanceMs(350);
  EXPECT_EQ(takeAll(), (std::vector<Taken>{{WM_TIMER, 1}}));
  clock->advanceMs(49);
  EXPECT_TRUE(takeAll().empty());
  clock->advanceMs(1);
  EXPECT_EQ(takeAll(), (std::vector<Taken>{{WM_TIMER, 1}}));

  // Behind what was posted before the due time, ahead of what came at or after it.
  clock->advanceMs(50);
  PostMessageW(hwnd, WM_USER, 1, 0);
  clock->advanceMs(50);
  PostMessageW(hwnd, WM_USER, 2, 0);
  EXPECT_EQ(takeAll(), (std::vector<Taken>{{WM_USER, 1}, {WM_TIMER, 1}, {WM_USER, 2}}));

  // A waiting WM_TIMER goes with its timer.
  clock->advanceMs(100);
  EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 0, QS_ALLINPUT), WAIT_OBJECT_0);
  EXPECT_TRUE(KillTimer(hwnd, 1));
  EXPECT_FALSE(KillTimer(hwnd, 1));
  EXPECT_TRUE(takeAll().empty());
  EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 0, QS_ALLINPUT), WAIT_TIMEOUT);

  // Thread timers get their own ids; a procedure is called by DispatchMessageW.
  g_timerProcIds.clear();
  const UINT_PTR id = SetTimer(nullptr, 0, 1, recordTimerProc);  // raised to USER_TIMER_MINIMUM
  ASSERT_NE(id, 0u);
  clock->advanceMs(USER_TIMER_MINIMUM);
  MSG msg;
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.message, WM_TIMER);
  EXPECT_EQ(msg.hwnd, nullptr);
  DispatchMessageW(&msg);
  EXPECT_EQ(g_timerProcIds, std::vector<DWORD>{DWORD(id)});
  // A posted WM_TIMER whose lParam is no timer's procedure is not called through.
  msg.lParam = reinterpret_cast<LPARAM>(&g_timerProcIds);
  DispatchMessageW(&msg);
  msg.lParam = reinterpret_cast<LPARAM>(recordTimerProc);
  msg.wParam = id + 1;
  DispatchMessageW(&msg);
  EXPECT_EQ(g_timerProcIds.size(), 1u);
  EXPECT_TRUE(KillTimer(nullptr, id));

  // A window's timers end with it.
  SetTimer(hwnd, 3, 100, nullptr);
  DestroyWindow(hwnd);
  EXPECT_FALSE(KillTimer(hwnd, 3));
  clock->advanceMs(100);
  EXPECT_TRUE(takeAll().empty());
}

// A thread blocked in GetMessageW wakes when the clock reaches its timer.
TEST_F(WindowTimerTest, GetMessageWakesForTheTimerOnTheClock) {
  std::atomic<HWND> window{nullptr};
  std::atomic<bool> gotTimer{false};
  std::thread pump([&] {
    HWND hwnd = makeTimerTestWindow();
    SetTimer(hwnd, 9, 1000, nullptr);
    window = hwnd;
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      if (msg.message == WM_TIMER && msg.wParam == 9) {
        gotTimer = true;
        PostQuitMessage(0);
      }
    }
    DestroyWindow(hwnd);
  });
  ASSERT_TRUE(waitUntil([&] { return window.load() != nullptr; }));
  ASSERT_TRUE(waitUntil([] { return KZPLAT::ManualClock::waitCount() > 0; }));
  EXPECT_FALSE(gotTimer.load());
  clock->advanceMs(1000);
  pump.join();
  EXPECT_TRUE(gotTimer.load());
}

// A window destroyed by its thread answers what other threads sent it and it
// never ran: the senders do not wait for the thread to end.
TEST_F(WindowTimerTest, DestroyingAWindowAnswersMessagesSentToIt) {
  std::atomic<HWND> window{nullptr};
  std::atomic<bool> sendReturned{false};
  std::atomic<bool> senderDoneBeforeOwnerEnded{false};
  std::thread owner([&] {
    HWND hwnd = makeTimerTestWindow();
    window = hwnd;
    // Returns once the sent message waits, without running it.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, INFINITE, QS_ALLINPUT);
    DestroyWindow(hwnd);
    senderDoneBeforeOwnerEnded = waitUntil([&] { return sendReturned.load(); }, std::chrono::seconds(5));
  });
  ASSERT_TRUE(waitUntil([&] { return window.load() != nullptr; }));
  const LRESULT answer = SendMessageW(window.load(), WM_USER, 0, 0);
  sendReturned = true;
  owner.join();
  EXPECT_EQ(answer, 0);
  EXPECT_TRUE(senderDoneBeforeOwnerEnded.load());
}

TEST_F(WindowTimerTest, DeviceNotificationsFollowTheRegistrations) {
  HWND hwnd = makeTimerTestWindow();
  DEV_BROADCAST_DEVICEINTERFACE_W filter{};
  filter.dbcc_size = sizeof(filter);
  filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  filter.dbcc_classguid = GUID_DEVINTERFACE_HID;

  // Refused: no window, a short or foreign filter, other recipients.
  EXPECT_EQ(RegisterDeviceNotificationW(reinterpret_cast<HWND>(0x99), &filter, 0), nullptr);
  EXPECT_EQ(RegisterDeviceNotificationW(hwnd, nullptr, 0), nullptr);
  DEV_BROADCAST_DEVICEINTERFACE_W bad = filter;
  bad.dbcc_size = sizeof(DEV_BROADCAST_HDR);
  EXPECT_EQ(RegisterDeviceNotificationW(hwnd, &bad, 0), nullptr);
  bad = filter;
  bad.dbcc_devicetype = DBT_DEVTYP_HANDLE;
  EXPECT_EQ(RegisterDeviceNotificationW(hwnd, &bad, 0), nullptr);
  EXPECT_EQ(RegisterDeviceNotificationW(hwnd, &filter, 1 /* service handle */), nullptr);
  compat::vdev::setFault("RegisterDeviceNotificationW", E_FAIL, 1);
  EXPECT_EQ(RegisterDeviceNotificationW(hwnd, &filter, 0), nullptr);
  EXPECT_TRUE(compat::vdev::notificationRecipients().empty());

  HDEVNOTIFY hid = RegisterDeviceNotificationW(hwnd, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
  ASSERT_NE(hid, nullptr);
  EXPECT_EQ(compat::vdev::notificationRecipients(), std::vector<HWND>{hwnd});
  g_deviceChanges = 0;
  compat::vdev::plug(compat::vdev::Device{compat::vdev::DeviceKind::kUsbNode, "u", "usb"});  // not its class
  EXPECT_EQ(g_deviceChanges.load(), 0);
  compat::vdev::plug(compat::vdev::Device{compat::vdev::DeviceKind::kHidNode, "h", "hid"});
  EXPECT_EQ(g_deviceChanges.load(), 1);
  compat::vdev::plug(compat::vdev::Device{compat::vdev::DeviceKind::kPort, "COM1", "port"});  // every registered window
  EXPECT_EQ(g_deviceChanges.load(), 2);

  // A refused query: the device stays.
  g_denyQueries = true;
  EXPECT_FALSE(compat::vdev::queryRemove(compat::vdev::DeviceKind::kHidNode, "h"));
  g_denyQueries = false;
  EXPECT_TRUE(compat::vdev::queryRemove(compat::vdev::DeviceKind::kHidNode, "h"));
  EXPECT_TRUE(compat::vdev::hasDevice(compat::vdev::DeviceKind::kHidNode, "h"));
  EXPECT_FALSE(compat::vdev::queryRemove(compat::vdev::DeviceKind::kHidNode, "absent"));

  // Every class at once; unregistered, nothing more.
  HDEVNOTIFY all = RegisterDeviceNotificationW(hwnd, &filter, DEVICE_NOTIFY_ALL_INTERFACE_CLASSES);
  ASSERT_NE(all, nullptr);
  g_deviceChanges = 0;
  compat::vdev::unplug(compat::vdev::DeviceKind::kUsbNode, "u");
  compat::vdev::unplug(compat::vdev::DeviceKind::kHidNode, "h");  // one window, one message
  EXPECT_EQ(g_deviceChanges.load(), 2);
  EXPECT_TRUE(UnregisterDeviceNotification(hid));
  EXPECT_FALSE(UnregisterDeviceNotification(hid));
  EXPECT_TRUE(UnregisterDeviceNotification(all));
  g_deviceChanges = 0;
  compat::vdev::unplug(compat::vdev::DeviceKind::kPort, "COM1");
  EXPECT_EQ(g_deviceChanges.load(), 0);
  DestroyWindow(hwnd);
}
