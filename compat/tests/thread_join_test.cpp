#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "compat/src/VirtualDevices.h"
#include "compat/src/WinBase.h"
#include "kzplat/tests/TestSupport.h"

using KZPLAT::test::waitUntil;

namespace {

std::atomic<bool> g_lastStepsMayEnd{false};
std::atomic<bool> g_lastStepsEnded{false};

// A thread's last steps, after its function returned, held until the test
// lets them end (bounded, so that a failing test still ends).
struct HeldThreadEnd {
  ~HeldThreadEnd() {
    waitUntil([] { return g_lastStepsMayEnd.load(); }, std::chrono::seconds(20));
    g_lastStepsEnded = true;
  }
};

DWORD WINAPI threadWithHeldEnd(LPVOID) {
  thread_local HeldThreadEnd end;
  (void)&end;
  return 3;
}

}  // namespace

class ThreadJoinTest : public ::testing::Test {
 protected:
  void SetUp() override { compat::vdev::reset(); }
  void TearDown() override { compat::vdev::reset(); }
};

// A wait that sees a thread's handle signalled returns only once the thread
// has ended, its last steps included: whoever waited (a dispatcher's stop,
// an owner about to be freed or unloaded) finds nothing of it still running.
TEST_F(ThreadJoinTest, AWaitThatSeesTheThreadEndedJoinsIt) {
  for (bool multiple : {false, true}) {
    SCOPED_TRACE(multiple ? "WaitForMultipleObjects" : "WaitForSingleObject");
    g_lastStepsMayEnd = false;
    g_lastStepsEnded = false;
    HANDLE thread = CreateThread(nullptr, 0, threadWithHeldEnd, nullptr, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    std::atomic<bool> waitReturned{false};
    std::atomic<bool> endedWhenWaitReturned{false};
    std::thread waiter([&] {
      const DWORD result = multiple ? WaitForMultipleObjects(1, &thread, FALSE, INFINITE)
                                    : WaitForSingleObject(thread, INFINITE);
      EXPECT_EQ(result, WAIT_OBJECT_0);
      endedWhenWaitReturned = g_lastStepsEnded.load();
      waitReturned = true;
    });
    ASSERT_TRUE(waitUntil([&] {
      DWORD code = 0;
      return GetExitCodeThread(thread, &code) && code == 3;
    }));
    // The function has returned; its last steps are held. A wait that only
    // watched the handle returns now.
    waitUntil([&] { return waitReturned.load(); }, std::chrono::milliseconds(300));
    g_lastStepsMayEnd = true;
    waiter.join();
    EXPECT_TRUE(endedWhenWaitReturned.load());
    EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0);  // stays signalled; joined once
    EXPECT_TRUE(CloseHandle(thread));
  }
}
