#pragma once

// The receive-bandwidth rules that both generations of layout fronts share:
// the split of the call's receive bandwidth between its sessions, and the
// funding of one session's tiles from its share. Each generation's
// differences are parameters. "KZSRV_PROC" only.

#include <cstdint>
#include <functional>
#include <vector>

#include "service/src/capability/VideoCapability.h"
#include "service/src/layout/LayoutElement.h"

namespace KZSERVICE {

class BandwidthTableSet;
class ILayoutResourceManager;

// How a session funds its tiles: the minimum of a small and of a tall tile,
// the upgrade steps in order, and how the rest is shared.
struct BandwidthPlan {
  VideoCapability smallMin;
  VideoCapability largeMin;
  int32_t largeHeightThreshold;
  std::vector<VideoCapability> steps;
  // Shares by tile height (the room system) instead of equal shares.
  bool weighted;
};

const BandwidthPlan& peopleBandwidthPlan(bool weighted);
const BandwidthPlan& contentBandwidthPlan();

// The tiles with their assigned bandwidth out of `bandwidth` bit/s; tiles
// that get nothing are in state kLayoutStateNoBandwidth. The resource
// manager answers the table look-ups; logPrefix leads the log line of the
// weighted share ("LM").
std::vector<LayoutElement> allocateTileBandwidth(std::vector<LayoutElement> tiles, int64_t bandwidth,
                                                 ILayoutResourceManager& resources, const BandwidthPlan& plan,
                                                 const char* logPrefix);

// One session as the split sees it.
struct SplitSession {
  int32_t sessionId = 0;
  int32_t sessionType = 0;  // 0 people, 1 content, others take part in nothing but the maximum
  std::vector<LayoutElement> tiles;
  uint32_t allocation = 0;  // the split's answer
};

struct SplitRules {
  const char* logPrefix;  // "LMA" or "LayoutManagerEx"
  // The expected minimum of a people tile below 320x180 at 15 is that of
  // 160x90; without the level it counts as 320x180.
  bool peopleMinimumFrom160x90;
};

// Splits `total` bit/s between the sessions (demand levels, content served
// before people at each, the low-bandwidth content preference) into each
// session's allocation. The call's expected receive range (sums over every
// tile) replaces the reported one when it differs: it is logged, handed to
// `report` (when set) and stored.
void splitReceiveBandwidth(uint32_t total, std::vector<SplitSession>& sessions, const SplitRules& rules,
                           BandwidthTableSet* tables, uint32_t& reportedMin, uint32_t& reportedMax,
                           const std::function<void(uint32_t, uint32_t)>& report);

}  // namespace KZSERVICE
