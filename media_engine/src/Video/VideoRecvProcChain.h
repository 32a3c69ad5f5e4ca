#pragma once

// The video receive chain of a call. For now a placeholder that keeps its
// record (an update replaces it) and answers getParam; every other operation
// does nothing until the video pipeline builds the chain.

#include "media_engine/include/IProcChain.h"

namespace KZNW {
class IRTCPSession;
}

namespace KZME {
class IVideoRecvProcChainCallbacks;
}

namespace KZVF {

class VideoRecvProcChain : public KZME::IVideoRecvProcChain {
 public:
  // callbacks and rtcpSession are not owned (either may be null).
  VideoRecvProcChain(const KZME::VideoRecvParam& param, KZME::IVideoRecvProcChainCallbacks* callbacks,
                     KZNW::IRTCPSession* rtcpSession);
  ~VideoRecvProcChain() override;

  bool start() override { return true; }
  bool stop() override { return true; }
  bool update(const KZME::VideoRecvParam& param) override {
    _param = param;
    return true;
  }
  std::map<uint32_t, KZME::VideoRxStreamStatistics> getStatistics() override { return {}; }
  std::vector<KZME::ReportVideoRxStatistics> getReportStatistics() override { return {}; }
  void onRtcpReport(KZME::RTPStreamStatisticsMap peerStreams) override {}
  KZME::VideoRecvParam getParam() override { return _param; }
  void setAudioRecvProcChain(KZME::IAudioRecvProcChain* chain) override {}
  void setVideoSendProcChain(KZME::IVideoSendProcChain* chain) override {}
  void setLipSyncEnabled(bool enable) override {}
  void setRawDataInput(KZME::IRawDataReceiver* receiver) override {}
  void setAvSyncOffset(int ms) override {}
  void setTcp(bool enable) override {}
  KZME::packetStreamStatistics getStreamStatus() override { return {}; }
  void requestAllIDR() override {}

 private:
  KZME::VideoRecvParam _param;
};

}  // namespace KZVF
