#pragma once

// Small pieces both private video packet handlers use on their packet lists.
// Pure functions; any thread.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "media_engine/src/Network/SeqComparer.h"
#include "media_engine/src/Transport/KZPktHeader.h"

namespace KZNW {
namespace kzhandler {

// a is older than b in the 16-bit wrap-around order.
inline bool older(uint16_t a, uint16_t b) { return SeqComparer::checkSeq(a, b, SeqComparer::kOlder); }

// The packet's monotonic receive time, 0 when it carries no KZRtpBufferParam.
inline uint64_t receiveTimeMs(const KZPktPtr& packet) {
  const auto* param = packet ? dynamic_cast<const KZRtpBufferParam*>(packet->getParam()) : nullptr;
  return param != nullptr ? param->receiveTimeMs : 0;
}

// True when the packet arrived more than maxAgeMs before now.
inline bool olderThan(const KZPktPtr& packet, uint64_t now, uint64_t maxAgeMs) {
  const uint64_t at = receiveTimeMs(packet);
  return at < now && now - at > maxAgeMs;
}

// Frames among packets[begin, end), counted as runs of equal timestamp.
inline uint64_t countFrames(const std::vector<KZPktPtr>& packets, size_t begin, size_t end) {
  uint64_t frames = 0;
  for (size_t i = begin; i < end; ++i) {
    if (i == begin || kzPktGetTimestamp(packets[i]) != kzPktGetTimestamp(packets[i - 1])) ++frames;
  }
  return frames;
}

// Inserts into a list kept in ascending header sequence, searching from the
// newest end (the cheap case for packets that arrive in order).
inline void insertByHeaderSeq(std::vector<KZPktPtr>& list, const KZPktPtr& packet) {
  const uint16_t seq = kzPktGetSeq(packet);
  size_t at = list.size();
  while (at > 0 && !older(kzPktGetSeq(list[at - 1]), seq)) --at;
  list.insert(list.begin() + static_cast<std::ptrdiff_t>(at), packet);
}

}  // namespace kzhandler
}  // namespace KZNW
