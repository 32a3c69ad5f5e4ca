/*
 * Repeats a drawing callback on a worker thread, at most once per 33 ms, from Start until Stop.
 * One stop flag ends both the loop and its pause.
 */
#include "winnmedia/src/VideoBlitter.h"

#include <utility>

#include "kzplat/src/Clock.h"

namespace WinNMedia {
namespace {

constexpr uint64_t kBlitPeriodMs = 33;

}  // namespace

VideoBlitter::VideoBlitter(std::function<void()> pass) : _pass(std::move(pass)), _worker("VideoBlitter", false) {}

VideoBlitter::~VideoBlitter() { Stop(); }

void VideoBlitter::Start() {
  {
    std::lock_guard<std::mutex> lock(_waitLock);
    if (!_stop.load()) return;
    _stop.store(false);
  }
  _worker.start();
  _worker.setRealtime(L"Playback");
  _worker.post([this] { _Loop(); });
}

void VideoBlitter::Stop() {
  {
    // The flag changes under the lock; otherwise the notification could fall between the loop's
    // check and its sleep and be lost.
    std::lock_guard<std::mutex> lock(_waitLock);
    _stop.store(true);
  }
  _wake.notify_all();
  _worker.stop();
}

void VideoBlitter::_Loop() {
  while (!_stop.load()) {
    const uint64_t started = KZPLAT::currentTimeMs();
    if (_pass) _pass();
    _passes.fetch_add(1);
    const uint64_t took = KZPLAT::currentTimeMs() - started;
    // A pass begun at 1000 that takes 10 ms is followed by a wait until 1033; one of 33 ms or more
    // by the next pass at once.
    if (took >= kBlitPeriodMs) continue;
    // The pause is a wait on the stop flag, so that Stop never waits for it.
    std::unique_lock<std::mutex> lock(_waitLock);
    KZPLAT::waitUntilClock(lock, _wake, started + kBlitPeriodMs, [this] { return _stop.load(); });
  }
}

}  // namespace WinNMedia
