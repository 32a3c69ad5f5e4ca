#pragma once

#include <cstdint>

namespace KZUDP {

// Counters of one transport socket, zeroed when the socket is built and
// written by its stages on the network processor's queue only; other threads
// read a copy taken through the transport. A byte counter adds per packet its
// length plus the overhead its writing stage states. Each field names the
// stage that fills it.
struct KZUDPStatistics {
  uint64_t sentBytes = 0;           // socket send stage
  uint64_t sentPackets = 0;         // socket send stage
  uint64_t fecSentBytes = 0;        // FEC send stage (encoder output)
  uint64_t fecSentPackets = 0;      // FEC send stage
  uint64_t retransSentBytes = 0;    // retransmission send stage
  uint64_t retransSentPackets = 0;  // retransmission send stage
  uint64_t probeSentBytes = 0;      // probe send stage
  uint64_t probeSentPackets = 0;    // probe send stage
  uint64_t msgSentBytes = 0;        // message send stage
  uint64_t msgSentPackets = 0;      // message send stage
  uint64_t sendBitrate = 0;         // socket send stage, bit/s
  uint64_t recvBytes = 0;           // socket_recv, past the tag check
  uint64_t recvPackets = 0;         // socket_recv, past the tag check
  uint64_t fecRecvBytes = 0;        // packet receive stage
  uint64_t fecRecvPackets = 0;      // packet receive stage
  uint64_t retransRecvBytes = 0;    // packet receive stage
  uint64_t retransRecvPackets = 0;  // packet receive stage
  uint64_t probeRecvBytes = 0;      // packet receive stage
  uint64_t probeRecvBitrate = 0;    // probe receive stage, bit/s
  uint64_t probeRecvPackets = 0;    // packet receive stage
  uint64_t msgRecvBytes = 0;        // packet receive stage
  uint64_t msgRecvPackets = 0;      // packet receive stage
  uint64_t recvBitrate = 0;         // packet receive stage, bit/s
  uint64_t retransReqSent = 0;      // retransmission receive stage
  // Keeps the counters in their documented order: no stage writes it, so it
  // reads 0.
  uint64_t unused25 = 0;
  uint64_t lostPackets = 0;  // retransmission receive stage: never repaired
  // As unused25.
  uint64_t unused27 = 0;
  uint32_t jitter = 0;  // socket receive stage
  uint32_t jitterPad = 0;  // stays 0
  uint64_t jitterAccum = 0;  // socket receive stage
  uint64_t jitterCount = 0;  // socket receive stage
  uint64_t pacingDroppedPackets = 0;  // flow-control stage: media that waited too long
  uint64_t fecRecoveredPackets = 0;   // FEC receive stage: packets rebuilt from the redundancy
  // Retransmission receive stage: sequence numbers found missing, whether a
  // resend or the FEC repaired them later or not (the loss of the road).
  uint64_t missingPackets = 0;
  // What became of the numbers the peer asked to have resent (retransmission
  // send stage): resent, older than anything still held, resent once
  // already, never held (probe copies carry numbers the store never sees),
  // or asked while the newest held packet was itself a resend not yet back.
  uint64_t retransAsked = 0;
  uint64_t retransOutOfStore = 0;
  uint64_t retransAlreadyResent = 0;
  uint64_t retransNeverStored = 0;
  uint64_t retransRefused = 0;
  // Resends the flow-control stage dropped as stale: their stored copy is
  // spent, so the peer's later requests for the number find nothing.
  uint64_t pacingDroppedResends = 0;
  // Retransmission receive stage: numbers that left the loss window while
  // requests for them were still to be made.
  uint64_t retransWindowOverrun = 0;
  // FEC receive stage: source slices of finished groups that neither came
  // nor were rebuilt before the group's slot was reused (what no repair
  // filled).
  uint64_t fecSlicesLost = 0;
  // FEC receive stage: resent slices of groups older than those kept.
  uint64_t fecStaleResends = 0;
};

}  // namespace KZUDP
