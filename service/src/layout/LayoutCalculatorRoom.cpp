// The room systems' people calculator.

#include <algorithm>

#include "kzplat/src/Assert.h"
#include "kzplat/src/Log.h"
#include "service/src/layout/LayoutCalculators.h"

namespace KZSERVICE {

namespace {

const VideoCapability roomCap360p(640, 360, 15.0f);
const VideoCapability roomCap720p30(1280, 720, 30.0f);
const VideoCapability roomCap720p15(1280, 720, 15.0f);

// The most tiles a room shows, before its UI resources limit them.
uint32_t roomTileLimit(bool chairmanMode, bool chairmanPolling, bool multiScreen, bool content) {
  // Polling is looked at only in chairman mode. There, one screen holds 15 tiles, or 1 beside
  // content; two screens hold 16, or 15 with content. Chairman mode without polling ignores
  // content: 16 tiles on two screens, 1 on one.
  if (chairmanMode && chairmanPolling) {
    if (!multiScreen) return content ? 1 : 15;
    return content ? 15 : 16;
  }
  if (chairmanMode) return multiScreen ? 16 : 1;
  if (!multiScreen) return content ? 1 : 12;
  return content ? 12 : 16;
}

}  // namespace

void LayoutCalculatorRoom::selectCandidates(LayoutElementList& out) {
  // The polling path needs chairman mode, chairman polling and a count above 0. If one is missing,
  // the assertion is reported and the ordinary selection below still fills the list.
  if (_param._pollingMode) {
    if (_param._chairmanMode && _param._chairmanPolling && _param._pollingCount > 0) {
      selectRoomPollingCandidates(out);
      return;
    }
    KZPLAT::assertFailed(__FILE__, __LINE__);
  }
  KZPLAT_ASSERT(out.empty());
  out.clear();
  if (_param._elements == nullptr) return;
  std::vector<uint32_t> history;
  if (_param._speakerHistory != nullptr) history = *_param._speakerHistory;

  // The order of the enumerators is the order of filling, so moving one changes who gets a tile
  // when there are more people than places.
  enum Category { kChairman, kForceLayout, kForceFullScreen, kSpeaker, kAV, kVideo, kAudio, kObserver, kCount };
  LayoutElementList categories[kCount];
  for (const auto& entry : *_param._elements) {
    const LayoutElement& element = entry.second;
    if (element._pid == _param._forceTargetPid) categories[kForceLayout].push_back(element);
    if (element._forceFullScreen) categories[kForceFullScreen].push_back(element);
    if (element._activeSpeaker) categories[kSpeaker].push_back(element);
    if (element._chairman) categories[kChairman].push_back(element);
    // The mute flags put each element in exactly one of the last four lists, while the tests above
    // may also put it in one or more of the first four.
    if (!element._videoMuted) {
      categories[element._audioMuted ? kVideo : kAV].push_back(element);
    } else {
      categories[element._audioMuted ? kObserver : kAudio].push_back(element);
    }
  }

  const bool content = _param._contentShow || _param._whiteboard;
  const bool multiScreen = _param._screenNum >= 2;
  // The UI resources can only lower the limit: 9 resources against 12 tiles give 9, and 0
  // resources give 0.
  const uint32_t limit = std::min(
      _param._resourceNum, roomTileLimit(_param._chairmanMode, _param._chairmanPolling, multiScreen, content));
  for (int category = kChairman; category < kCount; ++category) {
    // The chairman goes first only in chairman mode without polling, and beside content only with
    // two screens. Otherwise this list is skipped, and the chairman can still come in through the
    // other lists.
    if (category == kChairman &&
        !(_param._chairmanMode && !_param._chairmanPolling && (!content || multiScreen))) {
      continue;
    }
    fillFromCategory(categories[category], history, out, limit);
  }
}

// Merges the queue of the last calculation with the present roster, picks the tiles to show and
// stores the queue for the next one. Automatic polling moves forward by rotating that queue, so
// each call is a polling step.
void LayoutCalculatorRoom::selectRoomPollingCandidates(LayoutElementList& out) {
  KZPLAT_ASSERT(out.empty());
  out.clear();
  if (_param._elements == nullptr) return;
  // A working copy: people found in the old queue are erased from it, so what is left at the end
  // are the newcomers.
  std::map<uint32_t, LayoutElement> remaining = *_param._elements;
  LayoutElementList queuedPreferred;  // E
  LayoutElementList queuedOthers;     // F
  for (const LayoutElement& queued : _pollingQueue) {
    auto current = remaining.find(queued._pid);
    // Whoever has left the roster drops out of the queue here. The others are taken from the
    // roster rather than the queue, so their flags are current.
    if (current == remaining.end()) continue;
    (current->second._pollingPreferred ? queuedPreferred : queuedOthers).push_back(current->second);
    remaining.erase(current);
  }
  LayoutElementList newPreferred;  // G
  LayoutElementList newOthers;     // H
  for (const auto& entry : remaining) {
    (entry.second._pollingPreferred ? newPreferred : newOthers).push_back(entry.second);
  }
  // Only the preferred newcomers are sorted by roster index; the other newcomers keep the order of
  // the map.
  std::stable_sort(newPreferred.begin(), newPreferred.end(), [](const LayoutElement& a, const LayoutElement& b) {
    return a._rosterIndex < b._rosterIndex;
  });
  LayoutElementList order;
  order.reserve(_param._elements->size());
  // Preferred people come before the rest, and within each group those already queued come before
  // newcomers. With 5, 3 queued and a roster of 3, 5, 7, 9 where 3 and 7 are preferred, the order
  // is 3, 7, 5, 9.
  for (const LayoutElementList* part : {&queuedPreferred, &newPreferred, &queuedOthers, &newOthers}) {
    order.insert(order.end(), part->begin(), part->end());
  }

  auto advanceRosterStart = [this](uint32_t steps) {
    // The check avoids a modulo by zero. The start wraps round: 8 plus 3 steps among 10
    // participants gives 1.
    if (_param._participantNum != 0) {
      _param._rosterStart = (_param._rosterStart + steps) % _param._participantNum;
    }
  };

  // A count of 1 is handled apart, since the limit below would subtract one from it and show
  // nobody on a single screen. Rotation comes before showing: A, B, C shows B and stores B, C, A.
  if (_param._pollingCount == 1) {
    _pollingQueue = order;
    if (_param._pollingAuto && _pollingQueue.size() > 1) {
      std::rotate(_pollingQueue.begin(), _pollingQueue.begin() + 1, _pollingQueue.end());
      advanceRosterStart(1);
    }
    if (!_pollingQueue.empty()) out.push_back(_pollingQueue.front());
    return;
  }

  LayoutElementList muted;     // A
  LayoutElementList speakers;  // S
  LayoutElementList talkers;   // U
  for (const LayoutElement& tile : order) {
    // Muting is tested first, so an active speaker who is muted waits with the muted.
    if (tile._audioMuted) {
      muted.push_back(tile);
    } else if (tile._activeSpeaker) {
      speakers.push_back(tile);
    } else {
      talkers.push_back(tile);
    }
  }
  const size_t total = speakers.size() + talkers.size();
  const bool content = _param._contentShow || _param._whiteboard;
  size_t limit = _param._resourceNum;
  // The count is at least 2 here, because the caller rules out 0 and the branch above takes 1, so
  // the subtraction cannot wrap. A count of 6 on one screen gives 5.
  limit = std::min<size_t>(limit, _param._screenNum < 2 || content ? _param._pollingCount - 1 : _param._pollingCount);
  limit = std::min(limit, order.size());
  out = speakers;
  if (total < limit) {
    // These are the places left for muted people. With a limit of 5, two unmuted and M1 to M6
    // muted, k is 3: automatic polling rotates to M4, M5, M6, M1, M2, M3 and shows the first
    // three. When all the muted fit, there is nothing to rotate.
    const size_t k = limit - total;
    if (k < muted.size() && _param._pollingAuto) {
      std::rotate(muted.begin(), muted.begin() + static_cast<std::ptrdiff_t>(k), muted.end());
      advanceRosterStart(static_cast<uint32_t>(k));
    }
    out.insert(out.end(), talkers.begin(), talkers.end());
    out.insert(out.end(), muted.begin(), muted.begin() + static_cast<std::ptrdiff_t>(std::min(k, muted.size())));
  } else if (limit > speakers.size()) {
    // The unmuted alone fill the limit, so no muted person is shown and the queue does not rotate.
    out.insert(out.end(), talkers.begin(), talkers.begin() + static_cast<std::ptrdiff_t>(limit - speakers.size()));
  }
  // Speakers are left out of the stored queue and count as newcomers next time. The muted are
  // stored as rotated, which lets the next step go on from there.
  _pollingQueue = talkers;
  _pollingQueue.insert(_pollingQueue.end(), muted.begin(), muted.end());
}

void LayoutCalculatorRoom::arrangeCandidates(LayoutElementList& tiles) {
  if (!placeByCurrentLayout(tiles)) KZPLAT::assertFailed(__FILE__, __LINE__);
  // In chairman polling the first place is not reassigned, so the placing above stands.
  if (_param._chairmanMode && _param._chairmanPolling) return;
  const bool byChairman = _param._chairmanMode && !_param._contentShow && !_param._whiteboard;
  for (size_t i = 0; i < tiles.size(); ++i) {
    // With content or a whiteboard the active speaker takes the first place even in chairman mode.
    // Only the first match is swapped in; without one the order stays.
    if (byChairman ? tiles[i]._chairman : tiles[i]._activeSpeaker) {
      swapTiles(tiles, 0, static_cast<int>(i));
      break;
    }
  }
}

void LayoutCalculatorRoom::expectRoomTile(LayoutElement& tile, const VideoCapability& cap, bool capped) {
  // The room keeps the tile's own table kinds.
  tile.setExpected(withTableBandwidth(cap, tile._deviceType, tile._maxTableKind, capped));
  tile._uiResource = 0;
}

void LayoutCalculatorRoom::allocateFirstAndOthers(LayoutElementList& tiles, const VideoCapability& first,
                                                  const VideoCapability& other, bool othersCapped) {
  for (size_t i = 0; i < tiles.size(); ++i) {
    expectRoomTile(tiles[i], i == 0 ? first : other, i == 0 ? false : othersCapped);
  }
}

void LayoutCalculatorRoom::allocateAll(LayoutElementList& tiles, const VideoCapability& cap, bool capped) {
  for (LayoutElement& tile : tiles) expectRoomTile(tile, cap, capped);
}

void LayoutCalculatorRoom::allocateCapabilities(LayoutElementList& tiles) {
  const size_t n = tiles.size();
  if (_param._observing) {
    // An empty capability has no resolution, so setExpected leaves no tile requesting video.
    for (LayoutElement& tile : tiles) expectRoomTile(tile, VideoCapability(), false);
    KZPLAT::log("KZSRV", 0, "ROOM not support observing yet");
    return;
  }
  const VideoCapability dec = maxDecCap();
  const bool content = _param._contentShow || _param._whiteboard;
  const bool multiScreen = _param._screenNum >= 2;
  if (_param._chairmanMode && _param._chairmanPolling) {
    VideoCapability cap;
    if (!multiScreen) {
      // One screen gives 1280x720 at 30 frames for up to 3 tiles without content, and 640x360 in
      // all other cases.
      cap = content || n >= 4 ? roomCap360p : roomCap720p30;
    } else if (content) {
      cap = n < 4 ? roomCap720p30 : roomCap360p;
    } else {
      // Without content two screens have three steps: one tile gets the decoder's capability, 2 to
      // 4 get 1280x720 and 5 or more get 640x360.
      cap = n == 1 ? dec : (n <= 4 ? roomCap720p30 : roomCap360p);
    }
    allocateAll(tiles, cap, false);
    return;
  }
  if (_param._chairmanMode) {
    VideoCapability first;
    // Stays empty on a single screen, so tiles after the first would get no video there.
    VideoCapability other;
    if (!multiScreen) {
      first = content ? roomCap360p : dec;
    } else if (content) {
      first = other = n < 4 ? roomCap720p30 : roomCap360p;
    } else {
      first = dec;
      other = n <= 4 ? roomCap720p15 : roomCap360p;
    }
    // Only the full decoder picture gets a range; the rest are pinned to
    // their minimum.
    const bool firstIsDec = first.equals(dec, VideoCapability::kFormat);
    for (size_t i = 0; i < n; ++i) {
      expectRoomTile(tiles[i], i == 0 ? first : other, i == 0 ? !firstIsDec : true);
    }
    return;
  }
  if (!multiScreen) {
    // Beside content on one screen only the first tile gets video, at 640x360; the empty
    // capability switches the others off.
    allocateFirstAndOthers(tiles, content ? roomCap360p : dec, content ? VideoCapability() : roomCap360p, true);
  } else if (content) {
    allocateFirstAndOthers(tiles, dec, roomCap360p, true);
  } else {
    // The only rule outside chairman mode that treats all tiles alike, and none of them is capped.
    allocateAll(tiles, n == 1 ? dec : (n <= 4 ? roomCap720p30 : roomCap360p), false);
  }
}

}  // namespace KZSERVICE
