#pragma once

// A one-shot timer of a layout front on the front's queue: the change,
// result and wait-stream timers of both generations. Changes that arrive
// while the timer runs are merged into its one run, unless it was started
// more than a second ago, when it starts over so that a steady stream of
// changes cannot hold the run back for ever.
//
// "KZSRV_PROC" only. The owner stops the timer (and removes its own queued
// tasks) in its destructor; the timer itself cancels nothing on destruction.

#include <cstdint>
#include <utility>

#include "kzplat/src/Clock.h"
#include "kzplat/src/WorkQueue.h"

namespace KZSERVICE {

class LayoutRunTimer {
 public:
  // The owner's log lines, each with one "%ld" for the timer's id but
  // `reset`, which has none (null for a timer that is never armed).
  struct Texts {
    const char* start;
    const char* stop;
    const char* handle;
    const char* reset;
  };

  // The queue is not owned; taskName and the texts are literals.
  LayoutRunTimer(KZPLAT::WorkQueue* queue, const char* taskName, uint32_t delayMs, const Texts& texts)
      : _queue(queue), _taskName(taskName), _delayMs(delayMs), _texts(texts) {}
  LayoutRunTimer(const LayoutRunTimer&) = delete;
  LayoutRunTimer& operator=(const LayoutRunTimer&) = delete;

  bool running() const { return _id != nullptr; }

  // Starts the timer, or leaves a running one alone (the change joins its
  // run) unless it started more than a second ago: then it starts over.
  template <class T, class Fn, class... Args>
  void arm(T* owner, Fn member, Args&&... args) {
    if (_id != nullptr) {
      if (KZPLAT::currentTimeMs() - _startMs <= kStaleSpanMs) return;
      logText(_texts.reset);
      stop();
    }
    start(owner, member, std::forward<Args>(args)...);
  }

  // Starts the timer unless it runs; no restart.
  template <class T, class Fn, class... Args>
  void startUnlessRunning(T* owner, Fn member, Args&&... args) {
    if (_id == nullptr) start(owner, member, std::forward<Args>(args)...);
  }

  // Cancels a running timer (with the stop line).
  void stop();
  // The first step of the timer's task: the handle line, then stop.
  void fired();

 private:
  static constexpr uint64_t kStaleSpanMs = 1000;

  template <class T, class Fn, class... Args>
  void start(T* owner, Fn member, Args&&... args) {
    _id = _queue->postTimer(_taskName, _delayMs, false, owner, member, std::forward<Args>(args)...);
    _startMs = KZPLAT::currentTimeMs();
    logId(_texts.start);
  }
  void logText(const char* text) const;
  void logId(const char* format) const;

  KZPLAT::WorkQueue* _queue;
  const char* _taskName;
  uint32_t _delayMs;
  Texts _texts;
  KZPLAT::WorkQueue::TimerId _id = nullptr;
  uint64_t _startMs = 0;
};

}  // namespace KZSERVICE
