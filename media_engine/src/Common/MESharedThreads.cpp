/*
 * Owns two worker threads, one shared and one for dumps, and puts their starts and stops under one
 * lock. The shared thread is started on construction, while the dump thread is started only when
 * dumping is enabled. That setting survives stop, so a later start brings the dump thread back.
 */
#include "media_engine/include/MESharedThreads.h"

#include "kzplat/src/Thread.h"

namespace KZME {

MESharedThreads& MESharedThreads::getInstance() {
  static MESharedThreads instance;
  return instance;
}

void MESharedThreads::resetForTest() {
  MESharedThreads& threads = getInstance();
  threads.stop();
  {
    std::lock_guard<std::mutex> lock(threads._controlLock);
    // Cleared between stop and start so that only the shared thread comes back. The lock is scoped
    // to this line because both calls take it themselves.
    threads._dumpEnabled = false;
  }
  threads.start();
}

MESharedThreads::MESharedThreads() : _sharedThread("MESharedThread"), _dumpThread("MEDumpThread") { start(); }

MESharedThreads::~MESharedThreads() { stop(); }

bool MESharedThreads::start() {
  std::lock_guard<std::mutex> lock(_controlLock);
  if (!_sharedThread.isRunning()) {
    _sharedThread.start(KZPLAT::kPriorityNormal);
    _sharedThread.setStopLogEnabled(false);
    _dumpThread.setStopLogEnabled(false);
  }
  if (_dumpEnabled && !_dumpThread.isRunning()) _dumpThread.start(KZPLAT::kPriorityNormal);
  // Reports the shared thread alone; a dump thread that failed to start doesn't show in the
  // result.
  return _sharedThread.isRunning();
}

bool MESharedThreads::stop() {
  std::lock_guard<std::mutex> lock(_controlLock);
  // Stopping an idle queue would only log a refused post.
  if (_sharedThread.isRunning()) _sharedThread.stop();
  if (_dumpThread.isRunning()) _dumpThread.stop();
  return !_sharedThread.isRunning();
}

void MESharedThreads::setDumpEnabled(bool on) {
  std::lock_guard<std::mutex> lock(_controlLock);
  if (on) {
    if (!_dumpThread.isRunning()) _dumpThread.start(KZPLAT::kPriorityNormal);
  } else if (_dumpThread.isRunning()) {
    _dumpThread.stop();
  }
  _dumpEnabled = on;
}

bool MESharedThreads::isDumpEnabled() {
  std::lock_guard<std::mutex> lock(_controlLock);
  return _dumpEnabled;
}

}  // namespace KZME
