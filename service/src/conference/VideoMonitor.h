#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "media_engine/include/StreamRequest.h"
#include "service/src/common/KZServiceType.h"
#include "service/src/common/NetworkMonitorHandler.h"

namespace KZPLAT {
class WorkQueue;
}

namespace KZSERVICE {

// The AV session, told of every change of its video status. Called on
// "KZSRV_PROC".
class VideoMonitorCallBack {
 public:
  virtual ~VideoMonitorCallBack() = default;
  virtual void onVideoStatusChanged(int32_t status) = 0;
};

// Condenses an AV session's received video layout and the local network
// into one video status and reports each change of it once: 0 nothing to
// report, 1 a received video lacks bandwidth, 2 one lacks a decoder, 3 the
// received video scores low, 4 no media for long, 5 the local network is
// poor on a network of type 1.
//
// Everything runs on "KZSRV_PROC" except the network monitor's notification,
// which is posted there as a task of the monitor. The destructor (on
// "KZSRV_PROC", after the owner has left the network monitor) drops any such
// task still queued.
class VideoMonitor : public NetworkMonitorHandler {
 public:
  static constexpr int32_t kStatusNone = 0;
  static constexpr int32_t kStatusNoBandwidth = 1;
  static constexpr int32_t kStatusNoDecoder = 2;
  static constexpr int32_t kStatusLowScore = 3;
  static constexpr int32_t kStatusNoMedia = 4;
  static constexpr int32_t kStatusPoorNetwork = 5;

  // Neither is owned; both must outlive the monitor. Reads "KEY_NET_TYPE".
  VideoMonitor(VideoMonitorCallBack* callback, KZPLAT::WorkQueue* workQueue);
  ~VideoMonitor() override;
  VideoMonitor(const VideoMonitor&) = delete;
  VideoMonitor& operator=(const VideoMonitor&) = delete;

  // Any thread (the network monitor's queue).
  void onLocalNetworkStatusChanged(bool poor) override;

  void onVideoSinkRequested(const std::string& sourceId, uint32_t value);
  // The flag is not used.
  void setLayoutInfos(std::vector<SDKLayoutElement> layoutInfos, bool flag);
  void setStreamRequests(std::vector<StreamRequest> requests);
  // What the layout would ask with no limit on the receive bandwidth. A
  // participant requested at a smaller resolution or frame-rate level than
  // expected (the layout shrank its stream to fit the link) makes the
  // status 1 once the layout walk finds nothing else.
  void setExpectedRecvStreams(std::vector<StreamRequest> streams);
  // Session ids 0 and 1 keep their durations; the status turns 4 while the
  // shorter of the two exceeds 5 s and no content is shown.
  void setNoMediaDuration(int32_t sessionId, int32_t seconds);
  // Takes effect at the next evaluation.
  void setOnHold(bool onHold);
  void setTotalTxBw(uint32_t bandwidth);
  void setTxExpectBw(uint32_t bandwidth);
  // The inputs of the bandwidth rules the AV session feeds; each takes
  // effect at the next evaluation.
  void setNetType(int32_t netType);
  void setTotalRxBw(uint32_t bandwidth);
  void setRxExpectBw(uint32_t bandwidth);
  // Scores below 25 in a row are counted; a higher score restarts the count.
  void setVideoScore(uint32_t score);

 private:
  void handleLocalNetworkStatusChanged(bool poor);
  void evaluate();
  // The status of the layout walk, or of the bandwidth rules after a walk
  // without a match.
  int32_t layoutStatus(bool* contentSeen) const;
  int32_t bandwidthStatus() const;
  // 1 when a requested stream is smaller than the layout expected.
  int32_t shrunkStreamStatus() const;

  VideoMonitorCallBack* _callback;  // not owned
  KZPLAT::WorkQueue* _workQueue;    // not owned
  int32_t _status = kStatusNone;
  std::vector<SDKLayoutElement> _layoutInfos;
  std::vector<StreamRequest> _streamRequests;
  std::vector<StreamRequest> _expectedStreams;
  int32_t _noMediaMin = 0;
  int32_t _noMediaSeconds0 = 0;
  int32_t _noMediaSeconds1 = 0;
  bool _localNetworkPoor = false;
  int32_t _netType;
  uint32_t _totalVideoBw = 0;
  uint32_t _videoScore = 100;
  uint32_t _lowSocreTimes = 0;
  uint32_t _totalExpectVideoBw = 0;
  bool _onHold = false;
  uint32_t _totalTxBw = 0;
  uint32_t _txEpBw = 0;
};

}  // namespace KZSERVICE
