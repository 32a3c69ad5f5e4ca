// The people session's calculator under the host's custom layout.

#include <algorithm>

#include "kzplat/src/Assert.h"
#include "kzplat/src/Log.h"
#include "service/src/layout/LayoutCalculators.h"

namespace KZSERVICE {

namespace {

const char* const customPeopleLogTag = "KZSRV";

}  // namespace

// Walks the host's entries in their order and copies each matching roster element into out until
// the budget runs out. It also sets _contentSenderListed and _plainEntries, which
// allocateCapabilities reads to pick its rule, so selection has to come first in a calculation.
void PeopleCustomLayoutCalculator::selectCandidates(LayoutElementList& out) {
  KZPLAT_ASSERT(out.empty());
  out.clear();
  if (_param._callMode == CallMode_DeviceDetection) return;
  if (!_param._customLayout) {
    KZPLAT::log(customPeopleLogTag, 0, "LC: is not custom layout");
    KZPLAT::assertFailed(__FILE__, __LINE__);
    return;
  }
  if (_param._elements == nullptr) return;
  // A _resourceNum of 0 sets no limit here: 0 with _visableNum 9 gives 9, while 4 with 9 gives 4.
  // A _visableNum of 0 always leaves a budget of 0.
  uint32_t budget = _param._visableNum;
  if (_param._resourceNum != 0) budget = std::min(_param._resourceNum, _param._visableNum);
  // Both flags are members and outlive a calculation, so each walk starts them afresh.
  _contentSenderListed = false;
  _plainEntries = true;
  const std::map<uint32_t, LayoutElement>& elements = *_param._elements;
  const std::vector<CustomLayoutEntry>& entries = _param._customLayoutInfo.req;

  // A called participant who has left: show the one called before, while
  // that one is still here.
  auto tryPrevious = [&](const char* format, bool active, uint32_t called, uint32_t previous, uint32_t pid) {
    // The end iterator means "no substitute": the mode is off, the missing pid is not the one
    // called, or there was no one before (0).
    if (!active || pid != called || previous == 0) return elements.end();
    auto found = elements.find(previous);
    KZPLAT::log(customPeopleLogTag, 1, format, pid, found != elements.end() ? 1 : 0);
    return found;
  };

  for (const CustomLayoutEntry& entry : entries) {
    if (budget == 0) {
      KZPLAT::log(customPeopleLogTag, 1, "too much custom layout elements %u", static_cast<uint32_t>(entries.size()));
      break;
    }
    // The content sender gets no people tile but still uses up a slot. With a budget of 4 and
    // entries A, sender, B, C, D, the tiles are A, B and C.
    if (entry.pid == _param._contentSenderPid) {
      _contentSenderListed = true;
      --budget;
      continue;
    }
    auto element = elements.find(entry.pid);
    if (element == elements.end()) {
      KZPLAT::log(customPeopleLogTag, 1, "people custom layout pid %u not found", entry.pid);
      // The check venue is tried before the roll call. An entry that finds nobody either way is
      // skipped without costing budget, so a later entry can take its slot.
      element = tryPrevious("try old check venue pid %u, found:%d", _param._checkVenue, _param._checkVenuePid,
                            _param._lastCheckVenuePid, entry.pid);
      if (element == elements.end()) {
        element = tryPrevious("try old roll call pid %u, found:%d", _param._rollCall, _param._rollCallPid,
                              _param._lastRollCallPid, entry.pid);
      }
      if (element == elements.end()) continue;
    }
    // A copy, so the table kinds and device id written below stay out of the shared roster
    // element.
    LayoutElement tile = element->second;
    KZPLAT::log(customPeopleLogTag, 2, "LM : selectCandidates pid(%u) isAS:%d", tile._pid, tile._activeSpeaker ? 1 : 0);
    tile._maxTableKind = entry.q;
    tile._minTableKind = entry.p;
    tile._exDeviceId = entry.ed;
    out.push_back(tile);
    --budget;
    // A single entry with special wishes moves the whole layout to allocatePerEntry. Entries that
    // gave no tile do not count.
    if (!isPlainCustomEntry(entry)) _plainEntries = false;
  }
}

void PeopleCustomLayoutCalculator::allocateCapabilities(LayoutElementList& tiles) {
  if (!_plainEntries) {
    allocatePerEntry(tiles);
    return;
  }
  const std::string& mode = _param._customLayoutInfo.layoutMode;
  // This test comes before the content sender's flag, so a listed sender leaves "Multi720P" alone
  // but turns "1+N" into a grid.
  if (mode == "Multi720P") {
    allocateMulti720P(tiles);
  } else if (mode == "MxN" || _contentSenderListed) {
    allocateGrid(tiles);
  } else if (mode == "1+N") {
    allocateOnePlusN(tiles);
  } else {
    // An unknown mode is logged and still gets tiles, by the grid rule.
    KZPLAT::log(customPeopleLogTag, 0, "invalid custom layout mode %s", mode.c_str());
    allocateGrid(tiles);
  }
}

// Shared opening of the three mode rules. With 6 tiles and maxCandidates() at 4 it returns 4 and
// gives tiles 4 and 5 an empty capability; the caller then has to fill tiles 0 to 3 itself.
size_t PeopleCustomLayoutCalculator::beginRule(LayoutElementList& tiles, const VideoCapability& dec) {
  const size_t k = std::min<size_t>(tiles.size(), maxCandidates());
  KZPLAT::log(customPeopleLogTag, 3, "max decoder cap = %s", dec.toString().c_str());
  for (size_t i = k; i < tiles.size(); ++i) expectTile(tiles[i], VideoCapability(), 300, 300);
  return k;
}

void PeopleCustomLayoutCalculator::allocateMulti720P(LayoutElementList& tiles) {
  const VideoCapability dec = maxDecCap();
  const size_t k = beginRule(tiles, dec);
  // The test is on the tiles that get video, not on the list: 3 tiles with room for one candidate
  // give the first the full decoder capability.
  const VideoCapability cap = k == 1 ? dec : smallerCapability(VideoCapability(1280, 720, 15.0f), dec);
  for (size_t i = 0; i < k; ++i) {
    expectTile(tiles[i], withTableBandwidth(cap, tiles[i]._deviceType, 100, false), 100, 200);
  }
}

void PeopleCustomLayoutCalculator::allocateOnePlusN(LayoutElementList& tiles) {
  const VideoCapability dec = maxDecCap();
  const size_t k = beginRule(tiles, dec);
  const int32_t type = _param._sysType;
  const VideoCapability small = smallerCapability(
      type == 13 || type == 14 || type == 10 ? VideoCapability(640, 360, 15.0f) : VideoCapability(320, 180, 15.0f),
      dec);
  for (size_t i = 0; i < k; ++i) {
    // Tile 0 takes the full decoder capability, so the order of the host's entries decides who is
    // large. The others are held to kind 300 at both ends.
    if (i == 0) {
      expectTile(tiles[i], withTableBandwidth(dec, tiles[i]._deviceType, 100, false), 100, 200);
    } else {
      expectTile(tiles[i], withTableBandwidth(small, tiles[i]._deviceType, 300, true), 300, 300);
    }
  }
}

void PeopleCustomLayoutCalculator::allocateGrid(LayoutElementList& tiles) {
  const VideoCapability dec = maxDecCap();
  const size_t k = beginRule(tiles, dec);
  VideoCapability cap = dec;
  // One tile keeps the decoder's capability, 2 to 9 get 640x360 and 10 or more get 320x180. The
  // decoder limit is applied after this choice, so it holds for each size.
  if (k >= 10) {
    cap = VideoCapability(320, 180, 15.0f);
  } else if (k >= 2) {
    cap = VideoCapability(640, 360, 15.0f);
  }
  cap = smallerCapability(cap, dec);
  // This counts the whole list, unlike the size choice above. Two tiles of which one gets video
  // have the decoder's capability but a highest kind of 200.
  const int32_t maxKind = tiles.size() == 1 ? 100 : 200;
  for (size_t i = 0; i < k; ++i) {
    expectTile(tiles[i], withTableBandwidth(cap, tiles[i]._deviceType, maxKind, false), maxKind, 200);
  }
}

void PeopleCustomLayoutCalculator::allocatePerEntry(LayoutElementList& tiles) {
  const VideoCapability dec = maxDecCap();
  // beginRule is not used here because it would overwrite the kinds of the surplus tiles with 300.
  // In this rule they lose only their video and keep the kinds of their entries.
  const size_t k = std::min<size_t>(tiles.size(), maxCandidates());
  KZPLAT::log(customPeopleLogTag, 3, "max decoder cap = %s", dec.toString().c_str());
  for (size_t i = 0; i < tiles.size(); ++i) {
    LayoutElement& tile = tiles[i];
    const VideoCapability cap =
        i < k ? capabilityForEntry(tile._pid, tile._deviceType, tile._maxTableKind) : VideoCapability();
    expectTile(tile, cap, tile._maxTableKind, tile._minTableKind);
  }
}

VideoCapability PeopleCustomLayoutCalculator::capabilityForEntry(uint32_t pid, int32_t deviceType,
                                                                 int32_t tableKind) {
  // The first entry with this pid decides; without one the result is an empty capability.
  for (const CustomLayoutEntry& entry : _param._customLayoutInfo.req) {
    if (entry.pid != pid) continue;
    const bool capped = entry.q == 300;
    VideoCapability cap = wantedPeopleCapability(entry);
    cap = withTableBandwidth(smallerCapability(cap, maxDecCap()), deviceType, tableKind, capped);
    // Set last, because cap is replaced by the results of the calls above.
    cap.id = entry.reqFace ? 1 : 0;
    return cap;
  }
  return VideoCapability();
}

}  // namespace KZSERVICE
