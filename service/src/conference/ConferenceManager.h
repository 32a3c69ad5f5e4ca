#pragma once

// The conference manager: the calls of the service, one conference per call,
// driven through the signalling controller. Only its construction, the
// lookups the provider makes and the tasks the service facade posts are
// declared so far; the call control, the signalling callbacks and the call
// state come with the conference manager's own work. Every task runs on
// "KZSRV_PROC".

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gandar/source/GanCallParams.h"
#include "gandar/source/IUICallBack.h"
#include "media_engine/include/AudioDeviceSource.h"
#include "media_engine/include/ChainParams.h"
#include "media_engine/include/EngineDeviceRecords.h"
#include "service/src/common/KZServiceType.h"

namespace Gandar {
class GanControlInterface;
}

namespace KZSERVICE {

class IKZServiceListener;

// The host's accessory states (their fields come with the roster work).
struct AccessoryState {};
class KZMessageProcessor;
class StatisticsCollector;

// The provider's view of the calls: the manager calls it on "KZSRV_PROC"
// when a call starts and ends.
class ConferenceManagerCallback {
 public:
  virtual void onCallStart(int32_t callIndex, std::string meetingId) = 0;
  virtual void onCallEnd(int32_t callIndex, std::string meetingId) = 0;
  virtual void reservedCallNotice(int32_t a, int32_t b) { (void)a, (void)b; }

 protected:
  ~ConferenceManagerCallback() = default;
};

class ConferenceManager {
 public:
  // signalController: an existing controller, or null for one of its own.
  ConferenceManager(KZMessageProcessor* processor, IKZServiceListener* listener, ConferenceManagerCallback* callback,
                    Gandar::GanControlInterface* signalController, StatisticsCollector* collector);
  virtual ~ConferenceManager();
  ConferenceManager(const ConferenceManager&) = delete;
  ConferenceManager& operator=(const ConferenceManager&) = delete;

  // The controller the manager drives (the given one or its own).
  Gandar::GanControlInterface* getSignalController() const { return _signalController; }
  // Whether the active conference is the call of the index. "KZSRV_PROC".
  virtual bool isActiveConference(int32_t callIndex) const;
  // A new call index from the controller. Any thread.
  virtual int32_t generateCallIndex();

  // The media-file source starts and stops sharing its file.
  virtual void mediaFileStart(bool hasAudio, bool hasVideo);
  virtual void mediaFileStop(bool hasAudio, bool hasVideo);
  virtual void onExstreamStateChanged(ExStreamState state);

  // Tasks the service facade posts ("KZSRV_PROC").
  virtual void featureControlBoolean(FeatureId feature, bool enable);
  virtual void setAudioConfig(std::string key, int32_t value);
  virtual void setAudioEvent(std::string event);
  virtual void setMicFixedGain(int32_t gain);
  virtual void setAudioFeatures(uint32_t aecMode, uint32_t featureMask, uint32_t initDelay);
  virtual void setAudioLpbSupported(bool supported);
  virtual void setMicArrayProcess(uint32_t mode, int32_t param);
  virtual void setAudioInDRCParam(int32_t value);
  virtual void setSpkSampleRate(int32_t rate);
  virtual void setAELoggingFolder(const std::string& folder);
  virtual void setAudioConfigPath(const std::string& path);
  virtual void setAudioDeviceParam(KZME::AudioDeviceType type, const KZME::AudioDeviceInfo& param);
  virtual void notifyAudioDeviceEvent(KZME::AudioDeviceType type, const KZME::AudioDeviceEvent& event);
  virtual void enableAEDumper(std::string path, uint32_t capacityMB);
  virtual void disableAEDumper();
  virtual void markAEDumper();
  virtual void setAudioOutDRCParam(float gain, float limit);
  virtual void setAudioComplexity(uint32_t complexity);
  virtual void setAudioMusicMode(bool enable);
  virtual void setAudioPeakMeterEnabled(bool enable);
  virtual void setFilterBankDelayMode(uint32_t mode);
  virtual void setAudioEqualizerConfig(const std::string& config);
  virtual void setNConsoleAudioConfig(const std::string& config);
  virtual void enableAudioDecisionDump(bool enabled, bool lifeCycleLoop);
  virtual void updateHostRequestStream(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e);
  virtual void endCall(int32_t callIndex, std::string reason);
  virtual void changeCallMode(int32_t callIndex, CallMode mode, bool audioMute, bool videoMute);
  virtual void updatePairId(int32_t callIndex, const std::string& pairId);
  virtual void requestStartRecording(int32_t callIndex, const std::string& value, bool flag);
  virtual void requestStopRecording(int32_t callIndex, const std::string& value);
  virtual void requestStartLive(int32_t callIndex, const std::string& value);
  virtual void requestStopLive(int32_t callIndex);
  virtual void checkRecordingResult(int32_t callIndex, const std::string& a, const std::string& b);
  virtual void callEventNotify(int32_t callIndex, const std::string& remoteUri, CallEventType eventType, const std::string& content);
  virtual void dialDtmf(int32_t callIndex, const std::string& peerUri, const std::string& content);
  virtual void setForcedFocus(int32_t callIndex, bool isFocus);
  virtual void sendInformation(int32_t callIndex, const std::vector<std::string>& targets, const std::string& info);
  virtual void requestOperateRecord(int32_t callIndex, const std::string& operType, const std::string& value);
  virtual void orientationChanged(int32_t orientation);
  virtual void setContentMode(bool mode);
  virtual void whiteboardStop(int32_t callIndex);
  virtual void annotationStart(int32_t callIndex);
  virtual void annotationStop(int32_t callIndex);
  virtual void enableAVSync(bool enable);
  virtual void enableVidEncRD(bool enable);
  virtual void startPlaySound(const std::string& file);
  virtual void stopPlaySound(const std::string& file);
  virtual void setLayoutForceTarget(uint32_t target);
  virtual void setLayoutOffset(uint32_t offset);
  virtual void requestLayoutInfo();
  virtual void toggleCustomLayout(bool enable, bool needEPMap);
  virtual void requestRoster(uint32_t start, uint32_t length);
  virtual void subscribeRoster(std::vector<std::string> ids, uint32_t flags);
  virtual void customLayout(CustomLayoutInfo info);
  virtual void customLayoutEx(CustomLayoutInfo info);
  virtual void updateAccessaryState(std::vector<AccessoryState> states);
  virtual void ignoreContent(bool ignore);
  virtual void requestLayout(UILayoutReq request);
  virtual void setManualPollingMode(bool manual);
  virtual void setMediaFileShareOnlyMode();
  virtual void setAudioDeviceSources(const std::vector<KZME::AudioDeviceSource>& sources, int32_t sessionIndex);
  virtual void setExVideoDevice(const KZME::ExVideoDeviceSource& source, int32_t sessionIndex);
  virtual void setAVDeviceMapping(const std::map<KZME::ExDeviceSource, KZME::ExDeviceSource>& mapping);
  virtual void closeExtraMediaSession(int32_t sessionId);
  virtual void updateExtraMediaSession(const AVSessionParam& param);
  virtual void switchMajorMediaSession(int32_t sessionId);
  virtual void subscribeInOutReminder(bool subscribe);
  virtual void startMonitor(const std::string& json);
  virtual void stopMonitor(const std::string& json);
  virtual void setHiddenWatermark(bool enabled, int32_t level, std::string watermarkStr);
  virtual void forceSendAllIDR(int32_t callIndex, int32_t signallingId);
  virtual void onRequestAllIDR(int32_t callIndex, int32_t signallingId);
  virtual void handleProcChainOperation(int32_t callIndex, std::string operation, int32_t signallingId, Gandar::ProcChainParams* params);
  virtual void getSigVersion(std::string* version);
  virtual void callMessageReceived(std::shared_ptr<std::vector<uint8_t>> buffer, int32_t length);
  virtual void networkStateChanged(const std::string& address, NetWorkType type, const std::string& key);
  virtual void forceUpdateSettings(const std::string& json);
  virtual void startCall(const Gandar::MakeCallParams& params);
  virtual void getActiveCallIndex(int32_t* callIndex);
  virtual void acceptCall(const Gandar::AnswerCallParams& params);
  virtual void mute(int32_t callIndex, MediaType mediaType, bool mute, MuteReason reason);
  virtual void addOtherCallee(int32_t callIndex, const std::string& append, const std::map<std::string, std::vector<std::string>>& callees);
  virtual void cancelAddCallee(int32_t callIndex, const std::vector<std::string>& uris);
  virtual void farEndHardwareControlEx(const std::string& callUri, FECCCommand cmd, int32_t angle);
  virtual void farEndHardwareControl(uint32_t device, FECCCommand cmd, int32_t angle);
  virtual void setDualStreamType(DualStreamType type);
  virtual void whiteboardStart(int32_t callIndex);
  virtual void getStatisticsInfo(std::string* text);
  virtual void openExtraMediaSession(const AVSessionParam& param);
  virtual void addConference(int32_t callIndex, const std::string& gatewayUri, const std::string& remoteUri);
  virtual void deleteConference(int32_t callIndex, const std::string& reason);
  virtual void onCallStateUpdated(int32_t callIndex, Gandar::CallState state, const std::string& reason, const std::string& localUri, const std::string& remoteUri, const std::string& automute, const std::string& commonStr, const std::string& extra1, const std::string& extra2);

 protected:
  KZMessageProcessor* _processor;           // not owned
  IKZServiceListener* _listener;            // not owned
  ConferenceManagerCallback* _callback;     // not owned
  Gandar::GanControlInterface* _signalController;  // not owned while the manager makes none
  StatisticsCollector* _collector;          // not owned
};

}  // namespace KZSERVICE
