#pragma once

// The video manager's local-preview drawing loop: one pass about every
// 33 ms on the "VideoBlitter" worker, which asks for the MMCSS "Playback"
// class when the loop starts.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "winnmedia/src/DispatcherThread.h"

namespace WinNMedia {

class VideoBlitter {
 public:
  // The worker starts idle; `pass` runs on it only between Start and Stop.
  explicit VideoBlitter(std::function<void()> pass);
  // Stops as Stop does.
  ~VideoBlitter();
  VideoBlitter(const VideoBlitter&) = delete;
  VideoBlitter& operator=(const VideoBlitter&) = delete;

  // Any thread but the worker's. A second Start while the loop runs does
  // nothing.
  void Start();
  // Ends the loop (a pass under way finishes first) and the worker; once it
  // returns the pass is not called any more. Not from inside the pass.
  void Stop();

  // Passes run so far; for tests.
  uint64_t passes() const { return _passes.load(); }

 private:
  void _Loop();

  std::atomic<bool> _stop{true};
  std::mutex _waitLock;  // wakes the loop's pause when Stop comes
  std::condition_variable _wake;
  std::atomic<uint64_t> _passes{0};
  const std::function<void()> _pass;
  DispatcherThread _worker;
};

}  // namespace WinNMedia
