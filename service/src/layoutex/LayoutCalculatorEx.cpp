/*
 * Turns the entries of a custom layout into tiles and works out the video capability to ask for
 * each. calculate stores the input in _calcParam first, because the later steps read it from
 * there. Candidates are then selected, given their states, arranged and given capabilities, and a
 * common limit is applied at the end. The people class makes tiles from the entries up to the tile
 * limit, the content class makes at most one from the first entry.
 */
#include "service/src/layoutex/LayoutCalculatorEx.h"

#include <algorithm>

#include "kzplat/src/Log.h"
#include "service/src/layout/LayoutCalculatorBase.h"
#include "service/src/prelayout/RosterManager.h"

namespace KZSERVICE {

namespace {

const char* const layoutExLogTag = "KZSRV";

}  // namespace

std::vector<LayoutElement> LayoutCalculatorBaseEx::calculate(const LayoutCalcParamEx& param) {
  _calcParam = param;
  std::vector<LayoutElement> tiles;
  selectCandidates(tiles);
  LayoutCalculator::assignStates(tiles, _calcParam.auo, _calcParam.cmd);
  arrangeCandidates(tiles);
  allocateCapabilities(tiles);
  if (!tiles.empty()) {
    // Unlike the first generation's, the limit leaves the tiles' states
    // alone: a muted tile keeps what its entry asked for.
    const VideoCapability limit =
        LayoutCalculator::restrictCapability(_calcParam.caplimit, maxDecCap(), VideoCapability::kFormat);
    const uint32_t all = VideoCapability::kFormat | VideoCapability::kBandwidth | VideoCapability::kLowerBandwidth |
                         VideoCapability::kUpperBandwidth;
    // Comes last because allocateCapabilities overwrites _expected and would undo a limit applied
    // before it.
    for (LayoutElement& tile : tiles) tile._expected = LayoutCalculator::restrictCapability(tile._expected, limit, all);
  }
  return tiles;
}

uint32_t LayoutCalculatorBaseEx::tileLimit() const {
  const uint32_t visible = static_cast<uint32_t>(std::max(_calcParam.visableNum, 0));
  const uint32_t resources = static_cast<uint32_t>(std::max(_calcParam.resourceNum, 0));
  // No UI resources means no limit from them, not zero tiles: 4 resources and 9 visible give 4, 0
  // resources and 9 visible give 9.
  return resources != 0 ? std::min(resources, visible) : visible;
}

VideoCapability LayoutCalculatorBaseEx::maxDecCap() const {
  VideoCapability cap;
  // Without a resource manager the capability stays as its default constructor leaves it.
  if (_resourceManager != nullptr) _resourceManager->getMaxDecCap(cap);
  return cap;
}

bool LayoutCalculatorBaseEx::tileForEntry(const CustomLayoutEntry& entry, LayoutElement& tile) const {
  RosterElement roster;
  // On failure the tile is left untouched, and callers drop it.
  if (_rosterManager == nullptr || !_rosterManager->getParticipant(entry.sid, entry.pid, roster)) {
    KZPLAT::log(layoutExLogTag, 0, "LayoutManagerEx::PID not exist in roster. sessionId:%d, pid:%d", entry.sid,
                static_cast<int>(entry.pid));
    return false;
  }
  tile = LayoutElement(_resourceManager);
  tile.updateFromRosterEntry(roster);
  // Set after the roster data, so that the entry has the last word on the pid, the table kinds and
  // the device.
  tile._pid = entry.pid;
  tile._maxTableKind = entry.q;
  tile._minTableKind = entry.p;
  tile._exDeviceId = entry.ed;
  return true;
}

VideoCapability LayoutCalculatorBaseEx::capabilityFor(const CustomLayoutEntry& entry, VideoCapability wanted,
                                                      int32_t deviceType, int32_t tableKind) const {
  // The smaller picture of the two at the lower frame rate of the two: taken
  // whole, a decode cap lowered under load to 640x360 at 30 frames/s gave a
  // view that wanted 1280x720 at 15 twice its frames, and a cap's lower rate
  // never reached a view whose picture was already smaller.
  const VideoCapability dec = maxDecCap();
  VideoCapability bounded = LayoutCalculator::smallerCapability(wanted, dec);
  // A view that wants 640x360 at 30 under a cap of 1280x720 at 15 gets 640x360 at 15. An empty
  // picture, or a cap without a frame rate, leaves the rate alone.
  if (bounded.width > 0 && dec.frameRate > 0.0f) bounded.frameRate = std::min(wanted.frameRate, dec.frameRate);
  // The bandwidth is looked up after the bounding, so it belongs to the picture really asked for
  // and not to the larger one wanted.
  VideoCapability cap =
      LayoutCalculator::withTableBandwidth(_resourceManager, bounded, deviceType, tableKind, entry.q == 300);
  cap.id = entry.reqFace ? 1 : 0;
  return cap;
}

// ---- People ------------------------------------------------------------------------------

void LayoutCalculatorPeopleEx::selectCandidates(std::vector<LayoutElement>& tiles) {
  if (_calcParam.cmd == CallMode_DeviceDetection) return;
  uint32_t budget = tileLimit();
  const std::vector<CustomLayoutEntry>& entries = _calcParam.custom.req;
  for (const CustomLayoutEntry& entry : entries) {
    if (budget == 0) {
      KZPLAT::log(layoutExLogTag, 1, "LayoutManagerEx::too much custom layout elements %u",
                  static_cast<uint32_t>(entries.size()));
      break;
    }
    // The content sender's place is kept for the content tile.
    if (entry.pid == _calcParam.cspid) {
      // The place is used up without a tile. With a limit of 3 and entries for one person, the
      // content sender and two more people, the first and third entries become tiles and the
      // fourth meets a budget of 0.
      --budget;
      continue;
    }
    LayoutElement tile;
    // A participant missing from the roster costs no place, so a later entry can still take it.
    if (!tileForEntry(entry, tile)) continue;
    tiles.push_back(std::move(tile));
    --budget;
  }
}

void LayoutCalculatorPeopleEx::allocateCapabilities(std::vector<LayoutElement>& tiles) {
  const uint32_t limit = tileLimit();
  if (!tiles.empty()) {
    KZPLAT::log(layoutExLogTag, 3, "LayoutManagerEx::max decoder cap = %s", maxDecCap().toString().c_str());
  }
  for (size_t i = 0; i < tiles.size(); ++i) {
    LayoutElement& tile = tiles[i];
    // A tile at or past the limit stays in the list but asks for nothing.
    tile._expected = i < limit ? peopleCapability(tile._pid, tile._deviceType, tile._maxTableKind) : VideoCapability();
    tile._uiResource = 0;
  }
}

VideoCapability LayoutCalculatorPeopleEx::peopleCapability(uint32_t pid, int32_t deviceType, int32_t tableKind) const {
  for (const CustomLayoutEntry& entry : _calcParam.custom.req) {
    // The first entry with this pid decides the wanted size, even if the participant is named
    // again further on.
    if (entry.pid != pid) continue;
    return capabilityFor(entry, LayoutCalculator::wantedPeopleCapability(entry), deviceType, tableKind);
  }
  return VideoCapability();
}

// ---- Content -----------------------------------------------------------------------------

void LayoutCalculatorContentEx::selectCandidates(std::vector<LayoutElement>& tiles) {
  // An inactive AV call empties the content layout too, whereas the people layout goes empty only
  // for device detection.
  if (_calcParam.cmd == CallMode_AV_Inactive || _calcParam.cmd == CallMode_DeviceDetection) return;
  if (!_calcParam.cse || _calcParam.custom.req.empty()) return;
  LayoutElement tile;
  // Later entries are not tried when the first one's participant is missing from the roster; the
  // layout is then empty.
  if (tileForEntry(_calcParam.custom.req.front(), tile)) tiles.push_back(std::move(tile));
}

void LayoutCalculatorContentEx::allocateCapabilities(std::vector<LayoutElement>& tiles) {
  const size_t count = std::min<size_t>(tileLimit(), tiles.size());
  for (size_t i = 0; i < count; ++i) {
    LayoutElement& tile = tiles[i];
    // A muted tile keeps its place and asks for no video.
    tile._expected =
        tile._videoMuted ? VideoCapability() : contentCapability(tile._pid, tile._deviceType, tile._maxTableKind);
    tile._uiResource = 0;
  }
}

VideoCapability LayoutCalculatorContentEx::contentCapability(uint32_t pid, int32_t deviceType,
                                                             int32_t tableKind) const {
  for (const CustomLayoutEntry& entry : _calcParam.custom.req) {
    // Only entries with an odd session id count as content: id 1 can match, ids 0 and 2 are passed
    // over. Without a match the capability is empty.
    if (entry.sid % 2 == 0 || entry.pid != pid) continue;
    return capabilityFor(entry, LayoutCalculator::wantedContentCapability(entry), deviceType, tableKind);
  }
  return VideoCapability();
}

}  // namespace KZSERVICE
