#pragma once

// The audio send chain of a call. For now a placeholder that keeps its record
// (an update replaces it) and answers getParam; every other operation does
// nothing until the audio pipeline builds the chain.

#include "media_engine/include/IProcChain.h"

namespace KZNW {
class IRTCPSession;
}

namespace KZME {
class IAudioSendProcChainCallbacks;
}

namespace KZAF {

class AudioSendProcChain : public KZME::IAudioSendProcChain {
 public:
  // callbacks and rtcpSession are not owned (either may be null).
  AudioSendProcChain(const KZME::AudioSendParam& param, KZME::IAudioSendProcChainCallbacks* callbacks,
                     KZNW::IRTCPSession* rtcpSession);
  ~AudioSendProcChain() override;

  bool start() override { return true; }
  bool stop() override { return true; }
  bool update(const KZME::AudioSendParam& param) override {
    _param = param;
    return true;
  }
  void setPeerProcChain(KZME::IAudioRecvProcChain* chain) override {}
  void setRawDataInput(KZME::IRawDataReceiver* receiver) override {}
  std::map<uint32_t, KZME::AudioTxStreamStatistics> getRtpStatistics() override { return {}; }
  KZME::RTPStreamStatistics getKzRtpStatistics() override { return {}; }
  std::vector<KZME::ReportAudioTxStatistics> getStatistics() override { return {}; }
  KZME::ReportKZUDPStatistics getActualBitrate() override { return {}; }
  KZME::AudioSendParam getParam() override { return _param; }
  void onRtcpReport(KZME::RTPStreamStatisticsMap ownStreams) override {}
  void setSRTPMode(int mode, const std::vector<uint8_t>& key, const std::vector<uint8_t>& salt) override {}
  void setAudioEvent(const std::string& event) override {}
  void setAudioFeature(uint32_t aecMode, uint32_t featureMask, uint32_t initDelay) override {}
  void enableHowlingDetect(bool enable) override {}
  void notifyAudioDeviceEvent(int type, const KZME::AudioDeviceEvent& event) override {}
  void enableAEDumper(const std::string& path, uint32_t capacityMB) override {}
  void disableAEDumper() override {}
  void markAEDumper() override {}
  void setAudioInDRCParam(int gain) override {}
  void onProbeRequestMessage(bool enable, uint32_t bandwidth, uint16_t a, bool b, uint64_t c) override {}
  void enableMediaFileDataSource(bool enable) override {}
  void reserved23(int value) override {}
  void setMute(bool mute) override {}
  void updateNatAddr(const std::string& ip, uint16_t port) override {}
  void sendDtmf(const std::string& key) override {}
  void setTcp(bool enable) override {}
  void enableAudioDecisionDump(bool enabled, bool terminalLifeCycleLoop) override {}
  void audioConfigUpdate() override {}
  void updateDbaParam(const KZME::DBAParam& param) override {}
  void dbaTimer(const KZUDP::KZUDPDBAInput& input) override {}
  void setAudioSendValue(int value) override {}
  void resetRecvProcChain() override {}

 private:
  KZME::AudioSendParam _param;
};

}  // namespace KZAF
