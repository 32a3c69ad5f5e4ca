#pragma once

#include <cstdint>
#include <vector>

#include "service/src/statistics/MediaStatistics.h"

namespace KZSERVICE {

// The quality of one AV session over the last statistics period, as the
// session reports it to the conference server.
struct MediaStatisticsSummary {
  // One video resolution of the received or sent streams.
  struct Resolution {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t streamCount = 0;
    uint32_t frameRate = 0;
    uint32_t frameRateSum = 0;
  };

  uint64_t index = 0;  // updates so far; 1 for the first
  uint8_t reserved = 0;
  uint8_t isLastPiece = 1;
  uint8_t startFlag = 0;  // filled by the session before sending

  // Audio.
  int8_t lipSync = 0;
  int8_t captureEnergy = 0;
  uint32_t audioRecvDelay = 0;
  int8_t renderEnergy = 0;
  uint32_t audioSendDelay = 0;
  uint32_t plcPct = 0;
  uint32_t audioRecvLost = 0;

  // Video.
  std::vector<Resolution> recvResolutions;
  std::vector<Resolution> sendResolutions;
  uint32_t videoSendDelay = 0;
  uint32_t videoRecvDelay = 0;
  uint32_t videoRecvLost = 0;
  uint32_t recvJitter = 0;
  uint32_t pvrxPxRatio = 0;  // percent; 101: no ratio
  uint32_t cvrxPxRatio = 0;
  uint32_t maxLayoutFreezeTime = 0;
  uint32_t maxOtherFreezeTime = 0;

  // Network, kbit/s.
  uint32_t audioDownLinkBw = 0;
  uint32_t vidoeDownLinkBw = 0;
  uint32_t upLinkTotalBw = 0;
  uint32_t downLinkTotalBw = 0;
  uint16_t downMinExpectedBw = 0;
  uint16_t downMaxExpectedBw = 0;
  uint16_t upExpectedBw = 0;
};

// Turns each snapshot of an AV session into the summary of the period
// since the one before: audio quality, video quality per resolution and
// bandwidths. Counters that went backwards count 0; every figure is clamped
// to its field.
//
// Service thread only.
class MediaStatisticsSummarizer {
 public:
  // targets: the participant ids whose jitter-buffer records count towards
  // the concealment figure. Returns a copy of the updated summary.
  MediaStatisticsSummary update(const MediaStatisticsSnapshot& snapshot, const std::vector<uint32_t>& targets);

 private:
  void updateAudio(const MediaStatisticsSnapshot& snapshot, const std::vector<uint32_t>& targets);
  void updateVideo(const MediaStatisticsSnapshot& snapshot);
  void updateNetwork(const MediaStatisticsSnapshot& snapshot);

  // What the receive streams got and lost over the last period (before the
  // send record stands in for them); the log carries both media's, with the
  // time, so that a call's receive loss can be summed over every packet.
  struct ReceiveCounts {
    uint64_t lost = 0;
    uint64_t received = 0;
  };
  ReceiveCounts _audioReceived;
  ReceiveCounts _videoReceived;
  MediaStatisticsSummary _summary;
  MediaStatisticsSnapshot _previous;
  std::vector<KZME::AudioFlowControlProcChainStatistics> _lastFlowControl;
};

}  // namespace KZSERVICE
