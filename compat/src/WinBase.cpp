#include "compat/src/WinBase.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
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
  // Under the thread registry's lock until the registry hands the object to
  // the one caller that joins (or, failing that, detaches) it.
  std::thread thread;
};

void release(KernelObject* object) {
  if (object->refs.fetch_sub(1) == 1) delete object;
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
  release(object);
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
    if (state) event->cv.notify_all();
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
      release(object);
    });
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
  release(object);
  return signalled ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

BOOL CloseHandle(HANDLE handle) {
  KernelObject* object = nullptr;
  {
    HandleTable& t = handles();
    std::lock_guard<std::mutex> lock(t.lock);
    auto it = t.objects.find(handle);
    if (it == t.objects.end()) return FALSE;
    object = it->second;
    t.objects.erase(it);
  }
  const bool isThread = dynamic_cast<ThreadObject*>(object) != nullptr;
  release(object);
  if (isThread) joinFinishedThreads();
  return TRUE;
}

namespace compat {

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
