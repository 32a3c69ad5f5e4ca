#pragma once

// The audio receive chain of a call. For now a placeholder that keeps its
// record (an update replaces it) and answers getParam; every other operation
// does nothing until the audio pipeline builds the chain.

#include "media_engine/include/IProcChain.h"

namespace KZNW {
class IRTCPSession;
}

namespace KZME {
class IAudioRecvProcChainCallbacks;
}

namespace KZAF {

class AudioRecvProcChain : public KZME::IAudioRecvProcChain {
 public:
  // callbacks and rtcpSession are not owned (either may be null).
  AudioRecvProcChain(const KZME::AudioRecvParam& param, KZME::IAudioRecvProcChainCallbacks* callbacks,
                     KZNW::IRTCPSession* rtcpSession);
  ~AudioRecvProcChain() override;

  bool start() override { return true; }
  bool stop() override { return true; }
  bool update(const KZME::AudioRecvParam& param) override {
    _param = param;
    return true;
  }
  void setPeerProcChain(KZME::IAudioSendProcChain* chain) override {}
  void setRawDataInput(KZME::IRawDataReceiver* receiver) override {}
  std::map<uint32_t, KZME::AudioRxStreamStatistics> getStatistics() override { return {}; }
  std::vector<KZME::ReportAudioRxStatistics> getReportStatistics() override { return {}; }
  KZME::AudioRecvParam getParam() override { return _param; }
  void onRtcpReport(KZME::RTPStreamStatisticsMap peerStreams) override {}
  KZPLAT::Nullable<uint32_t> getTimeStamp(uint32_t videoCsrc, bool log) override { return {}; }
  void setExtraDelay(int ms) override {}
  void setLipSyncDelay(uint32_t csrc, int ms) override {}
  std::map<uint32_t, int32_t> getAudioWallClocks() override { return {}; }
  void startPlaySound(const std::string& file) override {}
  void stopPlaySound(const std::string& file) override {}
  void setFixedDelay(int ms) override {}
  void output() override {}
  void enableMediaFilePlay(bool enable) override {}
  void setMediaFileShareOnlyMode(bool enable) override {}
  void setVideoDelay(uint32_t csrc, int ms) override {}
  KZME::IPtsSource* getPtsSource() override { return nullptr; }
  void setTcp(bool enable) override {}
  KZME::packetStreamStatistics getStreamStatus() override { return {}; }

 private:
  KZME::AudioRecvParam _param;
};

}  // namespace KZAF
