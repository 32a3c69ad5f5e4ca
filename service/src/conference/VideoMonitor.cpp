/*
 * Condenses layout state, stream requests, bandwidth totals, video score and media silence into
 * one video status and reports it through a callback when it changes. Setters keep the latest
 * inputs; some of them, like the sink and local network notices, also run evaluate(). That takes a
 * first answer from layoutStatus(), which falls through to shrunkStreamStatus() and then
 * bandwidthStatus(), and lets media silence or a poor network override it. Inputs stored without
 * an evaluation take effect at the next one.
 */
#include "service/src/conference/VideoMonitor.h"

#include <algorithm>
#include <utility>

#include "kzplat/src/Log.h"
#include "kzplat/src/WorkQueue.h"
#include "service/src/util/SDKSettingsManager.h"
#include "service/src/util/SettingsKeyTable.h"

namespace KZSERVICE {
namespace {

constexpr char videoMonitorLogTag[] = "KZSRV";
constexpr int32_t noMediaStatusSeconds = 5;
// The per-tile request of a layout that asks for nothing in particular.
constexpr uint32_t defaultTileRequestKbps = 80;
constexpr uint32_t lowVideoScore = 25;
constexpr uint32_t lowVideoScoreTimesLimit = 4;

}  // namespace

VideoMonitor::VideoMonitor(VideoMonitorCallBack* callback, KZPLAT::WorkQueue* workQueue)
    : _callback(callback),
      _workQueue(workQueue),
      _netType(SDKSettingsManager::getInstance().settings().get<int>(SettingsKey::KEY_NET_TYPE)) {}

VideoMonitor::~VideoMonitor() {
  // Queued network notices hold a pointer to this object, so they must be gone before it is.
  if (_workQueue) _workQueue->removeTasksOf(this);
}

void VideoMonitor::onLocalNetworkStatusChanged(bool poor) {
  // The flag changes on the work queue, not on the caller's thread. Without a queue the notice is
  // dropped.
  if (_workQueue) KZPLAT_POST(*_workQueue, false, this, &VideoMonitor::handleLocalNetworkStatusChanged, poor);
}

void VideoMonitor::handleLocalNetworkStatusChanged(bool poor) {
  _localNetworkPoor = poor;
  evaluate();
}

void VideoMonitor::onVideoSinkRequested(const std::string&, uint32_t) { evaluate(); }

void VideoMonitor::setLayoutInfos(std::vector<SDKLayoutElement> layoutInfos, bool) {
  _layoutInfos = std::move(layoutInfos);
  evaluate();
}

// Does not evaluate: new requests are compared at the next trigger, such as
// setExpectedRecvStreams().
void VideoMonitor::setStreamRequests(std::vector<StreamRequest> requests) { _streamRequests = std::move(requests); }

void VideoMonitor::setExpectedRecvStreams(std::vector<StreamRequest> streams) {
  _expectedStreams = std::move(streams);
  evaluate();
}

void VideoMonitor::setNoMediaDuration(int32_t sessionId, int32_t seconds) {
  if (sessionId == 0) {
    if (_noMediaSeconds0 == seconds) return;
    _noMediaSeconds0 = seconds;
  } else if (sessionId == 1) {
    if (_noMediaSeconds1 == seconds) return;
    _noMediaSeconds1 = seconds;
  }
  // The smaller silence counts, so media on either session holds the status back: 9 and 3 seconds
  // give 3, while 9 and 6 give 6, which passes the limit of 5.
  _noMediaMin = std::min(_noMediaSeconds0, _noMediaSeconds1);
  evaluate();
}

void VideoMonitor::setOnHold(bool onHold) { _onHold = onHold; }
void VideoMonitor::setTotalTxBw(uint32_t bandwidth) { _totalTxBw = bandwidth; }
void VideoMonitor::setTxExpectBw(uint32_t bandwidth) { _txEpBw = bandwidth; }
void VideoMonitor::setNetType(int32_t netType) { _netType = netType; }
void VideoMonitor::setTotalRxBw(uint32_t bandwidth) { _totalVideoBw = bandwidth; }
void VideoMonitor::setRxExpectBw(uint32_t bandwidth) { _totalExpectVideoBw = bandwidth; }

void VideoMonitor::setVideoScore(uint32_t score) {
  _videoScore = score;
  // Counts low scores in a row; one score of 25 or more starts over. The limit of 4 must be
  // exceeded, so the fifth low score is the first that counts.
  _lowSocreTimes = score < lowVideoScore ? _lowSocreTimes + 1 : 0;
}

int32_t VideoMonitor::layoutStatus(bool* contentSeen) const {
  *contentSeen = false;
  // Returning here for an empty layout also protects the division by the tile count in
  // bandwidthStatus(). evaluate() can still override this result, even on hold.
  if (_layoutInfos.empty() || _onHold) return kStatusNone;
  for (const SDKLayoutElement& entry : _layoutInfos) {
    if (entry.content) *contentSeen = true;
    if (entry.layoutState == kLayoutStateNoBandwidth) {
      KZPLAT::log(videoMonitorLogTag, KZPLAT::kLogInfo, "layoutState = %d remoteName = %s", entry.layoutState,
                  entry.name.c_str());
      return kStatusNoBandwidth;
    }
    // A content tile earlier in the list suppresses the decoder status, but not the bandwidth
    // status above.
    if (entry.layoutState == kLayoutStateNoDecoder && !*contentSeen) {
      KZPLAT::log(videoMonitorLogTag, KZPLAT::kLogInfo, "layoutState = %d remoteName = %s ssrc=%d", entry.layoutState,
                  entry.name.c_str(), static_cast<int>(entry.ssrc));
      return kStatusNoDecoder;
    }
  }
  const int32_t shrunk = shrunkStreamStatus();
  return shrunk != kStatusNone ? shrunk : bandwidthStatus();
}

int32_t VideoMonitor::shrunkStreamStatus() const {
  for (const StreamRequest& expected : _expectedStreams) {
    if (expected.levels.empty()) continue;
    for (const StreamRequest& request : _streamRequests) {
      if (request.pid != expected.pid || request.levels.empty()) continue;
      const StreamRequest::Level& asked = request.levels.front();
      // Only the first level of each side is compared, and a drop in either resolution or frame
      // rate is enough. Expected streams with no request of the same pid are passed over.
      const StreamRequest::Level& wanted = expected.levels.front();
      if (asked.resolution < wanted.resolution || asked.frameRate < wanted.frameRate) {
        KZPLAT::log(videoMonitorLogTag, KZPLAT::kLogInfo,
                    "VideoMonitor: pid %u asked at resolution %d fps level %d, expected %d/%d", request.pid,
                    asked.resolution, asked.frameRate, wanted.resolution, wanted.frameRate);
        return kStatusNoBandwidth;
      }
    }
  }
  return kStatusNone;
}

int32_t VideoMonitor::bandwidthStatus() const {
  uint32_t requested = 0;
  for (const StreamRequest& request : _streamRequests) requested += request.kbps;
  // The division drops the remainder: four tiles asking for 320 to 323 kbps in total all count as
  // the default 80.
  if (requested == 0 || _totalVideoBw == 0 ||
      requested / static_cast<uint32_t>(_layoutInfos.size()) == defaultTileRequestKbps) {
    return kStatusNone;
  }
  // With 1000 expected the floor is 200, so 199 is too little and 200 passes. An expectation of 0
  // gives a floor of 0, which that direction cannot fall below.
  const uint32_t rxFloor = _totalExpectVideoBw * 2 / 10;
  const uint32_t txFloor = _txEpBw * 2 / 10;
  if (_totalVideoBw < rxFloor || _totalTxBw < txFloor) {
    KZPLAT::log(videoMonitorLogTag, KZPLAT::kLogInfo,
                "rx: _EpBw=%u, (_EpBw * 2 / 10 = %d , _totalRxBw =%d tx: _EpBw=%u _EpBw * 2 / 10 = %d _totalTxBw =%d",
                _totalExpectVideoBw, static_cast<int>(rxFloor), static_cast<int>(_totalVideoBw), _txEpBw,
                static_cast<int>(txFloor), static_cast<int>(_totalTxBw));
    return kStatusNoBandwidth;
  }
  const uint32_t rxHigh = _totalExpectVideoBw * 8 / 10;
  // Low scores count here only while more than 80% of the expected bandwidth arrives, for example
  // 801 of 1000.
  if (_totalVideoBw > rxHigh && _videoScore < lowVideoScore && _lowSocreTimes > lowVideoScoreTimesLimit) {
    KZPLAT::log(videoMonitorLogTag, KZPLAT::kLogInfo,
                "_totalExpectVideoBw=%u, _totalExpectVideoBw * 8 / 10 =%u , _totalVideoBw:%d _videoScore=%d "
                "_lowSocreTimes =%d",
                _totalExpectVideoBw, rxHigh, static_cast<int>(_totalVideoBw), static_cast<int>(_videoScore),
                static_cast<int>(_lowSocreTimes));
    return kStatusLowScore;
  }
  return kStatusNone;
}

void VideoMonitor::evaluate() {
  bool contentSeen = false;
  int32_t status = layoutStatus(&contentSeen);
  // Silence outranks a poor network, and either replaces the layout's answer. A content tile seen
  // by layoutStatus() blocks only the silence status.
  if (!contentSeen && _noMediaMin > noMediaStatusSeconds) {
    status = kStatusNoMedia;
  } else if (_localNetworkPoor && _netType == 1) {
    status = kStatusPoorNetwork;
  }
  if (status == _status) return;
  // Stored before the callback, so an evaluation started from inside it compares against the new
  // status and does not report it twice.
  _status = status;
  if (_callback) _callback->onVideoStatusChanged(status);
  KZPLAT::log(videoMonitorLogTag, KZPLAT::kLogInfo, "VideoMonitor VideoStatusChanged:%d", status);
}

}  // namespace KZSERVICE
