#include <gtest/gtest.h>

#include <vector>

#include "compat/src/VirtualDevices.h"
#include "winnmedia/src/BaseWnd.h"
#include "winnmedia/src/MediaDeviceInfo.h"
#include "winnmedia/src/WinNBase.h"

using compat::vdev::Counter;

namespace {

class RecordingWnd : public WinNMedia::BaseWnd {
 public:
  explicit RecordingWnd(bool quitOnClose) : BaseWnd(quitOnClose) {}
  LRESULT WndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) override {
    messages.push_back(message);
    // Registered before its own WM_CREATE runs: a message it sends itself
    // reaches it.
    if (message == WM_CREATE) SendMessageW(hwnd, WM_USER + 1, 0, 0);
    if (message == WM_USER) return 77;
    return BaseWnd::WndProc(hwnd, message, wParam, lParam);
  }
  std::vector<UINT> messages;
};

}  // namespace

class BaseWndTest : public ::testing::Test {
 protected:
  void SetUp() override { compat::vdev::reset(); }
  void TearDown() override { compat::vdev::reset(); }
};

TEST_F(BaseWndTest, RegisteredBeforeCreateReturnsAndDefaultsBeforeIt) {
  RecordingWnd window(false);
  ASSERT_TRUE(window.Create(0, L"hidden", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr));
  // WM_NCCREATE precedes the registration and goes to the default procedure.
  EXPECT_EQ(compat::vdev::counter(Counter::kNcCreateDefaulted), 1u);
  EXPECT_EQ(window.messages, (std::vector<UINT>{WM_CREATE, WM_USER + 1}));
  EXPECT_EQ(SendMessageW(window.hwnd(), WM_USER, 0, 0), 77);

  // A second window reuses the class registered by the first.
  RecordingWnd second(false);
  ASSERT_TRUE(second.Create(0, L"second", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr));
  EXPECT_EQ(compat::vdev::windows().size(), 2u);
}

// A window the system destroyed behind its object is not destroyed again,
// and its object hears nothing after WM_DESTROY.
TEST_F(BaseWndTest, WindowDestroyedBehindItsObject) {
  HWND hwnd;
  {
    RecordingWnd window(false);
    ASSERT_TRUE(window.Create(0, L"w", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr));
    hwnd = window.hwnd();
    // Not quit-on-close: WM_CLOSE reaches the default procedure, which destroys.
    SendMessageW(hwnd, WM_CLOSE, 0, 0);
    EXPECT_FALSE(IsWindow(hwnd));
    EXPECT_EQ(window.messages.back(), WM_DESTROY);
    EXPECT_EQ(compat::vdev::counter(Counter::kWindowDestroyed), 1u);
  }
  EXPECT_EQ(compat::vdev::counter(Counter::kWindowDestroyed), 1u);
  {
    RecordingWnd window(false);
    ASSERT_TRUE(window.Create(0, L"w", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr));
  }
  EXPECT_EQ(compat::vdev::counter(Counter::kWindowDestroyed), 2u);  // destroyed by its object
  EXPECT_TRUE(compat::vdev::windows().empty());
}

TEST_F(BaseWndTest, QuitOnClosePostsQuit) {
  // Only this test's messages count: what earlier tests left queued on this
  // thread goes first.
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
  }
  RecordingWnd window(true);
  ASSERT_TRUE(window.Create(0, L"q", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr));
  ASSERT_TRUE(PostMessageW(window.hwnd(), WM_CLOSE, 0, 0));
  int dispatched = 0;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    DispatchMessageW(&msg);
    ++dispatched;
  }
  EXPECT_EQ(msg.message, WM_QUIT);
  EXPECT_EQ(dispatched, 1);
  EXPECT_TRUE(IsWindow(window.hwnd()));  // closing only asked the loop to end
}

TEST_F(BaseWndTest, RefusedCreation) {
  compat::vdev::setFault("CreateWindowExW", E_FAIL, 1);
  RecordingWnd window(false);
  EXPECT_FALSE(window.Create(0, L"w", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr));
  EXPECT_EQ(window.hwnd(), nullptr);
  EXPECT_TRUE(window.messages.empty());
}

TEST(MediaDeviceInfo, DefaultsAndCopies) {
  WinNMedia::MediaDeviceInfo info;
  EXPECT_TRUE(info.symbolicLink.empty() && info.friendlyName.empty() && info.endpoint.containerId.empty());
  EXPECT_EQ(info.deviceType, 0);
  EXPECT_EQ(info.endpoint.formFactor, 0u);
  EXPECT_FALSE(info.signalLocked || info.endpoint.hdmi || info.endpoint.consoleRole);

  info.friendlyName = L"Mic";
  info.numberOfLines = 525;
  info.endpoint = {L"Realtek", L"{c}", 4, true, false, true, true};
  WinNMedia::MediaDeviceInfo copy(info);
  WinNMedia::MediaDeviceInfo assigned;
  assigned = info;
  for (const auto* c : {&copy, &assigned}) {
    EXPECT_EQ(c->friendlyName, L"Mic");
    EXPECT_EQ(c->numberOfLines, 525);
    EXPECT_EQ(c->endpoint.interfaceName, L"Realtek");
    EXPECT_EQ(c->endpoint.formFactor, 4u);
    EXPECT_TRUE(c->endpoint.consoleRole && c->endpoint.communicationsRole && c->endpoint.hdmi);
    EXPECT_FALSE(c->endpoint.multimediaRole);
  }
}

TEST(WinNBase, EventsBuffersAndLocks) {
  WinNMedia::Win32Event manual(true);
  ASSERT_NE(manual.handle, nullptr);
  manual.set();
  manual.wait();
  manual.wait();  // stays set
  EXPECT_EQ(WaitForSingleObject(manual.handle, 0), WAIT_OBJECT_0);
  WinNMedia::Win32Event automatic(false);
  automatic.set();
  automatic.wait();
  EXPECT_EQ(WaitForSingleObject(automatic.handle, 0), WAIT_TIMEOUT);

  WinNMedia::WorkingBuffer buffer;  // freed with the object (ASan leak check)
  buffer.data = malloc(64);
  buffer.size = 64;

  CRITICAL_SECTION cs;
  WinNMedia::InitLock(&cs);
  {
    WinNMedia::AutoLock outer(&cs);
    WinNMedia::AutoLock inner(&cs);  // re-entrant for its owner
  }
  WinNMedia::DeleteLock(&cs);
}
