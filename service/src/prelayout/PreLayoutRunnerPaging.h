#pragma once

// One page of the people roster: where the page starts, a roster window of
// at most 128 entries from the conference server that covers it, and the
// page's views filled from the people keys, with the call URIs of the
// conference-management order list first.
//
// "KZSRV_PROC" only; no timer.

#include <cstdint>

#include "service/src/prelayout/PreLayoutRunnerBase.h"

namespace KZSERVICE {

class PreLayoutRunnerPaging : public PreLayoutRunnerBase {
 public:
  static constexpr uint32_t kMaxRosterWindow = 128;

  using PreLayoutRunnerBase::PreLayoutRunnerBase;

  void requestLayout(const UILayoutReq& req);
  // The roster summary changed while this runner is current.
  void onRosterUpdated();

  // 0 for page 1, else one before (pageIndex - 1) x maxViewCountPerPage; 64
  // bits, since the host's figures may multiply past 32.
  static int64_t pageStart(const UILayoutReq& req);

  uint32_t rangeStart() const { return _rangeStart; }
  uint32_t rangeLength() const { return _rangeLength; }

 private:
  void runInPaging();
  void requestWindow(uint32_t start, uint32_t length);

  uint32_t _rangeStart = 0;
  uint32_t _rangeLength = 0;
};

}  // namespace KZSERVICE
