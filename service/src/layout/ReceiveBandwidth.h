#pragma once

// The receive-bandwidth rules that both generations of layout fronts share:
// the split of the call's receive bandwidth between its sessions, and the
// funding of one session's tiles from its share. Each generation's
// differences are parameters. "KZSRV_PROC" only.

#include <cstdint>
#include <functional>
#include <optional>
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

// The last funding of a session's tiles: its total and the tiles before
// and after.
struct TileFunding {
  int64_t bandwidth = -1;
  std::vector<LayoutElement> asked;
  std::vector<LayoutElement> funded;
};

// True when `tiles` are the ones `last` funded, in a new order, at the same
// total: each then gets what it was given (its bandwidth, or left out for
// bandwidth), the rest of the tile as it comes. Funding goes in tile order
// and the active speaker leads it, so funded anew the tile last in the new
// order got the remainder: every change of speaker asked another stream for
// less and sent every stream request and the receive chain's parameters
// again. False, tiles untouched, otherwise.
bool keepFundingOfReorder(std::vector<LayoutElement>& tiles, int64_t bandwidth, const TileFunding& last);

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
  // Tiles stepped down for bandwidth: the most the tiles the session wants
  // could use, which the expected maximum keeps (0: the tiles' own).
  uint32_t wantedMax = 0;
  uint32_t allocation = 0;  // the split's answer
};

struct SplitRules {
  const char* logPrefix;  // "LMA" or "LayoutManagerEx"
  // The expected minimum of a people tile below 320x180 at 15 is that of
  // 160x90; without the level it counts as 320x180.
  bool peopleMinimumFrom160x90;
  // A trial split (what each session could have): nothing logged.
  bool quiet = false;
};

// Splits `total` bit/s between the sessions (demand levels, content served
// before people at each, the low-bandwidth content preference) into each
// session's allocation. The call's expected receive range (sums over every
// tile) replaces the reported one when it differs: it is logged, handed to
// `report` (when set) and stored.
void splitReceiveBandwidth(uint32_t total, std::vector<SplitSession>& sessions, const SplitRules& rules,
                           BandwidthTableSet* tables, uint32_t& reportedMin, uint32_t& reportedMax,
                           const std::function<void(uint32_t, uint32_t)>& report);

// The least a tile of a session of `sessionType` is expected to need (what
// the split adds to the call's expected minimum for it); a people tile left
// out for bandwidth needs nothing.
uint32_t expectedTileMinimum(BandwidthTableSet* tables, int32_t sessionType, const LayoutElement& tile,
                             const SplitRules& rules);

// How far a people layout steps down when its share of the downlink cannot
// carry its tiles at their floor: level 0 asks what the calculator chose,
// level 1 asks every tile at 320x180 at most, and each further level leaves
// out one more tile from the end (the first always stays; the audio of
// everyone is not the layout's). The call's expected minimum follows the
// level, and the downlink estimate holds at that minimum, so a share that
// sits just above the floor of the full layout counts as short too: the
// floor may be what holds it there, and smaller pictures cost little, so
// they are asked at once. A tile is left out only when the share is below
// the floor itself and has been for `kDropDwellMs` (a dip of the estimate
// passes). The expected maximum stays that of the full layout, so the
// estimate may grow back. A step up waits until the share has carried the
// level above with room to spare for `kUpDwellMs`, so the request does not
// flap; the share is a measured one by then (the level only rises after a
// fall). A longer wait, and room of two fifths, held the small pictures
// 11-15 s after a narrow link had widened again: the estimate climbs in
// steps a few seconds apart. "KZSRV_PROC" only.
class ReceiveLevel {
 public:
  static constexpr double kShortRatio = 1.15;
  static constexpr double kDropRatio = 1.0;
  static constexpr double kRoomRatio = 1.25;
  static constexpr uint64_t kDropDwellMs = 2000;
  static constexpr uint64_t kUpDwellMs = 2000;

  int level() const { return _level; }
  // A step waits for its dwell: the owner runs again to take it.
  bool pending() const { return _shortSince.has_value() || _roomySince.has_value(); }

  // The tiles as asked at `level`; `resources` gives the bandwidths of the
  // smaller format.
  static std::vector<LayoutElement> apply(std::vector<LayoutElement> tiles, int level,
                                          ILayoutResourceManager& resources);
  // The highest level the tiles can take.
  static int deepest(const std::vector<LayoutElement>& tiles);

  // Takes the session's share (bit/s, 0: none known yet) at `nowMs` against
  // need(level), the least the tiles need at a level; true when the level
  // changed.
  bool update(uint32_t share, int deepestLevel, const std::function<uint32_t(int)>& need, uint64_t nowMs);

 private:
  int _level = 0;
  std::optional<uint64_t> _shortSince;
  std::optional<uint64_t> _roomySince;
};

}  // namespace KZSERVICE
