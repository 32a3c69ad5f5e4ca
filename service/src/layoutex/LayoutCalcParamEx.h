#pragma once

// The input of the extended layout calculators: the service settings, the
// session's receive state and its custom layout (the runners' "1+N"
// layout). Plain values; "KZSRV_PROC" only.

#include <cstdint>
#include <string>
#include <vector>

#include "service/src/capability/VideoCapability.h"
#include "service/src/common/KZServiceType.h"
#include "service/src/layout/LayoutElement.h"

namespace KZSERVICE {

struct LayoutCalcParamEx {
  bool loaded = false;
  // Set only on the copy handed to the calculator.
  const std::vector<LayoutElement>* curlayout = nullptr;
  int32_t type = 0;
  int32_t mode = 0;
  int32_t screenNum = 0;
  int32_t visableNum = 0;
  int32_t resourceNum = 0;
  bool cse = false;
  uint32_t ssrc = 0;
  uint32_t bw = 0;
  uint32_t cspid = 0;
  int32_t participantNum = 0;  // nothing in the extended classes sets it
  int32_t cmd = 0;
  bool ice = false;
  bool obv = false;
  bool auo = false;
  bool cshow = false;
  bool csa = false;
  bool wboard = false;
  CustomLayoutInfo custom;
  VideoCapability caplimit;
  std::vector<int32_t> uires;

  // Reads the settings, the receive limit and the UI resources; a layout
  // mode of 7 or a receive limit of 0 or above 55 is reported (and kept).
  void load();
  // load, then the per-call fields start over with the capability limit;
  // the custom layout stays.
  void reset(const VideoCapability& capLimit);
  std::string toString() const;
};

}  // namespace KZSERVICE
