/*
 * Runs the Win32-style calls of the compat layer against its process-wide virtual state: devices
 * and their observers, injected faults, call counters, events, threads, windows with their message
 * queues, and GUID text. Each VdevTest case calls vdev::reset() before and after its body, because
 * the expected device lists, faults and counter values are absolute numbers. State at file scope
 * isn't touched by the fixture, so cases clear g_messages and g_threadEndDone themselves before
 * reading them. The window cases create windows whose procedure is recordingProc and compare the
 * messages it saw, in order. Tests with a second thread first wait for a visible condition and
 * only then act on it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "compat/src/Avrt.h"
#include "compat/src/Com.h"
#include "compat/src/VirtualDevices.h"
#include "compat/src/WinBase.h"
#include "compat/src/WinUser.h"
#include "kzplat/src/Clock.h"
#include "kzplat/tests/TestSupport.h"

using compat::vdev::Counter;
using compat::vdev::DeviceEvent;
using compat::vdev::DeviceKind;

class VdevTest : public ::testing::Test {
 protected:
  void SetUp() override { compat::vdev::reset(); }
  void TearDown() override { compat::vdev::reset(); }
};

TEST_F(VdevTest, DevicesObserversAndReset) {
  std::vector<std::string> seen;
  // Each event is recorded as a sign and an id, so one list shows both what was announced and in
  // which order. The observer refers to the local vector and is removed or reset before this test
  // ends.
  const int token = compat::vdev::addObserver(
      [&](const DeviceEvent& e) { seen.push_back((e.arrived ? "+" : "-") + e.id); });

  EXPECT_TRUE(compat::vdev::addDevice({DeviceKind::kCamera, "cam0", "Camera 0"}));
  // The name is not part of a device's identity: the same kind and id under a new name is still
  // refused.
  EXPECT_FALSE(compat::vdev::addDevice({DeviceKind::kCamera, "cam0", "again"}));
  // Same id, other kind: another device.
  EXPECT_TRUE(compat::vdev::addDevice({DeviceKind::kMicrophone, "cam0", "Mic"}));
  EXPECT_TRUE(seen.empty());  // setup announces nothing

  EXPECT_TRUE(compat::vdev::plug({DeviceKind::kCamera, "cam1", "Camera 1"}));
  // A refused plug or unplug must stay silent as well; a second announcement of cam1 or cam0 would
  // show up in the exact list compared below.
  EXPECT_FALSE(compat::vdev::plug({DeviceKind::kCamera, "cam1", "Camera 1"}));
  EXPECT_TRUE(compat::vdev::unplug(DeviceKind::kCamera, "cam0"));
  EXPECT_FALSE(compat::vdev::unplug(DeviceKind::kCamera, "cam0"));
  EXPECT_EQ(seen, (std::vector<std::string>{"+cam1", "-cam0"}));
  ASSERT_EQ(compat::vdev::devices(DeviceKind::kCamera).size(), 1u);
  // cam0 was added, cam1 plugged and cam0 unplugged, so cam1 is the one camera left.
  EXPECT_EQ(compat::vdev::devices(DeviceKind::kCamera)[0].name, "Camera 1");

  compat::vdev::removeObserver(token);
  compat::vdev::plug({DeviceKind::kSpeaker, "spk", "Speaker"});
  EXPECT_EQ(seen.size(), 2u);

  // This observer and the unused fault are left in place so that reset() has both to drop. A
  // surviving observer would push "late" at the plug below, and a surviving fault would come back
  // from takeFault as E_FAIL.
  compat::vdev::addObserver([&](const DeviceEvent&) { seen.push_back("late"); });
  compat::vdev::setFault("CreateThread", E_FAIL, 1);
  compat::vdev::reset();
  EXPECT_TRUE(compat::vdev::devices(DeviceKind::kSpeaker).empty());
  // Asks for the microphone because the camera with this id was already unplugged; the microphone
  // was still present up to the reset.
  EXPECT_FALSE(compat::vdev::hasDevice(DeviceKind::kMicrophone, "cam0"));
  compat::vdev::plug({DeviceKind::kCamera, "x", "X"});
  EXPECT_EQ(seen.size(), 2u);  // observers forgotten
  EXPECT_EQ(compat::vdev::takeFault("CreateThread"), S_OK);
}

// A counted fault fails exactly that many calls of its site; a negative
// count fails every call until cleared.
TEST_F(VdevTest, FaultCountsAndSites) {
  compat::vdev::setFault("CreateEventExW", E_OUTOFMEMORY, 2);
  EXPECT_EQ(CreateEventExW(nullptr, nullptr, 0, 0), nullptr);
  EXPECT_EQ(CreateEventExW(nullptr, nullptr, 0, 0), nullptr);
  HANDLE event = CreateEventExW(nullptr, nullptr, 0, 0);
  EXPECT_NE(event, nullptr);
  CloseHandle(event);
  // Hits count the calls that failed, not the calls made: three creations with a count of 2 give 2
  // hits, and the third one succeeds.
  EXPECT_EQ(compat::vdev::faultHits("CreateEventExW"), 2u);

  compat::vdev::setFault("CoInitializeEx", E_UNEXPECTED, -1);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), E_UNEXPECTED);
  // S_OK means that no fault is set for the named site.
  EXPECT_EQ(compat::vdev::takeFault("MFStartup"), S_OK);  // other sites untouched
  compat::vdev::clearFaults();
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  // The same thread already has this model, so the call succeeds with S_FALSE and needs its own
  // CoUninitialize. The refused change of model below adds nothing to balance, hence two calls of
  // CoUninitialize and not three.
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), RPC_E_CHANGED_MODE);
  CoUninitialize();
  CoUninitialize();
  // Only successful initialisations are counted: the three faulted calls and the
  // RPC_E_CHANGED_MODE one leave the counter at 2.
  EXPECT_EQ(compat::vdev::counter(Counter::kCoInitialize), 2u);
  EXPECT_EQ(compat::vdev::counter(Counter::kCoUninitialize), 2u);
}

// Process-wide counters see every thread; a thread's own counters only it.
TEST_F(VdevTest, CountersPerThreadAndProcess) {
  std::thread([] {
    MFStartup(MF_VERSION, MFSTARTUP_FULL);
    MFShutdown();
    // A thread's own counter has to be read on that thread, before it ends. The join then makes
    // sure that both calls are in the process-wide counters read below.
    EXPECT_EQ(compat::vdev::threadCounter(Counter::kMFStartup), 1u);
  }).join();
  EXPECT_EQ(compat::vdev::threadCounter(Counter::kMFStartup), 0u);
  EXPECT_EQ(compat::vdev::counter(Counter::kMFStartup), 1u);
  EXPECT_EQ(compat::vdev::counter(Counter::kMFShutdown), 1u);

  DWORD index = 0;
  HANDLE mm = AvSetMmThreadCharacteristicsW(L"Capture", &index);
  ASSERT_NE(mm, nullptr);  // best effort: never refused
  EXPECT_TRUE(AvSetMmThreadPriority(mm, AVRT_PRIORITY_HIGH));
  EXPECT_TRUE(AvRevertMmThreadCharacteristics(mm));
  EXPECT_EQ(compat::vdev::counter(Counter::kAvEnter), 1u);
  EXPECT_EQ(compat::vdev::counter(Counter::kAvRevert), 1u);
}

// Time-outs run on the platform clock: a 2000 ms wait ends only once the
// manual clock has passed it, and a signal ends it at once.
TEST_F(VdevTest, WaitsTimeOutOnTheManualClock) {
  // The clock is set up before the waiter starts, so the 2000 ms are counted on a time that moves
  // only through advanceMs.
  KZPLAT::ManualClock clock;
  HANDLE event = CreateEventExW(nullptr, nullptr, 0, SYNCHRONIZE | EVENT_MODIFY_STATE);
  ASSERT_NE(event, nullptr);
  std::atomic<int> result{-1};
  std::thread waiter([&] { result = static_cast<int>(WaitForSingleObject(event, 2000)); });
  // The wait must have begun before the clock moves. If it began after the first advance, its end
  // would lie at 3999 ms while the test stops at 2000, and it would never time out.
  ASSERT_TRUE(KZPLAT::test::waitUntil([] { return KZPLAT::ManualClock::waitCount() == 1; }));
  clock.advanceMs(1999);
  EXPECT_EQ(result.load(), -1);
  clock.advanceMs(1);
  ASSERT_TRUE(KZPLAT::test::waitUntil([&] { return result.load() != -1; }));
  waiter.join();
  EXPECT_EQ(result.load(), static_cast<int>(WAIT_TIMEOUT));

  // Auto-reset: one wait takes the signal.
  SetEvent(event);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  // Either order of signal and wait works: the event keeps the signal until a wait takes it.
  std::thread signaller([&] { SetEvent(event); });
  EXPECT_EQ(WaitForSingleObject(event, INFINITE), WAIT_OBJECT_0);
  signaller.join();
  EXPECT_TRUE(CloseHandle(event));
  // The handle is dead after the first close, so closing it again and waiting on it both report
  // failure.
  EXPECT_FALSE(CloseHandle(event));
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_FAILED);
}

TEST_F(VdevTest, ThreadsSignalTheirHandleWhenTheyEnd) {
  HANDLE manual = CreateEventExW(nullptr, nullptr, CREATE_EVENT_MANUAL_RESET, 0);
  // Static because a thread function must be a lambda without captures, and its one parameter
  // already carries the address of seenId.
  static HANDLE gate;
  gate = manual;
  DWORD id = 0;
  DWORD seenId = 0;
  HANDLE thread = CreateThread(
      nullptr, 0,
      [](LPVOID p) -> DWORD {
        // Holds the thread until the gate opens, which makes the WAIT_TIMEOUT check on its handle
        // below independent of scheduling.
        WaitForSingleObject(gate, INFINITE);
        *static_cast<DWORD*>(p) = GetCurrentThreadId();
        return 7;
      },
      &seenId, 0, &id);
  ASSERT_NE(thread, nullptr);
  EXPECT_NE(id, 0u);
  EXPECT_NE(id, GetCurrentThreadId());
  EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_TIMEOUT);
  SetEvent(manual);
  EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0);  // stays signalled
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);  // manual reset stays set
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, 7u);
  // Reading this plain variable is in order here because the thread wrote it before it ended and
  // the wait above saw that end.
  EXPECT_EQ(seenId, id);
  CloseHandle(thread);
  CloseHandle(manual);

  compat::vdev::setFault("CreateThread", E_FAIL, 1);
  EXPECT_EQ(CreateThread(nullptr, 0, [](LPVOID) -> DWORD { return 0; }, nullptr, 0, nullptr), nullptr);
}

namespace {
std::atomic<bool> g_threadEndDone{false};
// A thread's last step that takes a while: a thread left detached would
// still be in it after its handle was waited for and closed.
struct SlowThreadEnd {
  ~SlowThreadEnd() {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Set after the sleep, so a true value proves that the destructor ran to its end and not
    // merely that it was entered.
    g_threadEndDone.store(true);
  }
};
}  // namespace

// The library may go once its threads are joined: nothing of a thread, its
// thread-local destructors included, runs after that.
TEST_F(VdevTest, ThreadsAreJoinedNotLeftToEndOnTheirOwn) {
  g_threadEndDone.store(false);
  HANDLE thread = CreateThread(
      nullptr, 0,
      [](LPVOID) -> DWORD {
        // Constructed when the thread passes this line; its destructor runs as the thread exits,
        // after the function has returned 0.
        thread_local SlowThreadEnd end;
        (void)&end;
        return 0;
      },
      nullptr, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  ASSERT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
  EXPECT_TRUE(CloseHandle(thread));
  // The flag is read right after this returns. If the thread were still in its 200 ms destructor
  // then, the flag would be false and the test would fail.
  compat::joinThreads(0);
  EXPECT_TRUE(g_threadEndDone.load());
}

// --- Window core ------------------------------------------------------------------

namespace {

// Not locked: the procedure pushes on the window's own thread. In the cross-thread case the main
// thread therefore leaves it alone while the owner runs.
std::vector<UINT> g_messages;

// Records every message before handling it. WM_CREATE is accepted only when the creation parameter
// is 0x1234, which lets a test choose between a created and a refused window. WM_USER returns
// twice wParam, so a sender can tell that the answer came from here. The rest goes to the default
// procedure, which the creation and WM_CLOSE paths depend on.
LRESULT recordingProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  g_messages.push_back(message);
  if (message == WM_CREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(lParam);
    return cs->lpCreateParams == reinterpret_cast<void*>(0x1234) ? 0 : -1;
  }
  if (message == WM_USER) return static_cast<LRESULT>(wParam * 2);
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

// Registers the class once per process and returns the cached atom afterwards. Both window tests
// call it after a reset(), so the registration has to outlive reset().
ATOM registerRecordingClass() {
  static ATOM atom = [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = recordingProc;
    wc.lpszClassName = L"compat_test_class";
    return RegisterClassExW(&wc);
  }();
  return atom;
}

}  // namespace

TEST_F(VdevTest, WindowLifecycleAndMessages) {
  ASSERT_NE(registerRecordingClass(), 0);
  g_messages.clear();
  // An unknown class fails before any procedure is involved; the exact message list below covers
  // both failed creations and has no entry from this one.
  EXPECT_EQ(CreateWindowExW(0, L"no_such_class", L"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr), nullptr);
  // WM_CREATE answering -1 ends the creation and destroys the window.
  EXPECT_EQ(CreateWindowExW(0, L"compat_test_class", L"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr),
            nullptr);
  EXPECT_EQ(g_messages, (std::vector<UINT>{WM_NCCREATE, WM_CREATE, WM_DESTROY, WM_NCDESTROY}));
  EXPECT_TRUE(compat::vdev::windows().empty());

  g_messages.clear();
  HWND hwnd = CreateWindowExW(0, MAKEINTATOM(registerRecordingClass()), L"w", 0, 0, 0, 10, 10, nullptr, nullptr,
                              nullptr, reinterpret_cast<void*>(0x1234));
  ASSERT_NE(hwnd, nullptr);
  // Two, because the refused window passed WM_NCCREATE to the default procedure before WM_CREATE
  // turned it down, and this window did so as well.
  EXPECT_EQ(compat::vdev::counter(Counter::kNcCreateDefaulted), 2u);
  EXPECT_EQ(compat::vdev::windows(), std::vector<HWND>{hwnd});
  EXPECT_EQ(SendMessageW(hwnd, WM_USER, 21, 0), 42);

  // Posted messages in order, filters, then WM_QUIT once the queue is empty.
  EXPECT_TRUE(PostMessageW(hwnd, WM_USER + 1, 1, 0));
  // Without a window the message goes to the calling thread's own queue and is later returned with
  // a null hwnd.
  EXPECT_TRUE(PostMessageW(nullptr, WM_USER + 2, 2, 0));
  PostQuitMessage(5);
  MSG msg;
  // The filter skips the earlier WM_USER + 1, and PM_NOREMOVE leaves the match in the queue, so
  // the reads below still get both messages in posting order.
  EXPECT_TRUE(PeekMessageW(&msg, nullptr, WM_USER + 2, WM_USER + 2, PM_NOREMOVE));
  EXPECT_EQ(msg.wParam, 2u);
  ASSERT_EQ(GetMessageW(&msg, nullptr, 0, 0), TRUE);
  EXPECT_EQ(msg.message, WM_USER + 1u);
  EXPECT_EQ(msg.hwnd, hwnd);
  TranslateMessage(&msg);
  g_messages.clear();
  DispatchMessageW(&msg);
  EXPECT_EQ(g_messages, std::vector<UINT>{WM_USER + 1});
  ASSERT_EQ(GetMessageW(&msg, nullptr, 0, 0), TRUE);
  EXPECT_EQ(msg.hwnd, nullptr);
  // GetMessageW returns FALSE for WM_QUIT, and wParam carries the exit code given to
  // PostQuitMessage. It is delivered once, so the peek after it finds nothing.
  EXPECT_EQ(GetMessageW(&msg, nullptr, 0, 0), FALSE);
  EXPECT_EQ(msg.message, WM_QUIT);
  EXPECT_EQ(msg.wParam, 5u);
  EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));

  // WM_CLOSE through the default procedure destroys the window.
  g_messages.clear();
  SendMessageW(hwnd, WM_CLOSE, 0, 0);
  EXPECT_EQ(g_messages, (std::vector<UINT>{WM_CLOSE, WM_DESTROY, WM_NCDESTROY}));
  EXPECT_FALSE(IsWindow(hwnd));
  EXPECT_FALSE(DestroyWindow(hwnd));
  EXPECT_FALSE(PostMessageW(hwnd, WM_USER, 0, 0));
  // The refused window counts as destroyed but not as created, hence 1 created against 2
  // destroyed.
  EXPECT_EQ(compat::vdev::counter(Counter::kWindowCreated), 1u);
  EXPECT_EQ(compat::vdev::counter(Counter::kWindowDestroyed), 2u);
}

// A message sent from another thread runs on the window's own thread, inside
// its message loop; a message posted from another thread wakes the loop.
TEST_F(VdevTest, CrossThreadSendAndPost) {
  ASSERT_NE(registerRecordingClass(), 0);
  std::atomic<HWND> hwnd{nullptr};
  std::atomic<DWORD> ownerId{0};
  std::thread owner([&] {
    HWND w = CreateWindowExW(0, L"compat_test_class", L"", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr,
                             reinterpret_cast<void*>(0x1234));
    // Stored before hwnd: the main thread waits for hwnd only, and must find ownerId filled in
    // once it sees it.
    ownerId = GetCurrentThreadId();
    hwnd = w;
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    // A window has to be destroyed by the thread that created it, so this happens here after
    // WM_QUIT ended the loop.
    DestroyWindow(w);
  });
  ASSERT_TRUE(KZPLAT::test::waitUntil([&] { return hwnd.load() != nullptr; }));
  // Blocks until the owner's loop has run the procedure, which returns 50 * 2.
  EXPECT_EQ(SendMessageW(hwnd, WM_USER, 50, 0), 100);
  EXPECT_TRUE(PostThreadMessageW(ownerId, WM_QUIT, 0, 0));
  owner.join();
  EXPECT_FALSE(IsWindow(hwnd));
  // The window is gone, so the result is 0 and not the 2 that recordingProc would have returned.
  EXPECT_EQ(SendMessageW(hwnd, WM_USER, 1, 0), 0);
  EXPECT_FALSE(PostThreadMessageW(ownerId, WM_USER, 0, 0));  // that queue ended with its thread
}

TEST(CompatTypes, GuidTextAndHash) {
  const GUID pcm = KSDATAFORMAT_SUBTYPE_PCM;
  // Text is written in upper case, while parsing below accepts lower case and gives an equal GUID.
  EXPECT_EQ(compat::guidToString(pcm), "{00000001-0000-0010-8000-00AA00389B71}");
  GUID parsed{};
  ASSERT_TRUE(compat::guidFromString("{00000001-0000-0010-8000-00aa00389b71}", &parsed));
  EXPECT_EQ(parsed, pcm);
  EXPECT_EQ(std::hash<GUID>()(parsed), std::hash<GUID>()(pcm));
  EXPECT_NE(std::hash<GUID>()(pcm), std::hash<GUID>()(KSDATAFORMAT_SUBTYPE_IEEE_FLOAT));
  // In order: empty text, no braces, a digit that isn't hexadecimal, a wrong separator, and a
  // missing closing brace.
  for (const char* bad : {"", "00000001-0000-0010-8000-00aa00389b71", "{00000001-0000-0010-8000-00aa00389b7g}",
                          "{00000001+0000-0010-8000-00aa00389b71}", "{00000001-0000-0010-8000-00aa00389b71"}) {
    EXPECT_FALSE(compat::guidFromString(bad, &parsed)) << bad;
  }
  wchar_t text[39];
  // The text has 38 characters and needs a 39th place for the terminating null. A buffer of 38 is
  // refused with 0; on success the count includes the null.
  EXPECT_EQ(StringFromGUID2(pcm, text, 38), 0);
  ASSERT_EQ(StringFromGUID2(pcm, text, 39), 39);
  EXPECT_EQ(std::wstring(text), L"{00000001-0000-0010-8000-00AA00389B71}");
}
