/*
 * Keeps delivered log lines in memory for tests to search or wait on. The constructor publishes
 * its state through a global pointer, which deliver follows on the logging threads. Queries take
 * only the state's own lock.
 */
#include "kzplat/src/LogCapture.h"

#include <atomic>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace KZPLAT {

struct LogCapture::State {
  mutable std::mutex m;
  mutable std::condition_variable cv;
  std::vector<Line> lines;
};

namespace {
std::mutex g_captureLock;
std::atomic<LogCapture::State*> g_capture{nullptr};
}  // namespace

LogCapture::LogCapture() : _state(new State) {
  std::lock_guard<std::mutex> guard(g_captureLock);
  assert(!g_capture.load());
  g_capture.store(_state);
}

LogCapture::~LogCapture() {
  {
    // Waits out a deliver in progress, which holds this lock to its end, so the state is not freed
    // under it.
    std::lock_guard<std::mutex> guard(g_captureLock);
    g_capture.store(nullptr);
  }
  delete _state;
}

void LogCapture::deliver(const char* tag, int level, const char* text) {
  if (!isActive()) return;
  std::lock_guard<std::mutex> guard(g_captureLock);
  // Read again under the lock: the instance may have gone since the unlocked check.
  State* s = g_capture.load();
  if (!s) return;
  std::lock_guard<std::mutex> lock(s->m);
  s->lines.push_back(Line{tag, level, text});
  s->cv.notify_all();
}

bool LogCapture::isActive() { return g_capture.load(std::memory_order_acquire) != nullptr; }

std::vector<LogCapture::Line> LogCapture::lines() const {
  std::lock_guard<std::mutex> lock(_state->m);
  return _state->lines;
}

size_t LogCapture::count(const std::string& fragment) const {
  std::lock_guard<std::mutex> lock(_state->m);
  size_t n = 0;
  for (const Line& l : _state->lines)
    if (l.text.find(fragment) != std::string::npos) ++n;
  return n;
}

bool LogCapture::waitFor(const std::string& fragment, uint32_t timeoutMs) const {
  std::unique_lock<std::mutex> lock(_state->m);
  // The scan includes lines captured before the call, so an early arrival is not missed; false
  // means the time ran out.
  return _state->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    for (const Line& l : _state->lines)
      if (l.text.find(fragment) != std::string::npos) return true;
    return false;
  });
}

void LogCapture::clear() {
  std::lock_guard<std::mutex> lock(_state->m);
  _state->lines.clear();
}

}  // namespace KZPLAT
