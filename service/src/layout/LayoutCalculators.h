#pragma once

// The concrete layout calculators. The people layout manager picks one of
// the people calculators by layout mode, system type and custom layout; the
// content layout manager one of the two content ones.

#include <cstdint>
#include <string>

#include "service/src/layout/LayoutCalculatorBase.h"

namespace KZSERVICE {

// Tiles of equal weight (grid layouts).
class LayoutCalculatorSymmetrical : public LayoutCalculator {
 public:
  explicit LayoutCalculatorSymmetrical(ILayoutResourceManager* resourceManager)
      : LayoutCalculator("LCSY", resourceManager) {}

 protected:
  void arrangeCandidates(LayoutElementList& tiles) override { keepPositions(tiles); }
  void allocateCapabilities(LayoutElementList& tiles) override;
};

// One large first tile and small others ("1+N").
class LayoutCalculatorNonSymmetrical : public LayoutCalculator {
 public:
  explicit LayoutCalculatorNonSymmetrical(ILayoutResourceManager* resourceManager)
      : LayoutCalculator("LCNS", resourceManager) {}

 protected:
  void arrangeCandidates(LayoutElementList& tiles) override { keepPositions(tiles); }
  void allocateCapabilities(LayoutElementList& tiles) override;
};

// Every tile 1280x720.
class LayoutCalculatorForMulti720P : public LayoutCalculator {
 public:
  explicit LayoutCalculatorForMulti720P(ILayoutResourceManager* resourceManager)
      : LayoutCalculator("LCM720", resourceManager) {}

 protected:
  void arrangeCandidates(LayoutElementList& tiles) override { keepPositions(tiles); }
  void allocateCapabilities(LayoutElementList& tiles) override;
};

// Room systems, with chairman-directed polling whose queue carries over
// from one calculation to the next.
class LayoutCalculatorRoom : public LayoutCalculator {
 public:
  explicit LayoutCalculatorRoom(ILayoutResourceManager* resourceManager)
      : LayoutCalculator("LCRoom", resourceManager) {}

 protected:
  void selectCandidates(LayoutElementList& out) override;
  void arrangeCandidates(LayoutElementList& tiles) override;
  void allocateCapabilities(LayoutElementList& tiles) override;

 private:
  void selectRoomPollingCandidates(LayoutElementList& out);
  void allocateFirstAndOthers(LayoutElementList& tiles, const VideoCapability& first, const VideoCapability& other,
                              bool othersCapped);
  void allocateAll(LayoutElementList& tiles, const VideoCapability& cap, bool capped);
  // The tile's own capability, with table bandwidths for a non-empty one.
  void expectRoomTile(LayoutElement& tile, const VideoCapability& cap, bool capped);

  LayoutElementList _pollingQueue;
};

// The host's custom layout for a people session.
class PeopleCustomLayoutCalculator : public LayoutCalculator {
 public:
  explicit PeopleCustomLayoutCalculator(ILayoutResourceManager* resourceManager)
      : LayoutCalculator("LCCP", resourceManager) {}

 protected:
  void selectCandidates(LayoutElementList& out) override;
  void arrangeCandidates(LayoutElementList&) override {}
  void allocateCapabilities(LayoutElementList& tiles) override;

 private:
  void allocateMulti720P(LayoutElementList& tiles);
  void allocateOnePlusN(LayoutElementList& tiles);
  void allocateGrid(LayoutElementList& tiles);
  void allocatePerEntry(LayoutElementList& tiles);
  VideoCapability capabilityForEntry(uint32_t pid, int32_t deviceType, int32_t tableKind);
  // k = the tiles that get video; the rest get nothing with kinds 300.
  size_t beginRule(LayoutElementList& tiles, const VideoCapability& dec);

  bool _contentSenderListed = false;
  bool _plainEntries = true;
};

// The content session: the one content stream of the sharing participant.
class LayoutCalculatorContent : public LayoutCalculator {
 public:
  explicit LayoutCalculatorContent(ILayoutResourceManager* resourceManager)
      : LayoutCalculator("LCContent", resourceManager) {}

 protected:
  void selectCandidates(LayoutElementList& out) override;
  void arrangeCandidates(LayoutElementList&) override {}
  void allocateCapabilities(LayoutElementList& tiles) override;
};

// The content session under the host's custom layout, which names the
// content of participant p as p + 1.
class ContentCustomLayoutCalculator : public LayoutCalculator {
 public:
  explicit ContentCustomLayoutCalculator(ILayoutResourceManager* resourceManager)
      : LayoutCalculator("LCCC", resourceManager) {}

 protected:
  void selectCandidates(LayoutElementList& out) override;
  void arrangeCandidates(LayoutElementList&) override {}
  void allocateCapabilities(LayoutElementList& tiles) override;

 private:
  VideoCapability contentCapabilityForEntry(uint32_t pid, int32_t deviceType, int32_t tableKind);

  bool _plainEntries = true;
};

// An entry asks for nothing special: no size, table kinds 200.
bool isPlainCustomEntry(const CustomLayoutEntry& entry);

}  // namespace KZSERVICE
