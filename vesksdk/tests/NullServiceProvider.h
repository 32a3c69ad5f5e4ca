/*
 * Fills in the whole list of service overrides with bodies that ignore their arguments and keep no
 * state, so a derived test class writes only the ones it cares about. Since nothing is remembered,
 * calls may come in any order, and a start without its stop or a stop without its start makes no
 * difference. Methods with a result return empty braces: zero, false, an empty string or
 * container, or a freshly initialised struct. The inner namespace keeps the using-directive for
 * KZSERVICE from spilling into sdktest; only the class name is lifted out at the end.
 */
#pragma once

// A service that does nothing: every command returns at once with an empty
// answer. The recording service of the SDK tests derives from it and
// overrides what the SDK calls.

#include "service/src/common/IKZServiceProvider.h"

namespace sdktest {
namespace nullservice {

// The service's own names, as the interface spells its arguments.
using namespace KZSERVICE;

// Each method is marked override, so a signature changed in the interface stops the build here
// instead of quietly leaving a new, unrelated method. The using-declarations keep the interface's
// overloads of the four overloaded names visible beside those declared here. A derived class that
// overrides just one startCall hides the others from calls made through its own type and needs a
// using-declaration of its own; calls through the interface are not affected.
class NullServiceProvider : public KZSERVICE::IKZServiceProvider {
 public:
  using KZSERVICE::IKZServiceProvider::acceptCall;
  using KZSERVICE::IKZServiceProvider::addOtherCallee;
  using KZSERVICE::IKZServiceProvider::cancelAddCallee;
  using KZSERVICE::IKZServiceProvider::startCall;

  // There is no state to put back, so a derived class that records calls has to clear its own
  // records in its override.
  void reset() override {}
  // Empty braces build an empty std::string, so a caller sees a version of length zero.
  std::string getSigVersion() override { return {}; }
  // The length is taken by const reference, unlike the other integers here. An override must
  // repeat that exactly, or it no longer matches the interface. The data is not read, so a null
  // pointer or a wrong length does no harm.
  void notifyCallMsgReceived(const uint8_t* data, const int32_t& length, bool flag) override {}
  // The address comes by reference and the key by value. Such mixtures follow the interface and
  // cannot be evened out here alone.
  void networkStateChanged(const std::string& address, NetWorkType type, std::string key) override {}
  void onUploadResult(bool success, int32_t code) override {}
  void setLogLevel(const KZServiceConfig& config) override {}
  void applySettings(const std::string& json) override {}
  void forceUpdateSettings(const std::string& json) override {}
  void updateStatus(const std::string& json) override {}
  void enableNetworkMonitor(bool enable) override {}
  void featureControlBoolean(FeatureId feature, bool enable) override {}
  void writeUILog(int32_t level, std::string message) override {}
  void setAudioConfig(std::string key, int32_t value) override {}
  void setAudioEvent(std::string event) override {}
  void setMicFixedGain(int32_t gain) override {}
  void setAudioFeatures(uint32_t aecMode, uint32_t featureMask, uint32_t initDelay) override {}
  void setAudioLpbSupported(bool supported) override {}
  void setMicArrayProcess(uint32_t mode, int32_t param) override {}
  void setAudioInDRCParam(int32_t value) override {}
  void setSpkSampleRate(int32_t rate) override {}
  void setAELoggingFolder(const std::string& folder) override {}
  void setAudioConfigPath(const std::string& path) override {}
  void setAudioDeviceParam(KZME::AudioDeviceType type, const KZME::AudioDeviceInfo& param) override {}
  void notifyAudioDeviceEvent(KZME::AudioDeviceType type, const KZME::AudioDeviceEvent& event) override {}
  void enableAEDumper(std::string path, uint32_t capacityMB) override {}
  void disableAEDumper() override {}
  void markAEDumper() override {}
  void setAudioOutDRCParam(float gain, float limit) override {}
  void setAudioComplexity(uint32_t complexity) override {}
  void setAudioPeakMeterEnabled(bool enable) override {}
  void setFilterBankDelayMode(uint32_t mode) override {}
  void setAudioEqualizerConfig(const std::string& config) override {}
  void setNConsoleAudioConfig(const std::string& config) override {}
  // No file is opened, so the paths need not exist. The answer is an empty string, which is not a
  // valid JSON text should a caller try to parse it as one.
  std::string audioDiagnoseProcess(const std::string& wavPath, bool isReverbEn, bool isClockDriftEn, bool isInitDelayEn) override { return {}; }
  std::string audioDiagnoseProcessCommon(const std::string& micPath, const std::string& spkPath, bool isReverbEn, bool isClockDriftEn, bool isInitDelayEn) override { return {}; }
  void enableAudioDecisionDump(bool enabled, bool lifeCycleLoop) override {}
  void setAIModuleConfig(uint32_t config) override {}
  void enableVideoInputAbnormalCheck(bool enable) override {}
  // The three buffers are neither read, kept nor freed: they stay the caller's, and null pointers
  // are accepted.
  void initFaceDetectModel(uint8_t* a, int32_t aLen, uint8_t* b, int32_t bLen, uint8_t* c, int32_t cLen) override {}
  void updateHostRequestStream(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e) override {}
  // The vector pointer is not followed, so null is accepted and the devices in it are left alone.
  void setupVAProcessorPool(const std::vector<KZME::IDXVADeviceWrapper*>* param) override {}
  void setVideoCodecFramework(int32_t framework) override {}
  void validateSocksProxy(std::string host, int32_t port, std::string user, std::string password) override {}
  void updateMpDebugPath() override {}
  void setMediaDataDump(int32_t mask) override {}
  // Nothing is timed, so missing or late heartbeats have no effect.
  void heartbeat(int64_t value) override {}
  void reportEvent(int32_t kind, std::string name, std::string content) override {}
  // The four startCall overloads take a struct, a JSON string, a generic map and a long positional
  // list. None forwards to another, so a derived class that records calls must override each form
  // its test can reach.
  void startCall(const Gandar::MakeCallParams& params) override {}
  void startCall(const std::string& json) override {}
  void startCall(const KZPLAT::GenericMap& params) override {}
  // The parameters named p and a number carry their position counted from zero: p3 is the fourth
  // argument, p10 the eleventh and p14 the fifteenth and last. Several neighbours share a type, so
  // swapped arguments would still compile.
  void startCall(int32_t callIndex, const std::string& calleeUri, const std::string& password, int32_t p3, int32_t callMode, const std::string& append, const std::string& localType, const std::string& liveId, const std::string& associatedEntity, const std::string& hideId, int32_t p10, int32_t p11, int32_t p12, const std::string& localDisplayName, int32_t p14) override {}
  // Gives 0, whether or not a startCall came before.
  int32_t getActiveCallIndex() override { return {}; }
  // Gives 0 on every call, so indexes are not distinct. A test that runs two calls side by side
  // has to override this.
  int32_t generateCallIndex() override { return {}; }
  void acceptCall(const std::string& json) override {}
  void acceptCall(const KZPLAT::GenericMap& params) override {}
  // As in the long startCall, p2 and p3 are the third and fourth arguments, counted from zero.
  void acceptCall(int32_t callIndex, const std::string& calleeUri, int32_t p2, int32_t p3, int32_t callMode, bool replace, const std::string& associatedEntity, const std::string& hideId) override {}
  void endCall(int32_t callIndex, std::string reason) override {}
  void changeCallMode(int32_t callIndex, CallMode mode, bool audioMute, bool videoMute) override {}
  void updatePairId(int32_t callIndex, const std::string& pairId) override {}
  void requestStartRecording(int32_t callIndex, const std::string& value, bool flag) override {}
  void requestStopRecording(int32_t callIndex, const std::string& value) override {}
  void requestStartLive(int32_t callIndex, const std::string& value) override {}
  void requestStopLive(int32_t callIndex) override {}
  void checkRecordingResult(int32_t callIndex, const std::string& a, const std::string& b) override {}
  // The parameter mute has the method's own name and hides it inside a body, which matters only to
  // an override that wants to call the method again.
  void mute(int32_t callIndex, MediaType mediaType, bool mute, MuteReason reason) override {}
  void callEventNotify(int32_t callIndex, const std::string& remoteUri, CallEventType eventType, const std::string& content) override {}
  void addOtherCallee(const std::string& json) override {}
  // Standing between two addOtherCallee overloads has no effect: an override is matched by name
  // and signature, not by its place in the class.
  void reservedOperation72(int32_t a, int32_t b, int32_t c) override {}
  void addOtherCallee(const KZPLAT::GenericMap& params) override {}
  void cancelAddCallee(const std::string& json) override {}
  // The only cancelAddCallee form that takes the call index as an argument of its own; the other
  // two take a single JSON string or map.
  void cancelAddCallee(int32_t callIndex, const std::vector<std::string>& uris) override {}
  void cancelAddCallee(const KZPLAT::GenericMap& params) override {}
  void dialDtmf(int32_t callIndex, const std::string& peerUri, const std::string& content) override {}
  // Returns an empty vector, so a caller must look at the size before using the picture's bytes.
  std::vector<uint8_t> takePicture(std::string sourceId) override { return {}; }
  void setForcedFocus(int32_t callIndex, bool isFocus) override {}
  void sendInformation(int32_t callIndex, const std::vector<std::string>& targets, const std::string& info) override {}
  void requestOperateRecord(int32_t callIndex, const std::string& operType, const std::string& value) override {}
  void orientationChanged(int32_t orientation) override {}
  void farEndHardwareControlEx(std::string callUri, FECCCommand cmd, int32_t angle) override {}
  void farEndHardwareControl(uint32_t device, FECCCommand cmd, int32_t angle) override {}
  // Takes one flag more than dualStreamStop. The two are not matched against each other here.
  void dualStreamStart(int32_t callIndex, DualStreamMode mode, DualStreamType type, bool flag) override {}
  void dualStreamStop(int32_t callIndex, DualStreamMode mode, DualStreamType type) override {}
  void setDualStreamSupport(bool support) override {}
  void setContentMode(bool mode) override {}
  void whiteboardStart(int32_t callIndex, int32_t b) override {}
  void whiteboardStop(int32_t callIndex) override {}
  void annotationStart(int32_t callIndex) override {}
  void annotationStop(int32_t callIndex) override {}
  void enableAVSync(bool enable) override {}
  void enableVidEncRD(bool enable) override {}
  void startPlaySound(const std::string& file) override {}
  void stopPlaySound(const std::string& file) override {}
  // Builds a new GeneralStatistics from empty braces for each call, so nothing reported earlier
  // shows up in it.
  GeneralStatistics getStatistics() override { return {}; }
  std::string getStatisticsInfo() override { return {}; }
  std::string getSurveillanceStatisticsInfo() override { return {}; }
  // The resources arrive by value, as in several layout methods below, so the argument object is
  // built even though the body ignores it. An override may move from it.
  void setLayoutConfig(LayoutMode mode, std::vector<UILaoyoutResource> resources) override {}
  void setLayoutForceTarget(uint32_t target) override {}
  void setLayoutOffset(uint32_t offset) override {}
  void requestLayoutInfo() override {}
  void toggleCustomLayout(bool enable, bool needEPMap) override {}
  void requestRoster(uint32_t start, uint32_t length) override {}
  void subscribeRoster(std::vector<std::string> ids, uint32_t flags) override {}
  void customLayout(CustomLayoutInfo info) override {}
  void customLayoutEx(CustomLayoutInfo info) override {}
  void updateAccessaryState(std::vector<AccessoryState> states) override {}
  void ignoreContent(bool ignore) override {}
  void requestLayout(UILayoutReq request) override {}
  void setManualPollingMode(bool manual) override {}
  void contentShareToApStart(const std::string& localAddress, const APServerParam& server, bool flag) override {}
  void contentShareToApStop() override {}
  void contentShareToApUpdateParam(const APEncoderGroupParams& params) override {}
  // The path is a raw wide-character pointer that is not followed. An override that records it
  // should copy the text, since nothing here says how long the pointer stays valid.
  void mediaFilePrepare(const wchar_t* path, float volume) override {}
  void mediaFileStart() override {}
  void mediaFilePause() override {}
  void mediaFileStop() override {}
  void mediaFileSeek(int64_t position) override {}
  void mediaFileAdjustVolume(float volume) override {}
  void mediaFileRelease() override {}
  void setMediaFileShareOnlyMode() override {}
  // The result does not depend on the path or on an earlier mediaFileStart, mediaFilePause or
  // mediaFileStop. A test that follows playback has to keep the state itself.
  MediaFileState getMediaFileState(const std::wstring& path) override { return {}; }
  void startExstream(std::string address, int32_t port) override {}
  void stopExstream() override {}
  void setExstreamUIResource(ExStreamUIResource resource) override {}
  void stopExstreamActiveStream() override {}
  // Empty braces for a bool mean false, here and in stopSurveillances. A test whose caller acts on
  // the result must override them to return true.
  bool startSurveillances(const std::string& json) override { return {}; }
  bool stopSurveillances(const std::string& json) override { return {}; }
  void ptzSurvIpc(const std::string& command) override {}
  void reservedOperation136() override {}
  void reservedOperation137() override {}
  void reservedOperation138(std::string a, std::string b, int32_t c, std::string d) override {}
  void reservedOperation139(std::string a) override {}
  void openExtraMediaSession(const AVSessionParam& param) override {}
  // The session id is not checked against openExtraMediaSession, so an unknown or repeated id
  // passes without an error.
  void closeExtraMediaSession(int32_t sessionId) override {}
  void updateExtraMediaSession(const AVSessionParam& param) override {}
  void switchMajorMediaSession(int32_t sessionId) override {}
  void subscribeInOutReminder(bool subscribe) override {}
  void startMonitor(const std::string& json) override {}
  void stopMonitor(const std::string& json) override {}
  void setHiddenWatermark(bool enabled, int32_t level, std::string watermarkStr) override {}
};

}  // namespace nullservice

using nullservice::NullServiceProvider;

}  // namespace sdktest
