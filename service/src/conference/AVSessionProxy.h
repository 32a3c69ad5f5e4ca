#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "media_engine/include/IProcChainCallbacks.h"
#include "media_engine/include/IRTCPSession.h"

namespace KZSERVICE {

class KZMessageProcessor;

// The one object through which the media engine reports to the service for
// one AV session: every chain callback and RTCP observation becomes a named
// event with its argument record, posted to the message processor and
// handled on "KZSRV_PROC".
//
// Callbacks may be called on any thread, several at once: the fields are
// written only by the constructor and each callback works on its own stack.
// Queued events carry copies of the identifiers, so they stay valid after
// the proxy is gone. The owner stops every source of callbacks (closes the
// chains, leaves the RTCP sessions' observer lists) before destroying it.
class AVSessionProxy : public KZME::IVideoSendProcChainCallbacks,
                       public KZME::IVideoRecvProcChainCallbacks,
                       public KZME::IAudioSendProcChainCallbacks,
                       public KZME::IAudioRecvProcChainCallbacks,
                       public KZME::IMessageProcChainCallbacks,
                       public KZNW::IRTCPSessionObserver {
 public:
  // msgProcessor is not owned and must outlive the proxy.
  AVSessionProxy(KZMessageProcessor* msgProcessor, int32_t confId, int32_t sessionId, int32_t sType);
  ~AVSessionProxy() override;

  // Video send chain.
  void onContentSceneChanged(uint32_t ssrc, uint32_t scene) override;
  void onRequestKeyFrame(uint32_t value, bool flag) override;

  // Video receive chain.
  void onVideoRecvError(uint32_t first, uint32_t second) override;
  void onAiFaceRecv(const KZME::AIParam& face) override;
  // In a session of type 1 the caller's record gets pid + 1 before it is published.
  void onVideoStreamInfo(KZME::VideoStreamInfo& info) override;

  // Audio send chain.
  void onHowlingDetected(bool detected) override;
  void onMicClippingDetected() override;
  void onSetMicVolumeRequest(float volumeDB) override;
  void onBestMicChangeRequest(uint32_t bestMic) override;
  void onAudioInputException(uint8_t exception) override;
  void onMicOutEnergyReport(uint32_t energy) override;
  void onActiveAudioDeviceSrcChanged(const KZME::AudioDeviceSource& source, uint32_t value) override;
  void onUpLinkBandwidthChange(uint32_t bandwidth) override;
  void onDownLinkBandwidthChange(uint32_t bandwidth) override;

  // Audio receive chain.
  void onActiveSpeakerChanged(uint32_t ssrc) override;
  void onSendARR(uint32_t num, uint32_t repeat) override;
  void onAudioPayloadChanged(uint32_t payloadType) override;
  void onDTMFDetected(char digit) override;

  // H.224 control-message chain.
  void onFeccRequestReceived(uint32_t ssrc, uint32_t action, uint32_t value, uint32_t timeout, bool flag) override;
  void onEPMapReceived(std::vector<KZME::RosterInfo> endpoints, uint32_t total) override;
  void onBulkRosterReceived(bool isFull, const std::vector<KZME::RosterInfo>& added,
                            const std::vector<KZME::RosterInfo>& changed,
                            const std::vector<uint32_t>& deleted, uint32_t total) override;
  void onMcuStreamRequestReceived(std::vector<MCUStreamReq> requests) override;
  void onConfParamReceived(uint16_t type, uint16_t value1, uint16_t value2) override;
  void onBroadcastRecv(uint32_t type, const std::string& msg) override;
  void onSetSessionResourceReceived(const KZME::SessionResource& resource) override;
  void onUnicastRecv(const std::string& shortString, const std::string& longString) override;

  // RTCP sessions (on "rtcp_taskQueue"); the other observer slots keep
  // their empty bodies.
  void onRtcpReportReceived(KZNW::IRTCPSession* session, const KZNW::RtpStatisticsMap& sendStatistics,
                            const KZNW::RtpStatisticsMap& recvStatistics) override;
  void onTMMBRReceived(KZNW::IRTCPSession* session, uint32_t ssrc, uint32_t bitrate, uint16_t overhead) override;
  void onTMMBNReceived(KZNW::IRTCPSession* session, uint32_t ssrc, uint32_t bitrate, uint16_t overhead) override;
  void onARRReqReceived(KZNW::IRTCPSession* session, uint32_t mediaSsrc, uint8_t mainPkgLevel,
                        uint8_t redundantPkgLevel, uint8_t count, uint8_t maxRedundantNum,
                        uint8_t ptimeLevel) override;
  void onDBRReceived(KZNW::IRTCPSession* session, uint8_t dbrType, uint16_t sequence, uint16_t bitrate,
                     uint16_t duration, uint8_t flag) override;

 private:
  KZMessageProcessor* _msgProcessor;  // not owned
  int32_t _confId;
  int32_t _sessionId;
  int32_t _sType;
};

// The log text of a roster endpoint: "{dt:..,di:..,...,al:***<last five>,ae:..,mr:..}".
std::string endpointToString(const KZME::RosterInfo& endpoint);

}  // namespace KZSERVICE
