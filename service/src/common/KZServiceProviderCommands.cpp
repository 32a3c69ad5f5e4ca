// The service command facade: host commands become named tasks on
// "KZSRV_PROC" (urgent and waited for unless said otherwise), a few are
// answered on the caller's thread.

#include <utility>

#include "kzplat/src/GenericMap.h"
#include "kzplat/src/Log.h"
#include "kzplat/src/WorkQueue.h"
#include "media_engine/src/DeviceProxy/AudioCaptureSink.h"
#include "media_engine/src/DeviceProxy/AudioRenderSource.h"
#include "media_engine/src/DeviceProxy/VideoCaptureSink.h"
#include "media_engine/src/DeviceProxy/VideoRenderSource.h"
#include "media_engine/src/Video/ScaleVideoSample.h"
#include "service/src/capability/BandwidthTable.h"
#include "service/src/capability/CodecResourceManager.h"
#include "service/src/common/AIModule.h"
#include "service/src/common/AudioDiagnose.h"
#include "service/src/common/KZServiceProvider.h"
#include "service/src/common/NetworkMonitor.h"
#include "service/src/conference/DualStreamClientManager.h"
#include "service/src/conference/SurveillanceManager.h"
#include "service/src/contentshare/ContentApClientManager.h"
#include "service/src/statistics/CDRManager.h"
#include "service/src/statistics/StatisticsCollector.h"
#include "service/src/util/CallParamsMap.h"
#include "service/src/util/SDKSettingsManager.h"
#include "service/src/util/SettingsKeyTable.h"

namespace KZSERVICE {

namespace {
// The log tag for the messages in this file, apart from writeUILog, which logs under "UI".
constexpr const char* kFacadeTag = "KZSRV";
// A surveillance frame: longer than the frame header, marker byte and kind.
constexpr int32_t kFacadeFrameHeader = 5;
// The expected first byte of a surveillance frame; the kind below is compared with the byte at
// index 3. Both must match, otherwise the message goes to the conference manager.
constexpr uint8_t kFacadeSurvMarker = 0xE1;
constexpr uint8_t kFacadeSurvKind = 4;
// The age in milliseconds from which getStatisticsInfo fetches again; exactly 500 already counts
// as too old.
constexpr uint64_t kFacadeStatisticsCacheMs = 500;
}  // namespace

// ---- Generated-alike forwarders --------------------------------------------------

void KZServiceProvider::featureControlBoolean(FeatureId feature, bool enable) {
  // The pattern for the forwarders below: the second macro argument marks the task as urgent, then
  // follow the target object, its method and the arguments. The caller sleeps until the task has
  // run, which gives commands from one thread their order and keeps the caller's arguments alive
  // while they are used.
  KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, _conferenceManager.get(), &ConferenceManager::featureControlBoolean, feature, enable);
}

void KZServiceProvider::setAudioConfig(std::string key, int32_t value) {
  // The audio setters go to the conference manager, not straight to the engine, so they are
  // serialised with call set-up and tear-down on the same queue.
  KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, _conferenceManager.get(), &ConferenceManager::setAudioConfig, key, value);
}

void KZServiceProvider::setAudioEvent(std::string event) {
  KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, _conferenceManager.get(), &ConferenceManager::setAudioEvent, event);
}

void KZServiceProvider::setMicFixedGain(int32_t gain) {
  KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, _conferenceManager.get(), &ConferenceManager::setMicFixedGain, gain);
}

void KZServiceProvider::setAudioFeatures(uint32_t aecMode, uint32_t featureMask, uint32_t initDelay) {
  KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, _conferenceManager.get(), &ConferenceManager::setAudioFeatures, aecMode, featureMask, initDelay);
}

void KZServiceProvider::setAudioLpbSupported(bool supported) {
  KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, _conferenceManager.get(), &ConferenceManager::setAudioLpbSupported, supported);
}

void KZServiceProvider::setMicArrayProcess(uint32_t mode, int32_t param) {
  KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, _conferenceManager.get(), &ConferenceManager::setMicArrayProcess, mode, param);
}

void KZServiceProvider::setAudioInDRCParam(int32_t value) {
  KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, _conferenceManager.get(), &ConferenceManager::setAudioInDRCParam, value);
}

void KZServiceProvider::setSpkSampleRate(int32_t rate) {
  KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, _conferenceManager.get(), &ConferenceManager::setSpkSampleRate, rate);
}

void KZServiceProvider::setAELoggingFolder(const std::string& folder) {
  // The folder arrives as a reference. Turning this into a post without waiting would let the
  // caller's string die before the task has run.
  KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, _conferenceManager.get(), &ConferenceManager::setAELoggingFolder, folder);
}

void KZServiceProvider::setAudioConfigPath(const std::string& path) {
  KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, _conferenceManager.get(), &ConferenceManager::setAudioConfigPath, path);
}

void KZServiceProvider::setAudioDeviceParam(KZME::AudioDeviceType type, const KZME::AudioDeviceInfo& param) {
  // Type and parameters travel in one task, so no other task can run between the choice of the
  // device and its description.
  KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, _conferenceManager.get(), &ConferenceManager::setAudioDeviceParam, type, param);
}

void KZServiceProvider::notifyAudioDeviceEvent(KZME::AudioDeviceType type, const KZME::AudioDeviceEvent& event) {
  KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, _conferenceManager.get(), &ConferenceManager::notifyAudioDeviceEvent, type, event);
}

void KZServiceProvider::enableAEDumper(std::string path, uint32_t capacityMB) {
  // The three dumper commands share one queue and each waits for its task. Enable, mark and
  // disable therefore take effect in the order in which one thread calls them.
  KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, _conferenceManager.get(), &ConferenceManager::enableAEDumper, path, capacityMB);
}

void KZServiceProvider::disableAEDumper() {
  KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, _conferenceManager.get(), &ConferenceManager::disableAEDumper);
}

void KZServiceProvider::markAEDumper() {
  KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, _conferenceManager.get(), &ConferenceManager::markAEDumper);
}

void KZServiceProvider::setAudioOutDRCParam(float gain, float limit) {
  KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, _conferenceManager.get(), &ConferenceManager::setAudioOutDRCParam, gain, limit);
}

void KZServiceProvider::setAudioComplexity(uint32_t complexity) {
  KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, _conferenceManager.get(), &ConferenceManager::setAudioComplexity, complexity);
}

void KZServiceProvider::setAudioMusicMode(bool enable) {
  KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, _conferenceManager.get(), &ConferenceManager::setAudioMusicMode, enable);
}

void KZServiceProvider::setAudioPeakMeterEnabled(bool enable) {
  KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, _conferenceManager.get(), &ConferenceManager::setAudioPeakMeterEnabled, enable);
}

void KZServiceProvider::setFilterBankDelayMode(uint32_t mode) {
  KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, _conferenceManager.get(), &ConferenceManager::setFilterBankDelayMode, mode);
}

void KZServiceProvider::setAudioEqualizerConfig(const std::string& config) {
  KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, _conferenceManager.get(), &ConferenceManager::setAudioEqualizerConfig, config);
}

void KZServiceProvider::setNConsoleAudioConfig(const std::string& config) {
  KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, _conferenceManager.get(), &ConferenceManager::setNConsoleAudioConfig, config);
}

void KZServiceProvider::enableAudioDecisionDump(bool enabled, bool lifeCycleLoop) {
  KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, _conferenceManager.get(), &ConferenceManager::enableAudioDecisionDump, enabled, lifeCycleLoop);
}

void KZServiceProvider::enableVideoInputAbnormalCheck(bool enable) {
  // This switch and the face-detection ones that follow go to the AI module instead of the
  // conference manager. They use the same queue and so remain ordered against call commands.
  KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, _aiModule.get(), &AIModule::enableVideoInputAbnormalCheck, enable);
}

void KZServiceProvider::initFaceDetectModel(uint8_t* a, int32_t aLen, uint8_t* b, int32_t bLen, uint8_t* c, int32_t cLen) {
  // The three buffers are passed as bare pointers with their lengths. They have to stay valid
  // during the call, which covers the run of the task; what the module does with them after that
  // is its own matter.
  KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, _aiModule.get(), &AIModule::initFaceDetectModel, a, aLen, b, bLen, c, cLen);
}

void KZServiceProvider::enableFD(bool enable) {
  KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, _aiModule.get(), &AIModule::enableFD, enable);
}

void KZServiceProvider::enableLocalFD(bool enable) {
  KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, _aiModule.get(), &AIModule::enableLocalFD, enable);
}

void KZServiceProvider::silenceSign(bool enable) {
  KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, _aiModule.get(), &AIModule::silenceSign, enable);
}

void KZServiceProvider::updateHostRequestStream(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e) {
  KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, _conferenceManager.get(), &ConferenceManager::updateHostRequestStream, a, b, c, d, e);
}

void KZServiceProvider::endCall(int32_t callIndex, std::string reason) {
  // Returns when the conference manager's endCall has run. That method reports no result here, so
  // the progress of the call has to be learned from the listener.
  KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, _conferenceManager.get(), &ConferenceManager::endCall, callIndex, reason);
}

void KZServiceProvider::changeCallMode(int32_t callIndex, CallMode mode, bool audioMute, bool videoMute) {
  // Mode and both mute flags go in a single task, so the call is not seen by another task with the
  // new mode and the old mute state.
  KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, _conferenceManager.get(), &ConferenceManager::changeCallMode, callIndex, mode, audioMute, videoMute);
}

void KZServiceProvider::updatePairId(int32_t callIndex, const std::string& pairId) {
  KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, _conferenceManager.get(), &ConferenceManager::updatePairId, callIndex, pairId);
}

void KZServiceProvider::requestStartRecording(int32_t callIndex, const std::string& value, bool flag) {
  KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, _conferenceManager.get(), &ConferenceManager::requestStartRecording, callIndex, value, flag);
}

void KZServiceProvider::requestStopRecording(int32_t callIndex, const std::string& value) {
  KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, _conferenceManager.get(), &ConferenceManager::requestStopRecording, callIndex, value);
}

void KZServiceProvider::requestStartLive(int32_t callIndex, const std::string& value) {
  KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, _conferenceManager.get(), &ConferenceManager::requestStartLive, callIndex, value);
}

void KZServiceProvider::requestStopLive(int32_t callIndex) {
  KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, _conferenceManager.get(), &ConferenceManager::requestStopLive, callIndex);
}

void KZServiceProvider::checkRecordingResult(int32_t callIndex, const std::string& a, const std::string& b) {
  KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, _conferenceManager.get(), &ConferenceManager::checkRecordingResult, callIndex, a, b);
}

void KZServiceProvider::callEventNotify(int32_t callIndex, const std::string& remoteUri, CallEventType eventType, const std::string& content) {
  // Passes on something that happened to a call; the event type decides how the content is to be
  // read, and it is not looked at here.
  KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, _conferenceManager.get(), &ConferenceManager::callEventNotify, callIndex, remoteUri, eventType, content);
}

// Accepts the call and has no effect. The casts to void only mark the parameters as deliberately
// unused.
void KZServiceProvider::reservedOperation72(int32_t a, int32_t b, int32_t c) { (void)a; (void)b; (void)c; }

void KZServiceProvider::dialDtmf(int32_t callIndex, const std::string& peerUri, const std::string& content) {
  KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, _conferenceManager.get(), &ConferenceManager::dialDtmf, callIndex, peerUri, content);
}

void KZServiceProvider::setForcedFocus(int32_t callIndex, bool isFocus) {
  KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, _conferenceManager.get(), &ConferenceManager::setForcedFocus, callIndex, isFocus);
}

void KZServiceProvider::sendInformation(int32_t callIndex, const std::vector<std::string>& targets, const std::string& info) {
  // The target list is a reference to the caller's vector; waiting keeps it alive until the task
  // is done with it.
  KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, _conferenceManager.get(), &ConferenceManager::sendInformation, callIndex, targets, info);
}

void KZServiceProvider::requestOperateRecord(int32_t callIndex, const std::string& operType, const std::string& value) {
  KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, _conferenceManager.get(), &ConferenceManager::requestOperateRecord, callIndex, operType, value);
}

void KZServiceProvider::orientationChanged(int32_t orientation) {
  KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, _conferenceManager.get(), &ConferenceManager::orientationChanged, orientation);
}

void KZServiceProvider::dualStreamStop(int32_t callIndex, DualStreamMode mode, DualStreamType type) {
  // Goes to the dual-stream client manager, the same component that dualStreamStart addresses
  // first.
  KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, _dualStreamClientManager.get(), &DualStreamClientManager::dualStreamStop, callIndex, mode, type);
}

void KZServiceProvider::setContentMode(bool mode) {
  KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, _conferenceManager.get(), &ConferenceManager::setContentMode, mode);
}

void KZServiceProvider::whiteboardStop(int32_t callIndex) {
  // Counterpart of whiteboardStart below. Both go to the conference manager with the call index
  // alone.
  KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, _conferenceManager.get(), &ConferenceManager::whiteboardStop, callIndex);
}

void KZServiceProvider::annotationStart(int32_t callIndex) {
  KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, _conferenceManager.get(), &ConferenceManager::annotationStart, callIndex);
}

void KZServiceProvider::annotationStop(int32_t callIndex) {
  KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, _conferenceManager.get(), &ConferenceManager::annotationStop, callIndex);
}

void KZServiceProvider::enableAVSync(bool enable) {
  KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, _conferenceManager.get(), &ConferenceManager::enableAVSync, enable);
}

void KZServiceProvider::enableVidEncRD(bool enable) {
  KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, _conferenceManager.get(), &ConferenceManager::enableVidEncRD, enable);
}

void KZServiceProvider::startPlaySound(const std::string& file) {
  KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, _conferenceManager.get(), &ConferenceManager::startPlaySound, file);
}

void KZServiceProvider::stopPlaySound(const std::string& file) {
  KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, _conferenceManager.get(), &ConferenceManager::stopPlaySound, file);
}

void KZServiceProvider::setLayoutForceTarget(uint32_t target) {
  KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, _conferenceManager.get(), &ConferenceManager::setLayoutForceTarget, target);
}

void KZServiceProvider::setLayoutOffset(uint32_t offset) {
  KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, _conferenceManager.get(), &ConferenceManager::setLayoutOffset, offset);
}

void KZServiceProvider::requestLayoutInfo() {
  KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, _conferenceManager.get(), &ConferenceManager::requestLayoutInfo);
}

void KZServiceProvider::toggleCustomLayout(bool enable, bool needEPMap) {
  // Two flags, one task: the switch and the request for the endpoint map cannot be separated by
  // another layout command.
  KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, _conferenceManager.get(), &ConferenceManager::toggleCustomLayout, enable, needEPMap);
}

void KZServiceProvider::requestRoster(uint32_t start, uint32_t length) {
  KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, _conferenceManager.get(), &ConferenceManager::requestRoster, start, length);
}

void KZServiceProvider::subscribeRoster(std::vector<std::string> ids, uint32_t flags) {
  KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, _conferenceManager.get(), &ConferenceManager::subscribeRoster, ids, flags);
}

void KZServiceProvider::customLayout(CustomLayoutInfo info) {
  // This command and customLayoutEx take the same structure but call different methods of the
  // conference manager; do not merge them because of the matching parameters.
  KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, _conferenceManager.get(), &ConferenceManager::customLayout, info);
}

void KZServiceProvider::customLayoutEx(CustomLayoutInfo info) {
  KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, _conferenceManager.get(), &ConferenceManager::customLayoutEx, info);
}

void KZServiceProvider::updateAccessaryState(std::vector<AccessoryState> states) {
  KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, _conferenceManager.get(), &ConferenceManager::updateAccessaryState, states);
}

void KZServiceProvider::ignoreContent(bool ignore) {
  KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, _conferenceManager.get(), &ConferenceManager::ignoreContent, ignore);
}

void KZServiceProvider::requestLayout(UILayoutReq request) {
  // Asks for a layout and returns once the request has been handled on the service thread. No
  // layout comes back from this call.
  KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, _conferenceManager.get(), &ConferenceManager::requestLayout, request);
}

void KZServiceProvider::setManualPollingMode(bool manual) {
  KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, _conferenceManager.get(), &ConferenceManager::setManualPollingMode, manual);
}

void KZServiceProvider::contentShareToApStart(const std::string& localAddress, const APServerParam& server, bool flag) {
  // The access-point client manager has three commands of its own. They wait like the others, so a
  // stop issued after a start from the same thread cannot overtake it.
  KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, _contentApClientManager.get(), &ContentApClientManager::contentShareToApStart, localAddress, server, flag);
}

void KZServiceProvider::contentShareToApStop() {
  KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, _contentApClientManager.get(), &ContentApClientManager::contentShareToApStop);
}

void KZServiceProvider::contentShareToApUpdateParam(const APEncoderGroupParams& params) {
  KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, _contentApClientManager.get(), &ContentApClientManager::contentShareToApUpdateParam, params);
}

void KZServiceProvider::setMediaFileShareOnlyMode() {
  // Although it concerns media files, this goes through the queue to the conference manager,
  // unlike the playback commands further down, which call the demultiplexer directly.
  KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, _conferenceManager.get(), &ConferenceManager::setMediaFileShareOnlyMode);
}

void KZServiceProvider::setAudioDeviceSources(const std::vector<KZME::AudioDeviceSource>& sources, int32_t sessionIndex) {
  // Posted without waiting, as are the next two commands. The caller gets control back at once and
  // may not assume the sources are in force; a later command that does wait gives no more than the
  // queue's own ordering.
  KZPLAT_POST(*_processor->getWorkQueue(), true, _conferenceManager.get(), &ConferenceManager::setAudioDeviceSources, sources, sessionIndex);
}

void KZServiceProvider::setExVideoDevice(const KZME::ExVideoDeviceSource& source, int32_t sessionIndex) {
  KZPLAT_POST(*_processor->getWorkQueue(), true, _conferenceManager.get(), &ConferenceManager::setExVideoDevice, source, sessionIndex);
}

void KZServiceProvider::setAVDeviceMapping(const std::map<KZME::ExDeviceSource, KZME::ExDeviceSource>& mapping) {
  // The mapping belongs to the caller and may be gone when the task runs, so what the task carries
  // must not refer back to it.
  KZPLAT_POST(*_processor->getWorkQueue(), true, _conferenceManager.get(), &ConferenceManager::setAVDeviceMapping, mapping);
}

bool KZServiceProvider::startSurveillances(const std::string& json) {
  // Waits until the surveillance manager has handled the text. The true that follows is fixed and
  // says nothing about the contents of the JSON.
  KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, _surveillanceManager.get(), &SurveillanceManager::startSurveillances, json);
  return true;
}

bool KZServiceProvider::stopSurveillances(const std::string& json) {
  KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, _surveillanceManager.get(), &SurveillanceManager::stopSurveillances, json);
  return true;
}

void KZServiceProvider::ptzSurvIpc(const std::string& command) {
  // The command string is not parsed here; the surveillance manager gets it as it came.
  KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, _surveillanceManager.get(), &SurveillanceManager::ptzSurvIpc, command);
}

void KZServiceProvider::reservedOperation136() {  }

void KZServiceProvider::reservedOperation137() {  }

void KZServiceProvider::reservedOperation138(std::string a, std::string b, int32_t c, std::string d) { (void)a; (void)b; (void)c; (void)d; }

void KZServiceProvider::reservedOperation139(std::string a) { (void)a; }

void KZServiceProvider::closeExtraMediaSession(int32_t sessionId) {
  // Passes the plain session id. The source key with its offset of 4 is used only for the device
  // sinks and sources, not for the conference manager.
  KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, _conferenceManager.get(), &ConferenceManager::closeExtraMediaSession, sessionId);
}

void KZServiceProvider::updateExtraMediaSession(const AVSessionParam& param) {
  KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, _conferenceManager.get(), &ConferenceManager::updateExtraMediaSession, param);
}

void KZServiceProvider::switchMajorMediaSession(int32_t sessionId) {
  // Like the close command, this addresses a session by its plain id, the value given as sid when
  // the session was opened.
  KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, _conferenceManager.get(), &ConferenceManager::switchMajorMediaSession, sessionId);
}

void KZServiceProvider::subscribeInOutReminder(bool subscribe) {
  KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, _conferenceManager.get(), &ConferenceManager::subscribeInOutReminder, subscribe);
}

void KZServiceProvider::startMonitor(const std::string& json) {
  KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, _conferenceManager.get(), &ConferenceManager::startMonitor, json);
}

void KZServiceProvider::stopMonitor(const std::string& json) {
  KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, _conferenceManager.get(), &ConferenceManager::stopMonitor, json);
}

void KZServiceProvider::setHiddenWatermark(bool enabled, int32_t level, std::string watermarkStr) {
  KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, _conferenceManager.get(), &ConferenceManager::setHiddenWatermark, enabled, level, watermarkStr);
}

void KZServiceProvider::forceSendAllIDR(int32_t callIndex, int32_t signallingId) {
  // The signalling id goes along with the call index, so the manager can tell streams of one call
  // apart. The next command takes the same pair but calls a separate method.
  KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, _conferenceManager.get(), &ConferenceManager::forceSendAllIDR, callIndex, signallingId);
}

void KZServiceProvider::onRequestAllIDR(int32_t callIndex, int32_t signallingId) {
  KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, _conferenceManager.get(), &ConferenceManager::onRequestAllIDR, callIndex, signallingId);
}

void KZServiceProvider::handleProcChainOperation(int32_t callIndex, std::string operation, int32_t signallingId, Gandar::ProcChainParams* params) {
  // params is a bare pointer, and the wait is what makes that work: the object needs to live only
  // until this call returns.
  KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, _conferenceManager.get(), &ConferenceManager::handleProcChainOperation, callIndex, operation, signallingId, params);
}

// ---- Commands with logic -----------------------------------------------------------

void KZServiceProvider::reset() { KZPLAT::log(kFacadeTag, KZPLAT::kLogDebug, "SProvider: reset"); }

// Shows how the getters here work: the task writes through a pointer to a local variable, and the
// wait keeps that variable in scope. If the queue refuses the task, nothing is written and the
// string comes back empty.
std::string KZServiceProvider::getSigVersion() {
  std::string version;
  KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, _conferenceManager.get(), &ConferenceManager::getSigVersion,
                       &version);
  KZPLAT::log(kFacadeTag, KZPLAT::kLogInfo, "KZServiceProvider::getSigVersion:%s", version.c_str());
  return version;
}

// Sorts an incoming signalling message by its first bytes, then hands a copy to either the
// surveillance or the conference manager.
void KZServiceProvider::notifyCallMsgReceived(const uint8_t* data, const int32_t& length, bool flag) {
  (void)flag;
  // Copies the referenced length once, so that the check, the buffer copy and the size sent along
  // agree even if the caller's variable changes meanwhile.
  const int32_t size = length;
  KZPLAT::log(kFacadeTag, KZPLAT::kLogInfo, "SProvider::notifyCallMsgReceived data length:%d", size);
  // A null pointer or a length of 0 or less ends here. Without this, the copy below would be built
  // from an invalid range.
  if (!data || size <= 0) {
    KZPLAT::log(kFacadeTag, KZPLAT::kLogInfo, "SProvider::notifyCallMsgReceived data is NULL or length <= 0");
    return;
  }
  // Owned by the task: a task the queue refuses or drops frees it with itself.
  auto buffer = std::make_shared<std::vector<uint8_t>>(data, data + size);
  // The size test has to come first, because it is what makes reading index 3 valid. A 6-byte
  // message with 0xE1 at index 0 and 4 at index 3 counts as surveillance; the same start in a
  // 5-byte message does not pass the test and goes to the conference manager.
  if (size > kFacadeFrameHeader && data[0] == kFacadeSurvMarker && data[3] == kFacadeSurvKind) {
    // The shared buffer is moved into the task, so from here on the task keeps the bytes alive.
    // The size is sent separately because it was read before the move.
    KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, _surveillanceManager.get(),
                         &SurveillanceManager::survMessageReceived, std::move(buffer), size);
  } else {
    // Also receives what merely fails the frame test, short messages among them, so the conference
    // manager has to cope with arbitrary bytes.
    KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, _conferenceManager.get(),
                         &ConferenceManager::callMessageReceived, std::move(buffer), size);
  }
}

// Tells two components about one change, in two waited tasks. Other tasks may run between them, so
// for a moment the conference manager knows the new network and the call-record manager does not.
void KZServiceProvider::networkStateChanged(const std::string& address, NetWorkType type, std::string key) {
  KZPLAT::log(kFacadeTag, KZPLAT::kLogInfo, "SProvider: network changed addr=%s, type=%d, key=%s", address.c_str(),
              static_cast<int>(type), key.c_str());
  KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, _conferenceManager.get(),
                       &ConferenceManager::networkStateChanged, address, type, key);
  // The key is left out here: only the conference manager receives it.
  KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, _cdrManager.get(), &CDRManager::networkStateChanged, address,
                       type);
}

// The call-record manager gets the outcome on "KZSRV_PROC", whichever thread reports it.
void KZServiceProvider::onUploadResult(bool success, int32_t code) {
  KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, _cdrManager.get(), &CDRManager::onUploadResult, success,
                       code);
}

// Changes the level for the logging layer as a whole, on the caller's thread. It works without the
// queue, so a busy service thread does not delay it.
void KZServiceProvider::setLogLevel(const KZServiceConfig& config) { KZPLAT::setLogLevel(config.logLevel); }

void KZServiceProvider::applySettings(const std::string& json) {
  // Posted by hand instead of with the macro, so that the task bears the name of the public
  // command although the method it runs is applySettingsTask. Keep the string if that method is
  // renamed.
  _processor->getWorkQueue()->postAndWait("&KZServiceProvider::applySettings", true, this,
                                          &KZServiceProvider::applySettingsTask, json);
}

// Skips applySettingsTask and gives the text straight to the conference manager. Use applySettings
// where the provider's own handling of settings is wanted as well.
void KZServiceProvider::forceUpdateSettings(const std::string& json) {
  KZPLAT::log(kFacadeTag, KZPLAT::kLogInfo, "SProvider: forceUpdateSettings %s", json.c_str());
  KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, _conferenceManager.get(),
                       &ConferenceManager::forceUpdateSettings, json);
}

// Loads the text into the status store, not into the settings store read by updateMpDebugPath. It
// runs on the caller's thread, with no task and no wait.
void KZServiceProvider::updateStatus(const std::string& json) {
  SDKStatusManager::getInstance().settings().loadFromJson(json);
}

// Acts on the process-wide monitor at once, from the caller's thread. The conference manager
// learns nothing from this call.
void KZServiceProvider::enableNetworkMonitor(bool enable) { NetworkMonitor::getInstance()->setEnabled(enable); }

void KZServiceProvider::writeUILog(int32_t level, std::string message) {
  // The message is passed as an argument and not as the format. A text such as "50%s done" is
  // therefore printed as it stands instead of making the logger look for a missing argument.
  KZPLAT::log("UI", level, "%s", message.c_str());
}

// Makes a diagnosis object for this one call and runs the analysis on that object's own queue, so
// that a long file does not hold up call handling on "KZSRV_PROC".
std::string KZServiceProvider::audioDiagnoseProcess(const std::string& wavPath, bool isReverbEn, bool isClockDriftEn,
                                                    bool isInitDelayEn) {
  auto diagnose = std::make_unique<AudioDiagnose>();
  // The wait is essential: the result is read next, and the object with its queue is destroyed on
  // return.
  KZPLAT_POST_AND_WAIT(*diagnose->getWorkQueue(), true, diagnose.get(), &AudioDiagnose::audioDiagnoseProcess,
                       wavPath, isReverbEn, isClockDriftEn, isInitDelayEn);
  return diagnose->getResult();
}

std::string KZServiceProvider::audioDiagnoseProcessCommon(const std::string& micPath, const std::string& spkPath,
                                                          bool isReverbEn, bool isClockDriftEn, bool isInitDelayEn) {
  // The same procedure as above, but with separate microphone and speaker recordings. Each call
  // has its own object, so two diagnoses do not share a result.
  auto diagnose = std::make_unique<AudioDiagnose>();
  KZPLAT_POST_AND_WAIT(*diagnose->getWorkQueue(), true, diagnose.get(), &AudioDiagnose::audioDiagnoseProcessCommon,
                       micPath, spkPath, isReverbEn, isClockDriftEn, isInitDelayEn);
  return diagnose->getResult();
}

void KZServiceProvider::setAIModuleConfig(uint32_t config) {
  // The cast is needed because the macro takes the argument's type as it is given. It selects the
  // analysis-callback base inside this object, which does not have to lie at the same address as
  // the object itself.
  KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, _aiModule.get(), &AIModule::setAIModuleConfig, config,
                       static_cast<KZME::IAIVideoProcChainCallbacks*>(this));
}

void KZServiceProvider::setupVAProcessorPool(const std::vector<KZME::IDXVADeviceWrapper*>* param) {
  // A null list is ignored and leaves the pool as it was. An empty list is not null and does reach
  // the engine.
  if (param) KZME::EngineConfig::getInstance().setupVAProcessorPool(*param);
}

// Switches the codec framework in the engine and then has the tables that depend on it rebuilt.
// The rebuild must come second, or it would still work from the previous choice.
void KZServiceProvider::setVideoCodecFramework(int32_t framework) {
  KZME::EngineConfig& engine = KZME::EngineConfig::getInstance();
  // Value 1 is applied through one general call. Other values are set codec by codec: framework 2,
  // for example, goes to the decoders for 264 and 265 and to the encoder for 264, and the encoder
  // setting for 265 is not touched.
  if (framework == 1) {
    engine.setCodecFramework(1);
  } else {
    engine.setDecoderFramework(264, framework);
    engine.setDecoderFramework(265, framework);
    engine.setEncoderFramework(264, true, framework);
  }
  // The tables and capabilities are read unlocked on "KZSRV_PROC": rebuild
  // them there, between two of its tasks.
  _processor->getWorkQueue()->postAndWait("&KZServiceProvider::reloadCodecTables", true, this,
                                          &KZServiceProvider::reloadCodecTables);
}

void KZServiceProvider::reloadCodecTables() {
  // Either pointer may be null, in which case its half is skipped and the other still runs. Both
  // halves belong to one task, so no other task sees new tables together with old capabilities.
  if (_bandwidthTableSet) _bandwidthTableSet->rebuildAll();
  if (_codecResourceManager) _codecResourceManager->reloadSettings(false);
}

void KZServiceProvider::validateSocksProxy(std::string host, int32_t port, std::string user, std::string password) {
  // Neither urgent nor waited for: checking a proxy may take long, and call commands should go
  // ahead of it. The strings were passed in by value, so the task does not depend on the caller's
  // variables.
  KZPLAT_POST(*_processor->getWorkQueue(), false, this, &KZServiceProvider::handleValidateSocksProxy, host, port,
              user, password);
}

// Reads the folder from the settings on each call and does not keep it. After the setting has
// changed, this has to be called again for the engine to notice.
void KZServiceProvider::updateMpDebugPath() {
  // The engine takes the folder with its switch on.
  KZME::EngineConfig::getInstance().setMediaDebugFolder(
      SDKSettingsManager::getInstance().settings().getString(SettingsKey::KEY_MPDEBUG_PATH));
}

void KZServiceProvider::setMediaDataDump(int32_t mask) {
  // The cast keeps the bit pattern: a mask of -1 arrives as 0xFFFFFFFF, with all 32 bits set.
  KZME::EngineConfig::getInstance().setDataDump(static_cast<uint32_t>(mask));
}

void KZServiceProvider::heartbeat(int64_t value) {
  (void)value;
  KZPLAT::log(kFacadeTag, KZPLAT::kLogInfo, "SProvider: heartbeat");
  // Waits for the handler, so a heartbeat returns only when the service thread has got round to
  // it. A stuck service thread thus shows up as a heartbeat that does not come back.
  KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, this, &KZServiceProvider::handleHeartbeat);
}

// Finds or creates the compressor for the event name and reports the content through it. This
// happens on the caller's thread, without a task on the service queue.
void KZServiceProvider::reportEvent(int32_t kind, std::string name, std::string content) {
  auto it = _eventCompressors.find(name);
  // Only an unknown name gets this far into the choice of a compressor. After a first report of
  // "x" with kind 0, a later one with kind 1 finds the counting compressor and keeps using it.
  if (it == _eventCompressors.end()) {
    std::unique_ptr<KZPLAT::EventCompressor> compressor;
    // The kind selects how repeated events are condensed: 0 keeps a count, 1 every detail, 2 a
    // single report, 3 a count per hour. A new kind needs a case here as well as a wider range in
    // the assertion below.
    switch (kind) {
      case 0: compressor = std::make_unique<KZPLAT::EventCompressorOnlyCount>(name, 1, 200); break;
      case 1: compressor = std::make_unique<KZPLAT::EventCompressorAllDetail>(name, 1, 200); break;
      case 2: compressor = std::make_unique<KZPLAT::EventCompressorOnlyOnce>(name, 1, 200); break;
      case 3: compressor = std::make_unique<KZPLAT::EventCompressorCountPerHour>(name, 1, 200); break;
      default:
        // Outside input: reported, nothing stored, nothing reported.
        KZPLAT_ASSERT(kind >= 0 && kind <= 3);
        return;
    }
    // Has to come before the next line, where the move leaves the local pointer empty. The address
    // stays right afterwards, because moving a unique_ptr changes the owner and not the object.
    KZPLAT::EventReportManager::getInstance().registerCompressor(compressor.get());
    // Storing the compressor gives it its lasting owner and points the iterator at the new entry,
    // so the report below works alike for new and known names.
    it = _eventCompressors.emplace(name, std::move(compressor)).first;
  }
  KZPLAT::EventReportManager::getInstance().report(it->second.get(), std::move(content));
}

// The common end of the startCall overloads. Being the sole place that posts the task, it also
// keeps them alike in urgency and in waiting.
void KZServiceProvider::postStartCall(Gandar::MakeCallParams params) {
  // The parameters are moved into the task; they are not used here again.
  KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, _conferenceManager.get(), &ConferenceManager::startCall,
                       std::move(params));
}

void KZServiceProvider::postAcceptCall(Gandar::AnswerCallParams params) {
  KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, _conferenceManager.get(), &ConferenceManager::acceptCall,
                       std::move(params));
}

// The parameters come ready made, so nothing is converted and requestText stays as the caller set
// it.
void KZServiceProvider::startCall(const Gandar::MakeCallParams& params) { postStartCall(params); }

void KZServiceProvider::startCall(const std::string& json) {
  Gandar::MakeCallParams params = buildMakeCallParams(KZPLAT::jsonToGenericMap(json));
  // Keeps the host's text exactly as received, including entries that the conversion to call
  // parameters may not use.
  params.requestText = json;
  postStartCall(std::move(params));
}

void KZServiceProvider::startCall(const KZPLAT::GenericMap& map) {
  Gandar::MakeCallParams params = buildMakeCallParams(map);
  // There is no original text in this case, so one is made from the map. It holds the same entries
  // but need not look like anything the host wrote.
  params.requestText = KZPLAT::genericMapToJson(map);
  postStartCall(std::move(params));
}

void KZServiceProvider::startCall(int32_t callIndex, const std::string& calleeUri, const std::string& password,
                                  int32_t p3, int32_t callMode, const std::string& append,
                                  const std::string& localType, const std::string& liveId,
                                  const std::string& associatedEntity, const std::string& hideId, int32_t p10,
                                  int32_t p11, int32_t p12, const std::string& localDisplayName, int32_t p14) {
  (void)p3, (void)p10, (void)p11, (void)p12, (void)p14;
  // The positional form fills in the named fields one by one. It sets no requestText, which
  // remains as MakeCallParams initialises it, and the numbered parameters do not influence the
  // call.
  Gandar::MakeCallParams params;
  params.callIndex = callIndex;
  params.calleeUri = calleeUri;
  params.password = password;
  params.callMode = callMode;
  params.append = append;
  params.localType = localType;
  params.liveId = liveId;
  params.associatedEntity = associatedEntity;
  params.hideId = hideId;
  params.localDisplayName = localDisplayName;
  postStartCall(std::move(params));
}

int32_t KZServiceProvider::getActiveCallIndex() {
  // -1 remains the answer if the task does not run or writes nothing, so a caller should check for
  // it before using the index.
  int32_t callIndex = -1;
  KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, _conferenceManager.get(),
                       &ConferenceManager::getActiveCallIndex, &callIndex);
  return callIndex;
}

// Calls the manager directly on the caller's thread. The host gets an index without waiting, which
// means the generator in the manager must cope with calls from outside "KZSRV_PROC".
int32_t KZServiceProvider::generateCallIndex() { return _conferenceManager->generateCallIndex(); }

// Mirrors the JSON form of startCall: the text is converted for the manager and also kept verbatim
// in requestText.
void KZServiceProvider::acceptCall(const std::string& json) {
  Gandar::AnswerCallParams params = buildAnswerCallParams(KZPLAT::jsonToGenericMap(json));
  params.requestText = json;
  postAcceptCall(std::move(params));
}

void KZServiceProvider::acceptCall(const KZPLAT::GenericMap& map) {
  Gandar::AnswerCallParams params = buildAnswerCallParams(map);
  // Written from the map, since this overload has no original text to keep.
  params.requestText = KZPLAT::genericMapToJson(map);
  postAcceptCall(std::move(params));
}

void KZServiceProvider::acceptCall(int32_t callIndex, const std::string& calleeUri, int32_t p2, int32_t p3,
                                   int32_t callMode, bool replace, const std::string& associatedEntity,
                                   const std::string& hideId) {
  (void)p2, (void)p3;
  // As in the positional startCall, the numbered parameters are dropped and requestText is not
  // filled in.
  Gandar::AnswerCallParams params;
  params.callIndex = callIndex;
  params.calleeUri = calleeUri;
  params.callMode = callMode;
  params.replace = replace;
  params.associatedEntity = associatedEntity;
  params.hideId = hideId;
  postAcceptCall(std::move(params));
}

// The entry for service components that already hold finished parameters. It is an overload of the
// provider and not part of the host interface.
void KZServiceProvider::acceptCall(const Gandar::AnswerCallParams& params) { postAcceptCall(params); }

void KZServiceProvider::mute(int32_t callIndex, MediaType mediaType, bool mute, MuteReason reason) {
  // Only the reasons 0 and 5 go through unchanged. A host that passes 3, for example, has its
  // request carried out as a mute by the user: the mute itself still happens, and only the reason
  // is replaced.
  if (reason != 0 && reason != 5) {
    // Logged before the replacement, so that the line shows the value the host really sent.
    KZPLAT::log(kFacadeTag, KZPLAT::kLogInfo, "Mute reason[%d] is not supported! Change to MuteByUser",
                static_cast<int>(reason));
    reason = MuteReason_ByUser;
  }
  KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, _conferenceManager.get(), &ConferenceManager::mute,
                       callIndex, mediaType, mute, reason);
}

void KZServiceProvider::postAddOtherCallee(const KZPLAT::GenericMap& params) {
  AddedCallees added = readAddedCallees(params);
  // Append text and callee list are moved out of the local structure, which is not read
  // afterwards. The call index is a plain number and is copied.
  KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, _conferenceManager.get(),
                       &ConferenceManager::addOtherCallee, added.callIndex, std::move(added.append),
                       std::move(added.callees));
}

void KZServiceProvider::addOtherCallee(const std::string& json) {
  // The text is turned into a map first, so that the JSON and the map form are read by the same
  // code in postAddOtherCallee.
  postAddOtherCallee(KZPLAT::jsonToGenericMap(json));
}

void KZServiceProvider::addOtherCallee(const KZPLAT::GenericMap& params) { postAddOtherCallee(params); }

void KZServiceProvider::postCancelAddCallee(const KZPLAT::GenericMap& params, bool logIt) {
  CancelledCallees cancelled = readCancelledCallees(params);
  const int32_t callIndex = cancelled.callIndex;
  // A reference into the local structure, not a second list. It is good for as long as that
  // structure lives, which includes the waited task below.
  std::vector<std::string>& uris = cancelled.uris;
  // The flag affects the log alone. Converting the map back to JSON just for a log line is work
  // that the JSON overload spares itself.
  if (logIt) {
    KZPLAT::log(kFacadeTag, KZPLAT::kLogInfo, "KZServiceProvider::cancelAddCallee, %s",
                KZPLAT::genericMapToJson(params).c_str());
    KZPLAT::log(kFacadeTag, KZPLAT::kLogInfo, "KZServiceProvider::cancelAddCallee, callid:%d", callIndex);
    KZPLAT::log(kFacadeTag, KZPLAT::kLogInfo, "KZServiceProvider::cancelAddCallee, uriList.size:%d",
                static_cast<int>(uris.size()));
  }
  KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, _conferenceManager.get(),
                       &ConferenceManager::cancelAddCallee, callIndex, uris);
}

void KZServiceProvider::cancelAddCallee(const std::string& json) {
  // Passes false, so a cancellation that arrived as text does not produce the three log lines.
  postCancelAddCallee(KZPLAT::jsonToGenericMap(json), false);
}

void KZServiceProvider::cancelAddCallee(int32_t callIndex, const std::vector<std::string>& uris) {
  // Index and list are already separate here, so the map reader is bypassed; the task is the same
  // as in postCancelAddCallee.
  KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, _conferenceManager.get(),
                       &ConferenceManager::cancelAddCallee, callIndex, uris);
}

void KZServiceProvider::cancelAddCallee(const KZPLAT::GenericMap& params) { postCancelAddCallee(params, true); }

// The samples are looked up by source id and scaled on the caller's thread. The service thread is
// not involved, so taking a picture does not delay a call.
std::vector<uint8_t> KZServiceProvider::takePicture(std::string sourceId) { return KZVF::scaleVideoSample(sourceId); }

void KZServiceProvider::farEndHardwareControlEx(std::string callUri, FECCCommand cmd, int32_t angle) {
  KZPLAT::log(kFacadeTag, KZPLAT::kLogInfo, "SProvider: remote EP control");
  // Addresses the far camera by call URI, whereas the next method does so by device number. They
  // end in two different methods of the manager, although both log the same text.
  KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, _conferenceManager.get(),
                       &ConferenceManager::farEndHardwareControlEx, callUri, cmd, angle);
}

void KZServiceProvider::farEndHardwareControl(uint32_t device, FECCCommand cmd, int32_t angle) {
  KZPLAT::log(kFacadeTag, KZPLAT::kLogInfo, "SProvider: remote EP control");
  KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, _conferenceManager.get(),
                       &ConferenceManager::farEndHardwareControl, device, cmd, angle);
}

void KZServiceProvider::dualStreamStart(int32_t callIndex, DualStreamMode mode, DualStreamType type, bool flag) {
  // Type 2 overrides the requested mode: a call with mode 1 and type 2 goes on with mode 3. The
  // change is made before the task is posted, so the manager sees just the replaced value.
  if (type == 2) mode = static_cast<DualStreamMode>(3);
  // Starting the stream comes first; the conference manager is told the type in a second task
  // afterwards. As both are waited for, the type is recorded when this command returns.
  KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, _dualStreamClientManager.get(),
                       &DualStreamClientManager::dualStreamStart, callIndex, mode, type, flag);
  KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, _conferenceManager.get(),
                       &ConferenceManager::setDualStreamType, type);
}

void KZServiceProvider::setDualStreamSupport(bool support) {
  // The target is the provider itself, so the work can involve several components and still be a
  // single task.
  KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, this, &KZServiceProvider::doSetDualStreamSupport, support);
}

void KZServiceProvider::whiteboardStart(int32_t callIndex, int32_t b) {
  (void)b;
  KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, _conferenceManager.get(),
                       &ConferenceManager::whiteboardStart, callIndex);
}

GeneralStatistics KZServiceProvider::getStatistics() {
  // A local structure filled in by the task through its address. If the task does not run, the
  // caller gets it as its default construction left it.
  GeneralStatistics statistics;
  KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, _statisticsCollector.get(),
                       &StatisticsCollector::getStatistics, &statistics);
  return statistics;
}

std::string KZServiceProvider::getStatisticsInfo() {
  // Taken once, before any waiting. The age is thus counted from the moment of the request, not
  // from the end of the task.
  const uint64_t now = KZPLAT::currentTimeMs();
  // After a fetch at 1000 ms, a call at 1400 finds an age of 400 and gets the stored text, while a
  // call at 1500 reaches 500 and fetches anew. The numbers are unsigned, so a clock set back gives
  // a huge difference and leads to a fetch.
  if (now - _lastStatisticsTime >= kFacadeStatisticsCacheMs) {
    // The task writes straight into the member that is returned below. Because the caller waits,
    // the text is complete before it is measured and copied.
    KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, _conferenceManager.get(),
                         &ConferenceManager::getStatisticsInfo, &_lastStatisticsInfo);
    _lastStatisticsTime = now;
    // The text itself is logged once, by the SDK that hands it to the host.
    KZPLAT::log(kFacadeTag, KZPLAT::kLogInfo, "SProvider: get statistics info, %zu bytes", _lastStatisticsInfo.size());
  } else {
    KZPLAT::log(kFacadeTag, KZPLAT::kLogInfo, "SProvider: get statistics info _lastStatisticsInfo less than 500ms");
  }
  // Both branches end here and return a copy, so the host's string does not change when the stored
  // one is renewed.
  return _lastStatisticsInfo;
}

std::string KZServiceProvider::getSurveillanceStatisticsInfo() {
  std::string text;
  // Asked from the surveillance manager, and fetched anew on each call; the 500 ms cache above
  // applies to conference statistics only.
  KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, _surveillanceManager.get(),
                       &SurveillanceManager::getStatisticsInfo, &text);
  return text;
}

std::string KZServiceProvider::getStatisticsForAutomation(bool flag) {
  std::string text;
  // The output pointer comes before the flag, in the order the collector's method expects.
  KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, _statisticsCollector.get(),
                       &StatisticsCollector::getStatisticsForAutomation, &text, flag);
  return text;
}

void KZServiceProvider::setLayoutConfig(LayoutMode mode, std::vector<UILaoyoutResource> resources) {
  // The resource list is moved into the task, since it was passed by value and is not needed here
  // any more.
  KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, this, &KZServiceProvider::doSetLayoutConfig, mode,
                       std::move(resources));
}

void KZServiceProvider::mediaFilePrepare(const wchar_t* path, float volume) {
  // A null path becomes an empty string, because building a std::wstring from a null pointer is
  // undefined. The demultiplexer then decides what an empty path means.
  _mediaFile->prepare(path ? std::wstring(path) : std::wstring(), volume);
}
// Playback commands are handed to the demultiplexer on the caller's thread. The provider's
// observer methods report their effect later, from the demultiplexer's queue, so a return from
// here does not mean that playback has begun.
void KZServiceProvider::mediaFileStart() { _mediaFile->start(); }
void KZServiceProvider::mediaFilePause() { _mediaFile->pause(); }
void KZServiceProvider::mediaFileStop() { _mediaFile->stop(); }
void KZServiceProvider::mediaFileSeek(int64_t position) { _mediaFile->seek(position); }
void KZServiceProvider::mediaFileAdjustVolume(float volume) { _mediaFile->adjustVolume(volume); }
void KZServiceProvider::mediaFileRelease() { _mediaFile->release(); }

MediaFileState KZServiceProvider::getMediaFileState(const std::wstring& path) {
  MediaFileState result;
  bool hasAudio = false;
  bool hasVideo = false;
  int32_t width = 0;
  int32_t height = 0;
  // When the file's properties cannot be obtained, the default-constructed result is returned, and
  // the flags and sizes are not looked at.
  if (!_mediaFile->getMediaInfo(path, &hasAudio, &hasVideo, &width, &height)) return result;
  // Adds up the tracks as bits: audio alone gives 1, video alone 2, both 3, and a file with
  // neither gives 0.
  result.state = (hasAudio ? 1 : 0) | (hasVideo ? 2 : 0);
  // Without video the sizes in the result stay at their defaults, even if the query wrote
  // something into the local variables.
  if (hasVideo) {
    result.width = width;
    result.height = height;
  }
  return result;
}

void KZServiceProvider::startExstream(std::string address, int32_t port) {
  // Registers the provider as receiver of the stream events, which then arrive on the manager's
  // thread. The manager is process-wide and can outlive this object, so it must be stopped before
  // the provider goes.
  ExstreamManager::getInstance().start(address, port, this);
}
void KZServiceProvider::stopExstream() { ExstreamManager::getInstance().stop(); }
void KZServiceProvider::setExstreamUIResource(ExStreamUIResource resource) {
  // The resource was passed by value, so it can be moved on to the manager without another copy.
  ExstreamManager::getInstance().setUIResource(std::move(resource));
}
// Ends the stream that is active at the moment, whereas stopExstream above stops the manager as a
// whole.
void KZServiceProvider::stopExstreamActiveStream() { ExstreamManager::getInstance().stopActiveStream(); }

void KZServiceProvider::openExtraMediaSession(const AVSessionParam& param) {
  // The offset keeps the keys of extra sessions from 4 upwards for ids that are not negative: sid
  // 0 gives key 4 and sid 2 gives key 6. Code that looks up a device for an extra session has to
  // apply the same offset.
  const int32_t key = param.sid + 4;
  // The four device ends get their callback before the session is opened. In the other order, the
  // session could request a source or a sink while nobody was there to answer.
  KZME::getVideoCaptureSink(0, key)->setCallback(this);
  KZME::getVideoRenderSource(0, key)->setCallback(this);
  KZME::getAudioCaptureSink(0, key)->setCallback(this);
  KZME::getAudioRenderSource(0, key)->setCallback(this);
  {
    std::lock_guard<std::mutex> lock(_extraSourceMutex);
    // Recorded before the session opens, so that shutdown can find the callbacks just set. The
    // lock covers this insertion alone and is released before the wait below; a task needing the
    // same mutex could otherwise never finish.
    _extraSourceKeys.insert(key);
  }
  // The manager receives the untouched parameters, with the plain sid and not the shifted key.
  KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, _conferenceManager.get(),
                       &ConferenceManager::openExtraMediaSession, param);
}

void KZServiceProvider::checkKZContextStatus() {
  KZPLAT::log(kFacadeTag, KZPLAT::kLogInfo, "SProvider: checkKZContextStatus");
  // The check itself is a method of the provider that runs on "KZSRV_PROC", where the state it
  // looks at is not changed by another task at the same time.
  KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, this, &KZServiceProvider::handleCheckKZContextStatus);
}

void KZServiceProvider::addConference(int32_t callIndex, const std::string& gatewayUri, const std::string& remoteUri) {
  KZPLAT::log(kFacadeTag, KZPLAT::kLogInfo, "SProvider: addSession");
  // Logged as a session but added as a conference: both words refer to the same entry, identified
  // by the call index.
  KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, _conferenceManager.get(), &ConferenceManager::addConference,
                       callIndex, gatewayUri, remoteUri);
}

void KZServiceProvider::deleteSession(int32_t callIndex, const std::string& reason) {
  KZPLAT::log(kFacadeTag, KZPLAT::kLogInfo, "SProvider: deleteSession");
  // Counterpart of addConference despite the different name; it ends in the manager's
  // deleteConference.
  KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, _conferenceManager.get(),
                       &ConferenceManager::deleteConference, callIndex, reason);
}

void KZServiceProvider::updateConference(int32_t callIndex, Gandar::CallState state, const std::string& reason,
                                         const std::string& localUri, const std::string& remoteUri,
                                         const std::string& automute, const std::string& commonStr) {
  KZPLAT::log(kFacadeTag, KZPLAT::kLogInfo, "SProvider: updateConference");
  // Becomes the manager's call-state notification. The last two arguments have no counterpart
  // among this command's parameters and are sent as empty strings, so a longer parameter list on
  // either side has to be matched here by position.
  KZPLAT_POST_AND_WAIT(*_processor->getWorkQueue(), true, _conferenceManager.get(),
                       &ConferenceManager::onCallStateUpdated, callIndex, state, reason, localUri, remoteUri, automute,
                       commonStr, std::string(), std::string());
}

}  // namespace KZSERVICE
