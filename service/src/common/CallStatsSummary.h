#pragma once

// The call's statistics as the AV session manager sums them every 500 ms,
// and the status the private transport's own adaptation endpoint reports.
// Plain values; the AV session manager fills them, the bandwidth-adaptation
// handler reads them.

#include <cstdint>

#include "dba/include/IDBA.h"

namespace KZSERVICE {

// Cumulative counters unless a field says otherwise; zeroed before each step
// and filled from the sessions' stream statistics.
struct CallStatsSummary {
  uint64_t rxPackets = 0;
  uint64_t rxLost = 0;  // lost received packets (estimated for classic video)
  uint64_t rxBytes = 0;
  uint64_t rxRetrans = 0;
  uint64_t rxRetransBytes = 0;
  uint64_t rxPr0 = 0;
  uint32_t rxJitter = 0;  // mean receive jitter of the audio streams
  uint64_t rxQueueTime = 0;  // queueing time summed over the received packets, ms
  uint64_t rxExtraD = 0;     // number of packets summed in rxQueueTime
  uint32_t rxExtraA = 0;     // receive rate the streams report, bit/s (0 = none)
  uint32_t rxBytesProbe = 0;
  uint32_t rxPacketsProbe = 0;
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

// The private transport's adaptation status: its core's status followed by
// what that endpoint knows of the send side.
struct DBAStatusEx {
  DBA::DBAStatus status;
  uint32_t hasSendBitrate = 0;  // non-zero when sendBitrate holds a value
  uint32_t sendBitrate = 0;
  uint32_t recvBitrate = 0;
  uint32_t lastMaxUplink = 0;  // the last maximum uplink indication sent
};

// One received video stream as the statistics snapshot lists it for the
// layout dump.
struct VideoRxStreamSummary {
  uint32_t ssrc = 0;
  float frameRate = 0.0f;
  uint32_t bitrate = 0;  // bit/s
  uint32_t delay = 0;    // ms
};

}  // namespace KZSERVICE
