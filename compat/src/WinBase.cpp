#include "compat/src/WinBase.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <limits>
#include <thread>
#include <unordered_map>
#include <vector>

#include "compat/src/VirtualDevices.h"
#include "kzplat/src/Clock.h"
#include "kzplat/src/Thread.h"

namespace {

// One kernel object. `refs` counts the handle table's entry and every user
// in progress (a wait, a running thread).
struct KernelObject {
  virtual ~KernelObject() = default;
  // Under `lock`.
  virtual bool signalled() const = 0;
  // Under `lock`, after a wait that saw the object signalled.
  virtual void acquired() {}

  std::mutex lock;
  std::condition_variable cv;
  std::atomic<int> refs{1};
};

struct EventObject : KernelObject {
  bool signalled() const override { return state; }
  void acquired() override {
    if (!manualReset) state = false;
  }
  bool manualReset = false;
  bool state = false;
};

struct ThreadObject : KernelObject {
  bool signalled() const override { return finished; }
  bool finished = false;
  DWORD exitCode = 0;
  // Under `lock`: set once the thread was joined (or let go), by whoever
  // took it out of the registry.
  bool joined = false;
  // Under the thread registry's lock until the registry hands the object to
  // the one caller that joins (or, failing that, detaches) it.
  std::thread thread;
  // The thread's identity, set with `thread` and never changed.
  std::thread::id identity;
};

// Waitable timer. Its firing is a matter of the clock, so its state is
// brought up to date by every look at it (under `lock`).
struct TimerObject : KernelObject {
  bool signalled() const override {
    settle();
    return state;
  }
  void acquired() override {
    if (!manualReset) state = false;
  }
  void settle() const {
    if (!armed) return;
    const uint64_t now = KZPLAT::currentTimeMs();
    if (now < dueMs) return;
    state = true;
    if (periodMs > 0) {
      dueMs += ((now - dueMs) / periodMs + 1) * periodMs;
    } else {
      armed = false;
    }
  }
  // The clock time at which the timer next fires, or none.
  uint64_t nextDueMs() const { return armed ? dueMs : std::numeric_limits<uint64_t>::max(); }

  bool manualReset = false;
  mutable bool state = false;
  mutable bool armed = false;
  mutable uint64_t dueMs = 0;
  uint64_t periodMs = 0;
};

// Waits on several objects cannot sleep on each object's own condition, so
// every change that may signal an object also bumps this generation, on
// which WaitForMultipleObjects sleeps.
struct SignalHub {
  std::mutex lock;
  std::condition_variable cv;
  uint64_t generation = 0;
};

SignalHub& signalHub() {
  static SignalHub* hub = new SignalHub;  // threads may signal during unload
  return *hub;
}

std::atomic<uint64_t> staleCloses{0};

void announceSignal() {
  SignalHub& hub = signalHub();
  {
    std::lock_guard<std::mutex> lock(hub.lock);
    ++hub.generation;
  }
  hub.cv.notify_all();
}

void release(KernelObject* object) {
  // The null test also keeps g++ 12 at -O3 from warning of a write through a
  // null pointer where a handle lookup may come back empty.
  if (object != nullptr && object->refs.fetch_sub(1) == 1) delete object;
}

struct HandleTable {
  std::mutex lock;
  std::unordered_map<HANDLE, KernelObject*> objects;
};

HandleTable& handles() {
  static HandleTable* table = new HandleTable;  // threads may close handles at exit
  return *table;
}

HANDLE insert(KernelObject* object) {
  HandleTable& t = handles();
  std::lock_guard<std::mutex> lock(t.lock);
  t.objects.emplace(object, object);
  return object;
}

// The object of an open handle with a reference for the caller, or null.
KernelObject* acquire(HANDLE handle) {
  HandleTable& t = handles();
  std::lock_guard<std::mutex> lock(t.lock);
  auto it = t.objects.find(handle);
  if (it == t.objects.end()) return nullptr;
  it->second->refs.fetch_add(1);
  return it->second;
}

// Every thread CreateThread made and nobody has joined yet, each holding a
// reference to its object. A thread is joined once its function has
// returned: by the next CreateThread or CloseHandle of a thread, and at the
// latest when the library unloads, so that no thread of ours still runs the
// library's code (its last steps, its thread-local destructors) once the
// library is gone.
struct ThreadRegistry {
  std::mutex lock;
  std::vector<ThreadObject*> threads;
};

ThreadRegistry& threadRegistry() {
  static ThreadRegistry* registry = new ThreadRegistry;  // threads may still report after unload starts
  return *registry;
}

bool threadFinished(ThreadObject* object) {
  std::lock_guard<std::mutex> lock(object->lock);
  return object->finished;
}

// Joins a thread taken out of the registry and drops the registry's
// reference. A thread never joins itself (it ends on its own, detached).
void joinTaken(ThreadObject* object) {
  if (object->thread.joinable()) {
    if (object->thread.get_id() == std::this_thread::get_id()) {
      object->thread.detach();
    } else {
      object->thread.join();
    }
  }
  {
    std::lock_guard<std::mutex> lock(object->lock);
    object->joined = true;
  }
  object->cv.notify_all();
  release(object);
}

// After a wait saw a thread's object signalled: the function has returned,
// but the thread may still run its last steps (releasing its reference,
// thread-local destructors). The wait returns only once the thread is gone,
// so that whoever waited for it (a dispatcher's stop, an owner about to be
// freed or unloaded) finds nothing of it running. The caller holds a
// reference to the object; never the thread itself.
void joinSeenFinished(KernelObject* seen) {
  auto* object = dynamic_cast<ThreadObject*>(seen);
  if (!object) return;
  bool taken = false;
  {
    ThreadRegistry& r = threadRegistry();
    std::lock_guard<std::mutex> lock(r.lock);
    if (object->identity == std::this_thread::get_id()) return;
    auto it = std::find(r.threads.begin(), r.threads.end(), object);
    if (it != r.threads.end()) {
      r.threads.erase(it);
      taken = true;
    }
  }
  if (taken) {
    joinTaken(object);
    return;
  }
  // Another caller took it and is joining it now.
  std::unique_lock<std::mutex> lock(object->lock);
  object->cv.wait(lock, [object] { return object->joined; });
}

// Takes the threads whose function has returned out of the registry and
// joins them (outside the registry's lock: a thread's last steps may create
// or close threads themselves).
void joinFinishedThreads() {
  std::vector<ThreadObject*> finished;
  {
    ThreadRegistry& r = threadRegistry();
    std::lock_guard<std::mutex> lock(r.lock);
    auto keep = std::partition(r.threads.begin(), r.threads.end(),
                               [](ThreadObject* object) { return !threadFinished(object); });
    finished.assign(keep, r.threads.end());
    r.threads.erase(keep, r.threads.end());
  }
  for (ThreadObject* object : finished) joinTaken(object);
}

// Joins every thread still known when the library unloads.
struct ThreadsJoinedAtUnload {
  ~ThreadsJoinedAtUnload() { compat::joinThreads(kUnloadThreadWaitMs); }
  static constexpr uint32_t kUnloadThreadWaitMs = 2000;
} threadsJoinedAtUnload;

BOOL setEventState(HANDLE handle, bool state) {
  KernelObject* object = acquire(handle);
  auto* event = dynamic_cast<EventObject*>(object);
  if (event) {
    {
      std::lock_guard<std::mutex> lock(event->lock);
      event->state = state;
    }
    if (state) {
      event->cv.notify_all();
      announceSignal();
    }
  }
  if (object) release(object);
  return event ? TRUE : FALSE;
}

}  // namespace

HANDLE CreateEventExW(void* attributes, LPCWSTR name, DWORD flags, DWORD access) {
  if (FAILED(compat::vdev::takeFault("CreateEventExW"))) return nullptr;
  auto* event = new EventObject;
  event->manualReset = (flags & CREATE_EVENT_MANUAL_RESET) != 0;
  event->state = (flags & CREATE_EVENT_INITIAL_SET) != 0;
  return insert(event);
}

BOOL SetEvent(HANDLE event) { return setEventState(event, true); }

BOOL ResetEvent(HANDLE event) { return setEventState(event, false); }

HANDLE CreateThread(void* attributes, size_t stackSize, LPTHREAD_START_ROUTINE start, LPVOID parameter,
                    DWORD flags, LPDWORD threadId) {
  if (!start || FAILED(compat::vdev::takeFault("CreateThread"))) return nullptr;
  joinFinishedThreads();
  auto* object = new ThreadObject;
  object->refs.fetch_add(2);  // the thread's own and the registry's
  DWORD id = 0;
  bool idKnown = false;
  std::mutex idLock;
  std::condition_variable idCv;
  try {
    ThreadRegistry& registry = threadRegistry();
    std::lock_guard<std::mutex> registryLock(registry.lock);
    registry.threads.reserve(registry.threads.size() + 1);
    object->thread = std::thread([object, start, parameter, &id, &idKnown, &idLock, &idCv] {
      {
        std::lock_guard<std::mutex> lock(idLock);
        id = GetCurrentThreadId();
        idKnown = true;
        idCv.notify_one();
      }
      const DWORD code = start(parameter);
      {
        std::lock_guard<std::mutex> lock(object->lock);
        object->finished = true;
        object->exitCode = code;
      }
      object->cv.notify_all();
      announceSignal();
      release(object);
    });
    object->identity = object->thread.get_id();
    registry.threads.push_back(object);
  } catch (const std::exception&) {
    // No thread was started (or the registry had no room before it was).
    delete object;
    return nullptr;
  }
  {
    std::unique_lock<std::mutex> lock(idLock);
    idCv.wait(lock, [&] { return idKnown; });
  }
  if (threadId) *threadId = id;
  return insert(object);
}

DWORD GetCurrentThreadId() { return KZPLAT::Thread::currentThreadId(); }

BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode) {
  KernelObject* object = acquire(thread);
  auto* t = dynamic_cast<ThreadObject*>(object);
  if (t && exitCode) {
    std::lock_guard<std::mutex> lock(t->lock);
    *exitCode = t->finished ? t->exitCode : 259;  // STILL_ACTIVE
  }
  if (object) release(object);
  return t ? TRUE : FALSE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  KernelObject* object = acquire(handle);
  if (!object) return WAIT_FAILED;
  if (dynamic_cast<TimerObject*>(object)) {
    // A timer fires with the clock, not with a notification on its own
    // condition: the multiple-object wait tracks its due time.
    release(object);
    return WaitForMultipleObjects(1, &handle, FALSE, milliseconds);
  }
  bool signalled;
  {
    std::unique_lock<std::mutex> lock(object->lock);
    auto ready = [object] { return object->signalled(); };
    if (milliseconds == INFINITE) {
      object->cv.wait(lock, ready);
      signalled = true;
    } else {
      signalled = KZPLAT::waitUntilClock(lock, object->cv, KZPLAT::currentTimeMs() + milliseconds, ready);
    }
    if (signalled) object->acquired();
  }
  if (signalled) joinSeenFinished(object);
  release(object);
  return signalled ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

BOOL CloseHandle(HANDLE handle) {
  KernelObject* object = nullptr;
  {
    HandleTable& t = handles();
    std::lock_guard<std::mutex> lock(t.lock);
    auto it = t.objects.find(handle);
    if (it == t.objects.end()) {
      staleCloses.fetch_add(1);
      return FALSE;
    }
    object = it->second;
    t.objects.erase(it);
  }
  const bool isThread = dynamic_cast<ThreadObject*>(object) != nullptr;
  release(object);
  if (isThread) joinFinishedThreads();
  return TRUE;
}

namespace {

// Under every object's lock: the lowest index signalled, acquired, or -1.
int acquireAny(const std::vector<KernelObject*>& objects) {
  for (size_t i = 0; i < objects.size(); ++i) {
    std::lock_guard<std::mutex> lock(objects[i]->lock);
    if (objects[i]->signalled()) {
      objects[i]->acquired();
      return int(i);
    }
  }
  return -1;
}

// All objects at one moment: every lock is held while they are looked at.
bool acquireAll(const std::vector<KernelObject*>& objects) {
  std::vector<KernelObject*> ordered(objects);
  std::sort(ordered.begin(), ordered.end());
  for (KernelObject* o : ordered) o->lock.lock();
  bool all = true;
  for (KernelObject* o : ordered) {
    if (!o->signalled()) {
      all = false;
      break;
    }
  }
  if (all) {
    for (KernelObject* o : ordered) o->acquired();
  }
  for (auto it = ordered.rbegin(); it != ordered.rend(); ++it) (*it)->lock.unlock();
  return all;
}

uint64_t earliestTimerDue(const std::vector<KernelObject*>& objects) {
  uint64_t due = std::numeric_limits<uint64_t>::max();
  for (KernelObject* o : objects) {
    auto* timer = dynamic_cast<TimerObject*>(o);
    if (!timer) continue;
    std::lock_guard<std::mutex> lock(timer->lock);
    due = std::min(due, timer->nextDueMs());
  }
  return due;
}

constexpr uint64_t kLongestSleepMs = 24ull * 3600 * 1000;

DWORD waitOnObjects(const std::vector<KernelObject*>& objects, bool waitAll, DWORD milliseconds) {
  const uint64_t never = std::numeric_limits<uint64_t>::max();
  const uint64_t deadline = milliseconds == INFINITE ? never : KZPLAT::currentTimeMs() + milliseconds;
  SignalHub& hub = signalHub();
  for (;;) {
    uint64_t generation;
    {
      std::lock_guard<std::mutex> lock(hub.lock);
      generation = hub.generation;
    }
    if (waitAll) {
      if (acquireAll(objects)) return WAIT_OBJECT_0;
    } else {
      const int index = acquireAny(objects);
      if (index >= 0) return WAIT_OBJECT_0 + DWORD(index);
    }
    if (deadline != never && KZPLAT::currentTimeMs() >= deadline) return WAIT_TIMEOUT;
    // A look at least once a day keeps a far due time clear of the
    // condition variable's own range.
    const uint64_t soon = KZPLAT::currentTimeMs() + kLongestSleepMs;
    uint64_t wake = std::min(deadline, earliestTimerDue(objects));
    if (wake != never) wake = std::min(wake, soon);
    std::unique_lock<std::mutex> lock(hub.lock);
    auto changed = [&hub, generation] { return hub.generation != generation; };
    if (wake == never) {
      hub.cv.wait(lock, changed);
    } else {
      KZPLAT::waitUntilClock(lock, hub.cv, wake, changed);
    }
  }
}

// FILETIME of 1970-01-01 00:00:00 UTC.
constexpr int64_t kUnixEpochFileTime = 116444736000000000LL;

}  // namespace

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds) {
  if (!handles || count == 0 || count > MAXIMUM_WAIT_OBJECTS) return WAIT_FAILED;
  KernelObject* objects[MAXIMUM_WAIT_OBJECTS];
  DWORD acquired = 0;
  for (; acquired < count; ++acquired) {
    objects[acquired] = acquire(handles[acquired]);
    if (!objects[acquired]) break;
  }
  DWORD result = WAIT_FAILED;
  if (acquired == count) {
    std::vector<KernelObject*> list(objects, objects + count);
    // An object named twice cannot be waited on for all; a wait for any (the
    // capture loops' wait every period) needs no such check.
    bool repeated = false;
    if (waitAll) {
      std::vector<KernelObject*> distinct(list);
      std::sort(distinct.begin(), distinct.end());
      repeated = std::adjacent_find(distinct.begin(), distinct.end()) != distinct.end();
    }
    if (!repeated) result = waitOnObjects(list, waitAll != FALSE, milliseconds);
    if (result != WAIT_FAILED && result != WAIT_TIMEOUT) {
      if (waitAll) {
        for (KernelObject* object : list) joinSeenFinished(object);
      } else {
        joinSeenFinished(list[result - WAIT_OBJECT_0]);
      }
    }
  }
  for (DWORD i = 0; i < acquired; ++i) release(objects[i]);
  return result;
}

HANDLE CreateWaitableTimerExW(void* attributes, LPCWSTR name, DWORD flags, DWORD access) {
  if (FAILED(compat::vdev::takeFault("CreateWaitableTimerExW"))) return nullptr;
  auto* timer = new TimerObject;
  timer->manualReset = (flags & CREATE_WAITABLE_TIMER_MANUAL_RESET) != 0;
  return insert(timer);
}

HANDLE CreateWaitableTimerW(void* attributes, BOOL manualReset, LPCWSTR name) {
  return CreateWaitableTimerExW(attributes, name, manualReset ? CREATE_WAITABLE_TIMER_MANUAL_RESET : 0,
                                TIMER_ALL_ACCESS);
}

BOOL SetWaitableTimer(HANDLE handle, const LARGE_INTEGER* dueTime, LONG periodMs, PTIMERAPCROUTINE completion,
                      LPVOID completionArg, BOOL resume) {
  if (!dueTime || periodMs < 0 || completion) return FALSE;
  KernelObject* object = acquire(handle);
  auto* timer = dynamic_cast<TimerObject*>(object);
  if (timer) {
    const uint64_t now = KZPLAT::currentTimeMs();
    int64_t delay100ns = 0;
    if (dueTime->QuadPart < 0) {
      // Far past any clock we run on: treated as never less than now.
      delay100ns = dueTime->QuadPart == std::numeric_limits<LONGLONG>::min() ? std::numeric_limits<int64_t>::max()
                                                                              : -dueTime->QuadPart;
    } else if (dueTime->QuadPart > 0) {
      const int64_t nowFileTime = int64_t(KZPLAT::currentWallTimeMs()) * 10000 + kUnixEpochFileTime;
      delay100ns = dueTime->QuadPart > nowFileTime ? dueTime->QuadPart - nowFileTime : 0;
    }
    {
      std::lock_guard<std::mutex> lock(timer->lock);
      const uint64_t delayMs = uint64_t(delay100ns) / 10000 + (uint64_t(delay100ns) % 10000 != 0 ? 1 : 0);
      timer->state = false;
      timer->armed = true;
      timer->dueMs = delayMs > std::numeric_limits<uint64_t>::max() - now ? std::numeric_limits<uint64_t>::max()
                                                                         : now + delayMs;
      timer->periodMs = uint64_t(periodMs);
    }
    // Waiters recompute when to look again.
    announceSignal();
  }
  if (object) release(object);
  return timer ? TRUE : FALSE;
}

BOOL CancelWaitableTimer(HANDLE handle) {
  KernelObject* object = acquire(handle);
  auto* timer = dynamic_cast<TimerObject*>(object);
  if (timer) {
    std::lock_guard<std::mutex> lock(timer->lock);
    timer->settle();  // a firing already due stays signalled, as it would have
    timer->armed = false;
  }
  if (object) release(object);
  return timer ? TRUE : FALSE;
}

void Sleep(DWORD milliseconds) {
  if (milliseconds == 0) {
    std::this_thread::yield();
    return;
  }
  // Nothing signals these: only the clock reaching the deadline ends the wait.
  std::mutex lock;
  std::condition_variable cv;
  std::unique_lock<std::mutex> held(lock);
  const uint64_t deadline = KZPLAT::currentTimeMs() + milliseconds;
  while (KZPLAT::currentTimeMs() < deadline) KZPLAT::waitUntilClock(held, cv, deadline, [] { return false; });
}

BOOL QueryPerformanceCounter(LARGE_INTEGER* counter) {
  if (!counter) return FALSE;
  counter->QuadPart = LONGLONG(KZPLAT::currentTime100ns());
  return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
  if (!frequency) return FALSE;
  frequency->QuadPart = 10000000;
  return TRUE;
}

namespace compat {

uint64_t staleHandleCloses() { return staleCloses.load(); }

void joinThreads(uint32_t waitMs) {
  std::vector<ThreadObject*> taken;
  {
    ThreadRegistry& r = threadRegistry();
    std::lock_guard<std::mutex> lock(r.lock);
    taken.swap(r.threads);
  }
  // Real time: the platform clock may be a stopped test clock by now.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  for (ThreadObject* object : taken) {
    bool finished;
    {
      std::unique_lock<std::mutex> lock(object->lock);
      finished = object->cv.wait_until(lock, deadline, [object] { return object->finished; });
    }
    // One still running past the wait would hold the caller for good: it is
    // let go, as before.
    if (!finished && object->thread.joinable() && object->thread.get_id() != std::this_thread::get_id()) {
      object->thread.detach();
    }
    joinTaken(object);
  }
}

}  // namespace compat
