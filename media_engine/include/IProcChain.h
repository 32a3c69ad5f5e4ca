#pragma once

// The processing chains as the service sees them. Every chain is created
// stopped by its factory (ChainFactory.h), started and stopped through start
// and stop, reconfigured through update, and deleted through the virtual
// destructor after stop. The linking operations take a non-owning pointer to
// a sibling chain of the same media session, or null to drop it; the owner
// unlinks before it deletes either chain.
//
// Virtual operations are declared in their fixed slot order. Unless a line
// says otherwise, an operation is called on the service thread ("KZSRV_PROC").

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "kzplat/src/Nullable.h"
#include "media_engine/include/ChainParams.h"
#include "media_engine/include/IPtsSource.h"
#include "media_engine/include/MEStatistics.h"
#include "media_engine/include/ReportStatistics.h"
#include "media_engine/include/StreamStatistics.h"

namespace KZUDP {
struct KZUDPDBAInput;  // kzudp/include/DBARecords.h
}

namespace KZAI {
class AIFaceTrackProcChain;
}

namespace KZSERVICE {
struct StreamAssignment;  // media_engine/include/StreamAssignment.h
struct StreamRequest;     // media_engine/include/StreamRequest.h
}

namespace KZME {

class IPtsSource;
// The receiver of a raw-data tap (decoded or encoded media handed out of a
// chain together with start and stop records).
class IRawDataReceiver;
struct AudioDeviceEvent;  // media_engine/include/EngineDeviceRecords.h
struct StatisticsStartParam;  // media_engine/include/ControlMessageRecords.h
struct McuStatistics;         // media_engine/include/ControlMessageRecords.h
struct UdpLayoutInfo;     // media_engine/include/ControlMessageRecords.h
struct UdpConfParam;      // media_engine/include/ControlMessageRecords.h
struct AudioRequestItem;  // media_engine/include/ControlMessageRecords.h
struct EventInfo;         // media_engine/include/ControlMessageRecords.h
struct DBAParam;          // kzudp/include/DBARecords.h

class IAudioSendProcChain;
class IVideoSendProcChain;

// Per-stream maps keyed by SSRC.
using RTPStreamStatisticsMap = std::map<uint32_t, RTPStreamStatistics>;

class IProcChain {
 public:
  virtual ~IProcChain() = default;
  virtual bool start() = 0;
  virtual bool stop() = 0;
};

class IAudioRecvProcChain : public IProcChain {
 public:
  virtual bool update(const AudioRecvParam& param) = 0;
  // The session's audio send chain, or null to unlink.
  virtual void setPeerProcChain(IAudioSendProcChain* chain) = 0;
  virtual void setRawDataInput(IRawDataReceiver* receiver) = 0;
  // Per-stream statistics, read by the RTCP report timer.
  virtual std::map<uint32_t, AudioRxStreamStatistics> getStatistics() = 0;
  // Per-stream report records for the statistics dump.
  virtual std::vector<ReportAudioRxStatistics> getReportStatistics() = 0;
  // A copy of the current record.
  virtual AudioRecvParam getParam() = 0;
  // The peer's streams as its last RTCP report gave them.
  virtual void onRtcpReport(RTPStreamStatisticsMap peerStreams) = 0;
  // The next four are not called by the service: the chain's lip-sync and
  // delay controls, used by the video receive side.
  virtual KZPLAT::Nullable<uint32_t> getTimeStamp(uint32_t videoCsrc, bool log) = 0;
  virtual void setExtraDelay(int ms) = 0;
  virtual void setLipSyncDelay(uint32_t csrc, int ms) = 0;
  virtual std::map<uint32_t, int32_t> getAudioWallClocks() = 0;
  virtual void startPlaySound(const std::string& file) = 0;
  virtual void stopPlaySound(const std::string& file) = 0;
  // Not called by the service.
  virtual void setFixedDelay(int ms) = 0;
  // Pulls and discards one 40 ms block, for chains that no device pulls.
  virtual void output() = 0;
  virtual void enableMediaFilePlay(bool enable) = 0;
  virtual void setMediaFileShareOnlyMode(bool enable) = 0;
  // Not called by the service; from the video receive side.
  virtual void setVideoDelay(uint32_t csrc, int ms) = 0;
  // The chain's audio clock for lip sync (owned by the chain).
  virtual IPtsSource* getPtsSource() = 0;
  virtual void setTcp(bool enable) = 0;
  virtual packetStreamStatistics getStreamStatus() = 0;
};

class IAudioSendProcChain : public IProcChain {
 public:
  virtual bool update(const AudioSendParam& param) = 0;
  // The session's audio receive chain, or null to unlink.
  virtual void setPeerProcChain(IAudioRecvProcChain* chain) = 0;
  virtual void setRawDataInput(IRawDataReceiver* receiver) = 0;
  // Per-stream statistics, read by the RTCP report timer.
  virtual std::map<uint32_t, AudioTxStreamStatistics> getRtpStatistics() = 0;
  virtual RTPStreamStatistics getKzRtpStatistics() = 0;
  // Per-stream report records for the statistics dump.
  virtual std::vector<ReportAudioTxStatistics> getStatistics() = 0;
  // Read while the chain is started.
  virtual ReportKZUDPStatistics getActualBitrate() = 0;
  virtual AudioSendParam getParam() = 0;
  // This side's streams as the peer's last RTCP report gave them.
  virtual void onRtcpReport(RTPStreamStatisticsMap ownStreams) = 0;
  // Not called by the service.
  virtual void setSRTPMode(int mode, const std::vector<uint8_t>& key, const std::vector<uint8_t>& salt) = 0;
  virtual void setAudioEvent(const std::string& event) = 0;
  virtual void setAudioFeature(uint32_t aecMode, uint32_t featureMask, uint32_t initDelay) = 0;
  virtual void enableHowlingDetect(bool enable) = 0;
  virtual void notifyAudioDeviceEvent(int type, const AudioDeviceEvent& event) = 0;
  virtual void enableAEDumper(const std::string& path, uint32_t capacityMB) = 0;
  virtual void disableAEDumper() = 0;
  virtual void markAEDumper() = 0;
  virtual void setAudioInDRCParam(int gain) = 0;
  virtual void onProbeRequestMessage(bool enable, uint32_t bandwidth, uint16_t a, bool b, uint64_t c) = 0;
  virtual void enableMediaFileDataSource(bool enable) = 0;
  // The next two are not called by the service; reserved23 has no use yet
  // and keeps its place in the table.
  virtual void reserved23(int value) = 0;
  virtual void setMute(bool mute) = 0;
  virtual void updateNatAddr(const std::string& ip, uint16_t port) = 0;
  virtual void sendDtmf(const std::string& key) = 0;
  virtual void setTcp(bool enable) = 0;
  virtual void enableAudioDecisionDump(bool enabled, bool terminalLifeCycleLoop) = 0;
  virtual void audioConfigUpdate() = 0;
  virtual void updateDbaParam(const KZME::DBAParam& param) = 0;
  virtual void dbaTimer(const KZUDP::KZUDPDBAInput& input) = 0;
  virtual void setAudioSendValue(int value) = 0;
  virtual void resetRecvProcChain() = 0;
};

class IVideoRecvProcChain : public IProcChain {
 public:
  virtual bool update(const VideoRecvParam& param) = 0;
  // Per-stream statistics, read by the RTCP report timer.
  virtual std::map<uint32_t, VideoRxStreamStatistics> getStatistics() = 0;
  // Per-stream report records for the statistics dump.
  virtual std::vector<ReportVideoRxStatistics> getReportStatistics() = 0;
  // The peer's streams as its last RTCP report gave them.
  virtual void onRtcpReport(RTPStreamStatisticsMap peerStreams) = 0;
  virtual VideoRecvParam getParam() = 0;
  // The session's audio receive chain (lip sync), or null to unlink.
  virtual void setAudioRecvProcChain(IAudioRecvProcChain* chain) = 0;
  // The session's video send chain (NAT address), or null to unlink.
  virtual void setVideoSendProcChain(IVideoSendProcChain* chain) = 0;
  virtual void setLipSyncEnabled(bool enable) = 0;
  // Not called by the service.
  virtual void setRawDataInput(IRawDataReceiver* receiver) = 0;
  virtual void setAvSyncOffset(int ms) = 0;
  virtual void setTcp(bool enable) = 0;
  virtual packetStreamStatistics getStreamStatus() = 0;
  virtual void requestAllIDR() = 0;
};

class IVideoSendProcChain : public IProcChain {
 public:
  // Takes a VideoSendParamEx.
  virtual bool updateEx(const ProcChainParamEx& param) = 0;
  virtual bool update(const VideoSendParam& param) = 0;
  // Per-stream statistics, read by the RTCP report timer.
  virtual std::map<uint32_t, VideoTxStreamStatistics> getStatistics() = 0;
  virtual RTPStreamStatistics getKzRtpStatistics() = 0;
  // Per-stream report records for the statistics dump.
  virtual std::vector<ReportVideoTxStatistics> getReportStatistics() = 0;
  // Read while the chain is started.
  virtual ReportKZUDPStatistics getKzRtpReportStatistics() = 0;
  virtual VideoSendParam getParam() = 0;
  // This side's streams as the peer's last RTCP report gave them.
  virtual void updateRtpStatistics(RTPStreamStatisticsMap ownStreams) = 0;
  virtual void requestIDR(uint32_t ssrc, bool fromSend) = 0;
  virtual void forceSendAllIDR() = 0;
  virtual void enableVidEncRD(bool enable) = 0;
  virtual void onProbeRequestMessage(bool enable, uint32_t bandwidth, uint32_t a, bool b, uint64_t c) = 0;
  // The media-file source on or off.
  virtual void changedDataSource(int sourceId) = 0;
  virtual void updateNatAddr(const std::string& ip, uint16_t port) = 0;
  virtual void setTcp(bool enable) = 0;
  virtual StreamStatistics getStreamStatus() = 0;
};

// The H.224 far-end camera control and control-message chain.
class IMessageProcChain : public IProcChain {
 public:
  virtual bool update(const H224Param& param) = 0;
  virtual bool sendFecc(uint32_t ssrc, int32_t action, int32_t value, int32_t timeout) = 0;
  virtual void sendForceLayoutReq(const std::vector<uint32_t>& participantIds) = 0;
  virtual void sendForceRosterReq(const std::vector<uint32_t>& endpointIds, uint32_t sequence) = 0;
  virtual void sendLayoutPollingReq(int startIdx, int number) = 0;
  virtual void sendFecReq(bool fecOnRetrans, int fecNum) = 0;
  virtual void sendStatisticsStartToMcu(const StatisticsStartParam& start) = 0;
  virtual void sendStatistics(const McuStatistics& statistics) = 0;
  virtual void sendUdpStreamAssignment(const std::vector<KZSERVICE::StreamAssignment>& assignments) = 0;
  // Not called by the service: the stream request with the layout block.
  virtual void sendUdpStreamRequest(const std::vector<KZSERVICE::StreamRequest>& requests,
                                    const UdpLayoutInfo& layout) = 0;
  virtual void sendUdpStreamRequest(const std::vector<KZSERVICE::StreamRequest>& requests) = 0;
  virtual void sendUdpConfParam(const UdpConfParam& param) = 0;
  // Sent as one message, one record per event.
  virtual void sendEventReport(const std::vector<EventInfo>& events) = 0;
  // Both RTP directions of the chain move to TCP (true) or back to UDP.
  virtual void useTcp(bool enable) = 0;
  virtual void sendBroadcast(uint8_t type, const std::string& text) = 0;
  virtual void sendAudioRequest(const std::vector<AudioRequestItem>& items, bool flag) = 0;
  virtual void sendStartMediaSession(int sessionId, bool atxMute, bool arxMute, bool vtxMute,
                                     bool vrxMute) = 0;
  virtual void sendUpdateMediaSession(int sessionId, bool atxMute, bool arxMute, bool vtxMute,
                                      bool vrxMute) = 0;
  virtual void sendStopMediaSession(int sessionId) = 0;
};

// Face detection and face tracking chains; driven by the service's AI module.
class IAIVideoProcChain : public IProcChain {
 public:
  virtual void updateFaceDetectParam(const AIFaceDetectParam& param) {}
  // The face-tracking companion of a detection chain (not owned), or null.
  virtual void setFaceTrackChain(KZAI::AIFaceTrackProcChain* chain) {}
};

class IAIMotionDetectProcChain : public IProcChain {
 public:
  virtual void enableMotionDetection(bool enable) {}
  virtual void enableVideoInputAbnormalCheck(bool enable) {}
  virtual void updateAIParam(const AIVideoMotionParam& param) {}
};

class IAISilenceSignProcChain : public IProcChain {
 public:
  using IProcChain::start;
  // start() without arguments answers false and does nothing; this one
  // takes one photo, the last one when last is set.
  virtual bool pause() = 0;
  virtual bool start(bool last) = 0;
};

}  // namespace KZME
