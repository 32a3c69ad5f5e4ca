#pragma once

// Stream status answers of the network ends of a chain: what the receive
// stage and the send-socket stage know about the media flow. Plain values,
// all false by default; no lock.

namespace KZME {

// The receive stage's answer (and the receive chains' getStreamStatus).
struct packetStreamStatistics {
  bool addressLearned = false;  // the peer's address was taken from its media
  bool noStream = false;
  bool receiving = false;
};

// The send-socket stage's answer (and the video send chain's getStreamStatus).
struct StreamStatistics {
  bool keepAliveSeen = false;  // a packet arrived on the socket since it was (re)made
};

}  // namespace KZME
