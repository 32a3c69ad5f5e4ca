#pragma once

// The call's statistics as the AV session manager sums them every 500 ms,
// and the status the private transport's own adaptation endpoint reports.
// Plain values; the AV session manager fills them, the bandwidth-adaptation
// handler reads them.

#include <cstddef>
#include <cstdint>

#include "dba/include/IDBA.h"
#include "kzudp/include/DBARecords.h"

namespace KZSERVICE {

// Cumulative counters unless a field says otherwise; zeroed before each step
// and filled from the sessions' stream statistics. Twenty-two 64-bit words
// with no implicit padding: a 32-bit field is the low half of its word, and
// three words hold two 32-bit fields each (low half first). The private
// transport reads the record as 32-bit words in this order.
struct CallStatsSummary {
  uint64_t rxPackets = 0;
  uint64_t rxLost = 0;  // lost received packets (estimated for classic video)
  uint64_t rxBytes = 0;
  uint64_t rxRetrans = 0;
  uint64_t rxRetransBytes = 0;
  uint64_t rxPr0 = 0;
  uint32_t rxJitter = 0;  // mean receive jitter of the audio streams
  uint32_t rxJitterHigh = 0;  // always 0
  uint64_t rxQueueTime = 0;  // queueing time summed over the received packets, ms
  uint64_t rxExtraD = 0;     // number of packets summed in rxQueueTime
  uint32_t rxExtraA = 0;     // receive rate the streams report, bit/s (0 = none)
  uint32_t rxBytesProbe = 0;
  uint32_t rxPacketsProbe = 0;
  uint32_t rxPacketsProbeHigh = 0;  // always 0
  uint64_t rxFecPackets = 0;
  uint64_t rxFecLost = 0;
  uint64_t txBytesProbe = 0;
  uint32_t txAudioBandwidth = 0;
  uint32_t txLostPercent = 0;  // mean send loss, %
  uint32_t txJitter = 0;       // mean send jitter
  uint32_t txRtt = 0;          // mean round-trip time, ms
  uint64_t txRetransPackets = 0;
  uint64_t txRetransBytes = 0;
  uint64_t txBytes = 0;
  uint64_t txPackets = 0;
  uint64_t txTotalBytes = 0;
  uint64_t rxVideoPacketsDelta = 0;  // video packets received since the previous step
};
static_assert(sizeof(CallStatsSummary) == 22 * 8, "twenty-two 64-bit words");
static_assert(offsetof(CallStatsSummary, rxQueueTime) == 7 * 8, "rxQueueTime is word 7");
static_assert(offsetof(CallStatsSummary, rxBytesProbe) == 9 * 8 + 4, "rxBytesProbe is the high half of word 9");
static_assert(offsetof(CallStatsSummary, rxFecPackets) == 11 * 8, "rxFecPackets is word 11");
static_assert(offsetof(CallStatsSummary, txRtt) == 15 * 8 + 4, "txRtt is the high half of word 15");
static_assert(offsetof(CallStatsSummary, rxVideoPacketsDelta) == 21 * 8, "rxVideoPacketsDelta is word 21");

// One received video stream as the statistics snapshot lists it for the
// layout dump.
struct VideoRxStreamSummary {
  uint32_t ssrc = 0;
  float frameRate = 0.0f;
  uint32_t bitrate = 0;  // bit/s
  uint32_t delay = 0;    // ms
};

}  // namespace KZSERVICE
