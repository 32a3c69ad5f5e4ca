#pragma once

// The two polling runners: participants rotate through a fixed set of
// polled views on a repeating timer, beside the request's fixed views.
// Automatic polling cycles through the whole roster, one window of views at
// a time, or through the host's list of call URIs; manual polling gives
// each polled view its own list of call URIs and steps every list by one
// per tick.
//
// "KZSRV_PROC" only: requests, stops and the timers. A runner cancels its
// timers when it is destroyed.

#include <cstdint>

#include "kzplat/src/WorkQueue.h"
#include "service/src/prelayout/PreLayoutRunnerBase.h"

namespace KZSERVICE {

class PreLayoutRunnerAutoPolling : public PreLayoutRunnerBase {
 public:
  enum PollingKind : int32_t { kPollingNone = 0, kPollingAll = 1, kPollingList = 2 };

  using PreLayoutRunnerBase::PreLayoutRunnerBase;
  ~PreLayoutRunnerAutoPolling();

  void requestLayout(const UILayoutReq& req);
  // Another runner takes over: both timers go.
  void stop();
  // The roster summary changed while this runner is current.
  void onRosterUpdated();
  // The roster or the active speaker changed: the current step is laid out
  // again with what the roster now holds; the cycle and its timer go on.
  void refresh();

  // Timer tasks.
  void handleInAllTimer();
  void handleInListTimer();

  int32_t pollingKind() const { return _pollingKind; }
  bool allTimerArmed() const { return _allTimer != nullptr; }
  bool listTimerArmed() const { return _listTimer != nullptr; }

 private:
  void runInAll();
  void runInList();
  void runAllLayout();
  void runListLayout();
  void layListWindow(uint32_t position, uint32_t count);
  uint32_t polledViewCount() const { return static_cast<uint32_t>(_req.autoPolling.reqList.size()); }

  KZPLAT::WorkQueue::TimerId _allTimer = nullptr;
  KZPLAT::WorkQueue::TimerId _listTimer = nullptr;
  uint32_t _allStartIndex = 0;
  uint32_t _allLength = 0;
  uint32_t _listPosition = 0;
  uint32_t _listCount = 0;
  int32_t _pollingKind = kPollingNone;
};

class PreLayoutRunnerManualPolling : public PreLayoutRunnerBase {
 public:
  using PreLayoutRunnerBase::PreLayoutRunnerBase;
  ~PreLayoutRunnerManualPolling();

  void requestLayout(const UILayoutReq& req);
  // Another runner takes over: the timer goes and the count restarts.
  void stop();
  // The roster or the active speaker changed: the current step is laid out
  // again; the count and the timer go on.
  void refresh();

  // Timer task.
  void handleManualPollingTimer();

  bool timerArmed() const { return _timer != nullptr; }
  uint32_t tickCount() const { return _tickCount; }

 private:
  void runLayout();

  KZPLAT::WorkQueue::TimerId _timer = nullptr;
  uint32_t _tickCount = 0;
};

}  // namespace KZSERVICE
