/*
 * Declares the abstract commands through which the SDK layer drives calls, devices, layouts,
 * content sharing, media files and extra sessions, plus a small record describing a media file.
 * Control goes in through these virtual methods and mostly comes back through IKZServiceListener;
 * the getters and a few others return a value directly. Calls are tied together by callIndex and
 * extra media sessions by sessionId, while the mediaFile commands carry no handle. A command that
 * waits holds the SDK's queue until its task has run on "KZSRV_PROC", so slow work there delays
 * the commands behind it.
 */
#pragma once

// The service's command interface: the SDK layer calls it from its own
// queue. Most commands copy their arguments and post a named task onto
// "KZSRV_PROC", urgent, and wait for it; a few act on the caller's thread.
// The declaration order is the SDK layer's contract.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "gandar/source/GanCallParams.h"
#include "kzplat/src/GenericMap.h"
#include "media_engine/include/AudioDeviceSource.h"
#include "media_engine/include/ChainParams.h"
#include "media_engine/include/EngineDeviceRecords.h"
#include "service/src/common/KZServiceConfig.h"
#include "service/src/common/KZServiceType.h"
#include "service/src/conference/ConferenceManager.h"
#include "service/src/contentshare/ContentApClientManager.h"
#include "service/src/statistics/StatisticsCollector.h"

namespace KZME {
// A forward declaration is enough because the interface handles this type only through pointers;
// code that uses the object needs its full definition.
class IDXVADeviceWrapper;
}

namespace KZSERVICE {

// What a media file holds: state 0 nothing (or unreadable), 1 audio only,
// 2 video only, 3 both; the size is 0 without video.
struct MediaFileState {
  // The values combine like bits, audio 1 and video 2, so both give 1 + 2 = 3 and "state & 2"
  // tests for video. An unreadable file and one without media both give 0, so a caller cannot tell
  // them apart here.
  int32_t state = 0;
  // Meaningful only for states 2 and 3: an audio-only file reports state 1 with width 0 and height
  // 0, so check the state before dividing by either.
  int32_t width = 0;
  int32_t height = 0;
};

// Methods with a body here are optional: an implementation that does not override them ignores the
// command without any error. The pure ones must all be overridden, or the implementing class stays
// abstract and cannot be created.
class IKZServiceProvider {
 public:
  virtual void reset() = 0;
  virtual std::string getSigVersion() = 0;
  // The length comes by reference and the data as a bare pointer, so a task that outlives the call
  // must copy the bytes and the value, not capture either of them.
  virtual void notifyCallMsgReceived(const uint8_t* data, const int32_t& length, bool flag) = 0;
  virtual void networkStateChanged(const std::string& address, NetWorkType type, std::string key) = 0;
  // Carries only success and a code, not the kind or path that the listener's onUploadFileRequest
  // handed out.
  virtual void onUploadResult(bool success, int32_t code) = 0;
  // Takes the whole service configuration, not a bare level as writeUILog does.
  virtual void setLogLevel(const KZServiceConfig& config) = 0;
  virtual void applySettings(const std::string& json) = 0;
  virtual void forceUpdateSettings(const std::string& json) = 0;
  virtual void updateStatus(const std::string& json) = 0;
  virtual void enableNetworkMonitor(bool enable) = 0;
  virtual void featureControlBoolean(FeatureId feature, bool enable) = 0;
  virtual void writeUILog(int32_t level, std::string message) = 0;
  virtual void setAudioConfig(std::string key, int32_t value) = 0;
  virtual void setAudioEvent(std::string event) = 0;
  virtual void setMicFixedGain(int32_t gain) = 0;
  // All three arguments have the same type, so a swapped pair compiles without a warning; keep the
  // order of mode, mask, delay at each call.
  virtual void setAudioFeatures(uint32_t aecMode, uint32_t featureMask, uint32_t initDelay) = 0;
  virtual void setAudioLpbSupported(bool supported) = 0;
  virtual void setMicArrayProcess(uint32_t mode, int32_t param) = 0;
  virtual void setAudioInDRCParam(int32_t value) = 0;
  virtual void setSpkSampleRate(int32_t rate) = 0;
  virtual void setAELoggingFolder(const std::string& folder) = 0;
  virtual void setAudioConfigPath(const std::string& path) = 0;
  virtual void setAudioDeviceParam(KZME::AudioDeviceType type, const KZME::AudioDeviceInfo& param) = 0;
  virtual void notifyAudioDeviceEvent(KZME::AudioDeviceType type, const KZME::AudioDeviceEvent& event) = 0;
  virtual void enableAEDumper(std::string path, uint32_t capacityMB) = 0;
  virtual void disableAEDumper() = 0;
  virtual void markAEDumper() = 0;
  virtual void setAudioOutDRCParam(float gain, float limit) = 0;
  virtual void setAudioComplexity(uint32_t complexity) = 0;
  virtual void setAudioMusicMode(bool enable) { (void)enable; }
  virtual void setAudioPeakMeterEnabled(bool enable) = 0;
  virtual void setFilterBankDelayMode(uint32_t mode) = 0;
  virtual void setAudioEqualizerConfig(const std::string& config) = 0;
  virtual void setNConsoleAudioConfig(const std::string& config) = 0;
  // Takes one recording, while audioDiagnoseProcessCommon takes microphone and speaker recordings
  // as separate paths. Both return their findings as text, so the caller needs the finished result
  // before the call can return.
  virtual std::string audioDiagnoseProcess(const std::string& wavPath, bool isReverbEn, bool isClockDriftEn, bool isInitDelayEn) = 0;
  virtual std::string audioDiagnoseProcessCommon(const std::string& micPath, const std::string& spkPath, bool isReverbEn, bool isClockDriftEn, bool isInitDelayEn) = 0;
  virtual void enableAudioDecisionDump(bool enabled, bool lifeCycleLoop) = 0;
  virtual void setAIModuleConfig(uint32_t config) = 0;
  virtual void enableVideoInputAbnormalCheck(bool enable) = 0;
  // Three buffers, each followed by its own length; keep every pointer with the length that comes
  // after it. Nothing is returned: the listener's onFaceDetectionAvailable reports whether the
  // model archives are there.
  virtual void initFaceDetectModel(uint8_t* a, int32_t aLen, uint8_t* b, int32_t bLen, uint8_t* c, int32_t cLen) = 0;
  virtual void enableFD(bool enable) { (void)enable; }
  virtual void enableLocalFD(bool enable) { (void)enable; }
  virtual void silenceSign(bool enable) { (void)enable; }
  virtual void updateHostRequestStream(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e) = 0;
  // Copying the vector copies only the device pointers, not the devices, so the objects must stay
  // alive for as long as the copied pointers are used.
  virtual void setupVAProcessorPool(const std::vector<KZME::IDXVADeviceWrapper*>* param) = 0;
  virtual void setVideoCodecFramework(int32_t framework) = 0;
  // Returns nothing; the listener has onSocksProxyValidateResult for the outcome.
  virtual void validateSocksProxy(std::string host, int32_t port, std::string user, std::string password) = 0;
  virtual void updateMpDebugPath() = 0;
  virtual void setMediaDataDump(int32_t mask) = 0;
  virtual void heartbeat(int64_t value) = 0;
  virtual void reportEvent(int32_t kind, std::string name, std::string content) = 0;
  // The startCall overloads differ only in how the parameters are packed. A class that overrides
  // just some of them hides the rest from calls made through its own type, so override them
  // together or add a using declaration.
  virtual void startCall(const Gandar::MakeCallParams& params) = 0;
  virtual void startCall(const std::string& json) = 0;
  virtual void startCall(const KZPLAT::GenericMap& params) = 0;
  // The caller supplies the callIndex; none is returned. Five text parameters stand in a row from
  // append to hideId, and p10 to p12 are alike too, so a misplaced argument still compiles.
  virtual void startCall(int32_t callIndex, const std::string& calleeUri, const std::string& password, int32_t p3, int32_t callMode, const std::string& append, const std::string& localType, const std::string& liveId, const std::string& associatedEntity, const std::string& hideId, int32_t p10, int32_t p11, int32_t p12, const std::string& localDisplayName, int32_t p14) = 0;
  virtual int32_t getActiveCallIndex() = 0;
  virtual int32_t generateCallIndex() = 0;
  virtual void acceptCall(const std::string& json) = 0;
  virtual void acceptCall(const KZPLAT::GenericMap& params) = 0;
  // Here callMode is a plain integer next to two others, whereas changeCallMode takes the CallMode
  // type; the compiler cannot catch a mix-up of p2, p3 and callMode.
  virtual void acceptCall(int32_t callIndex, const std::string& calleeUri, int32_t p2, int32_t p3, int32_t callMode, bool replace, const std::string& associatedEntity, const std::string& hideId) = 0;
  virtual void endCall(int32_t callIndex, std::string reason) = 0;
  // Both mute states travel with the mode, so the caller must pass the audio and video values it
  // wants even when only the mode changes.
  virtual void changeCallMode(int32_t callIndex, CallMode mode, bool audioMute, bool videoMute) = 0;
  virtual void updatePairId(int32_t callIndex, const std::string& pairId) = 0;
  virtual void requestStartRecording(int32_t callIndex, const std::string& value, bool flag) = 0;
  virtual void requestStopRecording(int32_t callIndex, const std::string& value) = 0;
  virtual void requestStartLive(int32_t callIndex, const std::string& value) = 0;
  virtual void requestStopLive(int32_t callIndex) = 0;
  virtual void checkRecordingResult(int32_t callIndex, const std::string& a, const std::string& b) = 0;
  // The number in a reserved name is its position in the declaration order, counting reset() as 0:
  // this one is 68 and reservedOperation72 comes four places later. Adding or removing a method
  // above one breaks that match and moves the later methods.
  virtual void reservedOperation68(int32_t a, int32_t b, int32_t c) { (void)a; (void)b; (void)c; }
  virtual void mute(int32_t callIndex, MediaType mediaType, bool mute, MuteReason reason) = 0;
  virtual void callEventNotify(int32_t callIndex, const std::string& remoteUri, CallEventType eventType, const std::string& content) = 0;
  virtual void addOtherCallee(const std::string& json) = 0;
  virtual void reservedOperation72(int32_t a, int32_t b, int32_t c) = 0;
  virtual void addOtherCallee(const KZPLAT::GenericMap& params) = 0;
  virtual void cancelAddCallee(const std::string& json) = 0;
  virtual void cancelAddCallee(int32_t callIndex, const std::vector<std::string>& uris) = 0;
  virtual void cancelAddCallee(const KZPLAT::GenericMap& params) = 0;
  virtual void dialDtmf(int32_t callIndex, const std::string& peerUri, const std::string& content) = 0;
  // The picture comes back as a vector the caller owns. There is no separate error code, so the
  // vector is all the caller has to judge the result by.
  virtual std::vector<uint8_t> takePicture(std::string sourceId) = 0;
  virtual void setForcedFocus(int32_t callIndex, bool isFocus) = 0;
  virtual void sendInformation(int32_t callIndex, const std::vector<std::string>& targets, const std::string& info) = 0;
  virtual void requestOperateRecord(int32_t callIndex, const std::string& operType, const std::string& value) = 0;
  virtual void orientationChanged(int32_t orientation) = 0;
  // Picks the camera's owner by call URI, whereas farEndHardwareControl picks it by a device
  // number; the command and angle are the same in both.
  virtual void farEndHardwareControlEx(std::string callUri, FECCCommand cmd, int32_t angle) = 0;
  virtual void farEndHardwareControl(uint32_t device, FECCCommand cmd, int32_t angle) = 0;
  virtual void dualStreamStart(int32_t callIndex, DualStreamMode mode, DualStreamType type, bool flag) = 0;
  virtual void dualStreamStop(int32_t callIndex, DualStreamMode mode, DualStreamType type) = 0;
  virtual void setDualStreamSupport(bool support) = 0;
  virtual void setContentMode(bool mode) = 0;
  virtual void whiteboardStart(int32_t callIndex, int32_t b) = 0;
  virtual void whiteboardStop(int32_t callIndex) = 0;
  virtual void annotationStart(int32_t callIndex) = 0;
  virtual void annotationStop(int32_t callIndex) = 0;
  virtual void enableAVSync(bool enable) = 0;
  virtual void enableVidEncRD(bool enable) = 0;
  virtual void startPlaySound(const std::string& file) = 0;
  // The file text is the only link to the matching startPlaySound, as no handle is given out.
  virtual void stopPlaySound(const std::string& file) = 0;
  virtual GeneralStatistics getStatistics() = 0;
  virtual std::string getStatisticsInfo() = 0;
  virtual std::string getSurveillanceStatisticsInfo() = 0;
  virtual std::string getStatisticsForAutomation(bool flag) { (void)flag; return std::string(); }
  virtual void setLayoutConfig(LayoutMode mode, std::vector<UILaoyoutResource> resources) = 0;
  virtual void setLayoutForceTarget(uint32_t target) = 0;
  virtual void setLayoutOffset(uint32_t offset) = 0;
  virtual void requestLayoutInfo() = 0;
  virtual void toggleCustomLayout(bool enable, bool needEPMap) = 0;
  virtual void requestRoster(uint32_t start, uint32_t length) = 0;
  virtual void subscribeRoster(std::vector<std::string> ids, uint32_t flags) = 0;
  virtual void customLayout(CustomLayoutInfo info) = 0;
  // Takes the same record as customLayout, so the compiler cannot tell when the wrong one of the
  // two is called.
  virtual void customLayoutEx(CustomLayoutInfo info) = 0;
  virtual void updateAccessaryState(std::vector<AccessoryState> states) = 0;
  virtual void ignoreContent(bool ignore) = 0;
  virtual void requestLayout(UILayoutReq request) = 0;
  virtual void setManualPollingMode(bool manual) = 0;
  virtual void contentShareToApStart(const std::string& localAddress, const APServerParam& server, bool flag) = 0;
  virtual void contentShareToApStop() = 0;
  // Has no server argument, so the server given to contentShareToApStart cannot be changed through
  // this command.
  virtual void contentShareToApUpdateParam(const APEncoderGroupParams& params) = 0;
  // The path is a bare pointer that a posted task must copy as text. It is the only mediaFile
  // command that names a file; start, pause, seek and the others act without saying which one.
  virtual void mediaFilePrepare(const wchar_t* path, float volume) = 0;
  virtual void mediaFileStart() = 0;
  virtual void mediaFilePause() = 0;
  virtual void mediaFileStop() = 0;
  virtual void mediaFileSeek(int64_t position) = 0;
  virtual void mediaFileAdjustVolume(float volume) = 0;
  virtual void mediaFileRelease() = 0;
  virtual void setMediaFileShareOnlyMode() = 0;
  virtual MediaFileState getMediaFileState(const std::wstring& path) = 0;
  virtual void startExstream(std::string address, int32_t port) = 0;
  virtual void stopExstream() = 0;
  virtual void setExstreamUIResource(ExStreamUIResource resource) = 0;
  virtual void stopExstreamActiveStream() = 0;
  // Does nothing unless overridden, like setExVideoDevice and setAVDeviceMapping below; the casts
  // to void only silence unused-parameter warnings.
  virtual void setAudioDeviceSources(const std::vector<KZME::AudioDeviceSource>& sources, int32_t sessionIndex) { (void)sources; (void)sessionIndex; }
  virtual void setExVideoDevice(const KZME::ExVideoDeviceSource& source, int32_t sessionIndex) { (void)source; (void)sessionIndex; }
  virtual void setAVDeviceMapping(const std::map<KZME::ExDeviceSource, KZME::ExDeviceSource>& mapping) { (void)mapping; }
  // Answers with a bool, unlike startMonitor, which takes JSON as well but returns nothing.
  virtual bool startSurveillances(const std::string& json) = 0;
  virtual bool stopSurveillances(const std::string& json) = 0;
  virtual void ptzSurvIpc(const std::string& command) = 0;
  virtual void reservedOperation136() = 0;
  virtual void reservedOperation137() = 0;
  virtual void reservedOperation138(std::string a, std::string b, int32_t c, std::string d) = 0;
  virtual void reservedOperation139(std::string a) = 0;
  // Returns no id, so the sessionId that closeExtraMediaSession and switchMajorMediaSession need
  // must already be known to the caller.
  virtual void openExtraMediaSession(const AVSessionParam& param) = 0;
  virtual void closeExtraMediaSession(int32_t sessionId) = 0;
  virtual void updateExtraMediaSession(const AVSessionParam& param) = 0;
  virtual void switchMajorMediaSession(int32_t sessionId) = 0;
  virtual void subscribeInOutReminder(bool subscribe) = 0;
  virtual void startMonitor(const std::string& json) = 0;
  virtual void stopMonitor(const std::string& json) = 0;
  // There are no default arguments, so a call that turns the watermark off must still pass a level
  // and a text.
  virtual void setHiddenWatermark(bool enabled, int32_t level, std::string watermarkStr) = 0;

  // Virtual, so deleting an implementation through a pointer to this interface runs the derived
  // destructor.
  virtual ~IKZServiceProvider() = default;
};

}  // namespace KZSERVICE
