#include "winnmedia/src/DispatcherThread.h"

#include <pthread.h>

#include <atomic>
#include <utility>

#include "compat/src/Avrt.h"
#include "compat/src/Com.h"
#include "winnmedia/src/WinNBase.h"

namespace WinNMedia {
namespace {

std::atomic<uint64_t> g_nextDispatcherId{1};
// The dispatcher whose worker the calling thread is; 0 on other threads.
thread_local uint64_t tlsDispatcherId = 0;

}  // namespace

DispatcherThread::DispatcherThread(const std::string& name, bool mediaFoundation)
    : _id(g_nextDispatcherId.fetch_add(1)), _name(name), _mediaFoundation(mediaFoundation) {
  InitLock(&_controlLock);
  start();
}

DispatcherThread::~DispatcherThread() {
  stop();
  DeleteLock(&_controlLock);
}

bool DispatcherThread::start() {
  AutoLock lock(&_controlLock);
  if (!_thread) {
    auto worker = std::make_shared<Worker>();
    worker->name = _name;
    worker->mediaFoundation = _mediaFoundation;
    worker->dispatcherId = _id;
    auto* held = new std::shared_ptr<Worker>(worker);
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 0, threadMain, held, 0, &id);
    if (thread) {
      _thread = thread;
      _threadId = id;
      _worker = std::move(worker);
    } else {
      delete held;
    }
  }
  if (_thread) _running = true;
  return true;
}

bool DispatcherThread::enqueue(Worker::Task task) {
  if (!_running || !_worker) return false;
  {
    std::lock_guard<std::mutex> queueLock(_worker->lock);
    Worker& w = *_worker;
    if (w.count == w.ring.size()) {
      // Full: a ring twice the size, its tasks moved over in order.
      std::vector<Worker::Task> grown(w.ring.empty() ? 16 : w.ring.size() * 2);
      for (size_t i = 0; i < w.count; ++i) grown[i] = std::move(w.ring[(w.head + i) % w.ring.size()]);
      w.ring.swap(grown);
      w.head = 0;
    }
    w.ring[(w.head + w.count) % w.ring.size()] = std::move(task);
    ++w.count;
  }
  _worker->cv.notify_one();
  return true;
}

bool DispatcherThread::post(std::function<void()> task) {
  Worker::Task record;
  record.callable = std::move(task);
  AutoLock lock(&_controlLock);
  return enqueue(std::move(record));
}

bool DispatcherThread::postAndWait(std::function<void()> task) {
  // Also on a worker that is finishing its queue behind a stop.
  if (tlsDispatcherId == _id) {
    // Inline, so that a task may call its owner's synchronous operations.
    task();
    return true;
  }
  // Every queued task runs, a stop lets the worker finish the queue first:
  // the completion on this stack is always set before this returns.
  Worker::Completion done;
  Worker::Task record;
  record.callable = std::move(task);
  record.done = &done;
  {
    AutoLock lock(&_controlLock);
    if (!enqueue(std::move(record))) return false;
  }
  std::unique_lock<std::mutex> lock(done.lock);
  done.cv.wait(lock, [&] { return done.done; });
  return true;
}

void DispatcherThread::setRealtime(const std::wstring& taskName) {
  AutoLock lock(&_controlLock);
  // The task runs on the worker that owns `worker`, which therefore lives.
  Worker* worker = _worker.get();
  Worker::Task record;
  record.callable = [worker, taskName] {
    if (worker->mmcss) return;
    DWORD taskIndex = 0;
    worker->mmcss = AvSetMmThreadCharacteristicsW(taskName.c_str(), &taskIndex);
    if (worker->mmcss) AvSetMmThreadPriority(worker->mmcss, AVRT_PRIORITY_HIGH);
  };
  enqueue(std::move(record));
}

bool DispatcherThread::stop() {
  HANDLE thread;
  DWORD threadId;
  {
    AutoLock lock(&_controlLock);
    if (!_running) return true;
    Worker::Task record;
    record.stopRequest = true;
    enqueue(std::move(record));
    _running = false;
    // The dispatcher lets go of the ending worker at once, so that a start
    // while it finishes makes a fresh one instead of feeding the old queue
    // behind its stop request.
    thread = std::exchange(_thread, nullptr);
    threadId = std::exchange(_threadId, 0);
    _worker.reset();
  }
  // The worker cannot wait for itself: it ends once the running task returns.
  if (threadId != GetCurrentThreadId()) WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  return true;
}

DWORD WINAPI DispatcherThread::threadMain(LPVOID parameter) {
  std::shared_ptr<Worker> worker = std::move(*static_cast<std::shared_ptr<Worker>*>(parameter));
  delete static_cast<std::shared_ptr<Worker>*>(parameter);
  run(*worker);
  return 0;
}

void DispatcherThread::run(Worker& worker) {
  tlsDispatcherId = worker.dispatcherId;
  // The kernel keeps at most 15 characters of a thread's name.
  pthread_setname_np(pthread_self(), worker.name.substr(0, 15).c_str());
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (worker.mediaFoundation) MFStartup(MF_VERSION, MFSTARTUP_FULL);
  for (;;) {
    Worker::Task task;
    {
      std::unique_lock<std::mutex> lock(worker.lock);
      worker.cv.wait(lock, [&] { return worker.count > 0; });
      task = std::move(worker.ring[worker.head]);
      worker.head = (worker.head + 1) % worker.ring.size();
      --worker.count;
    }
    if (task.stopRequest) break;
    if (task.callable) task.callable();
    if (task.done) {
      // Notified under the lock: the poster cannot return (and take the
      // completion with it) before this releases it.
      std::lock_guard<std::mutex> lock(task.done->lock);
      task.done->done = true;
      task.done->cv.notify_one();
    }
  }
  if (worker.mediaFoundation) MFShutdown();
  if (worker.mmcss) {
    AvRevertMmThreadCharacteristics(worker.mmcss);
    worker.mmcss = nullptr;
  }
  CoUninitialize();
}

}  // namespace WinNMedia
