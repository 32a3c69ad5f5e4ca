#include "compat/src/WinBase.h"

#include <condition_variable>
#include <thread>
#include <unordered_map>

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
  auto* object = new ThreadObject;
  object->refs.fetch_add(1);  // the thread's own
  DWORD id = 0;
  bool idKnown = false;
  std::mutex idLock;
  std::condition_variable idCv;
  try {
    std::thread([object, start, parameter, &id, &idKnown, &idLock, &idCv] {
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
    }).detach();
  } catch (const std::system_error&) {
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
  release(object);
  return TRUE;
}
