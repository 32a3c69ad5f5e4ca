#pragma once

// The send side of a call's video: one send-stream manager per AV session,
// the split of the call's video send bandwidth between people and content
// sessions, network-caused mutes, and the publishing of what the managers
// calculate (video-send parameters, stream announcements, the expected
// total send bandwidth) to the conference.
//
// Threading: one adaptor per call, owned by the conference. Construction,
// destruction, every operation, the content timer and the events it
// publishes run on "KZSRV_PROC"; no lock.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kzplat/src/NoCopy.h"
#include "kzplat/src/WorkQueue.h"
#include "media_engine/include/EngineDeviceRecords.h"
#include "media_engine/include/StreamAssignment.h"
#include "service/src/common/KZServiceType.h"
#include "service/src/util/ParamEx.h"
#include "service/src/vom/VomManager.h"

namespace KZSERVICE {

class KZMessageProcessor;

// Implemented by the conference. Called on "KZSRV_PROC" from inside the
// adaptor's operations; the arguments are valid only during the call.
class IVideoOutManagerAdaptorCallback {
 public:
  // The total send bandwidth (bit/s) the call's streams want.
  virtual void onExpectedSendBandwidthChanged(uint32_t bitrate) = 0;
  virtual void onVtxParamChanged(uint32_t sessionId, const VideoSendParamEx& param) = 0;
  // An empty list withdraws the session's announcements.
  virtual void sendVtxStreamInfo(uint32_t sessionId, const std::vector<StreamAssignment>& assignments) = 0;
  // mediaKind 2: content video.
  virtual void onEncoderCapabilityChanged(int32_t mediaKind, bool hasCapability) = 0;

 protected:
  ~IVideoOutManagerAdaptorCallback() = default;
};

// One sent stream's encoder figures as the statistics collector summed them
// for the last interval; the statistics text matches them to the published
// streams by SSRC.
struct VideoTxStreamSummary {
  uint32_t ssrc = 0;
  uint64_t keyFrames = 0;
  uint64_t layerFrames[3] = {0, 0, 0};  // temporal layers 0, 1, 2
  float captureFrameRate = 0.0f;
  float encodeFrameRate = 0.0f;
  uint32_t encodeBitrate = 0;  // bit/s
  uint32_t rtpBitrate = 0;     // bit/s
};
// By AV session id.
using VideoTxStatistics = std::map<uint32_t, std::vector<VideoTxStreamSummary>>;

class VideoOutManagerAdaptor final : public IVideoOutManagerCallback, public KZPLAT::NoCopy {
 public:
  static constexpr const char* kVersion = "1.0.4";
  static constexpr uint32_t kInitialSendBandwidth = 512000;
  static constexpr uint32_t kContentNoBandwidthDelayMs = 6000;

  // processor and callback are not owned and outlive the adaptor; the
  // callback may be null.
  VideoOutManagerAdaptor(int32_t confIndex, KZMessageProcessor* processor, IVideoOutManagerAdaptorCallback* callback);
  // Publishes once more, then drops the content timer and every task bound
  // to the adaptor before the managers go.
  ~VideoOutManagerAdaptor();

  void onAVSessionCreated(const SessionMuteState& session);
  // Also forgets the session's results, so its expectation leaves the total.
  void onAVSessionDestoried(uint32_t sessionId);
  // A video-send chain of the session started or stopped.
  void onVTXProcChainStateChanged(uint32_t sessionId, bool started);
  void updateCallMode(int32_t mode);
  void updateDualStreamType(int32_t type);
  void updateSendBandwidth(uint32_t bitrate);
  // The session's share of the send bandwidth (bit/s); 0 without one.
  uint32_t getSessionSendBandwidth(uint32_t sessionId) const;
  // Installs param as the session's base parameters and overwrites it with
  // what the adaptor published for the session.
  void updateEncoderParam(uint32_t sessionId, VideoSendParamEx& param);
  // Frame rate in hundredths of a frame per second, bandwidth in kbit/s;
  // codec 265 selects H.265, anything else H.264.
  void updateHostRequestStream(uint32_t sessionId, int32_t codecId, uint32_t width, uint32_t height,
                               uint32_t frameRate, uint32_t bandwidth);
  void updateMCURequestStreams(uint32_t sessionId, const std::vector<MCUStreamReq>& requests);
  void setExDevice(uint32_t sessionId, const KZME::ExVideoDeviceSource& device);
  void handleEncResChanged();
  // No recalculation follows.
  void reset(uint32_t sessionId);
  void onContentSceneChanged(int32_t scene, uint32_t ssrc);
  std::string dumpStatistics(const VideoTxStatistics& statistics) const;
  // What each sent stream's encoder spent over the last statistics
  // interval; the streams are chosen again when that moved a floor.
  void onEncoderStatistics(const VideoTxStatistics& statistics);

  // IVideoOutManagerCallback
  void storeSessionResult(uint32_t sessionId, const VomResult& result) override;
  void onVOMEncoderCapabilityChanged(uint32_t sessionId, bool hasCapability) override;

  // Read-only views for tests and diagnostics.
  uint32_t getSendBandwidth() const { return _sendBandwidth; }
  uint32_t getExpectedSendBandwidth() const { return _lastExpectedSendBandwidth; }
  bool isPeopleMuted() const { return _peopleMuted; }
  bool isContentMuted() const { return _contentMuted; }
  bool hasContentTimer() const { return _contentTimer != 0; }
  bool hasStepUpTimer() const { return _stepUpTimer != 0; }
  VomManager* getManager(uint32_t sessionId) const;

 private:
  void recalculate();
  void splitBandwidth();
  void checkNetCauseMute(VomManager* people, VomManager* content);
  void setNetCauseMute(int32_t media, bool mute);
  void processContentNoBandwidth();
  void publishResults();
  void stopContentTimer();
  // A manager holding a larger picture back for its dwell is calculated
  // again when the dwell ends: nothing else may change before then.
  void armStepUpTimer();
  void processStepUpDue();
  int32_t sessionType(uint32_t sessionId) const;
  // The manager of the session, or null after the "no manager" line.
  VomManager* findManager(uint32_t sessionId, const char* noManagerFormat) const;

  int32_t _confIndex;
  int32_t _callMode = 0;
  KZMessageProcessor* _processor;
  IVideoOutManagerAdaptorCallback* _callback;
  bool _contentActive = false;
  bool _peopleMuted = false;
  bool _contentMuted = false;
  uint32_t _sendBandwidth = kInitialSendBandwidth;
  uint32_t _lastExpectedSendBandwidth = 0;
  KZPLAT::WorkQueue::TimerId _contentTimer = 0;
  KZPLAT::WorkQueue::TimerId _stepUpTimer = 0;
  std::map<uint32_t, std::unique_ptr<VomManager>> _managers;
  std::map<uint32_t, VomResult> _publishedResults;
  std::map<uint32_t, VomResult> _newResults;
  std::map<uint32_t, uint32_t> _split;
  std::map<uint32_t, SessionMuteState> _sessionInfo;
};

}  // namespace KZSERVICE
