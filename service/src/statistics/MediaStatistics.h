#pragma once

#include <array>
#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "kzplat/src/GenericMap.h"
#include "media_engine/include/MEStatistics.h"
#include "service/src/common/KZServiceType.h"
#include "service/src/statistics/MediaStatisticsDicts.h"

namespace KZSERVICE {

// One AV session's media statistics at one feed (every 2000 ms): its
// chains' per-stream records, the send RTP statistics and the call's
// figures the session and its manager add. Built by the session.
struct MediaStatisticsSnapshot {
  std::map<uint32_t, KZME::VideoTxStreamStatistics> videoTxStreams;
  std::map<uint32_t, KZME::VideoRxStreamStatistics> videoRxStreams;
  std::map<uint32_t, KZME::AudioTxStreamStatistics> audioTxStreams;
  std::map<uint32_t, KZME::AudioRxStreamStatistics> audioRxStreams;
  KZME::RTPStreamStatistics videoTxRtp;
  KZME::RTPStreamStatistics audioTxRtp;
  std::vector<std::string> vupOneHop;
  // Send bandwidth figures by channel; entry 0 carries audio up (three
  // values) then audio down (three values).
  std::map<int32_t, std::array<uint64_t, 6>> sendBandwidth;
  // Receive pixel ratios (1.0 = as asked); negative when there is none.
  double peopleRxPxRatio = -1;
  double contentRxPxRatio = -1;
  uint64_t maxLayoutFreezeTime = 0;  // ms
  uint64_t maxOtherFreezeTime = 0;   // ms
  uint64_t upTotalBitrate = 0;       // bit/s
  uint64_t downTotalBitrate = 0;     // bit/s
  int64_t downMinExpectedBw = 0;     // bit/s
  int64_t downMaxExpectedBw = 0;     // bit/s
  int64_t upExpectedBw = 0;          // bit/s
};

// The call-long quality summary of one AV session for the call record: fed
// with every snapshot, rendered (and restarted) when the record is written.
// Owns its three dictionaries (network, audio, video, in that order).
//
// Service thread only.
class MediaStatistics {
 public:
  // periodMs 0 reads as 2000.
  explicit MediaStatistics(int32_t periodMs);
  ~MediaStatistics();
  MediaStatistics(const MediaStatistics&) = delete;
  MediaStatistics& operator=(const MediaStatistics&) = delete;

  // Feeds every dictionary, then keeps the snapshot's stream maps and send
  // RTP records for the next differences.
  void update(const MediaStatisticsSnapshot& snapshot);
  // Every dictionary's target: the participant followed so far while it is
  // among the cells, else the first cell (none: unchanged). The cells come
  // in the layout's order, which changes when only the tiles moved; each
  // change of target skips the receive figures of one update, so following
  // the first cell left them 0 in a three-party call.
  void setTarget(const std::vector<SDKLayoutElement>& targets);
  // Clears `out`, then writes "timer" and each dictionary under its name;
  // every dictionary is reset afterwards.
  void toMap(KZPLAT::GenericMap& out);

  int32_t period() const { return _periodMs; }
  int32_t updateCount() const { return _updates; }
  // The stream maps and send RTP records of the previous update (empty
  // before the first).
  const MediaStatisticsSnapshot& previous() const { return _previous; }

 private:
  int32_t _periodMs;
  int32_t _updates = 0;
  std::list<BaseDict*> _dicts;  // owned
  MediaStatisticsSnapshot _previous;
  bool _following = false;
  uint32_t _followed = 0;  // the target's participant id while _following
};

}  // namespace KZSERVICE
