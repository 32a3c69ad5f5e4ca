#pragma once

// The receive-stream steps that both generations of session layouts share:
// receive SSRCs for the tiles, the receive-chain parameters, the stream
// requests for the conference server, the tile's SDK entry and the UI
// render-resource pick of a layout front. Each generation's differences are
// parameters. "KZSRV_PROC" only; plain functions over the caller's values.

#include <cstdint>
#include <set>
#include <vector>

#include "media_engine/include/StreamRequest.h"
#include "service/src/capability/VideoCapability.h"
#include "service/src/common/KZServiceType.h"
#include "service/src/layout/LayoutElement.h"
#include "service/src/util/ParamEx.h"

namespace KZSERVICE {

struct SsrcRules {
  // Leads the log lines: "LM" or "LayoutManagerEx".
  const char* logPrefix;
  // In window mode a tile without a valid capability gets an SSRC too
  // (only the SSRC: its states, received size and data source stay).
  bool invalidTilesTakeSsrc;
};

// Ordered mode (ICE): a tile's SSRC is the start SSRC plus its position.
// Window mode: a participant keeps the SSRC it has in the window
// [startSsrc, startSsrc + window) with its stream; newcomers take the
// lowest freed SSRCs, then the lowest unused ones at or above startSsrc.
std::vector<LayoutElement> allocateReceiveSsrcs(std::vector<LayoutElement> tiles,
                                                const std::vector<LayoutElement>& current, uint32_t startSsrc,
                                                bool ordered, uint64_t window, const SsrcRules& rules);

// The previous parameters with one sub-parameter per receivable tile.
VideoRecvParamEx buildTileRecvParam(const VideoRecvParamEx& previous, const std::vector<LayoutElement>& tiles);

struct StreamRequestRules {
  // The H.265 capability of the session (all zero: no H.265 entry).
  VideoCapability cap265;
  // Layout mode 1: tiles without a UI resource request nothing.
  bool needUIResource;
  // The room-system models take H.265 only from 1080p up.
  bool h265OnlyFrom1080;
};

// One request per receivable tile, in tile order.
std::vector<StreamRequest> buildTileStreamRequests(const std::vector<LayoutElement>& tiles,
                                                   const StreamRequestRules& rules);

// What the layout would ask with no limit on the receive bandwidth: one
// request per tile of the expected layout that has a size, at its upper
// bandwidth, in tile order; the SSRC is the one the participant's tile has
// in the current layout (0 when it has none there). needUIResource is not
// applied: a tile left without a resource is still wanted.
std::vector<StreamRequest> buildExpectedStreamRequests(const std::vector<LayoutElement>& expected,
                                                       const std::vector<LayoutElement>& current,
                                                       const StreamRequestRules& rules);

// Each of `a` matched by an equal entry of `b` not matched before, in any
// order. The lists are a layout's tiles: a handful, so pairs are tried.
template <class T, class Same>
bool sameInAnyOrder(const std::vector<T>& a, const std::vector<T>& b, Same same) {
  if (a.size() != b.size()) return false;
  std::vector<bool> taken(b.size(), false);
  for (const T& x : a) {
    bool found = false;
    for (size_t j = 0; j < b.size() && !found; ++j) {
      if (!taken[j] && same(x, b[j])) taken[j] = found = true;
    }
    if (!found) return false;
  }
  return true;
}

// Equal apart from the two bytes the request carries for the transport and
// the order: the tiles' order is the screen's (the active speaker first), so
// a new order of the same requests is no new request.
bool sameStreamRequests(const std::vector<StreamRequest>& a, const std::vector<StreamRequest>& b);

// Equal parameters with the same streams in any order, for the same reason.
bool sameReceiveStreams(const VideoRecvParamEx& a, const VideoRecvParamEx& b);

// True when a stream of the parameters is still being requested.
bool hasRequestingStream(const VideoRecvParamEx& param);

// The tile's entry in an SDK layout result (content false, no sink size).
SDKLayoutElement sdkLayoutElementOf(int32_t sessionId, const LayoutElement& tile);

struct UIResourcePickRules {
  const char* logPrefix;  // "LMA" or "LayoutManagerEx"
  // Added to the SSRC's index: a content session takes the last resources.
  uint32_t offset;
  // A stream without an SSRC gets the lowest free resource.
  bool serveWithoutSsrc;
};

// At most one UI resource id for the stream ssrc of a session whose receive
// SSRCs start at startSsrc: the resource at the SSRC's index (plus the
// offset), or the lowest free one when that is taken; empty when the SSRC
// lies outside the resources or none is free. Marks the index used.
std::vector<int32_t> pickUIResource(const std::vector<int32_t>& resources, std::set<int32_t>& used,
                                    uint32_t startSsrc, uint32_t ssrc, const UIResourcePickRules& rules);

}  // namespace KZSERVICE
