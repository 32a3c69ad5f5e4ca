#pragma once

// The video send chain of a call. For now a placeholder that keeps its record
// (an update replaces it) and answers getParam; every other operation does
// nothing until the video pipeline builds the chain.

#include "media_engine/include/IProcChain.h"

namespace KZNW {
class IRTCPSession;
}

namespace KZME {
class IVideoSendProcChainCallbacks;
}

namespace KZVF {

class VideoSendProcChain : public KZME::IVideoSendProcChain {
 public:
  // callbacks and rtcpSession are not owned (either may be null).
  VideoSendProcChain(const KZME::VideoSendParam& param, KZME::IVideoSendProcChainCallbacks* callbacks,
                     KZNW::IRTCPSession* rtcpSession);
  ~VideoSendProcChain() override;

  bool start() override { return true; }
  bool stop() override { return true; }
  bool updateEx(const KZME::ProcChainParamEx& param) override { return true; }
  bool update(const KZME::VideoSendParam& param) override {
    _param = param;
    return true;
  }
  std::map<uint32_t, KZME::VideoTxStreamStatistics> getStatistics() override { return {}; }
  KZME::RTPStreamStatistics getKzRtpStatistics() override { return {}; }
  std::vector<KZME::ReportVideoTxStatistics> getReportStatistics() override { return {}; }
  KZME::ReportKZUDPStatistics getKzRtpReportStatistics() override { return {}; }
  KZME::VideoSendParam getParam() override { return _param; }
  void updateRtpStatistics(KZME::RTPStreamStatisticsMap ownStreams) override {}
  void requestIDR(uint32_t ssrc, bool fromSend) override {}
  void forceSendAllIDR() override {}
  void enableVidEncRD(bool enable) override {}
  void onProbeRequestMessage(bool enable, uint32_t bandwidth, uint32_t a, bool b, uint64_t c) override {}
  void changedDataSource(int sourceId) override {}
  void updateNatAddr(const std::string& ip, uint16_t port) override {}
  void setTcp(bool enable) override {}
  KZME::StreamStatistics getStreamStatus() override { return {}; }

 private:
  KZME::VideoSendParam _param;
};

}  // namespace KZVF
