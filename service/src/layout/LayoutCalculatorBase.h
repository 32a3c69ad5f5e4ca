#pragma once

// The layout calculators decide, for one AV session, which participants get
// a receive tile and what each tile asks for. The base holds the pipeline
// (select, assign states, arrange, fund, cap), the categorised candidate
// selection most calculators share, and the helpers of the concrete ones.
// A calculator belongs to one session's layout manager and runs on
// "KZSRV_PROC" inside the manager's calls.

#include <cstdint>
#include <string>
#include <vector>

#include "service/src/capability/VideoCapability.h"
#include "service/src/layout/LayoutCalcParam.h"
#include "service/src/layout/LayoutElement.h"

namespace KZSERVICE {

class ILayoutResourceManager;

using LayoutElementList = std::vector<LayoutElement>;

class LayoutCalculator {
 public:
  // The resource manager is the owning layout manager (not owned).
  LayoutCalculator(const char* name, ILayoutResourceManager* resourceManager)
      : _name(name), _resourceManager(resourceManager) {}
  virtual ~LayoutCalculator() = default;
  LayoutCalculator(const LayoutCalculator&) = delete;
  LayoutCalculator& operator=(const LayoutCalculator&) = delete;

  // The tiles of the layout, first tile first, each with its state, table
  // kinds and expected capability.
  LayoutElementList calculate(const LayoutCalcParam& param);
  // The roster range of the last calculation (polling may have moved it on).
  void getRosterRange(uint32_t& start, uint32_t& count) const;
  const std::string& name() const { return _name; }

  // true without change for i == j; false for an index outside the list.
  static bool swapTiles(LayoutElementList& tiles, int i, int j);
  // A copy of a with each selected field (VideoCapability::Field bits)
  // limited by b's where b's is set; the frame rate only when the limited
  // size equals b's, and only by more than 0.01.
  static VideoCapability restrictCapability(const VideoCapability& a, const VideoCapability& b, uint32_t mask);
  // The smaller by width, then height, then frame rate (b when equal).
  static VideoCapability smallerCapability(const VideoCapability& a, const VideoCapability& b);

  // The steps both calculator generations share.
  // Tile states from the call (audio only, call mode) and the tiles' flags.
  static void assignStates(LayoutElementList& tiles, bool audioOnly, int32_t callMode);
  // The format a custom entry's view size asks for (q 300: the low rates).
  static VideoCapability wantedPeopleCapability(const CustomLayoutEntry& entry);
  static VideoCapability wantedContentCapability(const CustomLayoutEntry& entry);
  // cap with its minimum and maximum from the resource manager's tables
  // (the maximum equal to the minimum when capped), no assigned bandwidth.
  static VideoCapability withTableBandwidth(ILayoutResourceManager* resourceManager, VideoCapability cap,
                                            int32_t deviceType, int32_t tableKind, bool capped);

 protected:
  virtual void selectCandidates(LayoutElementList& out);
  virtual void arrangeCandidates(LayoutElementList& tiles) = 0;
  virtual void allocateCapabilities(LayoutElementList& tiles) = 0;

  // Tiles a selection may fill: the visible limit, the UI resources and the
  // content and observing caps.
  uint32_t maxCandidates() const;
  void selectPollingCandidate(LayoutElementList& out);
  void assignStates(LayoutElementList& tiles);
  void applyCapabilityLimit(LayoutElementList& tiles);

  // Moves the tiles of `category` into out, recent speakers first (each
  // consumed from history), then by participant id, while out holds fewer
  // than limit tiles; a participant already in out is skipped.
  static void fillFromCategory(LayoutElementList& category, std::vector<uint32_t>& history, LayoutElementList& out,
                               uint32_t limit);
  static bool containsPid(const LayoutElementList& tiles, uint32_t pid);
  // A participant of the current layout keeps its position there; the rest
  // fill the free positions in order. False when the tiles ran out (a
  // caller's inconsistency, which it reports).
  bool placeByCurrentLayout(LayoutElementList& tiles) const;
  // The three general people calculators' arrangement: position keeping,
  // then the forced, full-screen or speaking participant first, then the
  // device-type-10 participants.
  void keepPositions(LayoutElementList& tiles);

  VideoCapability maxDecCap() const;
  // cap with its minimum and maximum from the receive tables (the maximum
  // equal to the minimum when capped) and no assigned bandwidth.
  VideoCapability withTableBandwidth(VideoCapability cap, int32_t deviceType, int32_t tableKind, bool capped) const;
  // Table kinds, expectation and no UI resource: how every calculator ends
  // with a tile.
  static void expectTile(LayoutElement& tile, const VideoCapability& cap, int32_t maxKind, int32_t minKind);

  std::string _name;
  ILayoutResourceManager* _resourceManager;
  LayoutCalcParam _param;
};

}  // namespace KZSERVICE
