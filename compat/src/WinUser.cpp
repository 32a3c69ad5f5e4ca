/*
 * Keeps window classes, windows, per-thread message queues and timers inside the process, without
 * a real window system. Posted messages go to the queue of the window's owner thread, which takes
 * them out in takeMessage and hands them to the window procedure through DispatchMessageW. A
 * message sent from another thread is run by the owner inside takeMessage while the sender blocks
 * until it is answered. One lock guards the class, window and queue tables and each queue has its
 * own; where both are held, the queue's is taken first. Window and timer procedures are called
 * with neither lock held, so they may call back into these functions.
 */
#include "compat/src/WinUser.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "compat/src/CompatInternal.h"
#include "compat/src/RenderWindows.h"
#include "compat/src/VirtualAppWindows.h"
#include "compat/src/VirtualDevices.h"
#include "compat/src/WinBase.h"
#include "kzplat/src/Clock.h"

namespace {

// Lives on the sender's stack in SendMessageW; the queue holds only a pointer. It must not be
// touched once the sender can see `done`, so `result` and `done` are set under the queue's lock.
struct SentMessage {
  MSG msg;
  LRESULT result = 0;
  bool done = false;
};

// A posted message with the platform-clock time it was posted at (or, for
// a WM_TIMER, the time its timer fell due).
struct PostedMessage {
  MSG msg;
  uint64_t postedMs;
};

// `periodMs` is at least USER_TIMER_MINIMUM (SetTimer raises it), which also keeps the division in
// settleTimers away from zero.
struct QueueTimer {
  HWND hwnd;
  UINT_PTR id;
  TIMERPROC proc;
  uint64_t periodMs;
  uint64_t dueMs;
};

constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();

// One thread's queue. Only its thread takes messages out of it.
struct Queue {
  explicit Queue(DWORD id) : threadId(id) {}
  const DWORD threadId;
  std::mutex lock;
  std::condition_variable cv;      // something arrived (or a timer changed)
  std::condition_variable sentCv;  // a sent message was answered
  std::deque<PostedMessage> posted;
  std::vector<QueueTimer> timers;
  UINT_PTR nextThreadTimerId = 0x7FF0;
  std::deque<SentMessage*> sent;
  // Counts posts, sends, quits and timer settings. A waiter compares it with the value it saw
  // before sleeping, so a spurious wake-up is not taken for an arrival.
  uint64_t arrivals = 0;
  // A flag and not a posted message, so that takeMessage reports it only when no posted message
  // matches.
  bool quit = false;
  int quitCode = 0;
  bool closed = false;  // the thread has ended
};

struct WindowClass {
  ATOM atom;
  WNDPROC proc;
};

struct Window {
  WNDPROC proc;
  DWORD threadId;
  // Set under the table's lock when DestroyWindow starts; from then on a second destroy and sends
  // from other threads are refused.
  bool destroying = false;
  int clientWidth = 0;
  int clientHeight = 0;
};

int clientExtent(int size) { return size < 0 ? 0 : size; }

struct Tables {
  std::mutex lock;
  std::map<std::wstring, WindowClass> classes;
  // Atoms stay within 16 bits, which lets a class name argument below 0x10000 be told from a
  // string pointer.
  ATOM nextAtom = 0xC000;
  // Keyed by handle value, which only grows: creation order, never reused.
  std::map<uintptr_t, Window> windows;
  uintptr_t nextHandle = 0x10010;
  // Shared ownership: a queue that another thread has looked up stays valid even if its own thread
  // ends meanwhile.
  std::unordered_map<DWORD, std::shared_ptr<Queue>> queues;
};

Tables& tables() {
  static Tables* t = new Tables;  // threads drop their queues at exit
  return *t;
}

// Closes the thread's queue when the thread ends: senders still waiting get 0.
struct QueueHolder {
  std::shared_ptr<Queue> queue;
  ~QueueHolder() {
    if (!queue) return;
    {
      Tables& t = tables();
      std::lock_guard<std::mutex> lock(t.lock);
      auto it = t.queues.find(queue->threadId);
      // The entry is removed only if it is still this queue, in case the thread id has since been
      // registered with another one. The table's lock is released before the queue's is taken,
      // which keeps the lock order.
      if (it != t.queues.end() && it->second == queue) t.queues.erase(it);
    }
    {
      std::lock_guard<std::mutex> lock(queue->lock);
      // Set under the lock that push, SendMessageW and SetTimer hold when they test it, so nothing
      // is added after the clean-up below.
      queue->closed = true;
      for (SentMessage* s : queue->sent) s->done = true;
      queue->sent.clear();
    }
    queue->sentCv.notify_all();
  }
};
thread_local QueueHolder currentHolder;

// Makes and registers the queue at the thread's first call that needs one. Until then queueOf
// finds nothing and PostThreadMessageW to that thread returns FALSE.
Queue& currentQueue() {
  if (!currentHolder.queue) {
    auto queue = std::make_shared<Queue>(GetCurrentThreadId());
    Tables& t = tables();
    std::lock_guard<std::mutex> lock(t.lock);
    t.queues[queue->threadId] = queue;
    currentHolder.queue = std::move(queue);
  }
  return *currentHolder.queue;
}

std::shared_ptr<Queue> queueOf(DWORD threadId) {
  Tables& t = tables();
  std::lock_guard<std::mutex> lock(t.lock);
  auto it = t.queues.find(threadId);
  return it == t.queues.end() ? nullptr : it->second;
}

// Copies the entry out, so the caller can use the procedure and sizes after the table's lock is
// released. The copy may be out of date by then.
bool findWindow(HWND hwnd, Window* out) {
  Tables& t = tables();
  std::lock_guard<std::mutex> lock(t.lock);
  auto it = t.windows.find(reinterpret_cast<uintptr_t>(hwnd));
  if (it == t.windows.end()) return false;
  *out = it->second;
  return true;
}

LRESULT callWindow(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  Window window;
  // A message can outlive its window, as DestroyWindow leaves posted ones in the queue; such a
  // message is answered with 0 here.
  if (!findWindow(hwnd, &window)) return 0;
  return window.proc(hwnd, message, wParam, lParam);
}

bool push(Queue& queue, const MSG& msg) {
  {
    std::lock_guard<std::mutex> lock(queue.lock);
    if (queue.closed) return false;
    // The clock is read under the lock, so entries stand in time order as long as the clock does
    // not run backwards. settleTimers relies on that to find a timer message's place.
    queue.posted.push_back(PostedMessage{msg, KZPLAT::currentTimeMs()});
    ++queue.arrivals;
  }
  queue.cv.notify_all();
  return true;
}

MSG makeMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  MSG msg{};
  msg.hwnd = hwnd;
  msg.message = message;
  msg.wParam = wParam;
  msg.lParam = lParam;
  msg.time = static_cast<DWORD>(KZPLAT::currentTimeMs());
  return msg;
}

bool matches(const MSG& msg, HWND hwnd, UINT filterMin, UINT filterMax) {
  // A null `hwnd` accepts messages of every window and those without one. The filter range
  // includes both its ends, and 0 to 0 means no filter.
  if (hwnd && msg.hwnd != hwnd) return false;
  if (filterMin == 0 && filterMax == 0) return true;
  return msg.message >= filterMin && msg.message <= filterMax;
}

bool isTimerMessage(const MSG& msg, const QueueTimer& timer) {
  return msg.message == WM_TIMER && msg.hwnd == timer.hwnd && msg.wParam == timer.id;
}

// Under the queue's lock: every due timer without a WM_TIMER waiting gets
// one, placed as if posted at its due time.
void settleTimers(Queue& queue) {
  if (queue.timers.empty()) return;
  const uint64_t now = KZPLAT::currentTimeMs();
  for (QueueTimer& timer : queue.timers) {
    if (timer.dueMs > now) continue;
    // At most one WM_TIMER waits per timer: a thread that falls behind gets one message, not a
    // backlog.
    const bool waiting = std::any_of(queue.posted.begin(), queue.posted.end(),
                                     [&timer](const PostedMessage& p) { return isTimerMessage(p.msg, timer); });
    if (!waiting) {
      MSG msg = makeMessage(timer.hwnd, WM_TIMER, timer.id, reinterpret_cast<LPARAM>(timer.proc));
      msg.time = static_cast<DWORD>(timer.dueMs);
      // The message goes ahead of everything posted at or after the due time: with posts at 90 and
      // 120 and a timer due at 100, it lands between them.
      auto at = std::find_if(queue.posted.begin(), queue.posted.end(),
                             [&timer](const PostedMessage& p) { return p.postedMs >= timer.dueMs; });
      queue.posted.insert(at, PostedMessage{msg, timer.dueMs});
    }
    // Moves on to the first due time after `now`, keeping the timer's rhythm. Due 100, period 50,
    // now 230: 130 / 50 + 1 = 3 periods, so the next is 250. This happens even when no message was
    // added, so that a due timer cannot keep waking the waiter at once.
    timer.dueMs += ((now - timer.dueMs) / timer.periodMs + 1) * timer.periodMs;
  }
}

// Under the queue's lock.
uint64_t earliestQueueTimerDue(const Queue& queue) {
  uint64_t due = kNever;
  for (const QueueTimer& timer : queue.timers) due = std::min(due, timer.dueMs);
  return due;
}

// Under the queue's lock: sleeps until something arrives, or until the
// platform clock reaches `deadlineMs` or the next timer's due time.
void waitForArrival(Queue& queue, std::unique_lock<std::mutex>& lock, uint64_t deadlineMs) {
  // The caller has held the lock since it looked through the queue, so nothing can have arrived
  // unseen between that look and this count.
  const uint64_t seen = queue.arrivals;
  auto arrived = [&queue, seen] { return queue.arrivals != seen; };
  const uint64_t wake = std::min(deadlineMs, earliestQueueTimerDue(queue));
  // With no deadline and no timer there is no clock time to wait for, so only an arrival ends the
  // sleep.
  if (wake == kNever) {
    queue.cv.wait(lock, arrived);
  } else {
    KZPLAT::waitUntilClock(lock, queue.cv, wake, arrived);
  }
}

// Runs the messages other threads sent to this one.
void runSentMessages(Queue& queue) {
  for (;;) {
    SentMessage* sent;
    {
      std::lock_guard<std::mutex> lock(queue.lock);
      if (queue.sent.empty()) return;
      sent = queue.sent.front();
      // Taken off before it is run: the procedure may itself fetch messages and come back here,
      // and must not find the same one again.
      queue.sent.pop_front();
    }
    // Run without the lock, so the procedure can post, send or set timers. If the window is gone
    // the result is 0, and the sender is still released.
    const LRESULT result = callWindow(sent->msg.hwnd, sent->msg.message, sent->msg.wParam, sent->msg.lParam);
    {
      std::lock_guard<std::mutex> lock(queue.lock);
      sent->result = result;
      sent->done = true;
    }
    // Several senders may share this condition variable, so all are woken and each checks its own
    // `done`. `sent` may already be gone at this point.
    queue.sentCv.notify_all();
  }
}

// 1 a message, 0 WM_QUIT, -1 nothing (only without waiting).
int takeMessage(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax, bool remove, bool wait) {
  Queue& queue = currentQueue();
  for (;;) {
    runSentMessages(queue);
    std::unique_lock<std::mutex> lock(queue.lock);
    // Another thread may have sent something after runSentMessages let go of the lock; going round
    // again releases this lock and runs it first.
    if (!queue.sent.empty()) continue;
    settleTimers(queue);
    for (auto it = queue.posted.begin(); it != queue.posted.end(); ++it) {
      if (!matches(it->msg, hwnd, filterMin, filterMax)) continue;
      *msg = it->msg;
      if (remove) queue.posted.erase(it);
      // A WM_QUIT that was posted as an ordinary message ends the loop too.
      return msg->message == WM_QUIT ? 0 : 1;
    }
    // The quit flag ignores the window and message filters, so a filtered loop also learns of it.
    if (queue.quit) {
      *msg = makeMessage(nullptr, WM_QUIT, static_cast<WPARAM>(queue.quitCode), 0);
      if (remove) queue.quit = false;
      return 0;
    }
    if (!wait) return -1;
    // Whatever woke the thread may not pass the filter, so the loop looks at everything again
    // instead of returning.
    waitForArrival(queue, lock, kNever);
  }
}

}  // namespace

namespace compat {
namespace detail {

// The map is ordered by handle value, so the list is in creation order.
std::vector<HWND> listWindows() {
  Tables& t = tables();
  std::lock_guard<std::mutex> lock(t.lock);
  std::vector<HWND> out;
  for (const auto& entry : t.windows) out.push_back(reinterpret_cast<HWND>(entry.first));
  return out;
}

// Empties the table only: no window procedure is called, and queues with their timers are left
// alone.
void clearWindows() {
  Tables& t = tables();
  std::lock_guard<std::mutex> lock(t.lock);
  t.windows.clear();
}

}  // namespace detail
}  // namespace compat

ATOM RegisterClassExW(const WNDCLASSEXW* windowClass) {
  if (!windowClass || !windowClass->lpszClassName || !windowClass->lpfnWndProc) return 0;
  if (FAILED(compat::vdev::takeFault("RegisterClassExW"))) return 0;
  Tables& t = tables();
  std::lock_guard<std::mutex> lock(t.lock);
  auto inserted = t.classes.emplace(windowClass->lpszClassName, WindowClass{0, windowClass->lpfnWndProc});
  // A name that is already registered keeps its first procedure, and no atom is used up.
  if (!inserted.second) return 0;
  inserted.first->second.atom = t.nextAtom++;
  return inserted.first->second.atom;
}

BOOL UnregisterClassW(LPCWSTR className, HINSTANCE instance) {
  if (!className) return FALSE;
  Tables& t = tables();
  std::lock_guard<std::mutex> lock(t.lock);
  const uintptr_t value = reinterpret_cast<uintptr_t>(className);
  for (auto it = t.classes.begin(); it != t.classes.end(); ++it) {
    // The size test comes first so that an atom is never read as a string. Existing windows keep
    // working after the erase because each holds its own copy of the procedure.
    if (value < 0x10000 ? it->second.atom == value : it->first == className) {
      t.classes.erase(it);
      return TRUE;
    }
  }
  return FALSE;
}

HWND CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR windowName, DWORD style, int x, int y, int width,
                     int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param) {
  if (!className || FAILED(compat::vdev::takeFault("CreateWindowExW"))) return nullptr;
  currentQueue();  // the new window's messages need its thread's queue
  HWND hwnd = nullptr;
  WNDPROC proc = nullptr;
  {
    Tables& t = tables();
    std::lock_guard<std::mutex> lock(t.lock);
    const uintptr_t value = reinterpret_cast<uintptr_t>(className);
    for (const auto& entry : t.classes) {
      if (value < 0x10000 ? entry.second.atom == value : entry.first == className) proc = entry.second.proc;
    }
    if (!proc) return nullptr;
    const uintptr_t handle = t.nextHandle;
    t.nextHandle += 4;
    // Entered before WM_NCCREATE is sent, so the procedure can already use the handle. Values rise
    // by 4: 0x10010, then 0x10014.
    t.windows.emplace(handle, Window{proc, GetCurrentThreadId(), false, clientExtent(width), clientExtent(height)});
    hwnd = reinterpret_cast<HWND>(handle);
    compat::detail::framebufferResized(hwnd, clientExtent(width), clientExtent(height));
  }
  CREATESTRUCTW cs{};
  cs.lpCreateParams = param;
  cs.hInstance = instance;
  cs.hMenu = menu;
  cs.hwndParent = parent;
  cs.cy = height;
  cs.cx = width;
  cs.y = y;
  cs.x = x;
  cs.style = static_cast<LONG>(style);
  cs.lpszName = windowName;
  cs.lpszClass = className;
  cs.dwExStyle = exStyle;
  // A zero answer withdraws the window with no destroy messages, whereas -1 from WM_CREATE below
  // goes through DestroyWindow and so does send WM_DESTROY and WM_NCDESTROY.
  if (!proc(hwnd, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&cs))) {
    Tables& t = tables();
    std::lock_guard<std::mutex> lock(t.lock);
    t.windows.erase(reinterpret_cast<uintptr_t>(hwnd));
    compat::detail::framebufferGone(hwnd);
    return nullptr;
  }
  if (proc(hwnd, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) {
    DestroyWindow(hwnd);
    return nullptr;
  }
  compat::vdev::count(compat::vdev::Counter::kWindowCreated);
  return hwnd;
}

LRESULT DefWindowProcW(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    // Creation goes on only if this is nonzero, so a procedure that passes the message here lets
    // its window be made.
    case WM_NCCREATE:
      compat::vdev::count(compat::vdev::Counter::kNcCreateDefaulted);
      return TRUE;
    case WM_CLOSE:
      DestroyWindow(hwnd);
      return 0;
    default:
      return 0;
  }
}

BOOL DestroyWindow(HWND hwnd) {
  WNDPROC proc;
  {
    Tables& t = tables();
    std::lock_guard<std::mutex> lock(t.lock);
    auto it = t.windows.find(reinterpret_cast<uintptr_t>(hwnd));
    if (it == t.windows.end() || it->second.destroying) return FALSE;
    // Marked under the lock so that a DestroyWindow call from inside the two messages below
    // returns FALSE instead of recursing.
    it->second.destroying = true;
    proc = it->second.proc;
  }
  // The window is still in the table during both calls, so the procedure can go on using its
  // handle.
  proc(hwnd, WM_DESTROY, 0, 0);
  proc(hwnd, WM_NCDESTROY, 0, 0);
  DWORD owner = 0;
  {
    Tables& t = tables();
    std::lock_guard<std::mutex> lock(t.lock);
    // Looked up afresh because the lock was free during the calls and the entry may have been
    // removed.
    auto it = t.windows.find(reinterpret_cast<uintptr_t>(hwnd));
    if (it != t.windows.end()) {
      owner = it->second.threadId;
      t.windows.erase(it);
    }
  }
  // A sender checks under the queue's lock that the window still exists
  // (SendMessageW), so none can queue a message for it after this.
  if (std::shared_ptr<Queue> queue = queueOf(owner)) {
    {
      std::lock_guard<std::mutex> lock(queue->lock);
      queue->timers.erase(std::remove_if(queue->timers.begin(), queue->timers.end(),
                                         [hwnd](const QueueTimer& timer) { return timer.hwnd == hwnd; }),
                          queue->timers.end());
      // Senders still waiting on this window are released with 0; nobody would run their messages
      // any more.
      for (auto it = queue->sent.begin(); it != queue->sent.end();) {
        if ((*it)->msg.hwnd != hwnd) {
          ++it;
          continue;
        }
        (*it)->result = 0;
        (*it)->done = true;
        it = queue->sent.erase(it);
      }
    }
    queue->sentCv.notify_all();
  }
  compat::detail::framebufferGone(hwnd);
  compat::vdev::count(compat::vdev::Counter::kWindowDestroyed);
  return TRUE;
}

// Windows that isAppWindow recognises count as well, though the other functions here find only
// those in the table.
BOOL IsWindow(HWND hwnd) {
  Window window;
  return findWindow(hwnd, &window) || compat::detail::isAppWindow(hwnd) ? TRUE : FALSE;
}

BOOL GetClientRect(HWND hwnd, RECT* rect) {
  Window window;
  if (!rect || !findWindow(hwnd, &window)) return FALSE;
  *rect = RECT{0, 0, window.clientWidth, window.clientHeight};
  return TRUE;
}

// Only the size is kept, with negative values turned to 0; the position is not stored and no
// message is sent.
BOOL MoveWindow(HWND hwnd, int x, int y, int width, int height, BOOL repaint) {
  {
    Tables& t = tables();
    std::lock_guard<std::mutex> lock(t.lock);
    auto it = t.windows.find(reinterpret_cast<uintptr_t>(hwnd));
    if (it == t.windows.end()) return FALSE;
    it->second.clientWidth = clientExtent(width);
    it->second.clientHeight = clientExtent(height);
    // Under the table's lock, so that two resizes leave the framebuffer at the size the table keeps.
    compat::detail::framebufferResized(hwnd, clientExtent(width), clientExtent(height));
  }
  return TRUE;
}

BOOL PostMessageW(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (FAILED(compat::vdev::takeFault("PostMessageW"))) return FALSE;
  // Without a window the message goes to the calling thread itself, whose queue is made if need
  // be.
  if (!hwnd) return push(currentQueue(), makeMessage(nullptr, message, wParam, lParam)) ? TRUE : FALSE;
  Window window;
  if (!findWindow(hwnd, &window)) return FALSE;
  std::shared_ptr<Queue> queue = queueOf(window.threadId);
  // The window's entry can outlast its thread; the queue is then gone or closed and the post
  // returns FALSE.
  return queue && push(*queue, makeMessage(hwnd, message, wParam, lParam)) ? TRUE : FALSE;
}

BOOL PostThreadMessageW(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam) {
  if (FAILED(compat::vdev::takeFault("PostMessageW"))) return FALSE;
  std::shared_ptr<Queue> queue = queueOf(threadId);
  return queue && push(*queue, makeMessage(nullptr, message, wParam, lParam)) ? TRUE : FALSE;
}

void PostQuitMessage(int exitCode) {
  Queue& queue = currentQueue();
  {
    std::lock_guard<std::mutex> lock(queue.lock);
    // Calling again before the quit is taken only replaces the exit code; there is one WM_QUIT,
    // not two.
    queue.quit = true;
    queue.quitCode = exitCode;
    ++queue.arrivals;
  }
  queue.cv.notify_all();
}

LRESULT SendMessageW(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  Window window;
  if (!findWindow(hwnd, &window)) return 0;
  // A thread's own window is called directly. Queued, the message would wait for the very thread
  // that is blocked here.
  if (window.threadId == GetCurrentThreadId()) return window.proc(hwnd, message, wParam, lParam);
  std::shared_ptr<Queue> queue = queueOf(window.threadId);
  if (!queue) return 0;
  SentMessage sent;
  sent.msg = makeMessage(hwnd, message, wParam, lParam);
  std::unique_lock<std::mutex> lock(queue->lock);
  // Lock order: a queue's lock, then the window table's (never the reverse).
  if (queue->closed || !findWindow(hwnd, &window) || window.destroying) return 0;
  // Added under the same lock as the check above, so DestroyWindow and the thread's end each
  // either prevent the message or find it in the queue and answer it.
  queue->sent.push_back(&sent);
  ++queue->arrivals;
  queue->cv.notify_all();
  // No time limit: this ends when the owner runs the message while fetching, destroys the window
  // or ends its thread.
  queue->sentCv.wait(lock, [&] { return sent.done; });
  return sent.result;
}

// Gives 1 for a message, 0 for WM_QUIT and -1 for a null `msg`, so a loop has to test for more
// than 0.
BOOL GetMessageW(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax) {
  if (!msg) return -1;
  return takeMessage(msg, hwnd, filterMin, filterMax, true, true);
}

BOOL PeekMessageW(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax, UINT removeFlags) {
  if (!msg) return FALSE;
  // WM_QUIT gives 0 from takeMessage and still counts as a message here. Sent messages are run
  // even when the answer is FALSE.
  return takeMessage(msg, hwnd, filterMin, filterMax, (removeFlags & PM_REMOVE) != 0, false) >= 0 ? TRUE : FALSE;
}

DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds,
                                DWORD wakeMask) {
  // Waits on the message queue alone; any handle count but 0 is refused.
  if (count != 0) return WAIT_FAILED;
  Queue& queue = currentQueue();
  std::unique_lock<std::mutex> lock(queue.lock);
  // The sum is 64 bits wide, so it does not wrap as a 32-bit tick count would: clock 1000 and 250
  // ms give 1250.
  const uint64_t deadline = milliseconds == INFINITE ? kNever : KZPLAT::currentTimeMs() + milliseconds;
  for (;;) {
    settleTimers(queue);
    // Tested before the deadline, so a wait of 0 ms works as a poll. Messages are neither removed
    // nor run, and one that was only peeked at ends the next wait at once.
    if (!queue.posted.empty() || !queue.sent.empty() || queue.quit) return WAIT_OBJECT_0;
    if (deadline != kNever && KZPLAT::currentTimeMs() >= deadline) return WAIT_TIMEOUT;
    waitForArrival(queue, lock, deadline);
  }
}

BOOL TranslateMessage(const MSG* msg) { return FALSE; }

namespace {

// The procedure of the calling thread's timer that `msg` names, or null: a
// WM_TIMER anyone may post is never called through as a procedure unless
// SetTimer gave that procedure for that timer.
TIMERPROC registeredTimerProc(const MSG& msg) {
  if (msg.message != WM_TIMER || msg.lParam == 0) return nullptr;
  Queue& queue = currentQueue();
  std::lock_guard<std::mutex> lock(queue.lock);
  for (const QueueTimer& timer : queue.timers) {
    // All three values must agree, so a message taken out before its timer was killed or given
    // another procedure no longer leads to the old one.
    if (timer.hwnd == msg.hwnd && timer.id == msg.wParam && reinterpret_cast<LPARAM>(timer.proc) == msg.lParam) {
      return timer.proc;
    }
  }
  return nullptr;
}

}  // namespace

LRESULT DispatchMessageW(const MSG* msg) {
  if (!msg) return 0;
  // The queue's lock is already released here, so the timer procedure may call SetTimer or
  // KillTimer. For a message from settleTimers, the time passed on is the due time, not the
  // present.
  if (TIMERPROC proc = registeredTimerProc(*msg)) {
    proc(msg->hwnd, WM_TIMER, msg->wParam, msg->time);
    return 0;
  }
  if (!msg->hwnd) return 0;
  return callWindow(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

namespace {

// The queue that keeps `hwnd`'s timers: its owner's, or the caller's for a
// null `hwnd`; null for a handle that is no window.
std::shared_ptr<Queue> timerQueue(HWND hwnd) {
  if (!hwnd) {
    // Called for its effect: it fills currentHolder.queue if this is the thread's first use.
    currentQueue();
    return currentHolder.queue;
  }
  Window window;
  if (!findWindow(hwnd, &window)) return nullptr;
  return queueOf(window.threadId);
}

}  // namespace

UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapseMs, TIMERPROC proc) {
  if (FAILED(compat::vdev::takeFault("SetTimer"))) return 0;
  std::shared_ptr<Queue> queue = timerQueue(hwnd);
  if (!queue) return 0;
  // Short periods, 0 included, are raised to the minimum.
  const uint64_t period = std::max<uint64_t>(elapseMs, USER_TIMER_MINIMUM);
  UINT_PTR result;
  {
    std::lock_guard<std::mutex> lock(queue->lock);
    if (queue->closed) return 0;
    auto it = std::find_if(queue->timers.begin(), queue->timers.end(),
                           [hwnd, id](const QueueTimer& timer) { return timer.hwnd == hwnd && timer.id == id; });
    // Without a window, a given id counts only if it names an existing timer, which is then
    // replaced; otherwise the caller must use the id returned.
    if (it == queue->timers.end() && !hwnd) {
      // A thread timer without one of that id gets a fresh id.
      do {
        id = queue->nextThreadTimerId++;
      } while (id == 0 || std::any_of(queue->timers.begin(), queue->timers.end(),
                                      [id](const QueueTimer& timer) { return !timer.hwnd && timer.id == id; }));
    }
    const uint64_t due = KZPLAT::currentTimeMs() + period;
    // Setting an existing timer again restarts its countdown from now. A WM_TIMER already waiting
    // stays in the queue.
    if (it != queue->timers.end()) {
      it->proc = proc;
      it->periodMs = period;
      it->dueMs = due;
    } else {
      queue->timers.push_back(QueueTimer{hwnd, id, proc, period, due});
    }
    // A window's timer may have id 0, but 0 returned means failure, so 1 is returned instead. The
    // timer itself keeps id 0, in its messages and for KillTimer.
    result = hwnd && id == 0 ? 1 : id;
    // Its waiter recomputes when to wake.
    ++queue->arrivals;
  }
  queue->cv.notify_all();
  return result;
}

BOOL KillTimer(HWND hwnd, UINT_PTR id) {
  std::shared_ptr<Queue> queue = timerQueue(hwnd);
  if (!queue) return FALSE;
  std::lock_guard<std::mutex> lock(queue->lock);
  auto it = std::find_if(queue->timers.begin(), queue->timers.end(),
                         [hwnd, id](const QueueTimer& timer) { return timer.hwnd == hwnd && timer.id == id; });
  if (it == queue->timers.end()) return FALSE;
  // Copied because the erase invalidates `it`, while the search for waiting messages still needs
  // the window and id.
  const QueueTimer killed = *it;
  queue->timers.erase(it);
  // A WM_TIMER already queued goes as well, so none is fetched after the timer has been killed.
  queue->posted.erase(std::remove_if(queue->posted.begin(), queue->posted.end(),
                                     [&killed](const PostedMessage& p) { return isTimerMessage(p.msg, killed); }),
                      queue->posted.end());
  return TRUE;
}

namespace {

// Resource tokens: a small base per kind plus the resource number.
template <class T>
T token(uintptr_t base, LPCWSTR name) {
  // A value below 0x10000 is a resource number. Real strings are not read and all share 0xFFFF:
  // icon 5 gives 0x100005, any named icon 0x10FFFF. The bases lie 0x100000 apart, so icons and
  // cursors never share a value.
  const uintptr_t value = reinterpret_cast<uintptr_t>(name);
  return reinterpret_cast<T>(base + (value < 0x10000 ? value : 0xFFFF));
}

}  // namespace

HICON LoadIconW(HINSTANCE instance, LPCWSTR name) { return token<HICON>(0x100000, name); }

HCURSOR LoadCursorW(HINSTANCE instance, LPCWSTR name) { return token<HCURSOR>(0x200000, name); }

HGDIOBJ GetStockObject(int object) {
  // Object 0 gives 0x300000, so a valid number never yields null.
  return object < 0 ? nullptr : reinterpret_cast<HGDIOBJ>(uintptr_t(0x300000) + static_cast<uintptr_t>(object));
}
