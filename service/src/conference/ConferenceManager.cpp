#include "service/src/conference/ConferenceManager.h"

#include "gandar/source/GanControlInterface.h"

namespace KZSERVICE {

ConferenceManager::ConferenceManager(KZMessageProcessor* processor, IKZServiceListener* listener,
                                     ConferenceManagerCallback* callback,
                                     Gandar::GanControlInterface* signalController, StatisticsCollector* collector)
    : _processor(processor),
      _listener(listener),
      _callback(callback),
      _signalController(signalController),
      _collector(collector) {}

ConferenceManager::~ConferenceManager() = default;

bool ConferenceManager::isActiveConference(int32_t callIndex) const {
  (void)callIndex;
  return false;
}

int32_t ConferenceManager::generateCallIndex() {
  return _signalController ? _signalController->newCallIndex() : -1;
}

void ConferenceManager::mediaFileStart(bool hasAudio, bool hasVideo) { (void)hasAudio, (void)hasVideo; }
void ConferenceManager::mediaFileStop(bool hasAudio, bool hasVideo) { (void)hasAudio, (void)hasVideo; }
void ConferenceManager::onExstreamStateChanged(ExStreamState state) { (void)state; }

void ConferenceManager::featureControlBoolean(FeatureId feature, bool enable) { (void)feature; (void)enable; }
void ConferenceManager::setAudioConfig(std::string key, int32_t value) { (void)key; (void)value; }
void ConferenceManager::setAudioEvent(std::string event) { (void)event; }
void ConferenceManager::setMicFixedGain(int32_t gain) { (void)gain; }
void ConferenceManager::setAudioFeatures(uint32_t aecMode, uint32_t featureMask, uint32_t initDelay) { (void)aecMode; (void)featureMask; (void)initDelay; }
void ConferenceManager::setAudioLpbSupported(bool supported) { (void)supported; }
void ConferenceManager::setMicArrayProcess(uint32_t mode, int32_t param) { (void)mode; (void)param; }
void ConferenceManager::setAudioInDRCParam(int32_t value) { (void)value; }
void ConferenceManager::setSpkSampleRate(int32_t rate) { (void)rate; }
void ConferenceManager::setAELoggingFolder(const std::string& folder) { (void)folder; }
void ConferenceManager::setAudioConfigPath(const std::string& path) { (void)path; }
void ConferenceManager::setAudioDeviceParam(KZME::AudioDeviceType type, const KZME::AudioDeviceInfo& param) { (void)type; (void)param; }
void ConferenceManager::notifyAudioDeviceEvent(KZME::AudioDeviceType type, const KZME::AudioDeviceEvent& event) { (void)type; (void)event; }
void ConferenceManager::enableAEDumper(std::string path, uint32_t capacityMB) { (void)path; (void)capacityMB; }
void ConferenceManager::disableAEDumper() {  }
void ConferenceManager::markAEDumper() {  }
void ConferenceManager::setAudioOutDRCParam(float gain, float limit) { (void)gain; (void)limit; }
void ConferenceManager::setAudioComplexity(uint32_t complexity) { (void)complexity; }
void ConferenceManager::setAudioMusicMode(bool enable) { (void)enable; }
void ConferenceManager::setAudioPeakMeterEnabled(bool enable) { (void)enable; }
void ConferenceManager::setFilterBankDelayMode(uint32_t mode) { (void)mode; }
void ConferenceManager::setAudioEqualizerConfig(const std::string& config) { (void)config; }
void ConferenceManager::setNConsoleAudioConfig(const std::string& config) { (void)config; }
void ConferenceManager::enableAudioDecisionDump(bool enabled, bool lifeCycleLoop) { (void)enabled; (void)lifeCycleLoop; }
void ConferenceManager::updateHostRequestStream(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e) { (void)a; (void)b; (void)c; (void)d; (void)e; }
void ConferenceManager::endCall(int32_t callIndex, std::string reason) { (void)callIndex; (void)reason; }
void ConferenceManager::changeCallMode(int32_t callIndex, CallMode mode, bool audioMute, bool videoMute) { (void)callIndex; (void)mode; (void)audioMute; (void)videoMute; }
void ConferenceManager::updatePairId(int32_t callIndex, const std::string& pairId) { (void)callIndex; (void)pairId; }
void ConferenceManager::requestStartRecording(int32_t callIndex, const std::string& value, bool flag) { (void)callIndex; (void)value; (void)flag; }
void ConferenceManager::requestStopRecording(int32_t callIndex, const std::string& value) { (void)callIndex; (void)value; }
void ConferenceManager::requestStartLive(int32_t callIndex, const std::string& value) { (void)callIndex; (void)value; }
void ConferenceManager::requestStopLive(int32_t callIndex) { (void)callIndex; }
void ConferenceManager::checkRecordingResult(int32_t callIndex, const std::string& a, const std::string& b) { (void)callIndex; (void)a; (void)b; }
void ConferenceManager::callEventNotify(int32_t callIndex, const std::string& remoteUri, CallEventType eventType, const std::string& content) { (void)callIndex; (void)remoteUri; (void)eventType; (void)content; }
void ConferenceManager::dialDtmf(int32_t callIndex, const std::string& peerUri, const std::string& content) { (void)callIndex; (void)peerUri; (void)content; }
void ConferenceManager::setForcedFocus(int32_t callIndex, bool isFocus) { (void)callIndex; (void)isFocus; }
void ConferenceManager::sendInformation(int32_t callIndex, const std::vector<std::string>& targets, const std::string& info) { (void)callIndex; (void)targets; (void)info; }
void ConferenceManager::requestOperateRecord(int32_t callIndex, const std::string& operType, const std::string& value) { (void)callIndex; (void)operType; (void)value; }
void ConferenceManager::orientationChanged(int32_t orientation) { (void)orientation; }
void ConferenceManager::setContentMode(bool mode) { (void)mode; }
void ConferenceManager::whiteboardStop(int32_t callIndex) { (void)callIndex; }
void ConferenceManager::annotationStart(int32_t callIndex) { (void)callIndex; }
void ConferenceManager::annotationStop(int32_t callIndex) { (void)callIndex; }
void ConferenceManager::enableAVSync(bool enable) { (void)enable; }
void ConferenceManager::enableVidEncRD(bool enable) { (void)enable; }
void ConferenceManager::startPlaySound(const std::string& file) { (void)file; }
void ConferenceManager::stopPlaySound(const std::string& file) { (void)file; }
void ConferenceManager::setLayoutForceTarget(uint32_t target) { (void)target; }
void ConferenceManager::setLayoutOffset(uint32_t offset) { (void)offset; }
void ConferenceManager::requestLayoutInfo() {  }
void ConferenceManager::toggleCustomLayout(bool enable, bool needEPMap) { (void)enable; (void)needEPMap; }
void ConferenceManager::requestRoster(uint32_t start, uint32_t length) { (void)start; (void)length; }
void ConferenceManager::subscribeRoster(std::vector<std::string> ids, uint32_t flags) { (void)ids; (void)flags; }
void ConferenceManager::customLayout(CustomLayoutInfo info) { (void)info; }
void ConferenceManager::customLayoutEx(CustomLayoutInfo info) { (void)info; }
void ConferenceManager::updateAccessaryState(std::vector<AccessoryState> states) { (void)states; }
void ConferenceManager::ignoreContent(bool ignore) { (void)ignore; }
void ConferenceManager::requestLayout(UILayoutReq request) { (void)request; }
void ConferenceManager::setManualPollingMode(bool manual) { (void)manual; }
void ConferenceManager::setMediaFileShareOnlyMode() {  }
void ConferenceManager::setAudioDeviceSources(const std::vector<KZME::AudioDeviceSource>& sources, int32_t sessionIndex) { (void)sources; (void)sessionIndex; }
void ConferenceManager::setExVideoDevice(const KZME::ExVideoDeviceSource& source, int32_t sessionIndex) { (void)source; (void)sessionIndex; }
void ConferenceManager::setAVDeviceMapping(const std::map<KZME::ExDeviceSource, KZME::ExDeviceSource>& mapping) { (void)mapping; }
void ConferenceManager::closeExtraMediaSession(int32_t sessionId) { (void)sessionId; }
void ConferenceManager::updateExtraMediaSession(const AVSessionParam& param) { (void)param; }
void ConferenceManager::switchMajorMediaSession(int32_t sessionId) { (void)sessionId; }
void ConferenceManager::subscribeInOutReminder(bool subscribe) { (void)subscribe; }
void ConferenceManager::startMonitor(const std::string& json) { (void)json; }
void ConferenceManager::stopMonitor(const std::string& json) { (void)json; }
void ConferenceManager::setHiddenWatermark(bool enabled, int32_t level, std::string watermarkStr) { (void)enabled; (void)level; (void)watermarkStr; }
void ConferenceManager::forceSendAllIDR(int32_t callIndex, int32_t signallingId) { (void)callIndex; (void)signallingId; }
void ConferenceManager::onRequestAllIDR(int32_t callIndex, int32_t signallingId) { (void)callIndex; (void)signallingId; }
void ConferenceManager::handleProcChainOperation(int32_t callIndex, std::string operation, int32_t signallingId, Gandar::ProcChainParams* params) { (void)callIndex; (void)operation; (void)signallingId; (void)params; }
void ConferenceManager::getSigVersion(std::string* version) { (void)version; }
void ConferenceManager::callMessageReceived(std::shared_ptr<std::vector<uint8_t>> buffer, int32_t length) { (void)buffer; (void)length; }
void ConferenceManager::networkStateChanged(const std::string& address, NetWorkType type, const std::string& key) { (void)address; (void)type; (void)key; }
void ConferenceManager::forceUpdateSettings(const std::string& json) { (void)json; }
void ConferenceManager::startCall(const Gandar::MakeCallParams& params) { (void)params; }
void ConferenceManager::getActiveCallIndex(int32_t* callIndex) { (void)callIndex; }
void ConferenceManager::acceptCall(const Gandar::AnswerCallParams& params) { (void)params; }
void ConferenceManager::mute(int32_t callIndex, MediaType mediaType, bool mute, MuteReason reason) { (void)callIndex; (void)mediaType; (void)mute; (void)reason; }
void ConferenceManager::addOtherCallee(int32_t callIndex, const std::string& append, const std::map<std::string, std::vector<std::string>>& callees) { (void)callIndex; (void)append; (void)callees; }
void ConferenceManager::cancelAddCallee(int32_t callIndex, const std::vector<std::string>& uris) { (void)callIndex; (void)uris; }
void ConferenceManager::farEndHardwareControlEx(const std::string& callUri, FECCCommand cmd, int32_t angle) { (void)callUri; (void)cmd; (void)angle; }
void ConferenceManager::farEndHardwareControl(uint32_t device, FECCCommand cmd, int32_t angle) { (void)device; (void)cmd; (void)angle; }
void ConferenceManager::setDualStreamType(DualStreamType type) { (void)type; }
void ConferenceManager::whiteboardStart(int32_t callIndex) { (void)callIndex; }
void ConferenceManager::getStatisticsInfo(std::string* text) { (void)text; }
void ConferenceManager::openExtraMediaSession(const AVSessionParam& param) { (void)param; }
void ConferenceManager::addConference(int32_t callIndex, const std::string& gatewayUri, const std::string& remoteUri) { (void)callIndex; (void)gatewayUri; (void)remoteUri; }
void ConferenceManager::deleteConference(int32_t callIndex, const std::string& reason) { (void)callIndex; (void)reason; }
void ConferenceManager::onCallStateUpdated(int32_t callIndex, Gandar::CallState state, const std::string& reason, const std::string& localUri, const std::string& remoteUri, const std::string& automute, const std::string& commonStr, const std::string& extra1, const std::string& extra2) { (void)callIndex; (void)state; (void)reason; (void)localUri; (void)remoteUri; (void)automute; (void)commonStr; (void)extra1; (void)extra2; }

}  // namespace KZSERVICE
