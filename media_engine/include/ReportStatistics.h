#pragma once

// Per-stream report records that the chains hand out for the statistics dump
// and the text reports, one record per stream and call of the chain's report
// getter; and the nine-rate report of a send chain. Plain structures without a
// virtual table, copied by value; every number starts at zero. Rates are per
// second over the time since the producer's previous report; bit rates in
// bits per second.

#include <cstdint>
#include <string>

namespace KZME {

// One received audio stream.
struct ReportAudioRxStatistics {
  bool isFirst = false;  // no earlier report of this stream to compute rates from
  uint32_t ssrc = 0;
  uint32_t csrc = 0;
  uint32_t bitRate = 0;
  uint32_t lost = 0;
  uint32_t jitter = 0;
  uint32_t packets = 0;
  uint32_t firstOutput = 0;
  uint32_t payloadType = 0;
  uint32_t primaryLength = 0;
  uint32_t fecBlockNum = 0;
  uint32_t ptime = 0;
  uint16_t repeatNum = 0;  // shown as a signed 16-bit number
  uint32_t anaSsrc = 0;
  uint32_t anaCsrc = 0;
  int32_t ex = 0;
  int32_t vex = 0;
  int32_t lipS = 0;
  int32_t delayAvg = 0;
  int32_t delayMax = 0;
  int32_t anaJitter = 0;
  int32_t stretchTotal = 0;
  int32_t compressTotal = 0;
  int32_t dropTotal = 0;
  int32_t stretchRelative = 0;
  int32_t compressRelative = 0;
  int32_t dropRelative = 0;
  int32_t redundant = 0;
  int32_t probe = 0;
  int32_t fixD = 0;
  int32_t merD = 0;
  uint32_t outputEnergy = 0;
  // Not printed: carried for the receive chain's own consumers.
  uint32_t networkLostTotalRate = 0;  // cumulative network losses per second since the stream began
  uint8_t rtpFlag = 0;
  uint32_t decodeFailRate = 0;        // decode stage failures per second
  uint32_t redundantLevelRate = 0;    // decode stage redundancy levels per second
  uint32_t decodeInfo[4] = {};        // decode stage entry: sample rate, then its three decoder values
  uint32_t decodeInfoDiff[3] = {};    // change of the three decoder values since the previous report
};

// One sent audio stream.
struct ReportAudioTxStatistics {
  bool isFirst = false;
  uint32_t ssrc = 0;
  uint32_t captureProcess = 0;
  uint32_t aeProcess = 0;
  uint32_t encoderProcess = 0;
  uint32_t inputEnergy = 0;
  uint32_t micRate = 0;
  uint32_t spkRate = 0;
  uint32_t howlings = 0;
  uint32_t echoDetected = 0;
  std::string micText;  // enhancement summary of the microphone side
  std::string spkText;  // enhancement summary of the speaker side
  int32_t codec = 0;
  uint32_t redundant = 0;
  uint32_t bitRate = 0;
  uint32_t lostRate = 0;
  uint32_t jitter = 0;
  uint32_t countRate = 0;
  uint32_t rtt = 0;
};

// One received video stream over the interval since the previous report
// (the video receive chain fills it; the rates are per second).
struct ReportVideoRxStatistics {
  bool isFirst = false;
  uint32_t ssrc = 0;
  uint32_t csrc = 0;
  uint32_t jitter = 0;
  uint32_t bitRate = 0;
  uint32_t recvNum = 0;
  uint32_t lost = 0;
  uint32_t retrans = 0;
  uint32_t firstOut = 0;
  uint32_t idrReq = 0;
  uint32_t oriLost = 0;  // loss before recovery
  uint32_t oriRecv = 0;  // packets before recovery
  uint16_t fec = 0;
  uint16_t fecLost = 0;  // percent
  int32_t delay0 = 0;
  int32_t delay1 = 0;
  int32_t delay2 = 0;
  int32_t delay3 = 0;
  uint32_t frame = 0;
  uint32_t beforeFr = 0;
  uint32_t afterFr = 0;
  uint32_t badNum = 0;
  uint32_t decIdrReq = 0;
  uint32_t maxFreeze = 0;
  uint32_t freezeStd = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  int32_t payloadType = 0;
  uint32_t idrRecv = 0;
  int32_t maxVideoDelay = 0;
  int32_t minVideoDelay = 0;
  uint32_t t0 = 0;
  uint32_t t1 = 0;
  uint32_t t2 = 0;
  uint32_t jitterFr = 0;
  uint32_t missSync0 = 0;
  int32_t missSync1 = 0;
  uint32_t missSync2 = 0;
  uint32_t forceAudioDelay = 0;
  uint32_t renderDelay = 0;
  uint32_t sendIdrDelay = 0;
  double averQueueLength = 0.0;
  uint32_t programDelay = 0;
  uint32_t averDiff = 0;
};

// One sent video stream.
struct ReportVideoTxStatistics {
  bool isFirst = false;
  uint32_t ssrc = 0;
  uint32_t beforeFr = 0;
  uint32_t afterFr = 0;
  uint32_t setBw = 0;
  uint32_t actBw = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  int32_t payloadType = 0;
  uint32_t idr = 0;
  uint32_t t0 = 0;
  uint32_t t1 = 0;
  uint32_t t2 = 0;
  uint32_t dropFr = 0;
  uint32_t bw = 0;
  uint32_t retransBw = 0;
  uint32_t probeBw = 0;
  uint32_t totalNum = 0;
  uint32_t lost = 0;
  uint32_t jitter = 0;  // ms
  uint32_t delay = 0;   // ms
};

// The 36-byte rate block of a send chain: the audio send chain's actual
// bitrate and the video send chain's private-transport report.
struct ReportKZUDPStatistics {
  uint32_t sendBitrate = 0;
  uint32_t retransBitrate = 0;
  uint32_t probeBitrate = 0;
  uint32_t sendPacketRate = 0;
  uint32_t recvBitrate = 0;
  uint32_t recvRetransBitrate = 0;
  uint32_t recvProbeBitrate = 0;
  uint32_t recvPacketRate = 0;
  uint32_t jitter = 0;
};
static_assert(sizeof(ReportKZUDPStatistics) == 36, "nine 32-bit rates");

}  // namespace KZME
