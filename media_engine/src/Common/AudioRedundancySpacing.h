#pragma once

// How far apart the redundancy levels of an audio stream lie, in packets,
// for the redundancy mode a send chain chooses. Shared by the packet
// builders of both transports, so that a stream is packed alike on either.

#include <cstdint>

namespace KZME {

// Mode 1 spreads the levels three packets apart, so that the few levels a
// sender may give still reach past a long burst. Any other mode puts them
// one packet apart: the first level then carries the frame just before the
// packet's own, which reaches a receiver one packet after the frame itself
// was due. Two packets apart, as these builders once packed, the copy came
// 40 ms late, and a jitter buffer kept at one packet (its target while the
// link has no jitter) had concealed the frame by then: at 5 and 10 % loss
// the copies repaired almost nothing. Receivers read each block's distance
// from the packet, so peers play either packing.
constexpr int64_t audioRedundancyPacketsApart(uint8_t mode) { return mode == 1 ? 3 : 1; }

}  // namespace KZME
