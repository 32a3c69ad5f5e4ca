#pragma once

// The one worker-thread type of the device layer: runs the callables it is
// given one at a time, in posting order, on a thread of its own on which COM
// (and, when asked, Media Foundation) is started. Every operation may be
// called on any thread, the worker's own included. In steady state a post
// allocates nothing when its callable fits std::function's inline storage
// (a lambda holding one or two pointers), nor does a waiting post.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "compat/src/WinBase.h"

namespace WinNMedia {

class DispatcherThread {
 public:
  // Starts the worker at once.
  DispatcherThread(const std::string& name, bool mediaFoundation);
  // Stops as stop does; on the worker itself (a task dropping the last
  // reference to its owner) the worker finishes its queue after this object
  // is gone, touching only state it owns.
  ~DispatcherThread();
  DispatcherThread(const DispatcherThread&) = delete;
  DispatcherThread& operator=(const DispatcherThread&) = delete;

  // Creates a worker when there is none; true even when the system refused
  // one (every post then fails).
  bool start();
  // Queues the callable; false (dropped unrun) while stopped.
  bool post(std::function<void()> task);
  // Runs the callable and returns once it has run: inline on the worker
  // itself, else queued behind what is pending. False (not run) while
  // stopped. Two dispatchers must never wait on each other this way.
  bool postAndWait(std::function<void()> task);
  // Queues the worker's real-time request under the scheduler task name;
  // the first request of a worker holds until that worker ends.
  void setRealtime(const std::wstring& taskName);
  // Lets the worker run everything queued so far, then ends it and waits for
  // it; on the worker itself it queues the end without waiting. Posts fail
  // from here on (a waiting post from a task still queued runs inline); a
  // start during the wait makes a fresh worker. True; a second stop does
  // nothing.
  bool stop();

 private:
  // What one worker owns; shared with the worker so that it outlives a
  // dispatcher destroyed by one of its own tasks.
  struct Worker {
    // Set by the worker once a waiting post's task has run; lives on the
    // waiting poster's stack.
    struct Completion {
      std::mutex lock;
      std::condition_variable cv;
      bool done = false;
    };
    struct Task {
      bool stopRequest = false;
      std::function<void()> callable;
      Completion* done = nullptr;
    };
    std::string name;
    bool mediaFoundation = false;
    uint64_t dispatcherId = 0;
    // No cap on pending tasks: a bounded counter would refuse a release and
    // leave a waiting poster hanging. A ring that grows to the longest
    // backlog seen and never shrinks, so that steady traffic allocates
    // nothing (a deque allocates a block every few tasks).
    std::mutex lock;
    std::condition_variable cv;
    std::vector<Task> ring;
    size_t head = 0;
    size_t count = 0;
    HANDLE mmcss = nullptr;  // worker only
  };

  static DWORD WINAPI threadMain(LPVOID parameter);
  static void run(Worker& worker);
  // Under the control lock.
  bool enqueue(Worker::Task task);

  const uint64_t _id;  // unique per dispatcher, never reused
  CRITICAL_SECTION _controlLock;  // handle, id, running flag, current worker
  HANDLE _thread = nullptr;
  DWORD _threadId = 0;
  std::shared_ptr<Worker> _worker;
  const std::string _name;
  const bool _mediaFoundation;
  bool _running = false;
};

}  // namespace WinNMedia
