/*
 * Turns a session's tiles into the data that receiving them takes: SSRCs, receive parameters,
 * stream requests, SDK elements and UI resources. allocateReceiveSsrcs has to run before
 * buildTileRecvParam and buildTileStreamRequests, which copy the SSRC and state it leaves in the
 * tile. buildExpectedStreamRequests instead looks SSRCs up in the current tiles. The two same...
 * functions compare results without regard to stream order, so a mere reordering counts as no
 * change. No state is kept here; the set of used UI resources belongs to the caller.
 */
#include "service/src/layout/ReceiveStreams.h"

#include <algorithm>
#include <map>

#include "kzplat/src/Log.h"
#include "kzplat/src/Utils.h"
#include "media_engine/include/EngineConfig.h"

namespace KZSERVICE {

namespace {

const char* const receiveStreamsLogTag = "KZSRV";

// The tile follows the stream on the SSRC it takes over: received when
// that one was received (and its own when the participant is the same),
// requesting otherwise.
void inheritStream(LayoutElement& tile, const LayoutElement* previous) {
  if (previous != nullptr && previous->_state == kLayoutStateReceived) {
    tile._width = previous->_width;
    tile._height = previous->_height;
    tile._sourceId = previous->_sourceId;
    tile._state = kLayoutStateReceived;
    tile._reportedState = previous->_pid == tile._pid ? kLayoutStateReceived : kLayoutStateRequesting;
  } else {
    tile.clearStream();
    tile._state = kLayoutStateRequesting;
    tile._reportedState = kLayoutStateRequesting;
  }
}

// The rate is passed in hundredths, so 7.5 becomes 750. Negative rates are raised to 0 first,
// because converting a negative float to an unsigned type is undefined.
int32_t streamFrameRateLevel(float frameRate) {
  return KZME::bitrateToLevel(static_cast<uint32_t>(std::max(frameRate, 0.0f) * 100.0f));
}

// Fills gaps first: from 100, with 100 and 102 in use, it returns 101.
uint32_t lowestUnused(uint32_t startSsrc, const std::set<uint32_t>& used) {
  uint32_t ssrc = startSsrc;
  while (used.count(ssrc) != 0) ++ssrc;
  return ssrc;
}

}  // namespace

// In the unordered mode a participant keeps the SSRC it had, newcomers take over those left
// behind, and new numbers are used only when none is left. This keeps running streams in place
// when the tile order changes.
std::vector<LayoutElement> allocateReceiveSsrcs(std::vector<LayoutElement> tiles,
                                                const std::vector<LayoutElement>& current, uint32_t startSsrc,
                                                bool ordered, uint64_t window, const SsrcRules& rules) {
  if (ordered) {
    KZPLAT::log(receiveStreamsLogTag, 2, "%s::allocateSSRCResrouces(), it will assign ssrc by order.",
                rules.logPrefix);
    uint32_t ssrc = startSsrc;
    for (LayoutElement& tile : tiles) {
      if (tile.hasValidExpectation()) tile._ssrc = ssrc;
      // The number advances for tiles without a valid expectation too, so the position fixes the
      // SSRC: with a start of 100 and the second of three tiles invalid, the others get 100 and
      // 102.
      ++ssrc;
    }
    for (LayoutElement& tile : tiles) {
      if (!tile.hasValidExpectation()) continue;
      auto same = std::find_if(current.begin(), current.end(),
                               [&tile](const LayoutElement& c) { return c._ssrc == tile._ssrc; });
      // Cleared first, so stream data is present only if the SSRC was being received. The reported
      // state becomes received only when the participant is the same as well.
      tile.clearStream();
      tile._state = kLayoutStateRequesting;
      tile._reportedState = kLayoutStateRequesting;
      if (same != current.end() && same->_state == kLayoutStateReceived) {
        tile._width = same->_width;
        tile._height = same->_height;
        tile._sourceId = same->_sourceId;
        tile._state = kLayoutStateReceived;
        if (same->_pid == tile._pid) tile._reportedState = kLayoutStateReceived;
      }
    }
    return tiles;
  }

  std::map<uint32_t, const LayoutElement*> byPid;
  std::map<uint32_t, const LayoutElement*> bySsrc;
  for (const LayoutElement& c : current) {
    // The sum is taken in 64 bits, so a start near the top of the 32-bit range does not wrap.
    // Current tiles outside the window lend no SSRC.
    if (c._ssrc >= startSsrc && uint64_t{c._ssrc} < uint64_t{startSsrc} + window) {
      byPid.emplace(c._pid, &c);
      bySsrc.emplace(c._ssrc, &c);
    }
  }
  std::set<uint32_t> used;
  // These point into `tiles`, which must not grow or shrink until the passes below are done.
  std::vector<LayoutElement*> pending;
  std::vector<LayoutElement*> pendingInvalid;
  for (LayoutElement& tile : tiles) {
    const bool valid = tile.hasValidExpectation();
    if (!valid && !rules.invalidTilesTakeSsrc) continue;
    auto same = byPid.find(tile._pid);
    if (same == byPid.end()) {
      (valid ? pending : pendingInvalid).push_back(&tile);
      continue;
    }
    tile._ssrc = same->second->_ssrc;
    if (valid) inheritStream(tile, same->second);
    // Erasing claims the SSRC, so what remains in bySsrc after this loop belongs to participants
    // no longer matched. Nothing is erased if an earlier tile of the same participant has claimed
    // it.
    if (bySsrc.erase(tile._ssrc) == 0) {
      KZPLAT::log(receiveStreamsLogTag, 0, "%s::allocSSRCS() it->ssrc not found in ssrcToElementMap. it->ssrc = %d",
                  rules.logPrefix, static_cast<int>(tile._ssrc));
    }
    used.insert(tile._ssrc);
  }
  // Runs after the loop above so that a newcomer cannot take an SSRC whose owner comes later in
  // the list. If A, B and C held 100 to 102 and the tiles are now A, D and C, D takes 101; one
  // more newcomer gets 103.
  for (LayoutElement* tile : pending) {
    if (!bySsrc.empty()) {
      auto lowest = bySsrc.begin();
      tile->_ssrc = lowest->first;
      inheritStream(*tile, lowest->second);
      // Must follow inheritStream, which reads through the iterator that this erase invalidates.
      bySsrc.erase(lowest);
    } else {
      tile->_ssrc = lowestUnused(startSsrc, used);
      inheritStream(*tile, nullptr);
    }
    used.insert(tile->_ssrc);
  }
  // Tiles without a valid expectation choose last, so they cannot take a stream a visible tile
  // could go on using. They get a number, and their stream fields stay as they were.
  for (LayoutElement* tile : pendingInvalid) {
    if (!bySsrc.empty()) {
      tile->_ssrc = bySsrc.begin()->first;
      bySsrc.erase(bySsrc.begin());
    } else {
      tile->_ssrc = lowestUnused(startSsrc, used);
    }
    used.insert(tile->_ssrc);
  }
  return tiles;
}

VideoRecvParamEx buildTileRecvParam(const VideoRecvParamEx& previous, const std::vector<LayoutElement>& tiles) {
  // Starting from the previous parameters keeps the settings that are not per stream; just the
  // sub-stream list is rebuilt.
  VideoRecvParamEx param = previous;
  param.subParams.clear();
  for (const LayoutElement& tile : tiles) {
    if (!tile.isRequesting()) continue;
    KZME::VideoRecvSubParam sub;
    sub.ssrc = tile._ssrc;
    sub.pid = static_cast<int>(tile._pid);
    sub.width = tile._expected.width;
    sub.height = tile._expected.height;
    sub.bitrate = tile._expected.bandwidth;
    // The tile's UI resource is a screen element's id, not a renderer: the
    // receive pipeline would draw (and a hardware decoder decode) through it.
    // The service holds no renderer, so none is passed.
    sub.surface = nullptr;
    sub.isrequesting = tile._state == kLayoutStateRequesting;
    sub.deviceId = tile._exDeviceId;
    param.subParams.push_back(std::move(sub));
  }
  return param;
}

namespace {

StreamRequest tileStreamRequest(const LayoutElement& tile, uint32_t ssrc, int32_t bandwidth,
                                const StreamRequestRules& rules) {
  const VideoCapability& cap = tile._expected;
  const VideoCapability& cap265 = rules.cap265;
  StreamRequest request;
  request.ssrc = ssrc;
  request.pid = tile._pid;
  // Converts bit/s to whole kbit/s and caps at what 16 bits hold: 1,500,000 gives 1500, while
  // 70,000,000 gives 65535 rather than a wrapped value.
  request.kbps = static_cast<uint16_t>(std::min<int64_t>(bandwidth / 1000, UINT16_MAX));
  request.anyCapability = cap.id == 0;
  StreamRequest::Level h264{KZME::resolutionToLevel(cap.width, cap.height), streamFrameRateLevel(cap.frameRate), 106};
  request.levels.push_back(h264);
  if (cap265.width > 0 && cap265.height > 0 && cap265.frameRate > 0.0f) {
    // If the H.265 limit is larger on both sides, the tile's own format is used: a 1920x1080 limit
    // on a 640x360 tile asks for 640x360. A 1280x720 limit on a 1920x1080 tile asks for 1280x720
    // at the limit's frame rate.
    const bool larger = cap265.width > cap.width && cap265.height > cap.height;
    const VideoCapability& source = larger ? cap : cap265;
    StreamRequest::Level h265{KZME::resolutionToLevel(source.width, source.height), streamFrameRateLevel(source.frameRate),
                              98};
    // The test looks at the H.264 level, that is the tile's own size, and not at the reduced H.265
    // one.
    if (!rules.h265OnlyFrom1080 || h264.resolution >= 4) request.levels.push_back(h265);
  }
  return request;
}

}  // namespace

std::vector<StreamRequest> buildTileStreamRequests(const std::vector<LayoutElement>& tiles,
                                                   const StreamRequestRules& rules) {
  std::vector<StreamRequest> requests;
  for (const LayoutElement& tile : tiles) {
    if (!tile.isRequesting()) continue;
    if (rules.needUIResource && tile._uiResource == 0) continue;
    requests.push_back(tileStreamRequest(tile, tile._ssrc, tile._expected.bandwidth, rules));
  }
  return requests;
}

std::vector<StreamRequest> buildExpectedStreamRequests(const std::vector<LayoutElement>& expected,
                                                       const std::vector<LayoutElement>& current,
                                                       const StreamRequestRules& rules) {
  std::vector<StreamRequest> requests;
  requests.reserve(expected.size());
  for (const LayoutElement& tile : expected) {
    const VideoCapability& cap = tile._expected;
    if (cap.width <= 0 || cap.height <= 0 || cap.frameRate <= 0.0f) continue;
    // Stays 0 when the participant has no current tile with an SSRC; the request is still made.
    uint32_t ssrc = 0;
    for (const LayoutElement& shown : current) {
      if (shown._pid == tile._pid && shown._ssrc != 0) {
        ssrc = shown._ssrc;
        break;
      }
    }
    // Asks for the larger of the two bandwidths, so a tile funded below its upper bandwidth does
    // not lower the request: 600,000 funded out of 2,000,000 asks for 2000 kbit/s.
    requests.push_back(tileStreamRequest(tile, ssrc, std::max(cap.upperBandwidth, cap.bandwidth), rules));
  }
  return requests;
}

bool sameStreamRequests(const std::vector<StreamRequest>& a, const std::vector<StreamRequest>& b) {
  // Requests may come in any order, but the levels inside one request are compared in sequence.
  return sameInAnyOrder(a, b, [](const StreamRequest& x, const StreamRequest& y) {
    return x.ssrc == y.ssrc && x.pid == y.pid && x.kbps == y.kbps && x.anyCapability == y.anyCapability &&
           x.levels == y.levels;
  });
}

bool sameReceiveStreams(const VideoRecvParamEx& a, const VideoRecvParamEx& b) {
  if (!sameInAnyOrder(a.subParams, b.subParams,
                       [](const KZME::VideoRecvSubParam& x, const KZME::VideoRecvSubParam& y) { return x == y; })) {
    return false;
  }
  VideoRecvParamEx rest = b;
  // Gives the copy the stream order of `a`, so the final comparison is decided by the remaining
  // fields alone.
  rest.subParams = a.subParams;
  return a == rest;
}

bool hasRequestingStream(const VideoRecvParamEx& param) {
  return std::any_of(param.subParams.begin(), param.subParams.end(),
                     [](const KZME::VideoRecvSubParam& sub) { return sub.isrequesting; });
}

SDKLayoutElement sdkLayoutElementOf(int32_t sessionId, const LayoutElement& tile) {
  SDKLayoutElement e;
  e.sid = sessionId;
  e.pid = tile._pid;
  e.ssrc = tile._ssrc;
  e.orientation = tile._orientation;
  e.width = tile._width;
  e.height = tile._height;
  e.type = tile._deviceType;
  e.name = tile._name.empty() ? std::string() : KZPLAT::base64Encode(tile._name.data(), tile._name.size());
  e.id = tile._id;
  e.alias = tile._alias;
  e.dataSource = tile._sourceId;
  e.aMute = tile._audioMuted;
  e.vMute = tile._videoMuted;
  e.activeSpeaker = tile._activeSpeaker;
  e.content = false;
  e.chairman = tile._chairman;
  e.layoutState = tile._state;
  e.ownerState = tile._reportedState;
  // The resource number is carried in a pointer-sized field, widened through intptr_t first; it is
  // not an address to read from.
  e.uiResource = reinterpret_cast<void*>(static_cast<intptr_t>(tile._uiResource));
  e.vMuteReason = tile._muteReason;
  e.exDeviceId = tile._exDeviceId;
  return e;
}

// `used` holds indexes into `resources`, not the resource ids, and must be carried from tile to
// tile so that one slot is not handed out twice. The result has one entry, or is empty when
// nothing can be given.
std::vector<int32_t> pickUIResource(const std::vector<int32_t>& resources, std::set<int32_t>& used,
                                    uint32_t startSsrc, uint32_t ssrc, const UIResourcePickRules& rules) {
  const uint32_t count = static_cast<uint32_t>(resources.size());
  if (startSsrc == 0 || count == 0) return {};
  auto lowestFree = [&]() -> std::vector<int32_t> {
    for (uint32_t free = 0; free < count; ++free) {
      // insert both tests and claims the slot, so a returned resource is marked as used in the
      // same step.
      if (used.insert(static_cast<int32_t>(free)).second) return {resources[free]};
    }
    return {};
  };
  if (ssrc == 0) return rules.serveWithoutSsrc ? lowestFree() : std::vector<int32_t>();
  // Limited to the last index so that `count - offset` below stays at least 1 and cannot wrap.
  const uint32_t offset = std::min(rules.offset, count - 1);
  // The server picks the SSRCs: compare distances, which cannot wrap, rather
  // than ssrc + offset against startSsrc + count.
  if (ssrc < startSsrc || ssrc - startSsrc >= count - offset) {
    KZPLAT::log(receiveStreamsLogTag, 0, "%s: ssrc %u, exceed ui layout resource limit [%u, %u]", rules.logPrefix,
                ssrc, startSsrc, startSsrc + count);
    return {};
  }
  const uint32_t index = ssrc - startSsrc + offset;
  if (used.insert(static_cast<int32_t>(index)).second) return {resources[index]};
  // The slot that belongs to this SSRC is taken, so the tile gets the lowest free one; the error
  // is logged only when no slot is left.
  std::vector<int32_t> free = lowestFree();
  if (free.empty()) {
    KZPLAT::log(receiveStreamsLogTag, 0, "%s: ssrc %u, not find available ui resource [startssrc: %u, index: %u].",
                rules.logPrefix, ssrc, startSsrc, index);
  }
  return free;
}

}  // namespace KZSERVICE
