#pragma once

// The plain layout request of the host: one page of views, each pinned to a
// call URI or left free, filled from the sorted roster. Without an order
// list from conference management the views are filled as the base does
// ("auto"); with one, free views take the content senders, the latest
// speaker and the listed call URIs first ("order list").
//
// "KZSRV_PROC" only; no timer.

#include <cstdint>

#include "service/src/prelayout/PreLayoutRunnerBase.h"

namespace KZSERVICE {

class PreLayoutRunnerNormal : public PreLayoutRunnerBase {
 public:
  enum Mode : int32_t { kModeNone = 0, kModeAuto = 1, kModeOrderList = 2 };

  using PreLayoutRunnerBase::PreLayoutRunnerBase;

  void requestLayout(const UILayoutReq& req);
  // The roster summary changed while this runner is current.
  void onRosterUpdated();

  int32_t mode() const { return _mode; }

 private:
  void runInAuto();
  void runInOrderList();

  int32_t _mode = kModeNone;
};

}  // namespace KZSERVICE
